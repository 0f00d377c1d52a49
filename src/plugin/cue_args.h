#pragma once
// OSC arguments written after a cue's address in a plain list
// ("/ch/01/mix/fader 0.75"), encoded once when the list is read.
#include <cstddef>
#include <cstdint>

// The largest encoded argument block: the type tag string and the data.
#define CUE_ARGS_MAX 256

// A field that starts with '/' and holds a space: the address (up to the
// first space) into path, and the arguments encoded as an OSC message body
// after its address: ",<types>" NUL-padded to 4 bytes, then the data.
// 1 when the field has arguments (possibly none after the space), 0 when it
// is an address to send as it is, -1 with *error when it cannot be read.
int cue_args_encode(const char *field, char *path, size_t path_size, unsigned char *args,
                    size_t *args_size, const char **error);

// Walks an encoded block: the type letters (without the comma) and, for each
// one with data, its bytes. 0 when the block is whole, -1 when it is cut.
typedef void (*cue_arg_fn)(void *ctx, char type, const unsigned char *data, size_t size);
int cue_args_walk(const unsigned char *args, size_t args_size, cue_arg_fn fn, void *ctx);
