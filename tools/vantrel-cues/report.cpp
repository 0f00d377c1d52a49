#include "report.h"

#include <cstring>
#include <string>

namespace
{

const char *format_name(int format)
{
    switch (format) {
    case CUE_FORMAT_PLAIN:
        return "plain cue list";
    case CUE_FORMAT_REAPER:
        return "Reaper marker list";
    default:
        return "";
    }
}

// Length of the UTF-8 sequence at p (at most left bytes), 0 when invalid.
size_t utf8_length(const unsigned char *p, size_t left)
{
    size_t n = p[0] < 0x80         ? 1
               : (p[0] >> 5) == 6  ? 2
               : (p[0] >> 4) == 14 ? 3
               : (p[0] >> 3) == 30 ? 4
                                   : 0;
    if (n == 0 || n > left)
        return 0;
    for (size_t i = 1; i < n; i++)
        if ((p[i] & 0xC0) != 0x80)
            return 0;
    return n;
}

// A JSON string. Cue text is bytes in no set encoding: valid UTF-8 passes,
// any other byte is taken as the Latin-1 character of that value.
void json_string(FILE *out, const std::string &text)
{
    fputc('"', out);
    const unsigned char *p = (const unsigned char *)text.data();
    size_t left = text.size();
    while (left > 0) {
        unsigned char c = *p;
        size_t n = utf8_length(p, left);
        if (c == '"' || c == '\\') {
            fprintf(out, "\\%c", c);
        } else if (c < 0x20 || c == 0x7F) {
            fprintf(out, "\\u%04x", c);
        } else if (n > 1) {
            fwrite(p, 1, n, out);
            p += n;
            left -= n;
            continue;
        } else if (n == 0) {
            fprintf(out, "\\u%04x", c);
        } else {
            fputc(c, out);
        }
        p++;
        left--;
    }
    fputc('"', out);
}

void json_key(FILE *out, const char *key)
{
    fprintf(out, "\"%s\": ", key);
}

void json_list(FILE *out, const checked_list_t &list)
{
    fputs("{", out);
    json_key(out, "list");
    json_string(out, list.list_path);
    fputs(", ", out);
    json_key(out, "media");
    if (list.media_path.empty())
        fputs("null", out);
    else
        json_string(out, list.media_path);
    fputs(", ", out);
    json_key(out, "format");
    if (list.format == CUE_FORMAT_PLAIN)
        fputs("\"plain\"", out);
    else if (list.format == CUE_FORMAT_REAPER)
        fputs("\"reaper\"", out);
    else
        fputs("null", out);
    fputs(", ", out);
    json_key(out, "error");
    if (list.error.empty())
        fputs("null", out);
    else
        json_string(out, list.error);
    fputs(", ", out);
    json_key(out, "cues");
    fputs("[", out);
    for (size_t i = 0; i < list.cues.size(); i++) {
        const checked_cue_t &c = list.cues[i];
        fprintf(out, "%s{\"line\": %d, \"id\": ", i ? ", " : "", c.line);
        json_string(out, c.id);
        fprintf(out, ", \"time\": %.17g, \"clock\": ", c.time);
        json_string(out, clock_text(c.time));
        fputs(", \"address\": ", out);
        json_string(out, c.address);
        fputs(", \"name\": ", out);
        json_string(out, c.name);
        fputs(", \"arguments\": [", out);
        for (size_t a = 0; a < c.arguments.size(); a++) {
            const checked_arg_t &arg = c.arguments[a];
            fprintf(out, "%s{\"type\": \"%c\", \"value\": ", a ? ", " : "", arg.type);
            if (arg.type == 's')
                json_string(out, arg.value);
            else
                fputs(arg.value.c_str(), out); // a JSON number, true or false as it stands
            fputs("}", out);
        }
        fputs("]}", out);
    }
    fputs("], ", out);
    json_key(out, "flags");
    fputs("[", out);
    for (size_t i = 0; i < list.flags.size(); i++) {
        const flag_t &f = list.flags[i];
        fprintf(out, "%s{\"line\": %d, \"kind\": ", i ? ", " : "", f.line);
        json_string(out, f.kind);
        fputs(", \"text\": ", out);
        json_string(out, f.text);
        fputs(", \"reason\": ", out);
        json_string(out, f.reason);
        fputs("}", out);
    }
    fputs("]}", out);
}

// Text from the list as a terminal can show it: control bytes as \xNN, so
// that none of them moves the cursor or clears the screen.
std::string shown(const std::string &text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += (char)c;
        }
    }
    return out;
}

// An argument for a person: type:value, a string quoted as in the list.
std::string argument_text(const checked_arg_t &arg)
{
    std::string out(1, arg.type);
    out += ':';
    if (arg.type != 's')
        return out + arg.value;
    std::string quoted = "\"";
    for (char c : arg.value) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return out + shown(quoted + '"');
}

} // namespace

void print_text(FILE *out, const checked_list_t &list)
{
    if (!list.error.empty()) {
        if (!list.media_path.empty())
            fprintf(out, "%s: no cue list read beside it: ", list.media_path.c_str());
        fprintf(out, "%s: not read: %s\n", list.list_path.c_str(), list.error.c_str());
        return;
    }
    fprintf(out, "%s: %s", list.list_path.c_str(), format_name(list.format));
    if (!list.media_path.empty())
        fprintf(out, " beside %s", list.media_path.c_str());
    fputs("\n", out);
    if (!list.cues.empty()) {
        bool names = list.format == CUE_FORMAT_REAPER;
        fprintf(out, "  %-7s  %12s  %s%s\n", "id", "time", names ? "address        " : "address",
                names ? "name" : "");
        for (const checked_cue_t &c : list.cues) {
            std::string address = shown(c.address);
            fprintf(out, "  %-7s  %12s  %s", shown(c.id).c_str(), clock_text(c.time).c_str(),
                    address.c_str());
            for (const checked_arg_t &arg : c.arguments)
                fprintf(out, " %s", argument_text(arg).c_str());
            if (names) {
                int pad = 15 - (int)address.size();
                fprintf(out, "%*s%s", pad > 1 ? pad : 1, "", shown(c.name).c_str());
            }
            fputs("\n", out);
        }
    }
    for (const flag_t &f : list.flags) {
        fprintf(out, "%s:%d: %s", list.list_path.c_str(), f.line, f.kind);
        if (!f.text.empty())
            fprintf(out, " \"%s\"", shown(f.text).c_str());
        fprintf(out, ": %s\n", f.reason.c_str());
    }
    fprintf(out, "%zu %s fire%s, %zu %s flagged\n", list.cues.size(),
            list.cues.size() == 1 ? "cue" : "cues", list.cues.size() == 1 ? "s" : "",
            list.flags.size(), list.flags.size() == 1 ? "line" : "lines");
}

void print_json(FILE *out, const std::vector<checked_list_t> &lists)
{
    size_t flagged = 0;
    fputs("{\"lists\": [", out);
    for (size_t i = 0; i < lists.size(); i++) {
        if (i)
            fputs(", ", out);
        json_list(out, lists[i]);
        flagged += lists[i].flags.size();
    }
    fprintf(out, "], \"flagged\": %zu}\n", flagged);
}
