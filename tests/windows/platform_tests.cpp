// The Windows platform layer (threads, mutexes, condition variables, clocks,
// sleeping, syslog) and the Windows variants of the configuration-folder
// lookup and of the file opener, run under Wine. One line per case:
// "ok NAME" or "FAIL NAME: why". The Event Log cases only log; the driver
// (run_wine_tests.py) reads Wine's +eventlog trace on standard error.
#include <pthread.h>
#include <syslog.h>
#include <unistd.h>

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>

#include "iat_hook.h"
#include "plugin/open_file.h"
#include "plugin/resolve.h"
#include "utils/utils.h"

static int failures;

static void report(const char *name, bool passed, const std::string &why = "")
{
    if (passed) {
        printf("ok %s\n", name);
    } else {
        printf("FAIL %s: %s\n", name, why.c_str());
        failures++;
    }
    fflush(stdout);
}

// ---- hooks on this program's own imports ----

static std::atomic<int> create_thread_calls;
static std::atomic<bool> create_thread_fails;
static HANDLE(WINAPI *real_create_thread)(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE,
                                          LPVOID, DWORD, LPDWORD);
static HANDLE WINAPI hooked_create_thread(LPSECURITY_ATTRIBUTES sa, SIZE_T stack,
                                          LPTHREAD_START_ROUTINE fn, LPVOID param, DWORD flags,
                                          LPDWORD id)
{
    create_thread_calls++;
    if (create_thread_fails) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    return real_create_thread(sa, stack, fn, param, flags, id);
}

static std::atomic<int> sleep_calls;
static std::atomic<DWORD> last_sleep_ms;
static void(WINAPI *real_sleep)(DWORD);
static void WINAPI hooked_sleep(DWORD ms)
{
    sleep_calls++;
    last_sleep_ms = ms;
    real_sleep(ms);
}

static std::atomic<bool> event_source_fails;
static HANDLE(WINAPI *real_register_event_source)(LPCWSTR, LPCWSTR);
static HANDLE WINAPI hooked_register_event_source(LPCWSTR server, LPCWSTR source)
{
    if (event_source_fails)
        return NULL;
    return real_register_event_source(server, source);
}

static std::atomic<bool> shell_folder_fails;
static HRESULT(WINAPI *real_sh_get_folder_path)(HWND, int, HANDLE, DWORD, LPWSTR);
static HRESULT WINAPI hooked_sh_get_folder_path(HWND w, int csidl, HANDLE token, DWORD flags,
                                                LPWSTR path)
{
    if (shell_folder_fails)
        return E_FAIL;
    return real_sh_get_folder_path(w, csidl, token, flags, path);
}

// The start record: the first allocation after `watch_malloc` is set, and
// the thread that frees it.
static std::atomic<bool> watch_malloc;
static std::atomic<void *> watched_block;
static std::atomic<DWORD> watched_block_freed_by;
static void *(*real_malloc)(size_t);
static void (*real_free)(void *);
static void *hooked_malloc(size_t size)
{
    void *p = real_malloc(size);
    if (watch_malloc.exchange(false))
        watched_block = p;
    return p;
}
static void hooked_free(void *p)
{
    if (p != NULL && p == watched_block.load())
        watched_block_freed_by = GetCurrentThreadId();
    real_free(p);
}

static bool install_hooks()
{
    HMODULE self = GetModuleHandleW(NULL);
    real_create_thread = (decltype(real_create_thread))iat_hook(
        self, "KERNEL32.dll", "CreateThread", (void *)hooked_create_thread);
    real_sleep =
        (decltype(real_sleep))iat_hook(self, "KERNEL32.dll", "Sleep", (void *)hooked_sleep);
    real_register_event_source = (decltype(real_register_event_source))iat_hook(
        self, "ADVAPI32.dll", "RegisterEventSourceW", (void *)hooked_register_event_source);
    real_sh_get_folder_path = (decltype(real_sh_get_folder_path))iat_hook(
        self, "SHELL32.dll", "SHGetFolderPathW", (void *)hooked_sh_get_folder_path);
    real_malloc =
        (decltype(real_malloc))iat_hook(self, "msvcrt.dll", "malloc", (void *)hooked_malloc);
    real_free = (decltype(real_free))iat_hook(self, "msvcrt.dll", "free", (void *)hooked_free);
    return real_create_thread && real_sleep && real_register_event_source &&
           real_sh_get_folder_path && real_malloc && real_free;
}

