#include "check.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "plugin/cue_args.h"

namespace
{

// No media plays this long; a later time can never be reached.
const double LATEST_REACHABLE = 1e9;

struct reading_t {
    checked_list_t *out;
    const cue_notes_t *notes;
    std::vector<std::pair<const cue_t *, int>> lines; // each cue's line
};

// As the plug-in plays a list from the start: a cue at 0 fires as the file
// starts.
bool fires(double time)
{
    return time >= 0 && time < LATEST_REACHABLE;
}

void flag(checked_list_t *out, int line, const char *kind, const char *text,
          const std::string &reason)
{
    out->flags.push_back({line, kind, text != NULL ? text : "", reason});
}

void on_cue(void *ctx, const cue_t *cue, int line, int what, const char *time_text)
{
    reading_t *r = static_cast<reading_t *>(ctx);
    checked_list_t *out = r->out;
    r->lines.push_back({cue, line});
    if (what == CUE_LINE_ARGS_OPEN_QUOTE || what == CUE_LINE_ARGS_AFTER_QUOTE ||
        what == CUE_LINE_ARGS_RANGE) {
        flag(out, line, "unreadable arguments", cue->osc_addr,
             cue_line_text(what, r->notes->format));
    } else if (what != CUE_LINE_FINE) {
        flag(out, line, "unreadable time", time_text, cue_line_text(what, r->notes->format));
    } else if (cue->time < 0) {
        flag(out, line, "negative time", time_text,
             "the time " + clock_text(cue->time) +
                 " lies before the start of the media, so the cue never fires");
    } else if (!(cue->time < LATEST_REACHABLE)) {
        flag(out, line, "never fires", time_text,
             std::isinf(cue->time) ? "the time is infinite, so playback never reaches it"
                                   : "the time is more than 31 years into the media, so "
                                     "playback never reaches it");
    } else if (cue->osc_addr[0] == '\0') {
        flag(out, line, "empty address", NULL,
             "the cue fires an OSC message with an empty address: give the address after "
             "the time, separated by a comma");
    }
}

// What the cue sends after its address, read from the message itself.
std::vector<checked_arg_t> arguments_of(const cue_message_t *m)
{
    std::vector<checked_arg_t> out;
    if (m == NULL)
        return out;
    const char *types = lo_message_get_types(m->message);
    lo_arg **argv = lo_message_get_argv(m->message);
    for (int i = 0; types[i] != '\0'; i++) {
        checked_arg_t arg = {types[i], ""};
        // liblo's arguments lie 4-byte aligned: read as bytes, not as lo_arg.
        const char *data = (const char *)argv[i];
        int32_t integer = 0;
        float real = 0;
        switch (types[i]) {
        case 'i':
            memcpy(&integer, data, sizeof integer);
            arg.value = std::to_string(integer);
            break;
        case 'f':
            memcpy(&real, data, sizeof real);
            arg.value = float_text(real);
            break;
        case 's':
            arg.value = data;
            break;
        case 'T':
            arg.value = "true";
            break;
        case 'F':
            arg.value = "false";
            break;
        }
        out.push_back(arg);
    }
    return out;
}

} // namespace

std::string float_text(float value)
{
    char buf[32];
    // From as many digits as the whole part has, so that 1000 stays 1000.
    double magnitude = std::fabs((double)value);
    int first = magnitude >= 1 && magnitude < 1e9 ? (int)std::floor(std::log10(magnitude)) + 1 : 1;
    for (int digits = first; digits <= 9; digits++) {
        snprintf(buf, sizeof buf, "%.*g", digits, (double)value);
        if (strtof(buf, NULL) == value)
            break;
    }
    return buf;
}

std::string clock_text(double seconds)
{
    if (std::isnan(seconds))
        return "unreadable";
    if (std::isinf(seconds))
        return seconds < 0 ? "-inf" : "inf";
    const char *sign = seconds < 0 ? "-" : "";
    double ms_total = std::round(std::fabs(seconds) * 1000.0);
    if (ms_total > 9e15)
        return std::string(sign) + "huge";
    long long ms = (long long)ms_total;
    char buf[64];
    snprintf(buf, sizeof buf, "%s%lld:%02lld:%02lld.%03lld", sign, ms / 3600000, (ms / 60000) % 60,
             (ms / 1000) % 60, ms % 1000);
    return buf;
}

void check_list(const std::string &name, checked_list_t *out)
{
    bool is_list = name.size() >= 4 && name.compare(name.size() - 4, 4, ".csv") == 0;
    out->list_path = is_list ? name : name + ".csv";
    out->media_path = is_list ? "" : name;

    reading_t reading;
    reading.out = out;
    cue_notes_t notes = {};
    notes.on_cue = on_cue;
    notes.ctx = &reading;
    reading.notes = &notes;
    vector_t cues = {};
    vector_init(&cues);
    int rc = read_cue_list(out->list_path.c_str(), &cues, &notes);
    out->format = notes.format;
    if (rc < 0) {
        out->format = 0;
        out->error = notes.error;
    } else {
        out->lines_with_cues = cues.count;
        // The plug-in's own order: the same sort of the same list.
        vector_sort(&cues, compare_cues);
        std::vector<std::pair<const cue_t *, int>> by_cue = reading.lines;
        std::sort(by_cue.begin(), by_cue.end());
        for (int i = 0; i < cues.count; i++) {
            const cue_t *cue = static_cast<const cue_t *>(vector_at(&cues, i));
            if (!fires(cue->time))
                continue;
            auto at = std::lower_bound(by_cue.begin(), by_cue.end(),
                                       std::pair<const cue_t *, int>{cue, 0});
            int line = at != by_cue.end() && at->first == cue ? at->second : 0;
            std::string address = cue->message != NULL ? cue->message->path : cue->osc_addr;
            out->cues.push_back(
                {line, cue->id, cue->time, address, cue->name, arguments_of(cue->message)});
        }
    }
    for (int i = 0; i < cues.count; i++)
        cue_free(static_cast<cue_t *>(vector_at(&cues, i)));
    vector_free(&cues);
}
