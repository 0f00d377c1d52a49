#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char **environ;

namespace e2e {

namespace fs = std::filesystem;

std::string plugin_path()
{
    return VANTREL_PLUGIN_PATH;
}

std::string sanitizer_build()
{
#ifdef VANTREL_SANITIZER
    return VANTREL_SANITIZER;
#else
    return "";
#endif
}

static std::string env_or_empty(const char *name)
{
    const char *value = getenv(name);
    return value ? value : "";
}

// mpv is not built with the sanitizer, so its runtime must come first in the
// process for the plug-in to load. The options given to the test run hold
// for the player too, with two changes: mpv's own memory at exit is not
// the plug-in's to answer for (leaks are looked at only where a test asks),
// and TSan leaves alone the races inside ffmpeg's libraries.
// true when the runtime went in front of *preload.
static bool add_sanitizer_env(const MpvOptions &options, std::vector<std::string> *env,
                              std::string *preload)
{
#ifdef VANTREL_SANITIZER_RUNTIME
    *preload = VANTREL_SANITIZER_RUNTIME + (preload->empty() ? "" : ":" + *preload);
    std::string asan = env_or_empty("ASAN_OPTIONS");
    if (options.leak_log.empty())
        asan += ":detect_leaks=0";
    else
        asan += ":detect_leaks=1:exitcode=23:fast_unwind_on_malloc=0:malloc_context_size=40"
                ":log_path=" +
                options.leak_log;
    env->push_back("ASAN_OPTIONS=" + asan);
    env->push_back("TSAN_OPTIONS=" + env_or_empty("TSAN_OPTIONS") +
                   ":suppressions=" VANTREL_TSAN_SUPPRESSIONS);
    return true;
#else
    (void)options;
    (void)env;
    (void)preload;
    return false;
#endif
}

static std::string shell_quote(const std::string &s)
{
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string make_clip(const ClipSpec &spec)
{
    fs::create_directories(VANTREL_CLIP_CACHE);
    char name[128];
    snprintf(name, sizeof name, "clip_%gs_%dfps_%s.%s", spec.seconds, spec.fps,
             spec.audio ? "a" : "na", spec.ext.c_str());
    std::string path = std::string(VANTREL_CLIP_CACHE) + "/" + name;
    if (fs::exists(path))
        return path;
    // Made under a private name and renamed, so that parallel tests never
    // see a half-written clip.
    std::string tmp = path + ".tmp" + std::to_string(getpid()) + "." + spec.ext;
    std::string cmd = "ffmpeg -nostdin -loglevel error -y";
    char input[256];
    if (spec.fps > 0) {
        snprintf(input, sizeof input, " -f lavfi -i testsrc=duration=%g:size=160x120:rate=%d",
                 spec.seconds, spec.fps);
        cmd += input;
    }
    if (spec.audio || spec.fps == 0) {
        snprintf(input, sizeof input, " -f lavfi -i sine=frequency=440:duration=%g",
                 spec.seconds);
        cmd += input;
    }
    if (spec.fps > 0)
        cmd += " -c:v libx264 -preset ultrafast -pix_fmt yuv420p";
    if (spec.audio || spec.fps == 0)
        cmd += " -c:a aac";
    cmd += " -shortest " + shell_quote(tmp) + " >/dev/null 2>&1";
    if (system(cmd.c_str()) != 0)
        throw std::runtime_error("ffmpeg failed: " + cmd);
    fs::rename(tmp, path);
    return path;
}

TempDir::TempDir()
{
    std::string templ = (fs::temp_directory_path() / "vantrel-e2e-XXXXXX").string();
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir()
{
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void write_file(const std::string &path, const std::string &content)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

void copy_file(const std::string &from, const std::string &to)
{
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

int free_udp_port()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

void write_default_config(const std::string &home, int out_port, int in_port)
{
    std::ostringstream toml;
    toml << "[osc_out]\nhost = \"127.0.0.1\"\nport = " << out_port << "\n\n[osc_in]\nport = "
         << in_port << "\n";
    write_file(home + "/.config/mpv/script-opts/mpv-vantrel-plugin.toml", toml.str());
}

// --- OscReceiver ----------------------------------------------------------

// liblo picks "any free port" from rand(): unseeded, every test process would
// try the same ports in the same order and race the others run beside it.
static const int seeded_ports = (srand(static_cast<unsigned>(getpid()) * 2654435761u ^
                                       static_cast<unsigned>(time(nullptr))),
                                 0);

OscReceiver::OscReceiver()
{
    // liblo picks a free port when given none.
    server_ = lo_server_thread_new(nullptr, nullptr);
    if (server_ == nullptr)
        throw std::runtime_error("cannot start the OSC receiver");
    port_ = lo_server_thread_get_port(server_);
    lo_server_thread_add_method(server_, nullptr, nullptr, on_message, this);
    lo_server_thread_start(server_);
}

OscReceiver::~OscReceiver()
{
    lo_server_thread_free(server_);
}

int OscReceiver::on_message(const char *path, const char *types, lo_arg **, int, lo_message,
                            void *user_data)
{
    auto *self = static_cast<OscReceiver *>(user_data);
    OscMessage m;
    m.path = path;
    m.types = types ? types : "";
    m.at = Clock::now();
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->messages_.push_back(m);
    }
    self->cv_.notify_all();
    return 0;
}

std::vector<OscMessage> OscReceiver::messages()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

std::vector<std::string> OscReceiver::paths()
{
    std::vector<std::string> out;
    for (const OscMessage &m : messages())
        out.push_back(m.path);
    return out;
}

bool OscReceiver::wait_for(const std::string &path, double timeout_s, int count)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, Seconds(timeout_s), [&] {
        int seen = 0;
        for (const OscMessage &m : messages_)
            seen += (m.path == path);
        return seen >= count;
    });
}

void OscReceiver::wait_quiet(double quiet_s, double timeout_s)
{
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(Seconds(timeout_s));
    std::unique_lock<std::mutex> lock(mutex_);
    size_t seen = messages_.size();
    while (Clock::now() < deadline) {
        cv_.wait_for(lock, Seconds(quiet_s));
        if (messages_.size() == seen)
            return;
        seen = messages_.size();
    }
}

// --- RawUdpReceiver -------------------------------------------------------

RawUdpReceiver::RawUdpReceiver()
{
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        throw std::runtime_error("cannot bind the raw receiver");
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
}

RawUdpReceiver::~RawUdpReceiver()
{
    stop_ = true;
    thread_.join();
    close(fd_);
}

void RawUdpReceiver::run()
{
    char buf[65536];
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n < 0)
            continue;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            datagrams_.emplace_back(buf, static_cast<size_t>(n));
        }
        cv_.notify_all();
    }
}

