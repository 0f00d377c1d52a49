#pragma once
// Shared pieces of the cue and scheduler tests: a scratch folder, captured
// log lines, and a liblo receiver on 127.0.0.1 that records every datagram
// the plug-in sends.
#include <gtest/gtest.h>
#include <lo/lo.h>
#include <pthread.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fake_host.h"
#include "plugin/cue.h"
#include "plugin/plugin.h"

// A fresh folder under the system's temp folder, removed with everything in it.
class ScratchDir
{
  public:
    ScratchDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-XXXXXX").string();
        if (mkdtemp(pattern.data()) != NULL)
            path_ = pattern;
    }
    ~ScratchDir()
    {
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    bool ok() const
    {
        return !path_.empty();
    }
    std::string file(const std::string &name) const
    {
        return (path_ / name).string();
    }
    // Writes bytes exactly as given (no line-end translation) and returns the path.
    std::string write(const std::string &name, const std::string &bytes) const
    {
        std::string p = file(name);
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), (std::streamsize)bytes.size());
        return p;
    }
    const std::filesystem::path &path() const
    {
        return path_;
    }

  private:
    std::filesystem::path path_;
};

// True when a captured system-log line carries exactly this message.
inline bool logged(const std::string &message)
{
    for (const syslog_line_t &line : syslog_lines) {
        const std::string &t = line.text;
        for (const std::string &tail : {"] " + message + "\n", "] " + message}) {
            if (t.size() >= tail.size() && t.compare(t.size() - tail.size(), tail.size(), tail) == 0)
                return true;
        }
    }
    return false;
}

// Number of captured log lines that contain the text anywhere.
inline int logged_containing(const std::string &text)
{
    int n = 0;
    for (const syslog_line_t &line : syslog_lines)
        if (line.text.find(text) != std::string::npos)
            n++;
    return n;
}

inline cue_t *cue_at(vector_t *v, int i)
{
    return static_cast<cue_t *>(vector_at(v, i));
}

// A UDP OSC server on a free port that records the path of every message.
class OscReceiver
{
  public:
    struct message_t {
        std::string path;
        int argc;
    };

    OscReceiver()
    {
        server_ = lo_server_new(NULL, NULL);
        if (server_ != NULL)
            lo_server_add_method(server_, NULL, NULL, record, this);
    }
    ~OscReceiver()
    {
        if (server_ != NULL)
            lo_server_free(server_);
    }
    OscReceiver(const OscReceiver &) = delete;
    OscReceiver &operator=(const OscReceiver &) = delete;

    bool ok() const
    {
        return server_ != NULL && port() > 0;
    }
    int port() const
    {
        return lo_server_get_port(server_);
    }

    // Waits (bounded) until `expected` messages have arrived, then a short
    // while longer so that a surplus is seen too; returns and forgets them.
    std::vector<std::string> take(size_t expected)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (received_.size() < expected && std::chrono::steady_clock::now() < deadline)
            lo_server_recv_noblock(server_, 50);
        while (lo_server_recv_noblock(server_, 30) > 0) {
        }
        std::vector<std::string> paths;
        for (const message_t &m : received_) {
            EXPECT_EQ(m.argc, 0) << "message " << m.path << " carries arguments";
            paths.push_back(m.path);
        }
        received_.clear();
        return paths;
    }

  private:
    static int record(const char *path, const char *, lo_arg **, int argc, lo_message, void *data)
    {
        static_cast<OscReceiver *>(data)->received_.push_back({path, argc});
        return 0;
    }

    lo_server server_ = NULL;
    std::vector<message_t> received_;
};

// The plug-in state as start-up leaves it for the scheduler: a fresh fake
// host, the error-checking cue lock, and the OSC output pointed at a
// receiver of the test's own. Log lines go to the captured system log only.
class SchedulerTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        fake_host_reset();
        plugin_cfg.log_targets = 1;
        ASSERT_TRUE(dir.ok());
        ASSERT_TRUE(osc.ok());
        vector_init(&state.cues);
        sched_init(&state);
        lock_ready = true;
        plugin_cfg.osc_out_port = (uint16_t)osc.port();
        ASSERT_EQ(osc_out_open(&state, &plugin_cfg), 0);
    }

    void TearDown() override
    {
        osc_out_close(&state);
        if (lock_ready) {
            clear_cue_list(&state.cues);
            sched_destroy(&state);
        }
        fake_host_reset();
    }

    // Makes `media`.csv in the scratch folder with these lines and loads it
    // as the list of the playing file.
    void load_list(const std::string &lines, const std::string &media = "show.mp4")
    {
        dir.write(media + ".csv", lines);
        fake_host.has_path = true;
        fake_host.path = dir.file(media);
        load_cue_list(&state);
    }

    // One timer tick at this playback position.
    void tick_at(double position)
    {
        fake_host.has_position = true;
        fake_host.position = position;
        on_mpv_playback_time_change(&state);
    }

    void reseek_at(double position)
    {
        fake_host.has_position = true;
        fake_host.position = position;
        recalc_next_cue(&state);
    }

    std::vector<std::string> addresses()
    {
        std::vector<std::string> out;
        for (int i = 0; i < state.cues.count; i++)
            out.push_back(cue_at(&state.cues, i)->osc_addr);
        return out;
    }

    ScratchDir dir;
    OscReceiver osc;
    bool lock_ready = false;
};
