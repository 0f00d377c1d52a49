// Loading the cue list of the playing file, re-seeking, and the timer tick
// that fires cues as real OSC datagrams to a receiver on 127.0.0.1.
#include <pthread.h>
#include <time.h>

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cue_fixture.h"

namespace {

const char *const TWO_CUES = "00:00:02,/two\n00:00:01,/one\n";

// The cue lock is error-checking, so a lock left held by this thread would
// not deadlock the next operation; try it instead.
bool lock_is_free()
{
    int rc = pthread_mutex_trylock(&state.lock);
    if (rc == 0)
        pthread_mutex_unlock(&state.lock);
    return rc == 0;
}

std::string sent_line(const std::string &addr)
{
    return "\u2190 OSC message out to 127.0.0.1:" + std::to_string(plugin_cfg.osc_out_port) +
           ": " + addr;
}

std::string trigger_line(const std::string &id)
{
    return "\u25CD Trigger point [" + id + "] reached";
}

std::vector<const cue_t *> cue_pointers()
{
    std::vector<const cue_t *> out;
    for (int i = 0; i < state.cues.count; i++)
        out.push_back(cue_at(&state.cues, i));
    return out;
}

} // namespace

TEST_F(SchedulerTest, LoadReadsSortsAndStartsAtTheFirstCue)
{
    load_list("00:02:00,/c\n"
              "00:00:nan,/nan\n"
              "00:00:inf,/inf\n"
              "00:00:05,/a\n"
              "00:00:-inf,/minus\n"
              "00:01:00,/b\n");
    EXPECT_EQ(state.next_cue, 0);
    EXPECT_EQ(addresses(),
              (std::vector<std::string>{"/minus", "/nan", "/a", "/b", "/c", "/inf"}));
    EXPECT_TRUE(logged("Attempting to read timecode CSV: " + dir.file("show.mp4.csv")));
    EXPECT_TRUE(lock_is_free());
}

// Before mpv has a file there is no path: the list in hand stays, and a
// later re-seek walks it again.
TEST_F(SchedulerTest, LoadWithoutPathKeepsTheList)
{
    load_list(TWO_CUES);
    ASSERT_EQ(state.cues.count, 2);
    std::vector<const cue_t *> before = cue_pointers();

    fake_host.has_path = false;
    syslog_lines.clear();
    load_cue_list(&state);
    EXPECT_EQ(state.next_cue, -1);
    EXPECT_TRUE(logged("CSV loading cancelled. Reason: can't get `path` prop. (-10). "
                       "No file loaded yet?"));
    EXPECT_EQ(cue_pointers(), before);
    EXPECT_TRUE(lock_is_free());

    int calls = fake_host.time_pos_calls;
    tick_at(10);
    EXPECT_EQ(fake_host.time_pos_calls, calls);
    EXPECT_TRUE(osc.take(0).empty());

    reseek_at(1.5);
    EXPECT_EQ(state.next_cue, 1);
}

// A media file without a cue list: the previous file's list is gone.
TEST_F(SchedulerTest, LoadOfMissingListEmptiesIt)
{
    load_list(TWO_CUES);
    ASSERT_EQ(state.cues.count, 2);

    syslog_lines.clear();
    fake_host.path = dir.file("no-list.mp4");
    load_cue_list(&state);
    EXPECT_EQ(state.next_cue, -2);
    EXPECT_EQ(state.cues.count, 0);
    EXPECT_EQ(state.cues.data, nullptr);
    EXPECT_TRUE(logged("Error opening CSV file: No such file or directory"));
    EXPECT_TRUE(lock_is_free());

    tick_at(1.5);
    EXPECT_TRUE(osc.take(0).empty());
}

// The name is the whole path with ".csv", however long: a name cut to fit a
// fixed buffer would open some other file.
TEST_F(SchedulerTest, LongMediaPathLoadsItsOwnList)
{
    std::filesystem::path folder = dir.path() / std::string(100, 'd') / std::string(100, 'e');
    ASSERT_TRUE(std::filesystem::create_directories(folder));
    std::string media = (folder / ("show-" + std::string(60, 'f') + ".mp4")).string();
    std::string list = media + ".csv";
    ASSERT_GT(media.size(), 255u);

    auto write = [](const std::string &path, const char *text) {
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr) << path;
        fputs(text, f);
        fclose(f);
    };
    write(list, "00:00:01,/real\n");
    // Where a name cut at 255 characters, or cut to make room for ".csv", would lead.
    write(list.substr(0, 255), "00:00:01,/decoy\n");
    write(list.substr(0, 251) + ".csv", "00:00:01,/decoy\n");

    fake_host.has_path = true;
    fake_host.path = media;
    load_cue_list(&state);
    EXPECT_EQ(state.next_cue, 0);
    EXPECT_EQ(addresses(), (std::vector<std::string>{"/real"}));
}