// ---- threads ----

static std::atomic<bool> record_freed_before_routine;
static DWORD routine_thread;
static void *note_record_state(void *)
{
    routine_thread = GetCurrentThreadId();
    record_freed_before_routine = watched_block_freed_by.load() == GetCurrentThreadId();
    return NULL;
}

static void *unreachable_routine(void *)
{
    return NULL;
}

static void test_create()
{
    pthread_t t = (pthread_t)1;
    int before = create_thread_calls;
    int rc = pthread_create(&t, NULL, NULL, NULL);
    report("pthread_create_null_routine", rc == 1 && create_thread_calls == before,
           "result " + std::to_string(rc) + ", CreateThread calls " +
               std::to_string(create_thread_calls - before));
    rc = pthread_create(NULL, NULL, unreachable_routine, NULL);
    report("pthread_create_null_handle_pointer", rc == 1 && create_thread_calls == before,
           "result " + std::to_string(rc));

    watched_block_freed_by = 0;
    watch_malloc = true;
    rc = pthread_create(&t, NULL, note_record_state, NULL);
    if (rc == 0)
        pthread_join(t, NULL);
    watched_block = NULL;
    report("pthread_create_record_freed_by_new_thread_first",
           rc == 0 && record_freed_before_routine && routine_thread != GetCurrentThreadId(),
           "result " + std::to_string(rc));

    create_thread_fails = true;
    watched_block_freed_by = 0;
    watch_malloc = true;
    t = (pthread_t)1;
    rc = pthread_create(&t, NULL, unreachable_routine, NULL);
    create_thread_fails = false;
    bool freed = watched_block_freed_by == GetCurrentThreadId();
    watched_block = NULL;
    report("pthread_create_fails_with_CreateThread", rc == 1 && t == NULL && freed,
           "result " + std::to_string(rc) + (freed ? "" : ", start record leaked"));
}

struct loop_arg {
    std::atomic<bool> running{true};
    std::atomic<bool> left_loop{false};
};

static void *loop_until_stopped(void *p)
{
    loop_arg *arg = (loop_arg *)p;
    while (arg->running)
        usleep(10000);
    Sleep(50); // work after the loop that join must wait for
    arg->left_loop = true;
    return (void *)0x1234;
}

static void test_join()
{
    loop_arg arg;
    pthread_t t;
    if (pthread_create(&t, NULL, loop_until_stopped, &arg) != 0) {
        report("pthread_join_after_loop_left", false, "pthread_create failed");
        return;
    }
    Sleep(30);
    arg.running = false;
    void *sentinel = (void *)0x5678;
    void *result = sentinel;
    int rc = pthread_join(t, &result);
    bool left = arg.left_loop;
    DWORD flags;
    bool closed = !GetHandleInformation(t, &flags) && GetLastError() == ERROR_INVALID_HANDLE;
    report("pthread_join_after_loop_left", rc == 0 && left,
           "result " + std::to_string(rc) + (left ? "" : ", returned before the thread ended"));
    report("pthread_join_closes_handle", closed, "handle still open");
    report("pthread_join_exit_value_not_written", result == sentinel, "exit value written");
}

// ---- mutexes ----

static pthread_mutex_t counter_lock;
static long counter;

static void *count_up(void *)
{
    for (int i = 0; i < 100000; i++) {
        pthread_mutex_lock(&counter_lock);
        long v = counter;
        counter = v + 1;
        pthread_mutex_unlock(&counter_lock);
    }
    return NULL;
}

