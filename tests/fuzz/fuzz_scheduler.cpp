// Loading, re-seeking and firing against the fake host, driven by a fuzzed
// script of player events, clock readings, pauses and speeds over a fuzzed
// cue list. Firing goes both through the plain tick and through the timer's
// own step (sched_run, at a fuzzed wall time). Besides the sanitizers it
// checks the accounting of every step: each cue that it passes is either
// sent or logged as skipped, next_cue never moves back, and once plain ticks
// settle at a position no reached cue is left pending.
#include <arpa/inet.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string_view>

#include "fake_host.h"
#include "fuzz_support.h"
#include "plugin/cue.h"
#include "plugin/log.h"
#include "plugin/plugin.h"

static FuzzScratch scratch;
static int sink_fd = -1;
static int sink_port = 0;

// The cues' datagrams go to a socket of ours on 127.0.0.1 that is never
// read: once its buffer is full the kernel drops them.
static void open_sink(void)
{
    sink_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (sink_fd < 0 || bind(sink_fd, (sockaddr *)&addr, sizeof addr) != 0 ||
        getsockname(sink_fd, (sockaddr *)&addr, &len) != 0) {
        perror("sink socket");
        abort();
    }
    sink_port = ntohs(addr.sin_port);
}

// Log lines since `from` that begin with this text (after the tag), so that
// a cue address that happens to hold the same words does not count.
static int count_lines_starting(size_t from, std::string_view start)
{
    std::string prefix = "[" VENDOR_ID "." PLUGIN_NAME "] ";
    prefix += start;
    int n = 0;
    for (size_t i = from; i < syslog_lines.size(); i++)
        n += syslog_lines[i].text.compare(0, prefix.size(), prefix) == 0;
    return n;
}

static const cue_t *cue_at(int index)
{
    return (const cue_t *)vector_at(&state.cues, index);
}

static void send_event(mpv_event_id id)
{
    mpv_event event{};
    mpv_event_property property{};
    event.event_id = id;
    if (id == MPV_EVENT_PROPERTY_CHANGE) {
        property.name = "path";
        property.format = MPV_FORMAT_NONE;
        event.data = &property;
    }
    handle_event(&state, &event);
}

static double wall = 1000; // the fuzzed wall time handed to sched_run

static void run_timer(void)
{
    sched_run(&state, wall, NULL);
}

// One step of firing, and what it must account for. Only the plain tick
// fires strictly by the position; the timer's step may take a cue a hair
// ahead on the audio clock, or the rest of a burst from an earlier reading.
static void fire_step(void (*fire)(void), bool by_position)
{
    int32_t before = state.next_cue;
    size_t lines = syslog_lines.size();
    fire();
    int32_t after = state.next_cue;
    if (before < 0 || after < 0) {
        FUZZ_CHECK(after == before, "a tick moved next_cue from %d to %d", before, after);
        return;
    }
    FUZZ_CHECK(after >= before, "a tick moved next_cue back from %d to %d", before, after);
    FUZZ_CHECK(after <= state.cues.count, "next_cue %d past %d cues", after, state.cues.count);
    int passed = 0;
    for (int i = before; i < after; i++) {
        const cue_t *cue = cue_at(i);
        if (cue->time >= 0) {
            passed++;
            FUZZ_CHECK(!by_position || !fake_host.has_position || cue->time <= fake_host.position,
                       "cue at %g handled at %g", cue->time, fake_host.position);
        }
    }
    int sent = count_lines_starting(lines, "\u25CD Trigger point [");
    int skipped = count_lines_starting(lines, "OSC Trigger '");
    FUZZ_CHECK(sent + skipped == passed, "a tick passed %d cues but sent %d and skipped %d", passed,
               sent, skipped);
}

static void plain_tick(void)
{
    on_mpv_playback_time_change(&state);
}

static void tick(void)
{
    fire_step(plain_tick, true);
}

// The player's clock: the audio clock follows the position exactly here.
static void move_to(double position)
{
    fake_host.has_position = true;
    fake_host.position = position;
    fake_host.audio_pts = position;
}

// Ticks at one position until nothing moves; then every cue reached has
// been handled.
static void settle(void)
{
    for (int round = 0; round <= state.cues.count + 1; round++) {
        int32_t before = state.next_cue;
        tick();
        if (state.next_cue == before)
            break;
    }
    int32_t next = state.next_cue;
    if (next < 0 || !fake_host.has_position)
        return;
    for (int i = next; i < state.cues.count; i++) {
        const cue_t *cue = cue_at(i);
        FUZZ_CHECK(cue->time < 0 || cue->time > fake_host.position,
                   "cue %d at %g still pending at %g", i, cue->time, fake_host.position);
    }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    open_sink();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    std::string media = scratch.path("clip.mkv");
    std::string list_file = scratch.path("clip.mkv.csv");
    std::string list = in.ConsumeRandomLengthString(1 << 16);
    scratch.write(list_file, (const uint8_t *)list.data(), list.size());

    fake_host_reset();
    plugin_cfg.log_targets = 1; // captured by the fake host's syslog
    plugin_cfg.osc_out_port = (uint16_t)sink_port;
    fake_host.has_path = true;
    fake_host.path = media;
    if (osc_out_open(&state, &plugin_cfg) != 0)
        abort();
    vector_init(&state.cues);
    sched_init(&state);
    state.running = true;
    load_cue_list(&state);

    for (int step = 0; step < 256 && in.remaining_bytes() > 0; step++) {
        switch (in.ConsumeIntegralInRange<int>(0, 15)) {
        case 0: // the player jumps somewhere
            move_to(in.ConsumeIntegralInRange<int>(-200, 360000) / 100.0);
            break;
        case 1: // playback goes on a little
            move_to(fake_host.position + in.ConsumeIntegralInRange<int>(0, 300) / 100.0);
            tick();
            break;
        case 2:
            tick();
            break;
        case 3:
            settle();
            break;
        case 4:
            send_event(MPV_EVENT_PLAYBACK_RESTART);
            break;
        case 5:
            send_event(MPV_EVENT_FILE_LOADED);
            break;
        case 6:
            send_event(MPV_EVENT_PROPERTY_CHANGE);
            break;
        case 7:
            fake_host.has_position = false;
            break;
        case 8:
            fake_host.has_path = !fake_host.has_path;
            break;
        case 9:
            send_event(in.ConsumeBool() ? MPV_EVENT_START_FILE : MPV_EVENT_END_FILE);
            break;
        case 10: { // the list is rewritten, to be read at the next load
            std::string next = in.ConsumeRandomLengthString(1 << 12);
            scratch.write(list_file, (const uint8_t *)next.data(), next.size());
            break;
        }
        case 11: // the timer wakes a little later
            wall += in.ConsumeIntegralInRange<int>(0, 2000) / 1000.0;
            fire_step(run_timer, false);
            break;
        case 12:
            sched_set_paused(&state, in.ConsumeBool());
            break;
        case 13:
            sched_set_idle(&state, in.ConsumeBool());
            break;
        case 14: {
            static const double speeds[] = {1.0, 0.5, 2.0, 4.0, 0.01, 0.0, -1.0};
            sched_set_speed(&state, speeds[in.ConsumeIntegralInRange<int>(0, 6)]);
            break;
        }
        case 15:
            fake_host.has_audio = !fake_host.has_audio;
            break;
        }
    }
    settle();

    pthread_mutex_lock(&state.lock);
    clear_cue_list(&state.cues);
    pthread_mutex_unlock(&state.lock);
    sched_destroy(&state);
    osc_out_close(&state);
    return 0;
}
