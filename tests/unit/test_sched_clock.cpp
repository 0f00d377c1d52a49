// The timer's sleeping and waking against a scripted playback clock: when it
// looks, what it reads, and when each cue fires, through pauses, seeks,
// speed changes and a list loaded mid-play; and its thread stopping while
// it sleeps.
#include <pthread.h>
#include <time.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "cue_fixture.h"

namespace
{

// The player as the test scripts it: media time moves with wall time times
// speed while playing. With audio, "audio-pts" is that time and "time-pos"
// runs a frame ahead; without, "time-pos" moves in whole frames.
struct Playback {
    bool playing = false;
    bool audio = true;
    double frame = 0.04;
    double origin = 0; // media time at wall `since`
    double since = 0;
    double speed = 1;

    double media(double now) const
    {
        return playing ? origin + (now - since) * speed : origin;
    }
    void set(double now, double at)
    {
        origin = at;
        since = now;
    }
};

struct Fired {
    double wall;
    std::string id;
};

class SchedClock : public SchedulerTest
{
  protected:
    Playback play;
    double now = 100;
    int looks = 0;
    std::vector<Fired> fired;

    void SetUp() override
    {
        SchedulerTest::SetUp();
        plugin_cfg.log_targets = 1;
    }

    void show_clock()
    {
        double media = play.media(now);
        fake_host.has_position = true;
        fake_host.has_audio = play.audio;
        fake_host.audio_pts = media;
        fake_host.position =
            play.audio ? media + play.frame : std::floor(media / play.frame + 1e-9) * play.frame;
    }
    int reads() const
    {
        // Counted by the timer thread while this one looks.
        return __atomic_load_n(&fake_host.audio_pts_calls, __ATOMIC_RELAXED) +
               __atomic_load_n(&fake_host.time_pos_calls, __ATOMIC_RELAXED);
    }

