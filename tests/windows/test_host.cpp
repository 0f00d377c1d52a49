// A stand-in for mpv on Windows: loads the plug-in DLL as mpv does
// (SetDllDirectoryW(L""), then LoadLibraryW of the full path), fills every
// client-function slot through GetProcAddress, and plays a scripted player to
// mpv_open_cplugin on a thread of its own. run_wine_tests.py drives it under
// Wine and checks what it prints and what reaches the network.
//
//   test_host.exe DLL session WORKDIR
//       WORKDIR\cues.csv is copied beside a media file in a folder whose
//       name is not ASCII; the script plays that file past its cues (then
//       waits for a line on standard input), waits for a remote "/pause",
//       pauses, resumes, ends the file, shuts down.
//   test_host.exe DLL no-timer-thread WORKDIR
//       every CreateThread of the DLL fails.
//
// Lines for the driver begin with "HOST ".
#include <mpv/client.h>

#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <deque>
#include <string>
#include <vector>

#include "iat_hook.h"

static void say(const char *format, ...) __attribute__((format(gnu_printf, 1, 2)));
static void say(const char *format, ...)
{
    char line[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    printf("HOST %s\n", line);
    fflush(stdout);
}

static std::string utf8(const wchar_t *w)
{
    char buf[2048];
    if (WideCharToMultiByte(CP_UTF8, 0, w, -1, buf, sizeof buf, NULL, NULL) == 0)
        return "";
    return buf;
}

// ---- a small player, shared by the plug-in's threads ----
//
// It behaves as mpv does where the plug-in can see it: an observed property
// reports its value at once and again on every change; "time-pos" follows the
// clock while playing and stands still while paused; "core-idle" is true
// unless playing; there is no audio, so "audio-pts" is unavailable.

static CRITICAL_SECTION host_lock; // guards everything of the player below
static bool has_path;
static std::string media_path; // UTF-8
static bool playing;
static bool paused;
static double base_position;
static LARGE_INTEGER base_time;
static HANDLE remote_pause_seen;

struct observed_t {
    std::string name;
    mpv_format format;
};
static std::vector<observed_t> observed;

// An event waiting for mpv_wait_event, with the value it carries.
struct queued_t {
    mpv_event_id id;
    std::string name;
    mpv_format format;
    std::string text;
    int flag;
    double number;
};
static std::deque<queued_t> queue;

static double seconds_since(const LARGE_INTEGER &since)
{
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return (double)(now.QuadPart - since.QuadPart) / (double)frequency.QuadPart;
}

// Must be called with host_lock held.
static double position_now()
{
    return playing && !paused ? base_position + seconds_since(base_time) : base_position;
}

static char *dup_text(const std::string &s)
{
    char *copy = (char *)malloc(s.size() + 1);
    memcpy(copy, s.c_str(), s.size() + 1);
    return copy;
}

// The value of a property as mpv would give it; must be called with
// host_lock held. Fills *q (format MPV_FORMAT_NONE when unavailable).
static int value_of(const char *name, mpv_format format, queued_t *q)
{
    q->format = format;
    if (strcmp(name, "path") == 0 && format == MPV_FORMAT_STRING) {
        if (!has_path)
            return MPV_ERROR_PROPERTY_UNAVAILABLE;
        q->text = media_path;
        return 0;
    }
    if (strcmp(name, "pause") == 0 && format == MPV_FORMAT_FLAG) {
        q->flag = paused;
        return 0;
    }
    if (strcmp(name, "core-idle") == 0 && format == MPV_FORMAT_FLAG) {
        q->flag = !playing || paused;
        return 0;
    }
    if (strcmp(name, "speed") == 0 && format == MPV_FORMAT_DOUBLE) {
        q->number = 1.0;
        return 0;
    }
    if (strcmp(name, "time-pos") == 0 && format == MPV_FORMAT_DOUBLE) {
        if (!playing)
            return MPV_ERROR_PROPERTY_UNAVAILABLE;
        q->number = position_now();
        return 0;
    }
    if (strcmp(name, "audio-pts") == 0)
        return MPV_ERROR_PROPERTY_UNAVAILABLE;
    return MPV_ERROR_PROPERTY_NOT_FOUND;
}

static int fake_get_property(mpv_handle *, const char *name, mpv_format format, void *data)
{
    if (strcmp(name, "options/script-opts") == 0 && format == MPV_FORMAT_NODE) {
        mpv_node *node = (mpv_node *)data;
        node->format = MPV_FORMAT_NODE_MAP;
        node->u.list = (mpv_node_list *)calloc(1, sizeof(mpv_node_list));
        return 0;
    }
    queued_t value;
    EnterCriticalSection(&host_lock);
    int rc = value_of(name, format, &value);
    LeaveCriticalSection(&host_lock);
    if (rc < 0)
        return rc;
    if (format == MPV_FORMAT_STRING)
        *(char **)data = dup_text(value.text);
    else if (format == MPV_FORMAT_FLAG)
        *(int *)data = value.flag;
    else if (format == MPV_FORMAT_DOUBLE)
        *(double *)data = value.number;
    return 0;
}

static void fake_free_node_contents(mpv_node *node)
{
    if (node->format == MPV_FORMAT_NODE_MAP)
        free(node->u.list);
    node->format = MPV_FORMAT_NONE;
}

static void fake_free(void *data)
{
    free(data);
}

static const char *fake_error_string(int)
{
    return "error from the test host";
}

// Must be called with host_lock held.
static void queue_change(const observed_t &o)
{
    queued_t q{MPV_EVENT_PROPERTY_CHANGE, o.name, o.format, "", 0, 0};
    if (value_of(o.name.c_str(), o.format, &q) < 0)
        q.format = MPV_FORMAT_NONE;
    queue.push_back(q);
}

// Must be called with host_lock held.
static void changed(const char *name)
{
    for (const observed_t &o : observed)
        if (o.name == name)
            queue_change(o);
}

static void queue_event(mpv_event_id id)
{
    queue.push_back(queued_t{id, "", MPV_FORMAT_NONE, "", 0, 0});
}

static int fake_observe_property(mpv_handle *, uint64_t, const char *name, mpv_format format)
{
    say("observe %s %d", name, (int)format);
    EnterCriticalSection(&host_lock);
    observed.push_back({name, format});
    queue_change(observed.back());
    LeaveCriticalSection(&host_lock);
    return 0;
}

static int fake_command_async(mpv_handle *, uint64_t, const char **args)
{
    std::string joined;
    for (int i = 0; args[i] != NULL; i++) {
        if (i)
            joined += ' ';
        joined += args[i];
    }
    say("command %s", joined.c_str());
    if (joined == "cycle pause")
        SetEvent(remote_pause_seen);
    return 0;
}

// ---- the script ----

static const double LAST_CUE = 1.0;
static int step;

// Waits for the driver's line on standard input.
static void wait_for_driver(const char *what)
{
    say("%s", what);
    char line[64];
    if (fgets(line, sizeof line, stdin) == NULL)
        say("no answer from the driver");
}

// One step of the player's life; it queues the events that step causes.
static void play_step()
{
    EnterCriticalSection(&host_lock);
    switch (step++) {
    case 0:
        has_path = true;
        queue_event(MPV_EVENT_START_FILE);
        changed("path");
        break;
    case 1:
        queue_event(MPV_EVENT_FILE_LOADED);
        break;
    case 2:
        playing = true;
        base_position = 0;
        QueryPerformanceCounter(&base_time);
        queue_event(MPV_EVENT_PLAYBACK_RESTART);
        changed("core-idle");
        break;
    case 3:
        // Play past the last cue; the driver says when its cues have come.
        while (position_now() <= LAST_CUE + 0.2) {
            LeaveCriticalSection(&host_lock);
            Sleep(10);
            EnterCriticalSection(&host_lock);
        }
        LeaveCriticalSection(&host_lock);
        wait_for_driver("cues-due");
        EnterCriticalSection(&host_lock);
        break;
    case 4:
        LeaveCriticalSection(&host_lock);
        say("remote-ready");
        say("remote-received %s",
            WaitForSingleObject(remote_pause_seen, 20000) == WAIT_OBJECT_0 ? "yes" : "no");
        EnterCriticalSection(&host_lock);
        break;
    case 5:
        base_position = position_now();
        paused = true;
        changed("pause");
        changed("core-idle");
        break;
    case 6:
        paused = false;
        QueryPerformanceCounter(&base_time);
        changed("pause");
        changed("core-idle");
        break;
    case 7:
        playing = false;
        has_path = false;
        queue_event(MPV_EVENT_END_FILE);
        changed("path");
        changed("core-idle");
        break;
    default:
        queue_event(MPV_EVENT_SHUTDOWN);
        break;
    }
    LeaveCriticalSection(&host_lock);
}

static mpv_event event;
static mpv_event_property property;
static queued_t current;
static char *current_text;

static mpv_event *fake_wait_event(mpv_handle *, double)
{
    EnterCriticalSection(&host_lock);
    bool empty = queue.empty();
    LeaveCriticalSection(&host_lock);
    if (empty)
        play_step();
    memset(&event, 0, sizeof event);
    EnterCriticalSection(&host_lock);
    if (queue.empty()) {
        LeaveCriticalSection(&host_lock);
        event.event_id = MPV_EVENT_NONE;
        return &event;
    }
    current = queue.front();
    // Shutdown stays the answer once given, as in mpv.
    if (current.id != MPV_EVENT_SHUTDOWN)
        queue.pop_front();
    LeaveCriticalSection(&host_lock);
    event.event_id = current.id;
    if (current.id == MPV_EVENT_PROPERTY_CHANGE) {
        property.name = current.name.c_str();
        property.format = current.format;
        current_text = (char *)current.text.c_str();
        property.data = current.format == MPV_FORMAT_STRING   ? (void *)&current_text
                        : current.format == MPV_FORMAT_FLAG   ? (void *)&current.flag
                        : current.format == MPV_FORMAT_DOUBLE ? (void *)&current.number
                                                              : NULL;
        event.data = &property;
    }
    return &event;
}

// ---- the slots ----

static const char *const CLIENT_FUNCTIONS[] = {
    "mpv_abort_async_command",
    "mpv_client_api_version",
    "mpv_client_id",
    "mpv_client_name",
    "mpv_command",
    "mpv_command_async",
    "mpv_command_node",
    "mpv_command_node_async",
    "mpv_command_ret",
    "mpv_command_string",
    "mpv_create",
    "mpv_create_client",
    "mpv_create_weak_client",
    "mpv_del_property",
    "mpv_destroy",
    "mpv_error_string",
    "mpv_event_name",
    "mpv_event_to_node",
    "mpv_free",
    "mpv_free_node_contents",
    "mpv_get_property",
    "mpv_get_property_async",
    "mpv_get_property_osd_string",
    "mpv_get_property_string",
    "mpv_get_time_ns",
    "mpv_get_time_us",
    "mpv_get_wakeup_pipe",
    "mpv_hook_add",
    "mpv_hook_continue",
    "mpv_initialize",
    "mpv_load_config_file",
    "mpv_observe_property",
    "mpv_request_event",
    "mpv_request_log_messages",
    "mpv_set_option",
    "mpv_set_option_string",
    "mpv_set_property",
    "mpv_set_property_async",
    "mpv_set_property_string",
    "mpv_set_wakeup_callback",
    "mpv_terminate_destroy",
    "mpv_unobserve_property",
    "mpv_wait_async_requests",
    "mpv_wait_event",
    "mpv_wakeup",
};
static const int CLIENT_FUNCTION_COUNT = sizeof CLIENT_FUNCTIONS / sizeof CLIENT_FUNCTIONS[0];

// A client function the plug-in has no business calling.
template <int I> static intptr_t unexpected_call()
{
    say("unexpected-call %s", CLIENT_FUNCTIONS[I]);
    return MPV_ERROR_GENERIC;
}

template <int... I> static void *unexpected_stub(int index, int (*)[sizeof...(I)] = nullptr)
{
    static void *const stubs[] = {(void *)&unexpected_call<I>...};
    return stubs[index];
}

template <int N, int... I> struct stub_table : stub_table<N - 1, N - 1, I...> {
};
template <int... I> struct stub_table<0, I...> {
    static void *get(int index)
    {
        return unexpected_stub<I...>(index);
    }
};

static void *fake_for(const char *name)
{
    struct {
        const char *name;
        void *fn;
    } fakes[] = {
        {"mpv_get_property", (void *)fake_get_property},
        {"mpv_observe_property", (void *)fake_observe_property},
        {"mpv_wait_event", (void *)fake_wait_event},
        {"mpv_command_async", (void *)fake_command_async},
        {"mpv_free", (void *)fake_free},
        {"mpv_error_string", (void *)fake_error_string},
        {"mpv_free_node_contents", (void *)fake_free_node_contents},
    };
    for (auto &f : fakes)
        if (strcmp(f.name, name) == 0)
            return f.fn;
    return NULL;
}

static bool writable(void *p)
{
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(p, &info, sizeof info) == 0)
        return false;
    return (info.Protect & (PAGE_READWRITE | PAGE_WRITECOPY)) != 0;
}