TEST_F(SchedulerTest, ReseekFindsFirstCueAfterThePosition)
{
    load_list("00:00:01,/one\n"
              "bad,/never\n"
              "00:00:02,/two-a\n"
              "00:00:02,/two-b\n"
              "00:00:03,/three\n");
    ASSERT_EQ(state.cues.count, 5);
    const struct {
        double position;
        int next_cue;
    } cases[] = {
        {0.0, 1},   // the negative time counts as passed
        {0.999, 1},
        {1.0, 2},   // a cue at the position counts as passed
        {1.5, 2},
        {2.0, 4},
        {2.5, 4},
        {3.0, 5},
        {1000.0, 5},
        {0.5, 1},   // backwards
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("position " + std::to_string(c.position));
        reseek_at(c.position);
        EXPECT_EQ(state.next_cue, c.next_cue);
        EXPECT_TRUE(lock_is_free());
    }
    EXPECT_TRUE(osc.take(0).empty());

    // No position: whatever next_cue held stays.
    fake_host.has_position = false;
    recalc_next_cue(&state);
    EXPECT_EQ(state.next_cue, 1);
    state.next_cue = -2;
    recalc_next_cue(&state);
    EXPECT_EQ(state.next_cue, -2);
    EXPECT_TRUE(lock_is_free());
}

TEST_F(SchedulerTest, WorkedExample)
{
    // -1 ("time,address"), 5.0 /light/go, 5.0 /light/fade, 90.5 /sound/play.
    fake_host.has_path = true;
    fake_host.path = std::string(VANTREL_FIXTURES) + "/scheduler_example.mp4";
    testing::internal::CaptureStderr();
    load_cue_list(&state);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(state.next_cue, 0);
    ASSERT_EQ(state.cues.count, 4);
    ASSERT_EQ(cue_at(&state.cues, 0)->time, -1);
    ASSERT_EQ(cue_at(&state.cues, 3)->time, 90.5);
    std::vector<std::string> addr = addresses();

    struct step_t {
        const char *event;
        bool reseek;
        double position;
        int next_cue;
        std::vector<int> fired; // indices, in the order their messages arrive
        const char *skipped;    // the jitter line, if any
    };
    const step_t steps[] = {
        {"tick", false, 4.99, 1, {}, NULL},
        {"tick", false, 5.003, 3, {1, 2}, NULL},
        {"seek to 120 s, then a tick", false, 120.0, 4, {},
         "OSC Trigger '/sound/play' skipped. Too much jitter: 29.500000 sec."},
        {"a later tick", false, 121.0, 4, {}, NULL},
        {"playback restart after that seek", true, 120.0, 4, {}, NULL},
        {"seek back to 60 s, playback restart", true, 60.0, 3, {}, NULL},
        {"tick", false, 90.51, 4, {3}, NULL},
    };
    for (const step_t &s : steps) {
        SCOPED_TRACE(std::string(s.event) + " at " + std::to_string(s.position));
        syslog_lines.clear();
        if (s.reseek)
            reseek_at(s.position);
        else
            tick_at(s.position);
        EXPECT_EQ(state.next_cue, s.next_cue);
        EXPECT_TRUE(lock_is_free());

        std::vector<std::string> expected;
        for (int i : s.fired) {
            expected.push_back(addr[i]);
            EXPECT_TRUE(logged(trigger_line(cue_at(&state.cues, i)->id)));
            EXPECT_TRUE(logged(sent_line(addr[i])));
        }
        EXPECT_EQ(osc.take(expected.size()), expected);
        EXPECT_EQ(logged_containing("Trigger point"), (int)s.fired.size());
        EXPECT_EQ(logged_containing("skipped"), s.skipped ? 1 : 0);
        if (s.skipped) {
            EXPECT_TRUE(logged(s.skipped));
        }
        // The unreadable first cue is passed over without a word.
        EXPECT_EQ(logged_containing("address"), 0);
    }
}

// A cue fires at most 1.0 s late, and exactly 1.0 s still counts.
TEST_F(SchedulerTest, LatenessBound)
{
    const struct {
        const char *list;
        double position;
        bool fires;
        bool skipped;
    } cases[] = {
        {"00:00:05,/cue\n", 4.999, false, false},
        {"00:00:05,/cue\n", 5.0, true, false},
        {"00:00:05,/cue\n", 6.0, true, false},
        {"00:00:05,/cue\n", std::nextafter(6.0, 7.0), false, true},
        {"00:00:05,/cue\n", 6.001, false, true},
        {"00:01:30.5,/cue\n", 91.5, true, false},
        {"00:01:30.5,/cue\n", 91.5 + 1e-9, false, true},
        {"00:00:00,/cue\n", 1.0, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.list) + " at " + std::to_string(c.position));
        load_list(c.list);
        syslog_lines.clear();
        tick_at(c.position);
        bool reached = c.fires || c.skipped;
        EXPECT_EQ(state.next_cue, reached ? 1 : 0);
        EXPECT_EQ(osc.take(c.fires ? 1 : 0),
                  c.fires ? std::vector<std::string>{"/cue"} : std::vector<std::string>{});
        EXPECT_EQ(logged_containing("OSC Trigger '/cue' skipped. Too much jitter: "),
                  c.skipped ? 1 : 0);
    }
}