static void test_mutex()
{
    bool nulls = pthread_mutex_init(NULL, NULL) == 1 && pthread_mutex_lock(NULL) == 1 &&
                 pthread_mutex_unlock(NULL) == 1 && pthread_mutex_destroy(NULL) == 1 &&
                 pthread_mutex_trylock(NULL) == 1;
    report("mutex_calls_reject_null", nulls);

    pthread_mutexattr_t attr;
    bool attrs = pthread_mutexattr_init(&attr) == 0 &&
                 pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK) == 0 &&
                 pthread_mutex_init(&counter_lock, &attr) == 0 &&
                 pthread_mutexattr_destroy(&attr) == 0;
    report("mutexattr_calls_succeed", attrs);

    counter = 0;
    pthread_t t[4];
    int started = 0;
    for (int i = 0; i < 4; i++)
        if (pthread_create(&t[i], NULL, count_up, NULL) == 0)
            started++;
    for (int i = 0; i < started; i++)
        pthread_join(t[i], NULL);
    report("mutex_excludes_other_threads", started == 4 && counter == 400000,
           "counter " + std::to_string(counter) + " of " + std::to_string(started * 100000));

    bool reentry =
        pthread_mutex_lock(&counter_lock) == 0 && pthread_mutex_lock(&counter_lock) == 0 &&
        pthread_mutex_unlock(&counter_lock) == 0 && pthread_mutex_unlock(&counter_lock) == 0;
    report("mutex_lets_holder_enter_again", reentry);
    report("mutex_destroy", pthread_mutex_destroy(&counter_lock) == 0);
}

// ---- sleeping ----

static void test_usleep()
{
    int before = sleep_calls;
    usleep(10000);
    bool ten = sleep_calls == before + 1 && last_sleep_ms == 10;
    report("usleep_10000_is_Sleep_10", ten,
           "Sleep calls " + std::to_string(sleep_calls - before) + ", last " +
               std::to_string(last_sleep_ms));
    before = sleep_calls;
    usleep(0);
    report("usleep_0_does_not_sleep", sleep_calls == before);
}

static int64_t mono_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static void test_clock()
{
    struct timespec a, b;
    bool ok = clock_gettime(CLOCK_MONOTONIC, &a) == 0;
    Sleep(20);
    ok = ok && clock_gettime(CLOCK_MONOTONIC, &b) == 0;
    int64_t step = ((int64_t)b.tv_sec - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec);
    bool ordered = true;
    int64_t last = mono_ns();
    for (int i = 0; i < 10000; i++) {
        int64_t now = mono_ns();
        if (now < last)
            ordered = false;
        last = now;
    }
    report("clock_monotonic_advances",
           ok && step > 0 && step < 5000000000LL && ordered && a.tv_nsec >= 0 &&
               a.tv_nsec < 1000000000L,
           "step " + std::to_string(step) + " ns" + (ordered ? "" : ", went backwards"));

    struct timespec r;
    time_t wall = time(NULL);
    ok = clock_gettime(CLOCK_REALTIME, &r) == 0;
    long long diff = (long long)r.tv_sec - (long long)wall;
    report("clock_realtime_is_unix_time", ok && diff >= -2 && diff <= 2,
           "differs from time() by " + std::to_string(diff) + " s");

    errno = 0;
    int bad_clock = clock_gettime(2, &r);
    int bad_clock_errno = errno;
    errno = 0;
    int null_tp = clock_gettime(CLOCK_MONOTONIC, NULL);
    report("clock_gettime_errors",
           bad_clock == -1 && bad_clock_errno == EINVAL && null_tp == -1 && errno == EFAULT);

    struct timespec req = {0, 15000000};
    struct timespec rem = {7, 7};
    int64_t start = mono_ns();
    int rc = nanosleep(&req, &rem);
    int64_t slept = mono_ns() - start;
    report("nanosleep_never_early",
           rc == 0 && slept >= 15000000 && slept < 5000000000LL && rem.tv_sec == 0 &&
               rem.tv_nsec == 0,
           "slept " + std::to_string(slept) + " ns");
    struct timespec bad = {0, 1000000000L};
    errno = 0;
    rc = nanosleep(&bad, NULL);
    report("nanosleep_rejects_bad_time", rc == -1 && errno == EINVAL);
}

// ---- condition variables ----

struct waiters_t {
    pthread_mutex_t lock;
    pthread_cond_t cond;
    bool go = false;
    int woken = 0;
};

static void *wait_for_go(void *p)
{
    waiters_t *w = (waiters_t *)p;
    pthread_mutex_lock(&w->lock);
    while (!w->go)
        pthread_cond_wait(&w->cond, &w->lock);
    w->woken++;
    pthread_mutex_unlock(&w->lock);
    return NULL;
}

