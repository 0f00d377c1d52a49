#!/usr/bin/env python3
"""Runs the Windows build's tests under Wine and prints `N passed, N failed`.

    run_wine_tests.py BUILD_DIR

BUILD_DIR is the MinGW build (`make windows`). One Wine prefix is made for the
run in BUILD_DIR/wine-prefix, with one `wineserver -p` for all programs, and
`wineserver -k` at the end. The Linux side is the independent peer: a plain
UDP socket receives the plug-in's datagrams and liblo's `oscsend` sends the
remote command.
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time

EXPECTED_SLOTS = sorted("pfn_" + n for n in """
mpv_abort_async_command mpv_client_api_version mpv_client_id mpv_client_name mpv_command
mpv_command_async mpv_command_node mpv_command_node_async mpv_command_ret mpv_command_string
mpv_create mpv_create_client mpv_create_weak_client mpv_del_property mpv_destroy
mpv_error_string mpv_event_name mpv_event_to_node mpv_free mpv_free_node_contents
mpv_get_property mpv_get_property_async mpv_get_property_osd_string mpv_get_property_string
mpv_get_time_ns mpv_get_time_us mpv_get_wakeup_pipe mpv_hook_add mpv_hook_continue
mpv_initialize mpv_load_config_file mpv_observe_property mpv_request_event
mpv_request_log_messages mpv_set_option mpv_set_option_string mpv_set_property
mpv_set_property_async mpv_set_property_string mpv_set_wakeup_callback mpv_terminate_destroy
mpv_unobserve_property mpv_wait_async_requests mpv_wait_event mpv_wakeup""".split())

# DLLs that every Windows installation has.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "advapi32.dll", "shell32.dll", "ws2_32.dll",
               "wsock32.dll", "iphlpapi.dll", "user32.dll", "ole32.dll", "shlwapi.dll",
               "ntdll.dll", "bcrypt.dll"}

DLL_NAME = "mpv-vantrel-plugin_x86_64.dll"
LOG_PREFIX = "[org.vantrel.mpv-vantrel] "
# Listed out of time order, with Windows line ends.
CUE_LIST = b"00:00:01.0,/cue/three\r\n00:00:00.2,/cue/one\r\n00:00:00.5,/cue/two\r\n"
EXPECTED_DATAGRAMS = ["/mpv/start", "/cue/one", "/cue/two", "/cue/three",
                      "/mpv/pause", "/mpv/unpause", "/mpv/end"]


def osc_bytes(address):
    """An OSC message without arguments: padded address, then the type tag ","."""
    def pad(b):
        return b + b"\0" * (4 - len(b) % 4)
    return pad(address.encode()) + pad(b",")


class Results:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, name, ok, detail=""):
        if ok:
            self.passed += 1
            print(f"PASS {name}", flush=True)
        else:
            self.failed += 1
            print(f"FAIL {name}: {detail}", flush=True)


def find_wine():
    for name in ("wine64", "/usr/lib/wine/wine64", "/usr/lib64/wine/wine64"):
        path = shutil.which(name)
        if path:
            break
    else:
        return None, None
    here = os.path.dirname(os.path.realpath(path))
    for name in (os.path.join(here, "wineserver"), os.path.join(here, "wineserver64"),
                 shutil.which("wineserver")):
        if name and os.path.exists(name):
            return path, name
    return path, None


def free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Wine:
    def __init__(self, build):
        self.loader, self.server = find_wine()
        self.prefix = os.path.join(build, "wine-prefix")
        self.env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        self.env.pop("DISPLAY", None)
        self.env.pop("WAYLAND_DISPLAY", None)

    def start(self):
        if os.path.isdir(self.prefix):
            # A server left behind by an interrupted run goes with its prefix.
            subprocess.run([self.server, "-k"], env=self.env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=60)
        shutil.rmtree(self.prefix, ignore_errors=True)
        os.makedirs(self.prefix)
        subprocess.run([self.server, "-p"], env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)
        subprocess.run([self.loader, "wineboot", "-i"], env=self.env, timeout=180,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)

    def stop(self):
        subprocess.run([self.server, "-k"], env=self.env, timeout=60)

    def appdata(self):
        users = os.path.join(self.prefix, "drive_c", "users")
        for user in sorted(os.listdir(users)):
            roaming = os.path.join(users, user, "AppData", "Roaming")
            if user != "Public" and os.path.isdir(roaming):
                return user, roaming
        raise RuntimeError("no roaming application-data folder in the Wine prefix")

    def run(self, args, debug="-all", on_line=None, timeout=120):
        """Runs a Windows program; returns (exit code, stdout lines, stderr text).

        on_line may answer a line with text for the program's standard input.
        """
        env = dict(self.env, WINEDEBUG=debug)
        proc = subprocess.Popen([self.loader] + args, env=env, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        lines, err = [], []

        def read_lines():
            for raw in proc.stdout:
                line = raw.decode("utf-8", "replace").rstrip("\r\n")
                lines.append(line)
                answer = on_line(line) if on_line else None
                if answer is not None:
                    proc.stdin.write(answer.encode())
                    proc.stdin.flush()

        def read_errors():
            for chunk in iter(lambda: proc.stderr.read1(65536), b""):
                err.append(chunk)

        readers = [threading.Thread(target=read_lines, daemon=True),
                   threading.Thread(target=read_errors, daemon=True)]
        for r in readers:
            r.start()
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            lines.append("HOST killed after time-out")
        # A Wine process started meanwhile may hold the pipes open: do not wait for it.
        for r in readers:
            r.join(timeout=5)
        return proc.returncode, list(lines), b"".join(err).decode("utf-8", "replace")


def check_exports(results, dll):
    dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", dll], capture_output=True,
                          text=True, check=True).stdout
    table = dump.split("[Ordinal/Name Pointer] Table", 1)
    names = re.findall(r"^\s*\[\s*\d+\]\s+(\S+)\s*$", table[1].split("\n\n", 1)[0],
                       re.M) if len(table) == 2 else []
    expected = sorted(["mpv_open_cplugin"] + EXPECTED_SLOTS)
    extra = sorted(set(names) - set(expected))
    missing = sorted(set(expected) - set(names))
    results.check("dll_exports_entry_point_and_45_slots_only",
                  sorted(names) == expected and len(expected) == 46,
                  f"{len(names)} exports; extra {extra}, missing {missing}")
    imports = [n.lower() for n in re.findall(r"DLL Name: (\S+)", dump)]
    foreign = [n for n in imports if n not in SYSTEM_DLLS and not n.startswith("api-ms-win-")]
    results.check("dll_imports_system_dlls_only", imports and not foreign,
                  f"imports {imports}")


arrivals = []


def receive_datagrams(sock, into, stop):
    sock.settimeout(0.2)
    while not stop.is_set():
        try:
            data, _ = sock.recvfrom(65536)
            arrivals.append((time.monotonic(), data))
            into.append(data)
        except socket.timeout:
            pass


def eventlog_strings(stderr):
    """The texts of the Event Log reports in Wine's trace, with their trace class."""
    return re.findall(r"(trace|err|warn|fixme):eventlog:ReportEventW L\"(.*)\"\s*$", stderr, re.M)