// Checks that every slot is there, null and writable, then fills it.
static bool fill_slots(HMODULE dll)
{
    int found = 0, null_at_load = 0, in_writable_memory = 0;
    for (int i = 0; i < CLIENT_FUNCTION_COUNT; i++) {
        std::string slot_name = std::string("pfn_") + CLIENT_FUNCTIONS[i];
        void **slot = (void **)GetProcAddress(dll, slot_name.c_str());
        if (slot == NULL) {
            say("slot-missing %s", slot_name.c_str());
            continue;
        }
        found++;
        if (*slot == NULL)
            null_at_load++;
        if (writable(slot))
            in_writable_memory++;
        void *fake = fake_for(CLIENT_FUNCTIONS[i]);
        *slot = fake != NULL ? fake : stub_table<CLIENT_FUNCTION_COUNT>::get(i);
    }
    say("slots-found %d", found);
    say("slots-null-at-load %d", null_at_load);
    say("slots-writable %d", in_writable_memory);
    return found == CLIENT_FUNCTION_COUNT;
}

// ---- a DLL whose threads cannot start ----

static std::atomic<int> create_thread_calls;
static HANDLE WINAPI failing_create_thread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE,
                                           LPVOID, DWORD, LPDWORD)
{
    create_thread_calls++;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return NULL;
}

