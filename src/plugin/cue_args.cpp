#include "plugin/cue_args.h"

#include "plugin/check.h"
#include "plugin/cue.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

void put_be32(unsigned char *at, uint32_t value)
{
    at[0] = (unsigned char)(value >> 24);
    at[1] = (unsigned char)(value >> 16);
    at[2] = (unsigned char)(value >> 8);
    at[3] = (unsigned char)value;
}

size_t padded(size_t n)
{
    return (n + 4) & ~(size_t)3; // room for at least one NUL
}

bool is_integer(const std::string &word, int32_t *value)
{
    size_t i = (word[0] == '+' || word[0] == '-') ? 1 : 0;
    if (i == word.size() || word.find_first_not_of("0123456789", i) != std::string::npos)
        return false;
    errno = 0;
    long long n = strtoll(word.c_str(), NULL, 10);
    if (errno != 0 || n < INT32_MIN || n > INT32_MAX)
        return false;
    *value = (int32_t)n;
    return true;
}

bool is_decimal(const std::string &word, float *value)
{
    if (word.find_first_not_of("0123456789+-.eE") != std::string::npos ||
        word.find_first_of("0123456789") == std::string::npos)
        return false;
    char *end = NULL;
    double d = strtod(word.c_str(), &end);
    if (end != word.c_str() + word.size() || !std::isfinite(d))
        return false;
    *value = (float)d;
    return true;
}

} // namespace

int cue_args_encode(const char *field, char *path, size_t path_size, unsigned char *args,
                    size_t *args_size, const char **error)
{
    if (field[0] != '/' || strchr(field, ' ') == NULL)
        return 0;
    size_t path_length = (size_t)(strchr(field, ' ') - field);
    if (path_length >= path_size) {
        *error = "address too long";
        return -1;
    }
    memcpy(path, field, path_length);
    path[path_length] = '\0';

    std::string types = ",";
    std::string data;
    const char *p = field + path_length;
    for (;;) {
        while (*p == ' ')
            p++;
        if (*p == '\0')
            break;
        std::string word;
        bool quoted = *p == '"';
        if (quoted) {
            p++;
            while (*p != '"') {
                if (*p == '\0') {
                    *error = "a quote is not closed";
                    return -1;
                }
                if (*p == '\\' && (p[1] == '"' || p[1] == '\\'))
                    p++;
                word += *p++;
            }
            p++;
            if (*p != ' ' && *p != '\0') {
                *error = "a closing quote is followed by more text";
                return -1;
            }
        } else {
            while (*p != ' ' && *p != '\0')
                word += *p++;
        }
        unsigned char number[4];
        int32_t i;
        float f;
        if (quoted) {
            types += 's';
        } else if (word == "true" || word == "false") {
            types += word == "true" ? 'T' : 'F';
            continue;
        } else if (is_integer(word, &i)) {
            types += 'i';
            put_be32(number, (uint32_t)i);
            data.append((const char *)number, 4);
            continue;
        } else if (is_decimal(word, &f)) {
            types += 'f';
            uint32_t bits;
            memcpy(&bits, &f, 4);
            put_be32(number, bits);
            data.append((const char *)number, 4);
            continue;
        } else {
            types += 's';
        }
        if (word.find('\0') != std::string::npos) {
            *error = "a text holds a NUL";
            return -1;
        }
        data += word;
        data.append(padded(word.size()) - word.size(), '\0');
    }
    size_t types_size = padded(types.size());
    if (types_size + data.size() > CUE_ARGS_MAX) {
        *error = "arguments longer than 256 bytes encoded";
        return -1;
    }
    memset(args, 0, types_size);
    memcpy(args, types.data(), types.size());
    memcpy(args + types_size, data.data(), data.size());
    *args_size = types_size + data.size();
    return 1;
}

int cue_args_walk(const unsigned char *args, size_t args_size, cue_arg_fn fn, void *ctx)
{
    if (args_size < 4 || args[0] != ',')
        return -1;
    size_t types_length = strnlen((const char *)args, args_size);
    const unsigned char *data = args + padded(types_length);
    const unsigned char *end = args + args_size;
    for (size_t k = 1; k < types_length; k++) {
        char type = (char)args[k];
        size_t size = 0;
        if (type == 'i' || type == 'f')
            size = 4;
        else if (type == 's')
            size = padded(strnlen((const char *)data, (size_t)(end - data)));
        if (data + size > end)
            return -1;
        fn(ctx, type, data, size);
        data += size;
    }
    return 0;
}

cue_t *cue_new_with_args(const char *osc_addr, size_t addr_length, const unsigned char *args,
                         size_t args_size)
{
    cue_t *cue = cue_new("", 0, osc_addr, addr_length);
    size_t text = sizeof(cue_t) + strlen(cue->osc_addr) + 1 + 1;
    cue_t *grown = (cue_t *)realloc(cue, text + args_size);
    VT_ASSERT(grown != NULL);
    // The texts moved with the block.
    grown->osc_addr = (const char *)(grown + 1);
    grown->name = grown->osc_addr + strlen(grown->osc_addr) + 1;
    memcpy((unsigned char *)grown + text, args, args_size);
    grown->args_size = (uint16_t)args_size;
    return grown;
}