def run_host_session(results, wine, build, dll_windows_path):
    receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    receiver.bind(("127.0.0.1", 0))
    out_port = receiver.getsockname()[1]
    in_port = free_udp_port()
    _, roaming = wine.appdata()
    opts = os.path.join(roaming, "mpv", "script-opts")
    os.makedirs(opts, exist_ok=True)
    with open(os.path.join(opts, "mpv-vantrel-plugin.toml"), "wb") as f:
        f.write(f'[osc_out]\r\nhost = "127.0.0.1"\r\nport = {out_port}\r\n'
                f'[osc_in]\r\nport = {in_port}\r\n'.encode())
    workdir = os.path.join(wine.prefix, "drive_c", "vantrel-session")
    os.makedirs(workdir, exist_ok=True)
    with open(os.path.join(workdir, "cues.csv"), "wb") as f:
        f.write(CUE_LIST)

    datagrams, stop = [], threading.Event()
    listener = threading.Thread(target=receive_datagrams, args=(receiver, datagrams, stop))
    listener.start()
    sent = []

    def on_line(line):
        if line == "HOST cues-due":
            # The host goes on once the cues are here, or after a time-out.
            cues = [osc_bytes(a) for a in EXPECTED_DATAGRAMS if a.startswith("/cue/")]
            end = time.monotonic() + 20
            while time.monotonic() < end and not all(c in datagrams for c in cues):
                time.sleep(0.02)
            return "continue\n"
        if line == "HOST remote-ready":
            r = subprocess.run(["oscsend", "127.0.0.1", str(in_port), "/pause"],
                               capture_output=True, text=True)
            sent.append(r.returncode)
        return None

    host = os.path.join(build, "tests", "windows", "test_host.exe")
    rc, lines, stderr = wine.run([host, dll_windows_path, "session", "C:\\vantrel-session"],
                                 debug="-all,+eventlog", on_line=on_line)
    time.sleep(0.3)
    stop.set()
    listener.join()
    receiver.close()
    text = "\n".join(lines)

    def has(prefix):
        return any(l.startswith(prefix) for l in lines)

    slots_ok = all(f"HOST {k} 45" in lines
                   for k in ("slots-found", "slots-null-at-load", "slots-writable"))
    results.check("host_loads_dll_from_scripts_folder_slots_null_and_filled",
                  slots_ok and not has("HOST load-failed"),
                  "; ".join(l for l in lines if l.startswith("HOST slot") or "load" in l))
    results.check("session_start_and_shutdown_lines",
                  has("[mpv-vantrel] Plugin 'mpv-vantrel' loaded. Build ")
                  and "[mpv-vantrel] mpv-vantrel graceful shutdown" in lines,
                  "lines:\n" + text)
    results.check("session_result_0", "HOST result 0" in lines and rc == 0,
                  f"exit {rc}; " + "; ".join(l for l in lines if l.startswith("HOST result")))
    expected = [osc_bytes(a) for a in EXPECTED_DATAGRAMS]
    # Like mpv, the host reports the initial "pause" value, which the plug-in
    # may pass on as one "/mpv/unpause" before the file starts.
    got = list(datagrams)
    if got[:2] == [osc_bytes("/mpv/unpause"), osc_bytes("/mpv/start")]:
        got = got[1:]
    results.check("session_cues_and_transport_byte_for_byte", got == expected,
                  f"received {datagrams}, expected {expected}")
    # A figure, not a check: the gaps between the cues (0.3 s and 0.5 s of media).
    cue_times = [t for t, d in arrivals if d.startswith(b"/cue/")]
    if len(cue_times) == 3:
        gaps = [1000 * (b - a) for a, b in zip(cue_times, cue_times[1:])]
        print("cue gaps under Wine: %.1f ms, %.1f ms (media: 300, 500)" % tuple(gaps))
    results.check("session_remote_pause_reaches_host_as_cycle_pause",
                  sent == [0] and "HOST command cycle pause" in lines
                  and "HOST remote-received yes" in lines,
                  f"oscsend {sent}; " + "; ".join(l for l in lines if "command" in l or "remote" in l))
    appdata_windows = next((l for l in lines if "Configuration file found: " in l), "")
    results.check("session_configuration_from_roaming_appdata",
                  re.search(r"Configuration file found: C:\\users\\[^\\]+\\AppData\\Roaming\\mpv"
                            r"/script-opts/mpv-vantrel-plugin\.toml$", appdata_windows) is not None
                  and "[mpv-vantrel] Configuration loaded successfully." in lines,
                  f"line {appdata_windows!r}")
    media = next((l[len("HOST media "):] for l in lines if l.startswith("HOST media ")), "?")
    results.check("session_cue_list_beside_non_ascii_media_path",
                  f"[mpv-vantrel] Attempting to read timecode CSV: {media}.csv" in lines
                  and "\u00e9" in media and "\\" in media,
                  f"media {media!r}")
    events = eventlog_strings(stderr)
    loaded = [t for c, t in events if t.startswith(LOG_PREFIX + "Plugin 'mpv-vantrel' loaded")]
    trigger = [t for c, t in events if t.startswith(LOG_PREFIX + "\\25cd Trigger point [")]
    results.check("session_lines_reach_event_log_as_unicode", loaded and len(trigger) == 3,
                  f"{len(events)} events; loaded {loaded}, triggers {trigger}")
    unexpected = [l for l in lines if l.startswith("HOST unexpected-call")]
    observed = [l for l in lines if l.startswith("HOST observe ")]
    results.check("session_calls_only_its_client_functions",
                  not unexpected and "HOST observe path 1" in observed
                  and "HOST observe pause 3" in observed,
                  f"{unexpected} {observed}")


