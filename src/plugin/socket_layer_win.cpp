#include <winsock2.h>

#include "plugin/socket_layer.h"

int socket_layer_begin(void)
{
    WSADATA wsa;
    return WSAStartup(MAKEWORD(2, 2), &wsa) == 0 ? 0 : -1;
}

void socket_layer_end(void)
{
    WSACleanup();
}
