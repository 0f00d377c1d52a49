#pragma once
// The socket calls of the Windows build: Winsock's.
#include <winsock2.h>
#include <ws2tcpip.h>
