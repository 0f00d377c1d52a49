#pragma once
// Host names to numeric addresses, through the system's resolver.
#include <cstddef>

#define NUMERIC_HOST_SIZE 64

// True when the text is an IPv4 or IPv6 address, which needs no look-up.
bool host_is_numeric(const char *host);

// Looks the name up (this may block for as long as the resolver takes) and
// writes the first address found as text. 0, or -1 with the resolver's
// reason in *reason.
int resolve_host(const char *host, char *numeric, size_t size, const char **reason);
