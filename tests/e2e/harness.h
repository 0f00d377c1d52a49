#pragma once
// End-to-end harness: the built plug-in inside the real mpv, headless, driven
// over mpv's JSON IPC, with OSC peers on 127.0.0.1. Every test gets its own
// temporary HOME and its own ports, so that tests run side by side.
#include <lo/lo.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// A media clip made with ffmpeg's test sources, cached between tests.
struct ClipSpec {
    double seconds = 4;
    int fps = 25;        // 0: audio only
    bool audio = true;
    std::string ext = "mkv";
};
std::string make_clip(const ClipSpec &spec);

// A directory removed with everything in it when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

void write_file(const std::string &path, const std::string &content);
// Copies a file; used to put a clip beside its cue list.
void copy_file(const std::string &from, const std::string &to);
// A UDP port on 127.0.0.1 that nothing holds right now.
int free_udp_port();
// Writes HOME/.config/mpv/script-opts/mpv-vantrel-plugin.toml.
void write_default_config(const std::string &home, int out_port, int in_port);

// One OSC message as it arrived.
struct OscMessage {
    std::string path;
    std::string types;
    size_t size = 0; // bytes of the datagram (RawUdpReceiver only)
    Clock::time_point at;
};

// A liblo server on a free port that records every message it receives.
class OscReceiver {
  public:
    OscReceiver();
    ~OscReceiver();
    int port() const { return port_; }
    std::vector<OscMessage> messages();
    std::vector<std::string> paths();
    // Waits until a message with this path has arrived `count` times.
    bool wait_for(const std::string &path, double timeout_s, int count = 1);
    // Waits until no message arrived for quiet_s (bounded by timeout_s).
    void wait_quiet(double quiet_s, double timeout_s);

  private:
    static int on_message(const char *path, const char *types, lo_arg **argv, int argc,
                          lo_message msg, void *user_data);
    lo_server_thread server_ = nullptr;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<OscMessage> messages_;
};

// A plain UDP socket on 127.0.0.1 that records raw datagrams, to check the
// bytes on the wire independently of any OSC library.
class RawUdpReceiver {
  public:
    RawUdpReceiver();
    ~RawUdpReceiver();
    int port() const { return port_; }
    // Datagrams received so far, each as its bytes.
    std::vector<std::string> datagrams();
    bool wait_for_count(size_t count, double timeout_s);

  private:
    void run();
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> datagrams_;
};

// Output lines of a child process, collected by a reader thread.
class OutputLog {
  public:
    void append(const std::string &chunk);
    // The writer has gone: waits end at once from now on.
    void close();
    std::vector<std::string> lines();
    std::string text();
    bool wait_for(const std::string &needle, double timeout_s, int count = 1);
    int count(const std::string &needle);

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string text_;
    bool closed_ = false;
};

// A child process with stdout and stderr collected into one log.
class Process {
  public:
    // private_network: the child gets a network of its own, with only a
    // loopback interface (see private_network_available).
    Process(const std::vector<std::string> &argv, const std::vector<std::string> &env_extra,
            bool private_network = false);
    ~Process();
    OutputLog &output() { return output_; }
    // Exit code, or -1 when it did not end in time (it is then killed).
    int wait_exit(double timeout_s);
    bool running();
    void kill_now();
    int pid() const { return pid_; }

  private:
    int pid_ = -1;
    int out_fd_ = -1;
    int status_ = -1;
    bool reaped_ = false;
    std::thread reader_;
    OutputLog output_;
};

struct MpvOptions {
    std::vector<std::string> files;       // media to play; empty for --idle=once
    std::vector<std::string> extra_args;  // more mpv options
    std::string home;                     // HOME of the player; required
    bool with_plugin = true;
    // false: mpv reads HOME/.config/mpv and loads its scripts/ folder.
    bool no_config = true;
    // More environment entries ("NAME=value"); an LD_PRELOAD is added to the
    // one already set, if any.
    std::vector<std::string> env = {};
    // true: the player runs in a network namespace of its own, where the
    // default ports 9001 and 9002 belong to nobody else on the machine.
    bool private_network = false;
    // With the AddressSanitizer build: LeakSanitizer runs at the player's
    // exit and writes its reports to leak_log.PID.
    std::string leak_log = {};
};

// Real mpv, headless, with the plug-in and a JSON IPC socket.
class Mpv {
  public:
    explicit Mpv(const MpvOptions &options);
    ~Mpv();
    OutputLog &output() { return process_->output(); }
    // Sends one IPC command (a JSON array text) and returns the reply line,
    // or "" when none came in time.
    std::string command(const std::string &json_array, double timeout_s = 10);
    // The "data" part of a get_property reply, as JSON text ("" on failure).
    std::string get_property(const std::string &name);
    double get_double(const std::string &name);
    bool wait_property(const std::string &name, const std::string &value, double timeout_s);
    // Asks mpv to quit and waits: the exit code, or -1 on a hang.
    int quit(double timeout_s = 20);
    int wait_exit(double timeout_s) { return process_->wait_exit(timeout_s); }
    Process &process() { return *process_; }

  private:
    bool connect_ipc(double timeout_s);
    std::string socket_path_;
    std::unique_ptr<Process> process_;
    int ipc_fd_ = -1;
    int next_request_ = 1;
    std::string ipc_buffer_;
};

std::string plugin_path();
// Whether this machine lets a child have a network namespace of its own.
bool private_network_available();
// "address", "thread", or "" when the plug-in is built without a sanitizer.
// A sanitized plug-in runs in mpv with the sanitizer's runtime preloaded.
std::string sanitizer_build();

} // namespace e2e
