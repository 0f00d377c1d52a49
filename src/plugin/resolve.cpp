#include "plugin/resolve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "plugin/socket_layer.h"

bool host_is_numeric(const char *host)
{
    unsigned char buffer[16];
    return inet_pton(AF_INET, host, buffer) == 1 || inet_pton(AF_INET6, host, buffer) == 1;
}

int resolve_host(const char *host, char *numeric, size_t size, const char **reason)
{
    // The socket layer counts its users; liblo may not have started it yet.
    if (socket_layer_begin() != 0) {
        *reason = "the socket layer did not start";
        return -1;
    }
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
    socket_layer_end();
    if (rc != 0) {
        *reason = gai_strerror(rc);
        return -1;
    }
    return 0;
}