std::vector<std::string> RawUdpReceiver::datagrams()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return datagrams_;
}

bool RawUdpReceiver::wait_for_count(size_t count, double timeout_s)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, Seconds(timeout_s), [&] { return datagrams_.size() >= count; });
}

// --- OutputLog ------------------------------------------------------------

void OutputLog::append(const std::string &chunk)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        text_ += chunk;
    }
    cv_.notify_all();
}

void OutputLog::close()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    cv_.notify_all();
}

std::string OutputLog::text()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
}

std::vector<std::string> OutputLog::lines()
{
    std::vector<std::string> out;
    std::istringstream in(text());
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

static int count_in(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
        n++;
    return n;
}

int OutputLog::count(const std::string &needle)
{
    return count_in(text(), needle);
}

bool OutputLog::wait_for(const std::string &needle, double timeout_s, int count)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, Seconds(timeout_s),
                        [&] { return count_in(text_, needle) >= count || closed_; }) &&
           count_in(text_, needle) >= count;
}

// --- Process --------------------------------------------------------------

static bool write_proc(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return false;
    bool ok = write(fd, text, strlen(text)) == static_cast<ssize_t>(strlen(text));
    close(fd);
    return ok;
}

// In a freshly forked child: a network namespace of its own with its
// loopback interface up. Without root, a user namespace that maps the
// caller onto itself comes with it. System calls only, as after a fork.
static bool enter_private_network()
{
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNET) != 0)
            return false;
    } else {
        char uid_map[64], gid_map[64];
        snprintf(uid_map, sizeof uid_map, "%u %u 1\n", geteuid(), geteuid());
        snprintf(gid_map, sizeof gid_map, "%u %u 1\n", getegid(), getegid());
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0 ||
            !write_proc("/proc/self/setgroups", "deny") ||
            !write_proc("/proc/self/uid_map", uid_map) ||
            !write_proc("/proc/self/gid_map", gid_map))
            return false;
    }
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    ifreq ifr{};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    up = up && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    return up;
}