def run_host_without_timer_thread(results, wine, build, dll_windows_path):
    host = os.path.join(build, "tests", "windows", "test_host.exe")
    rc, lines, _ = wine.run([host, dll_windows_path, "no-timer-thread", "C:\\vantrel-session"])
    calls = next((l for l in lines if l.startswith("HOST create-thread-calls ")), "")
    results.check("timer_thread_cannot_start_result_minus_1",
                  "HOST result -1" in lines and calls and calls != "HOST create-thread-calls 0"
                  and "[mpv-vantrel] Fatal: Unable to create thread" in lines
                  and "[mpv-vantrel] mpv-vantrel graceful shutdown" not in lines,
                  "lines:\n" + "\n".join(lines))


def run_platform_tests(results, wine, build):
    exe = os.path.join(build, "tests", "windows", "platform_tests.exe")
    rc, lines, stderr = wine.run([exe], debug="-all,+eventlog")
    seen = 0
    for line in lines:
        m = re.match(r"(ok|FAIL) (\S+?)(?::\s*(.*))?$", line)
        if m:
            seen += 1
            results.check(m.group(2), m.group(1) == "ok", m.group(3) or "")
    results.check("platform_tests_ran_to_the_end", rc in (0, 1) and seen > 0
                  and "ok syslog_goes_on_without_event_source" in lines,
                  f"exit {rc}, {seen} cases; stderr tail {stderr[-500:]!r}")

    events = eventlog_strings(stderr)
    body = "".join(chr(ord("a") + i % 26) for i in range(300 - len(LOG_PREFIX)))
    cut = (LOG_PREFIX + body)[:255]
    cases = [
        ("syslog_300_characters_reach_event_log_cut_to_255",
         ("trace", cut) in events),
        ("syslog_error_line_is_information_event",
         ("trace", "error-severity line") in events
         and not any(t == "error-severity line" for c, t in events if c != "trace")),
        ("syslog_utf8_line_reaches_event_log_as_unicode",
         ("trace", "\\25cd Trigger point [7] reached") in events),
        ("syslog_cut_never_splits_a_character", ("trace", "u" * 254) in events),
        ("syslog_without_event_source_one_note_per_line",
         len(re.findall(r"^Failed to register event source\.\r?$", stderr, re.M)) == 2
         and not any("lost line" in t for c, t in events)
         and ("trace", "after the failures") in events),
    ]
    for name, ok in cases:
        results.check(name, ok, f"event log texts: {events}")


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build-windows")
    dll = os.path.join(build, "mpv-vantrel-plugin_x86_64", DLL_NAME)
    results = Results()
    wine = Wine(build)
    if not wine.loader or not wine.server:
        print("FAIL wine64 or wineserver not found (scripts/install-deps.sh windows)")
        print("0 passed, 1 failed")
        return 1
    check_exports(results, dll)
    started = time.monotonic()
    wine.start()
    try:
        user, roaming = wine.appdata()
        scripts = os.path.join(roaming, "mpv", "scripts")
        os.makedirs(scripts, exist_ok=True)
        shutil.copy(dll, scripts)
        dll_windows = f"C:\\users\\{user}\\AppData\\Roaming\\mpv\\scripts\\{DLL_NAME}"
        run_host_session(results, wine, build, dll_windows)
        run_host_without_timer_thread(results, wine, build, dll_windows)
        run_platform_tests(results, wine, build)
    finally:
        wine.stop()
    print(f"Windows tests under Wine took {time.monotonic() - started:.1f} s")
    print(f"{results.passed} passed, {results.failed} failed")
    return 0 if results.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
