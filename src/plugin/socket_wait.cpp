#include "plugin/socket_wait.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdio>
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

int socket_open_udp(const char *address, int port)
{
#ifdef _WIN32
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0)
        return -1;
#endif
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    char service[8];
    snprintf(service, sizeof service, "%d", port);
    struct addrinfo *found = NULL;
    if (getaddrinfo(address, service, &hints, &found) != 0 || found == NULL)
        return -1;
    socket_t fd = socket(found->ai_family, SOCK_DGRAM, 0);
#ifdef _WIN32
    bool opened = fd != INVALID_SOCKET;
#else
    bool opened = fd >= 0;
#endif
    if (opened && bind(fd, found->ai_addr, (socklen_t)found->ai_addrlen) != 0) {
        close_socket(fd);
        opened = false;
    }
    freeaddrinfo(found);
    return opened ? (int)fd : -1;
}

void socket_close(int fd)
{
    close_socket((socket_t)fd);
}

int socket_bound_port(int fd)
{
    struct sockaddr_storage self;
    socklen_t size = sizeof self;
    if (getsockname((socket_t)fd, (struct sockaddr *)&self, &size) != 0)
        return -1;
    int port = -1;
    char text[SOCKET_ADDRESS_TEXT_SIZE];
    socket_address_text(&self, text, sizeof text, &port);
    return port;
}

int socket_receive(int fd, void *buffer, size_t size, void *from, int *from_size)
{
    socklen_t length = sizeof(struct sockaddr_storage);
    int got =
        (int)recvfrom((socket_t)fd, (char *)buffer, (int)size, 0, (struct sockaddr *)from, &length);
    *from_size = (int)length;
    return got;
}

int socket_send_to(int fd, const void *data, size_t size, const void *to, int to_size)
{
    return (int)sendto((socket_t)fd, (const char *)data, (int)size, 0, (const struct sockaddr *)to,
                       (socklen_t)to_size);
}

void socket_address_text(const void *address, char *text, size_t size, int *port)
{
    const struct sockaddr *any = (const struct sockaddr *)address;
    text[0] = '\0';
    *port = -1;
    if (any->sa_family == AF_INET) {
        const struct sockaddr_in *v4 = (const struct sockaddr_in *)address;
        inet_ntop(AF_INET, &v4->sin_addr, text, (socklen_t)size);
        *port = ntohs(v4->sin_port);
    } else if (any->sa_family == AF_INET6) {
        const struct sockaddr_in6 *v6 = (const struct sockaddr_in6 *)address;
        inet_ntop(AF_INET6, &v6->sin6_addr, text, (socklen_t)size);
        *port = ntohs(v6->sin6_port);
    }
}

bool socket_canonical_address(const char *address, char *text, size_t size)
{
    unsigned char buffer[16];
    if (inet_pton(AF_INET, address, buffer) == 1)
        return inet_ntop(AF_INET, buffer, text, (socklen_t)size) != NULL;
    if (inet_pton(AF_INET6, address, buffer) == 1)
        return inet_ntop(AF_INET6, buffer, text, (socklen_t)size) != NULL;
    return false;
}
