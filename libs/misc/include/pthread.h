#pragma once
#include "../pthread_wrapper.h"
