#pragma once
// A check of a settings file's text before the TOML library sees it. The
// library (toml++ 3.3) overflows the stack on deeply nested keys, asserts on
// a table header that does not start with a key, and reaches an unreachable
// branch on non-ASCII text outside strings; this refuses all three.
#include <cstddef>

// The deepest nesting of tables, arrays and dotted keys that is read.
#define CONFIG_MAX_DEPTH 32

typedef struct config_scan_error {
    const char *reason;
    unsigned line;   // from 1
    unsigned column; // from 1, in bytes
} config_scan_error_t;

// 0 when the text may be parsed; -1 with *error filled when it is refused.
int config_scan(const char *text, size_t size, config_scan_error_t *error);