// ---- main ----

typedef int (*open_cplugin_fn)(mpv_handle *);
static open_cplugin_fn open_cplugin;
static int plugin_result = 12345;
static int handle_token;

static DWORD WINAPI plugin_thread(LPVOID)
{
    plugin_result = open_cplugin((mpv_handle *)&handle_token);
    return 0;
}

int main()
{
    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == NULL || argc != 4) {
        fprintf(stderr, "usage: test_host DLL session|no-timer-thread WORKDIR\n");
        return 2;
    }
    std::wstring scenario = argv[2];
    std::wstring workdir = argv[3];
    InitializeCriticalSection(&host_lock);
    remote_pause_seen = CreateEventW(NULL, TRUE, FALSE, NULL);

    // The media file lies in a folder whose name is not ASCII.
    std::wstring media_dir = workdir + L"\\Vid\x00e9o \x25cd";
    std::wstring media = media_dir + L"\\clip \x00fc.mp4";
    CreateDirectoryW(media_dir.c_str(), NULL);
    if (!CopyFileW((workdir + L"\\cues.csv").c_str(), (media + L".csv").c_str(), FALSE)) {
        say("cannot-copy-cue-list %lu", GetLastError());
        return 2;
    }
    media_path = utf8(media.c_str());
    say("media %s", media_path.c_str());

    SetDllDirectoryW(L"");
    HMODULE dll = LoadLibraryW(argv[1]);
    if (dll == NULL) {
        say("load-failed %lu", GetLastError());
        return 2;
    }
    open_cplugin = (open_cplugin_fn)(void *)GetProcAddress(dll, "mpv_open_cplugin");
    if (open_cplugin == NULL || !fill_slots(dll)) {
        say("entry-or-slots-missing");
        return 2;
    }
    if (scenario == L"no-timer-thread") {
        if (iat_hook(dll, "KERNEL32.dll", "CreateThread", (void *)failing_create_thread) == NULL) {
            say("hook-failed");
            return 2;
        }
    } else if (scenario != L"session") {
        say("unknown-scenario");
        return 2;
    }

    HANDLE thread = CreateThread(NULL, 0, plugin_thread, NULL, 0, NULL);
    if (thread == NULL || WaitForSingleObject(thread, 60000) != WAIT_OBJECT_0) {
        say("timeout");
        fflush(stdout);
        ExitProcess(3);
    }
    CloseHandle(thread);
    if (scenario == L"no-timer-thread")
        say("create-thread-calls %d", create_thread_calls.load());
    say("result %d", plugin_result);
    return 0;
}
