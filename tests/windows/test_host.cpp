// A stand-in for mpv on Windows: loads the plug-in DLL as mpv does
// (SetDllDirectoryW(L""), then LoadLibraryW of the full path), fills every
// client-function slot through GetProcAddress, and plays a scripted player to
// mpv_open_cplugin on a thread of its own. run_wine_tests.py drives it under
// Wine and checks what it prints and what reaches the network.
//
//   test_host.exe DLL session WORKDIR
//       WORKDIR\cues.csv is copied beside a media file in a folder whose
//       name is not ASCII; the script plays that file past its cues, waits
//       for a remote "/pause", pauses, resumes, ends the file, shuts down.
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
#include <string>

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

// ---- the player's state, shared by the plug-in's threads ----

static CRITICAL_SECTION host_lock;
static bool has_path;
static std::string media_path; // UTF-8
static bool has_position;
static double position;
static int time_pos_reads;
static HANDLE remote_pause_seen;

static char *dup_text(const std::string &s)
{
    char *copy = (char *)malloc(s.size() + 1);
    memcpy(copy, s.c_str(), s.size() + 1);
    return copy;
}

static int fake_get_property(mpv_handle *, const char *name, mpv_format format, void *data)
{
    EnterCriticalSection(&host_lock);
    int rc = MPV_ERROR_PROPERTY_NOT_FOUND;
    if (strcmp(name, "time-pos") == 0 && format == MPV_FORMAT_DOUBLE) {
        rc = MPV_ERROR_PROPERTY_UNAVAILABLE;
        if (has_position) {
            *(double *)data = position;
            time_pos_reads++;
            rc = 0;
        }
    } else if (strcmp(name, "path") == 0 && format == MPV_FORMAT_STRING) {
        rc = MPV_ERROR_PROPERTY_UNAVAILABLE;
        if (has_path) {
            *(char **)data = dup_text(media_path);
            rc = 0;
        }
    } else if (strcmp(name, "options/script-opts") == 0 && format == MPV_FORMAT_NODE) {
        mpv_node_list *list = (mpv_node_list *)calloc(1, sizeof *list);
        mpv_node *node = (mpv_node *)data;
        node->format = MPV_FORMAT_NODE_MAP;
        node->u.list = list;
        rc = 0;
    }
    LeaveCriticalSection(&host_lock);
    return rc;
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

static int fake_observe_property(mpv_handle *, uint64_t, const char *name, mpv_format format)
{
    say("observe %s %d", name, (int)format);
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

// ---- the scripted player ----

static const double LAST_CUE = 1.0;
static mpv_event event;
static mpv_event_property property;
static char *path_value;
static int flag_value;
static int step;

static mpv_event *make_event(mpv_event_id id)
{
    memset(&event, 0, sizeof event);
    event.event_id = id;
    return &event;
}

static mpv_event *make_property(const char *name, mpv_format format, void *data)
{
    make_event(MPV_EVENT_PROPERTY_CHANGE);
    property.name = name;
    property.format = format;
    property.data = data;
    event.data = &property;
    return &event;
}

static bool wait_for_reads(int count, DWORD timeout_ms)
{
    EnterCriticalSection(&host_lock);
    int target = time_pos_reads + count;
    LeaveCriticalSection(&host_lock);
    for (DWORD waited = 0; waited < timeout_ms; waited += 5) {
        EnterCriticalSection(&host_lock);
        bool done = time_pos_reads >= target;
        LeaveCriticalSection(&host_lock);
        if (done)
            return true;
        Sleep(5);
    }
    return false;
}

static mpv_event *fake_wait_event(mpv_handle *, double)
{
    switch (step) {
    case 0:
        step++;
        EnterCriticalSection(&host_lock);
        has_path = true;
        LeaveCriticalSection(&host_lock);
        return make_event(MPV_EVENT_START_FILE);
    case 1:
        step++;
        path_value = (char *)media_path.c_str();
        return make_property("path", MPV_FORMAT_STRING, &path_value);
    case 2:
        step++;
        return make_event(MPV_EVENT_FILE_LOADED);
    case 3:
        step++;
        EnterCriticalSection(&host_lock);
        has_position = true;
        position = 0;
        LeaveCriticalSection(&host_lock);
        return make_event(MPV_EVENT_PLAYBACK_RESTART);
    case 4: {
        // Playback: 50 ms of media every 10 ms, past the last cue.
        Sleep(10);
        EnterCriticalSection(&host_lock);
        position += 0.05;
        bool past = position > LAST_CUE + 0.2;
        LeaveCriticalSection(&host_lock);
        if (past) {
            step++;
            // Two more ticks: the one that saw the last cue has sent it.
            if (!wait_for_reads(2, 10000))
                say("timer thread stopped reading time-pos");
        }
        return make_event(MPV_EVENT_NONE);
    }
    case 5:
        step++;
        say("remote-ready");
        say("remote-received %s",
            WaitForSingleObject(remote_pause_seen, 20000) == WAIT_OBJECT_0 ? "yes" : "no");
        return make_event(MPV_EVENT_NONE);
    case 6:
        step++;
        flag_value = 1;
        return make_property("pause", MPV_FORMAT_FLAG, &flag_value);
    case 7:
        step++;
        flag_value = 0;
        return make_property("pause", MPV_FORMAT_FLAG, &flag_value);
    case 8:
        step++;
        EnterCriticalSection(&host_lock);
        has_position = false;
        LeaveCriticalSection(&host_lock);
        return make_event(MPV_EVENT_END_FILE);
    default:
        return make_event(MPV_EVENT_SHUTDOWN);
    }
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