static std::atomic<int> lock_taken_elsewhere;
static void *try_lock_once(void *p)
{
    pthread_mutex_t *m = (pthread_mutex_t *)p;
    if (pthread_mutex_trylock(m) == 0) {
        lock_taken_elsewhere = 1;
        pthread_mutex_unlock(m);
    } else {
        lock_taken_elsewhere = 0;
    }
    return NULL;
}

// Whether the caller holds m, seen from another thread.
static bool held_by_caller(pthread_mutex_t *m)
{
    pthread_t t;
    lock_taken_elsewhere = -1;
    if (pthread_create(&t, NULL, try_lock_once, m) != 0)
        return false;
    pthread_join(t, NULL);
    return lock_taken_elsewhere == 0;
}

static struct timespec deadline_in(clockid_t clock, int64_t ns)
{
    struct timespec ts;
    clock_gettime(clock, &ts);
    int64_t total = (int64_t)ts.tv_nsec + ns;
    ts.tv_sec += (time_t)(total / 1000000000LL);
    ts.tv_nsec = (long)(total % 1000000000LL);
    return ts;
}

static bool reached(clockid_t clock, const struct timespec &deadline)
{
    struct timespec now;
    clock_gettime(clock, &now);
    return now.tv_sec > deadline.tv_sec ||
           (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

static void test_cond()
{
    // signal and broadcast
    for (int n : {1, 3}) {
        waiters_t w;
        pthread_mutex_init(&w.lock, NULL);
        pthread_cond_init(&w.cond, NULL);
        pthread_t t[3];
        for (int i = 0; i < n; i++)
            pthread_create(&t[i], NULL, wait_for_go, &w);
        Sleep(30);
        pthread_mutex_lock(&w.lock);
        w.go = true;
        if (n == 1)
            pthread_cond_signal(&w.cond);
        else
            pthread_cond_broadcast(&w.cond);
        pthread_mutex_unlock(&w.lock);
        for (int i = 0; i < n; i++)
            pthread_join(t[i], NULL);
        report(n == 1 ? "cond_signal_wakes_waiter" : "cond_broadcast_wakes_all", w.woken == n,
               "woken " + std::to_string(w.woken));
        pthread_cond_destroy(&w.cond);
        pthread_mutex_destroy(&w.lock);
    }

    pthread_condattr_t attr;
    clockid_t clock = -1;
    bool attrs = pthread_condattr_init(&attr) == 0 &&
                 pthread_condattr_getclock(&attr, &clock) == 0 && clock == CLOCK_REALTIME &&
                 pthread_condattr_setclock(&attr, 2) == EINVAL &&
                 pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
                 pthread_condattr_getclock(&attr, &clock) == 0 && clock == CLOCK_MONOTONIC;
    report("condattr_clock_choice", attrs);

    pthread_mutex_t m;
    pthread_mutex_init(&m, NULL);
    pthread_cond_t mono, real;
    pthread_cond_init(&mono, &attr);
    pthread_cond_init(&real, NULL);
    pthread_condattr_destroy(&attr);

    pthread_mutex_lock(&m);
    struct timespec past = deadline_in(CLOCK_MONOTONIC, -1000000);
    int64_t start = mono_ns();
    int rc = pthread_cond_timedwait(&mono, &m, &past);
    int64_t took = mono_ns() - start;
    report("cond_timedwait_past_deadline",
           rc == ETIMEDOUT && took < 1000000000LL && held_by_caller(&m),
           "result " + std::to_string(rc));

    struct {
        const char *name;
        pthread_cond_t *cond;
        clockid_t clock;
    } cases[] = {
        {"cond_timedwait_monotonic_not_early", &mono, CLOCK_MONOTONIC},
        {"cond_timedwait_realtime_not_early", &real, CLOCK_REALTIME},
    };
    for (auto &c : cases) {
        struct timespec deadline = deadline_in(c.clock, 50000000);
        rc = pthread_cond_timedwait(c.cond, &m, &deadline);
        bool after = reached(c.clock, deadline);
        report(c.name, rc == ETIMEDOUT && after && held_by_caller(&m),
               "result " + std::to_string(rc) + (after ? "" : ", before the deadline"));
    }

    struct timespec bad = {0, 1000000000L};
    report("cond_timedwait_rejects_bad_time", pthread_cond_timedwait(&mono, &m, &bad) == EINVAL);
    pthread_mutex_unlock(&m);

    // Woken long before a distant deadline.
    waiters_t w;
    pthread_mutex_init(&w.lock, NULL);
    pthread_cond_init(&w.cond, NULL);
    struct arg_t {
        waiters_t *w;
        pthread_cond_t *cond;
        int rc;
    } arg = {&w, &mono, -1};
    pthread_t t;
    pthread_create(
        &t, NULL,
        [](void *p) -> void * {
            arg_t *a = (arg_t *)p;
            struct timespec distant = deadline_in(CLOCK_MONOTONIC, 10000000000LL);
            pthread_mutex_lock(&a->w->lock);
            a->rc = 0;
            while (!a->w->go && a->rc == 0)
                a->rc = pthread_cond_timedwait(a->cond, &a->w->lock, &distant);
            pthread_mutex_unlock(&a->w->lock);
            return NULL;
        },
        &arg);
    Sleep(30);
    start = mono_ns();
    pthread_mutex_lock(&w.lock);
    w.go = true;
    pthread_cond_signal(&mono);
    pthread_mutex_unlock(&w.lock);
    pthread_join(t, NULL);
    took = mono_ns() - start;
    report("cond_timedwait_woken_before_deadline", arg.rc == 0 && took < 5000000000LL,
           "result " + std::to_string(arg.rc));
    pthread_cond_destroy(&mono);
    pthread_cond_destroy(&real);
    pthread_mutex_destroy(&m);
    report("cond_calls_reject_null",
           pthread_cond_init(NULL, NULL) == EINVAL && pthread_cond_signal(NULL) == EINVAL &&
               pthread_cond_broadcast(NULL) == EINVAL && pthread_cond_wait(NULL, &m) == EINVAL &&
               pthread_cond_destroy(NULL) == EINVAL);
}

// ---- configuration folder and file opener ----

static const wchar_t SHELL_FOLDERS[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

static std::string utf8(const wchar_t *w)
{
    char buf[1024];
    WideCharToMultiByte(CP_UTF8, 0, w, -1, buf, sizeof buf, NULL, NULL);
    return buf;
}

static void test_home_path()
{
    // Point the roaming application-data folder somewhere outside ASCII for a
    // moment, as a user name outside ASCII does.
    const wchar_t *folder = L"C:\\vantrel-tests\\V\x00e9ro \x25cd\\AppData";
    CreateDirectoryW(L"C:\\vantrel-tests", NULL);
    CreateDirectoryW(L"C:\\vantrel-tests\\V\x00e9ro \x25cd", NULL);
    CreateDirectoryW(folder, NULL);
    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, SHELL_FOLDERS, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key) !=
        ERROR_SUCCESS) {
        report("home_path_outside_ascii", false, "cannot open the shell folders key");
        return;
    }
    wchar_t old[1024];
    DWORD old_size = sizeof old;
    DWORD old_type = 0;
    bool had_old =
        RegQueryValueExW(key, L"AppData", NULL, &old_type, (BYTE *)old, &old_size) == ERROR_SUCCESS;
    RegSetValueExW(key, L"AppData", 0, REG_SZ, (const BYTE *)folder,
                   (DWORD)((wcslen(folder) + 1) * sizeof(wchar_t)));
    char home[MPV_HOME_PATH_SIZE] = "";
    int rc = get_mpv_home_path(home);
    if (had_old)
        RegSetValueExW(key, L"AppData", 0, old_type, (const BYTE *)old, old_size);
    else
        RegDeleteValueW(key, L"AppData");
    RegCloseKey(key);
    std::string expected = utf8(folder) + "\\mpv";
    report("home_path_outside_ascii", rc == 0 && expected == home,
           "got \"" + std::string(home) + "\", result " + std::to_string(rc));

    char normal[MPV_HOME_PATH_SIZE] = "";
    rc = get_mpv_home_path(normal);
    std::string n = normal;
    std::string tail = "\\AppData\\Roaming\\mpv";
    bool roaming = rc == 0 && n.size() > tail.size() &&
                   n.compare(n.size() - tail.size(), tail.size(), tail) == 0;
    report("home_path_roaming_appdata", roaming, "got \"" + n + "\"");

    shell_folder_fails = true;
    char untouched[MPV_HOME_PATH_SIZE] = "untouched";
    rc = get_mpv_home_path(untouched);
    shell_folder_fails = false;
    report("home_path_shell_failure", rc == -1 && strcmp(untouched, "untouched") == 0,
           "result " + std::to_string(rc));
}

static void test_open_file()
{
    const wchar_t *dir = L"C:\\vantrel-tests\\Vid\x00e9os \x25cd";
    const wchar_t *file = L"C:\\vantrel-tests\\Vid\x00e9os \x25cd\\clip \x00fc.mp4.csv";
    CreateDirectoryW(L"C:\\vantrel-tests", NULL);
    CreateDirectoryW(dir, NULL);
    static const char bytes[] = "00:00:01,/a\r\n\x1a"
                                "00:00:02,/b\r\n";
    HANDLE h = CreateFileW(file, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    DWORD written = 0;
    WriteFile(h, bytes, sizeof bytes - 1, &written, NULL);
    CloseHandle(h);

    FILE *fp = open_regular_file(utf8(file).c_str());
    std::string got;
    if (fp != NULL) {
        int c;
        while ((c = fgetc(fp)) != EOF)
            got += (char)c;
        fclose(fp);
    }
    report("open_file_outside_ascii_bytes_unchanged",
           fp != NULL && got == std::string(bytes, sizeof bytes - 1),
           fp == NULL ? "not opened: " + std::string(strerror(errno))
                      : "read " + std::to_string(got.size()) + " bytes");

    struct {
        const char *name;
        std::string path;
        int expected_errno;
    } failing[] = {
        {"open_file_directory", utf8(dir), EISDIR},
        {"open_file_device", "NUL", EINVAL},
        {"open_file_missing", "C:\\vantrel-tests\\no such file.csv", ENOENT},
    };
    for (auto &c : failing) {
        errno = 0;
        FILE *f = open_regular_file(c.path.c_str());
        int error = errno;
        if (f != NULL)
            fclose(f);
        report(c.name, f == NULL && error == c.expected_errno,
               f != NULL ? "opened" : "errno " + std::to_string(error));
    }
}

// ---- host names through Winsock ----

static void test_resolve()
{
    char numeric[NUMERIC_HOST_SIZE] = "";
    const char *reason = "";
    int rc = resolve_host("localhost", numeric, sizeof numeric, &reason);
    std::string got = numeric;
    report("resolve_localhost", rc == 0 && (got == "127.0.0.1" || got == "::1"),
           "result " + std::to_string(rc) + ", \"" + got + "\", " + reason);
    report("numeric_hosts_need_no_lookup",
           host_is_numeric("127.0.0.1") && host_is_numeric("::1") && !host_is_numeric("localhost"));
}

// ---- syslog: checked by the driver in Wine's Event Log trace ----

static void log_event_cases()
{
    // 300 characters, prefix included, of which the Event Log gets 255.
    std::string body;
    for (int i = 0; body.size() < 300 - 26; i++)
        body += (char)('a' + i % 26);
    syslog(LOG_INFO, "[%s] %s", "org.vantrel.mpv-vantrel", body.c_str());
    syslog(LOG_ERR, "error-severity line");
    syslog(LOG_INFO, "\u25CD Trigger point [7] reached");
    // A cut that would end inside the three bytes of U+25CD.
    syslog(LOG_INFO, "%s\u25CD", std::string(254, 'u').c_str());
    event_source_fails = true;
    syslog(LOG_INFO, "lost line 1");
    syslog(LOG_ERR, "lost line 2");
    event_source_fails = false;
    syslog(LOG_INFO, "after the failures");
    report("syslog_goes_on_without_event_source", true);
}

int main()
{
    if (!install_hooks()) {
        report("hooks_installed", false, "an import was not found");
        return 1;
    }
    test_create();
    test_join();
    test_mutex();
    test_usleep();
    test_clock();
    test_cond();
    test_home_path();
    test_open_file();
    test_resolve();
    log_event_cases();
    return failures == 0 ? 0 : 1;
}
