#pragma once
// The system's socket layer around a use of it outside liblo. POSIX has
// nothing to start; Windows counts the users of Winsock.

// 0, or -1 when the socket layer cannot start.
int socket_layer_begin(void);
// Ends one successful socket_layer_begin.
void socket_layer_end(void);