bool private_network_available()
{
    static const bool available = [] {
        pid_t pid = fork();
        if (pid == 0)
            _exit(enter_private_network() ? 0 : 1);
        int status = 0;
        return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0;
    }();
    return available;
}

Process::Process(const std::vector<std::string> &argv, const std::vector<std::string> &env_extra,
                 bool private_network)
{
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<std::string> env;
    for (char **e = environ; *e; e++) {
        std::string entry = *e;
        bool replaced = false;
        for (const std::string &extra : env_extra)
            replaced |= entry.compare(0, extra.find('=') + 1, extra, 0, extra.find('=') + 1) == 0;
        if (!replaced)
            env.push_back(entry);
    }
    for (const std::string &extra : env_extra)
        env.push_back(extra);

    std::vector<char *> cargv;
    for (const std::string &a : argv)
        cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);
    std::vector<char *> cenv;
    for (const std::string &e : env)
        cenv.push_back(const_cast<char *>(e.c_str()));
    cenv.push_back(nullptr);

    pid_ = fork();
    if (pid_ == 0) {
        dup2(pipe_fds[1], 1);
        dup2(pipe_fds[1], 2);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        // Its own process group, so that a hung player can be killed whole.
        setpgid(0, 0);
        if (private_network && !enter_private_network()) {
            static const char refused[] = "cannot enter a private network namespace\n";
            (void)!write(2, refused, sizeof refused - 1);
            _exit(126);
        }
        execvpe(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    }
    close(pipe_fds[1]);
    out_fd_ = pipe_fds[0];
    reader_ = std::thread([this] {
        char buf[4096];
        ssize_t n;
        while ((n = read(out_fd_, buf, sizeof buf)) > 0)
            output_.append(std::string(buf, static_cast<size_t>(n)));
        output_.close();
    });
}

Process::~Process()
{
    if (!reaped_) {
        kill_now();
        wait_exit(10);
    }
    if (reader_.joinable())
        reader_.join();
    close(out_fd_);
}

bool Process::running()
{
    if (reaped_)
        return false;
    int status;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        status_ = status;
        return false;
    }
    return true;
}

void Process::kill_now()
{
    if (!reaped_ && pid_ > 0)
        kill(pid_, SIGKILL);
}