TEST_F(SchedulerTest, EqualTimesFireTogetherInListOrder)
{
    load_list("00:00:02,/a\n00:00:03,/d\n00:00:02,/b\n00:00:02,/c\n");
    std::vector<std::string> order = addresses();
    ASSERT_EQ(order.size(), 4u);
    ASSERT_EQ(order[3], "/d");

    int calls = fake_host.time_pos_calls;
    tick_at(2.5);
    EXPECT_EQ(fake_host.time_pos_calls, calls + 1);
    EXPECT_EQ(osc.take(3), std::vector<std::string>(order.begin(), order.begin() + 3));
    EXPECT_EQ(state.next_cue, 3);

    tick_at(3.0);
    EXPECT_EQ(osc.take(1), std::vector<std::string>{"/d"});
    EXPECT_EQ(state.next_cue, 4);
}

// With nothing pending a tick is two comparisons: no lock, no call into mpv.
// Each case follows a file that had cues, as in a playlist.
TEST_F(SchedulerTest, NothingPendingDoesNotAskForPosition)
{
    const struct {
        const char *what;
        bool has_path;
        const char *list; // NULL: no cue-list file
        double reseek;    // < 0: none
        int next_cue;
    } cases[] = {
        {"no path", false, NULL, -1, -1},
        {"no cue list", true, NULL, -1, -2},
        {"no cue list, then a re-seek", true, NULL, 5, 0},
        {"empty cue list", true, "", -1, 0},
        {"every cue passed", true, TWO_CUES, 10, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        load_list(TWO_CUES, "previous.mp4");
        ASSERT_EQ(state.cues.count, 2);
        std::filesystem::remove(dir.file("show.mp4.csv"));
        if (c.list != NULL)
            dir.write("show.mp4.csv", c.list);
        fake_host.has_path = c.has_path;
        fake_host.path = dir.file("show.mp4");
        load_cue_list(&state);
        if (c.reseek >= 0)
            reseek_at(c.reseek);
        ASSERT_EQ(state.next_cue, c.next_cue);

        int calls = fake_host.time_pos_calls;
        for (double position : {0.0, 1.5, 100.0})
            tick_at(position);
        EXPECT_EQ(fake_host.time_pos_calls, calls);
        EXPECT_EQ(state.next_cue, c.next_cue);
        EXPECT_TRUE(osc.take(0).empty());
    }
}

TEST_F(SchedulerTest, TickWithoutPositionDoesNothing)
{
    load_list(TWO_CUES);
    fake_host.has_position = false;
    int calls = fake_host.time_pos_calls;
    on_mpv_playback_time_change(&state);
    EXPECT_EQ(fake_host.time_pos_calls, calls + 1);
    EXPECT_EQ(state.next_cue, 0);
    EXPECT_TRUE(lock_is_free());
    EXPECT_TRUE(osc.take(0).empty());
}

TEST_F(SchedulerTest, InfiniteTimeNeverFires)
{
    load_list("00:00:inf,/never\n00:00:-inf,/minus\n00:00:01,/one\n");
    ASSERT_EQ(addresses(), (std::vector<std::string>{"/minus", "/one", "/never"}));
    tick_at(1.0);
    EXPECT_EQ(osc.take(1), std::vector<std::string>{"/one"});
    EXPECT_EQ(state.next_cue, 2);

    syslog_lines.clear();
    for (double position : {2.0, 1e9, DBL_MAX}) {
        SCOPED_TRACE(position);
        tick_at(position);
        EXPECT_EQ(state.next_cue, 2);
    }
    reseek_at(DBL_MAX);
    EXPECT_EQ(state.next_cue, 2);
    EXPECT_TRUE(osc.take(0).empty());
    EXPECT_EQ(logged_containing("/never"), 0);
    EXPECT_EQ(logged_containing("/minus"), 0);
}

TEST_F(SchedulerTest, TimerThreadTicksUntilStopped)
{
    load_list("00:00:01,/tick\n");
    fake_host.has_position = true;
    fake_host.position = 1.5;

    state.running = true;
    ASSERT_EQ(pthread_create(&state.timer, NULL, timer_thread, &state), 0);
    std::vector<std::string> got = osc.take(1);

    sched_stop(&state);
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 10;
    int rc = pthread_timedjoin_np(state.timer, NULL, &deadline);
    if (rc != 0) {
        // The thread still uses the state that the next test resets.
        fprintf(stderr, "timer thread did not stop after its run flag was cleared\n");
        abort();
    }
    EXPECT_EQ(got, std::vector<std::string>{"/tick"});
    EXPECT_EQ(state.next_cue, 1);
}

TEST_F(SchedulerTest, ClearCueListFreesEverything)
{
    load_list(TWO_CUES);
    ASSERT_EQ(state.cues.count, 2);
    clear_cue_list(&state.cues);
    EXPECT_EQ(state.cues.data, nullptr);
    EXPECT_EQ(state.cues.count, 0);
    EXPECT_EQ(state.cues.capacity, 0);
    // Emptying an empty list is harmless.
    clear_cue_list(&state.cues);
    EXPECT_EQ(state.cues.data, nullptr);
}
