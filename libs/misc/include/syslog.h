#pragma once
#include "../syslog_wrapper.h"
