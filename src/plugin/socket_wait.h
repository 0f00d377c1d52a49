#pragma once
#include <cstddef>
// The two socket operations that the OSC input thread needs beyond liblo:
// waiting without a time-out, and waking that wait from another thread.

// Blocks until the socket has something to read. 1 when it has, 0 when the
// wait was interrupted (try again), -1 on an error.
int socket_wait_readable(int fd);

// Sends an empty datagram to the address that the socket is bound to (the
// loopback address when it is bound to every interface). 0, or -1.
int socket_wake(int fd);

#define SOCKET_ADDRESS_TEXT_SIZE 64

// A UDP socket bound to a numeric address and a port (0: the system
// chooses). The socket, or -1.
int socket_open_udp(const char *address, int port);
void socket_close(int fd);
// The port that the socket is bound to, or -1.
int socket_bound_port(int fd);
// Receives one datagram: its size (0 for an empty one), or -1. The sender's
// address goes into from (at least 128 bytes), its size into *from_size.
int socket_receive(int fd, void *buffer, size_t size, void *from, int *from_size);
int socket_send_to(int fd, const void *data, size_t size, const void *to, int to_size);
// The numeric text of an address that socket_receive filled in ("" when it
// is not IPv4 or IPv6), and its port.
void socket_address_text(const void *address, char *text, size_t size, int *port);
// The numeric address in its canonical text; false when it is not one.
bool socket_canonical_address(const char *address, char *text, size_t size);