int Process::wait_exit(double timeout_s)
{
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(Seconds(timeout_s));
    while (running()) {
        if (Clock::now() > deadline) {
            kill_now();
            while (running())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (reader_.joinable())
                reader_.join();
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (reader_.joinable())
        reader_.join();
    if (WIFEXITED(status_))
        return WEXITSTATUS(status_);
    return 128 + (WIFSIGNALED(status_) ? WTERMSIG(status_) : 0);
}

// --- Mpv ------------------------------------------------------------------

Mpv::Mpv(const MpvOptions &options)
{
    if (options.home.empty())
        throw std::runtime_error("each player needs its own HOME");
    socket_path_ = options.home + "/mpv.sock";
    std::vector<std::string> argv = {"mpv", "--vo=null", "--ao=null",
                                     "--input-ipc-server=" + socket_path_};
    if (options.no_config)
        argv.insert(argv.begin() + 1, "--no-config");
    if (options.with_plugin)
        argv.push_back("--script=" + plugin_path());
    if (options.files.empty())
        argv.push_back("--idle=once");
    for (const std::string &a : options.extra_args)
        argv.push_back(a);
    for (const std::string &f : options.files)
        argv.push_back(f);
    std::vector<std::string> env = {"HOME=" + options.home,
                                    "XDG_CONFIG_HOME=" + options.home + "/.config"};
    std::string preload = env_or_empty("LD_PRELOAD");
    bool preload_set = add_sanitizer_env(options, &env, &preload);
    for (const std::string &entry : options.env) {
        if (entry.rfind("LD_PRELOAD=", 0) == 0) {
            // A sanitizer's runtime must stay first.
            if (!preload.empty())
                preload += ':';
            preload.append(entry, 11, std::string::npos);
            preload_set = true;
        } else {
            env.push_back(entry);
        }
    }
    if (preload_set)
        env.push_back("LD_PRELOAD=" + preload);
    process_ = std::make_unique<Process>(argv, env, options.private_network);
}

Mpv::~Mpv()
{
    if (ipc_fd_ >= 0)
        close(ipc_fd_);
    if (process_->running()) {
        process_->kill_now();
        process_->wait_exit(10);
    }
}

bool Mpv::connect_ipc(double timeout_s)
{
    if (ipc_fd_ >= 0)
        return true;
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(Seconds(timeout_s));
    while (Clock::now() < deadline && process_->running()) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path_.c_str());
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
            ipc_fd_ = fd;
            return true;
        }
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string Mpv::command(const std::string &json_array, double timeout_s)
{
    if (!connect_ipc(timeout_s))
        return "";
    int id = next_request_++;
    std::string line = "{\"command\": " + json_array + ", \"request_id\": " +
                       std::to_string(id) + "}\n";
    // A player that has just quit must fail the command, not kill the test.
    if (send(ipc_fd_, line.data(), line.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(line.size()))
        return "";
    std::string tag = "\"request_id\":" + std::to_string(id);
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(Seconds(timeout_s));
    for (;;) {
        size_t nl;
        while ((nl = ipc_buffer_.find('\n')) != std::string::npos) {
            std::string reply = ipc_buffer_.substr(0, nl);
            ipc_buffer_.erase(0, nl + 1);
            if (reply.find(tag) != std::string::npos)
                return reply;
        }
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (left <= 0)
            return "";
        pollfd p{ipc_fd_, POLLIN, 0};
        if (poll(&p, 1, left) <= 0)
            return "";
        char buf[4096];
        ssize_t n = read(ipc_fd_, buf, sizeof buf);
        if (n <= 0)
            return "";
        ipc_buffer_.append(buf, static_cast<size_t>(n));
    }
}

std::string Mpv::get_property(const std::string &name)
{
    std::string reply = command("[\"get_property\", \"" + name + "\"]");
    if (reply.find("\"error\":\"success\"") == std::string::npos)
        return "";
    size_t at = reply.find("\"data\":");
    if (at == std::string::npos)
        return "";
    at += 7;
    // The value ends at the next field or at the end of the object.
    size_t end = reply.find(",\"request_id\"", at);
    if (end == std::string::npos)
        end = reply.find(",\"error\"", at);
    if (end == std::string::npos)
        end = reply.rfind('}');
    return reply.substr(at, end - at);
}

double Mpv::get_double(const std::string &name)
{
    std::string v = get_property(name);
    if (v.empty() || v == "null")
        return -1;
    return strtod(v.c_str(), nullptr);
}

bool Mpv::wait_property(const std::string &name, const std::string &value, double timeout_s)
{
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(Seconds(timeout_s));
    while (Clock::now() < deadline) {
        if (get_property(name) == value)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

int Mpv::quit(double timeout_s)
{
    command("[\"quit\"]", 2);
    return process_->wait_exit(timeout_s);
}

} // namespace e2e
