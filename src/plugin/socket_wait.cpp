#include "plugin/socket_wait.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstring>

#ifdef _WIN32
typedef SOCKET socket_t;
#define poll_sockets WSAPoll
#define close_socket closesocket
#define interrupted() (WSAGetLastError() == WSAEINTR)
#else
typedef int socket_t;
#define poll_sockets poll
#define close_socket close
#define interrupted() (errno == EINTR)
#endif

int socket_wait_readable(int fd)
{
    struct pollfd wait;
    memset(&wait, 0, sizeof wait);
    wait.fd = (socket_t)fd;
    wait.events = POLLIN;
    int rc = poll_sockets(&wait, 1, -1);
    if (rc > 0)
        return 1;
    if (rc < 0 && interrupted())
        return 0;
    return rc == 0 ? 0 : -1;
}

int socket_wake(int fd)
{
    struct sockaddr_storage self;
    socklen_t size = sizeof self;
    memset(&self, 0, sizeof self);
    if (getsockname((socket_t)fd, (struct sockaddr *)&self, &size) != 0)
        return -1;
    if (self.ss_family == AF_INET) {
        struct sockaddr_in *v4 = (struct sockaddr_in *)&self;
        if (v4->sin_addr.s_addr == htonl(INADDR_ANY))
            v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else if (self.ss_family == AF_INET6) {
        struct sockaddr_in6 *v6 = (struct sockaddr_in6 *)&self;
        if (memcmp(&v6->sin6_addr, &in6addr_any, sizeof in6addr_any) == 0)
            v6->sin6_addr = in6addr_loopback;
    } else {
        return -1;
    }
    socket_t out = socket(self.ss_family, SOCK_DGRAM, 0);
#ifdef _WIN32
    if (out == INVALID_SOCKET)
        return -1;
#else
    if (out < 0)
        return -1;
#endif
    int sent = (int)sendto(out, "", 0, 0, (struct sockaddr *)&self, size);
    close_socket(out);
    return sent == 0 ? 0 : -1;
}