    // Lets the timer run as its thread would, waking at each moment it asks
    // for, until wall time `until`. It looks at once first, as it does when
    // an event signals it.
    void run_until(double until)
    {
        for (int guard = 0; guard < 100000; guard++) {
            show_clock();
            size_t lines = syslog_lines.size();
            double look = sched_run(&state, now, NULL);
            looks++;
            for (size_t i = lines; i < syslog_lines.size(); i++) {
                const std::string &t = syslog_lines[i].text;
                size_t at = t.find("Trigger point [");
                if (at != std::string::npos)
                    fired.push_back({now, t.substr(at + 15, t.find(']', at) - at - 15)});
            }
            if (!(look <= until)) {
                now = until;
                return;
            }
            now = std::fmax(look, now);
        }
        FAIL() << "the timer never slept";
    }
    void start_playing(double at)
    {
        play.set(now, at);
        play.playing = true;
        sched_set_paused(&state, false);
        sched_set_idle(&state, false);
    }
    void seek(double to)
    {
        play.set(now, to);
        show_clock();
        recalc_next_cue(&state);
    }
    // The wall moment when media time reaches t at the current speed.
    double wall_of(double t) const
    {
        return play.since + (t - play.origin) / play.speed;
    }
    void expect_fired(const std::vector<std::pair<std::string, double>> &expected, double slack)
    {
        ASSERT_EQ(fired.size(), expected.size());
        for (size_t i = 0; i < expected.size(); i++) {
            SCOPED_TRACE("cue " + expected[i].first);
            EXPECT_EQ(fired[i].id, expected[i].first);
            EXPECT_GE(fired[i].wall, expected[i].second - 0.0002) << "early";
            EXPECT_LE(fired[i].wall, expected[i].second + slack) << "late";
        }
        fired.clear();
    }
};

// With audio each cue fires when the clock reaches it, at a handful of looks
// per cue; at 2.0 and 0.5 speed the moments scale.
TEST_F(SchedClock, CuesFireWhenTheAudioClockReachesThemAtEachSpeed)
{
    for (double speed : {1.0, 2.0, 0.5}) {
        SCOPED_TRACE("speed " + std::to_string(speed));
        load_list("00:00:01,/a\n00:00:02.5,/b\n00:00:06,/c\n");
        osc.take(0);
        play = Playback();
        play.speed = speed;
        sched_set_speed(&state, speed);
        start_playing(0);
        double t0 = now;
        looks = 0;
        run_until(t0 + 7 / speed);
        expect_fired({{"1", t0 + 1 / speed}, {"2", t0 + 2.5 / speed}, {"3", t0 + 6 / speed}},
                     0.0003);
        EXPECT_EQ(osc.take(3), (std::vector<std::string>{"/a", "/b", "/c"}));
        // A few looks per second of media to re-read the clock, and the cues.
        EXPECT_LE(looks, 30);
        EXPECT_EQ(state.next_cue, 3);
    }
}

// Paused, or stopped without a pause (buffering: "core-idle"), the timer
// neither reads nor fires until the clock runs again.
TEST_F(SchedClock, PausedOrIdleTheTimerSleepsAndFiresNothing)
{
    for (bool idle : {false, true}) {
        SCOPED_TRACE(idle ? "core-idle" : "pause");
        load_list("00:00:01,/a\n00:00:02,/b\n");
        play = Playback();
        start_playing(0);
        run_until(now + 1.5);
        expect_fired({{"1", wall_of(1)}}, 0.0003);

        play.set(now, play.media(now));
        play.playing = false;
        if (idle)
            sched_set_idle(&state, true);
        else
            sched_set_paused(&state, true);
        int before = reads();
        looks = 0;
        run_until(now + 60);
        EXPECT_EQ(reads(), before);
        EXPECT_LE(looks, 2);
        EXPECT_TRUE(fired.empty());

        play.playing = true;
        play.since = now;
        if (idle)
            sched_set_idle(&state, false);
        else
            sched_set_paused(&state, false);
        double due = wall_of(2);
        run_until(now + 1);
        expect_fired({{"2", due}}, 0.0003);
        osc.take(2);
    }
}

// A seek forward passes the cues between silently; a seek back fires them
// again as playback reaches them.
TEST_F(SchedClock, SeeksForwardPassAndBackFireAgain)
{
    load_list("00:00:01,/a\n00:00:02,/b\n00:00:03,/c\n00:00:06,/d\n");
    start_playing(0);
    run_until(now + 1.2);
    expect_fired({{"1", wall_of(1)}}, 0.0003);

    seek(5);
    run_until(now + 1.5);
    expect_fired({{"4", wall_of(6)}}, 0.0003);
    EXPECT_EQ(logged_containing("skipped"), 0);

    seek(1.5);
    double b = wall_of(2), c = wall_of(3);
    run_until(now + 2);
    expect_fired({{"2", b}, {"3", c}}, 0.0003);
    EXPECT_EQ(osc.take(4), (std::vector<std::string>{"/a", "/d", "/b", "/c"}));
}

// A list that arrives while the file plays: what is more than 1 s behind is
// logged as skipped, the rest fires on time; before it, no look at all.
TEST_F(SchedClock, ListLoadedMidPlay)
{
    fake_host.has_path = false;
    load_cue_list(&state);
    ASSERT_EQ(state.next_cue, -1);
    start_playing(0);
    int before = reads();
    run_until(now + 3);
    EXPECT_EQ(reads(), before);

    load_list("00:00:01.5,/late\n00:00:02.5,/recent\n00:00:04,/ahead\n");
    double ahead = wall_of(4);
    run_until(now + 1.5);
    EXPECT_TRUE(logged("OSC Trigger '/late' skipped. Too much jitter: 1.500000 sec."));
    expect_fired({{"2", wall_of(3)}, {"3", ahead}}, 0.0003);
    EXPECT_EQ(osc.take(2), (std::vector<std::string>{"/recent", "/ahead"}));
}

// Without audio the frame clock moves a frame at a time: the timer sleeps
// until shortly before the cue and then watches "time-pos" closely, firing
// within a few milliseconds of the frame that reaches the cue.
TEST_F(SchedClock, FrameClockWithoutAudio)
{
    load_list("00:00:01.01,/a\n00:00:03,/b\n");
    play.audio = false;
    start_playing(0);
    double t0 = now;
    run_until(now + 4);
    // "time-pos" reaches 1.01 with the frame at 1.04, and 3.0 with its own.
    expect_fired({{"1", t0 + 1.04}, {"2", t0 + 3.0}}, 0.0025);
    // The first cue is watched for from 60 ms ahead; after a frame change has
    // been seen, from just before the frame clock reaches the cue.
    EXPECT_LE(looks, 30);
}

// Many cues at one moment fire together, in list order, once each.
TEST_F(SchedClock, BurstAtOneMomentFiresEveryCueOnce)
{
    std::string list;
    for (int i = 0; i < 100; i++)
        list += "00:00:01,/burst/" + std::to_string(i) + "\n";
    load_list(list);
    start_playing(0);
    run_until(now + 2);
    EXPECT_EQ(fired.size(), 100u);
    std::vector<std::string> got = osc.take(100);
    ASSERT_EQ(got.size(), 100u);
    for (int i = 0; i < 100; i++)
        EXPECT_EQ(got[i], "/burst/" + std::to_string(i));
}

// The real timer thread, asleep (for a cue far ahead, while paused, or with
// no list at all), ends as soon as shutdown asks.
TEST_F(SchedClock, ShutdownWakesTheSleepingTimer)
{
    const struct {
        const char *what;
        const char *list; // NULL: none
        bool paused;
    } cases[] = {
        {"cue an hour ahead", "01:00:00,/far\n", false},
        {"paused", "00:00:01,/near\n", true},
        {"no list", NULL, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        state.stopping = false;
        if (c.list != NULL) {
            load_list(c.list);
        } else {
            fake_host.has_path = false;
            load_cue_list(&state);
        }
        play = Playback();
        play.playing = !c.paused;
        show_clock();
        sched_set_paused(&state, c.paused);
        int before = reads();
        state.running = true;
        ASSERT_EQ(pthread_create(&state.timer, NULL, timer_thread, &state), 0);
        timespec nap = {0, 150 * 1000 * 1000};
        nanosleep(&nap, NULL);

        sched_stop(&state);
        timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += 5;
        if (pthread_timedjoin_np(state.timer, NULL, &deadline) != 0) {
            // The thread still uses the state that the next test resets.
            fprintf(stderr, "timer thread did not stop while asleep\n");
            abort();
        }
        // Counted once the thread has ended: a look or two, then sleep.
        EXPECT_LE(reads() - before, 3) << "the timer polls while it should sleep";
        EXPECT_TRUE(osc.take(0).empty());
    }
}

} // namespace
