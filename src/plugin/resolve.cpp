#include "plugin/resolve.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <cstring>

bool host_is_numeric(const char *host)
{
    unsigned char buffer[16];
    return inet_pton(AF_INET, host, buffer) == 1 || inet_pton(AF_INET6, host, buffer) == 1;
}

int resolve_host(const char *host, char *numeric, size_t size, const char **reason)
{
#ifdef _WIN32
    // The socket layer counts its users; liblo may not have started it yet.
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
        *reason = "the socket layer did not start";
        return -1;
    }
#endif
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo *found = NULL;
    int rc = getaddrinfo(host, NULL, &hints, &found);
    if (rc == 0) {
        rc = getnameinfo(found->ai_addr, (socklen_t)found->ai_addrlen, numeric, (socklen_t)size,
                         NULL, 0, NI_NUMERICHOST);
        freeaddrinfo(found);
    }
#ifdef _WIN32
    WSACleanup();
#endif
    if (rc != 0) {
        *reason = gai_strerror(rc);
        return -1;
    }
    return 0;
}
