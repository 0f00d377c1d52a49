#pragma once
// The two socket operations that the OSC input thread needs beyond liblo:
// waiting without a time-out, and waking that wait from another thread.

// Blocks until the socket has something to read. 1 when it has, 0 when the
// wait was interrupted (try again), -1 on an error.
int socket_wait_readable(int fd);

// Sends an empty datagram to the address that the socket is bound to (the
// loopback address when it is bound to every interface). 0, or -1.
int socket_wake(int fd);
