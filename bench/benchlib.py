"""Shared pieces of the measurements in the real player: OSC by hand,
generated clips, free local ports, and an mpv child that cannot outlive us.

Standard library only. All traffic stays on 127.0.0.1.
"""

import json
import math
import os
import signal
import socket
import subprocess
import tempfile
import threading
import time

LOCALHOST = "127.0.0.1"


class BenchError(Exception):
    """The measurement itself failed (not a missed goal)."""


# --- OSC ------------------------------------------------------------------

def _pad4(data):
    return data + b"\0" * (4 - len(data) % 4)


def osc_message(address):
    """An argument-free OSC message: the address with 1-4 NULs to a multiple
    of four bytes, then the empty type tag string ",\\0\\0\\0"."""
    return _pad4(address.encode("ascii")) + b",\0\0\0"


def osc_address(datagram):
    """The address of an OSC message, or None when it is not one."""
    end = datagram.find(b"\0")
    if end <= 0 or not datagram.startswith(b"/"):
        return None
    tags_at = (end // 4 + 1) * 4
    if len(datagram) < tags_at + 4 or datagram[end:tags_at].strip(b"\0"):
        return None
    if datagram[tags_at:tags_at + 1] != b",":
        return None
    try:
        return datagram[:end].decode("ascii")
    except UnicodeDecodeError:
        return None


class OscReceiver:
    """Datagrams on a free local UDP port, each stamped with time.monotonic()
    as soon as recv returns. Runs on its own thread until stop()."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((LOCALHOST, 0))
        self.sock.settimeout(0.05)
        self.port = self.sock.getsockname()[1]
        self.events = []  # (monotonic seconds, address)
        self.malformed = 0
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                break
            stamp = time.monotonic()
            address = osc_address(data)
            with self._lock:
                if address is None:
                    self.malformed += 1
                else:
                    self.events.append((stamp, address))

    def snapshot(self):
        with self._lock:
            return list(self.events)

    def wait_for(self, addresses, timeout):
        """The first event whose address is in addresses, or None."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for event in self.snapshot():
                if event[1] in addresses:
                    return event
            time.sleep(0.005)
        return None

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=2)
        self.sock.close()


def free_udp_port():
    """A UDP port that nothing holds right now (the player binds it next)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind((LOCALHOST, 0))
        return probe.getsockname()[1]


# --- media and configuration ----------------------------------------------

def make_clip(directory, name, seconds, fps=None, audio=True, size="160x120"):
    """A test clip made by ffmpeg: testsrc video at fps (None: no video) and
    a 440 Hz sine (audio=False: none)."""
    path = os.path.join(directory, name)
    cmd = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"]
    if fps is not None:
        cmd += ["-f", "lavfi", "-i",
                "testsrc=duration=%g:size=%s:rate=%g" % (seconds, size, fps)]
    if audio:
        cmd += ["-f", "lavfi", "-i", "sine=frequency=440:duration=%g" % seconds]
    if fps is not None:
        cmd += ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"]
    if audio:
        cmd += ["-c:a", "aac"]
    cmd += ["-shortest", path]
    try:
        subprocess.run(cmd, check=True, timeout=120, stdin=subprocess.DEVNULL)
    except (subprocess.SubprocessError, OSError) as err:
        raise BenchError("ffmpeg could not make %s: %s" % (name, err))
    return path


def timecode(seconds):
    """hh:mm:ss.sss for a plain cue list."""
    ms = int(round(seconds * 1000))
    return "%02d:%02d:%02d.%03d" % (ms // 3600000, ms // 60000 % 60,
                                     ms // 1000 % 60, ms % 1000)


def write_cue_list(media_path, cues):
    """cues: (seconds, address) pairs, written in the order given."""
    with open(media_path + ".csv", "w", encoding="ascii") as fp:
        for seconds, address in cues:
            fp.write("%s,%s\n" % (timecode(seconds), address))


def write_config(directory, out_port, in_port):
    path = os.path.join(directory, "vantrel.toml")
    with open(path, "w", encoding="ascii") as fp:
        fp.write('[osc_out]\nhost = "%s"\nport = %d\n[osc_in]\nport = %d\n'
                 % (LOCALHOST, out_port, in_port))
    return path


# --- the player -----------------------------------------------------------

def mpv_command(plugin=None, config=None, ipc=None, extra=(), media=()):
    cmd = ["mpv", "--no-config", "--vo=null", "--ao=null"]
    if plugin is not None:
        cmd.append("--script=%s" % plugin)
    if config is not None:
        cmd.append("--script-opts=vantrel_config_file=%s" % config)
    if ipc is not None:
        cmd.append("--input-ipc-server=%s" % ipc)
    return cmd + list(extra) + list(media)


class Mpv:
    """An mpv child with its own HOME; killed on every way out of `with`.
    wait() reaps it with os.wait4 and keeps its resource usage."""

    def __init__(self, cmd, workdir, log_name="mpv.log"):
        self.log_path = os.path.join(workdir, log_name)
        self.rusage = None
        self.status = None
        env = dict(os.environ, HOME=workdir)
        env.pop("XDG_CONFIG_HOME", None)
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=subprocess.STDOUT, env=env,
                                         start_new_session=True)
        self.pid = self.proc.pid

    def running(self):
        return self.status is None and not self._reap(os.WNOHANG)

    def _reap(self, flags):
        pid, status, rusage = os.wait4(self.pid, flags)
        if pid == 0:
            return False
        self.status = os.waitstatus_to_exitcode(status)
        self.rusage = rusage
        self.proc.returncode = self.status  # so Popen never waits again
        return True

    def wait(self, timeout):
        """Exit code; on time-out the player is killed and BenchError raised."""
        deadline = time.monotonic() + timeout
        while self.status is None:
            if self._reap(os.WNOHANG):
                break
            if time.monotonic() >= deadline:
                self.kill()
                raise BenchError("mpv did not finish within %.0f s (log: %s)"
                                 % (timeout, self.log_path))
            time.sleep(0.01)
        return self.status

    def cpu_seconds(self):
        return self.rusage.ru_utime + self.rusage.ru_stime

    def kill(self):
        if self.status is not None:
            return
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self._reap(0)

    def log_tail(self, lines=15):
        try:
            with open(self.log_path, errors="replace") as fp:
                return "".join(fp.readlines()[-lines:])
        except OSError:
            return ""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()
        return False


def thread_stats(pid):
    """{tid: (name, CPU ns, voluntary context switches)} from /proc; threads
    that end while being read are left out."""
    stats = {}
    task_dir = "/proc/%d/task" % pid
    try:
        tids = os.listdir(task_dir)
    except OSError:
        return stats
    for tid in tids:
        base = os.path.join(task_dir, tid)
        try:
            with open(os.path.join(base, "comm")) as fp:
                name = fp.read().strip()
            with open(os.path.join(base, "schedstat")) as fp:
                cpu_ns = int(fp.read().split()[0])
            with open(os.path.join(base, "status")) as fp:
                switches = next(int(line.split()[1]) for line in fp
                                if line.startswith("voluntary_ctxt_switches"))
        except (OSError, ValueError, StopIteration, IndexError):
            continue
        stats[int(tid)] = (name, cpu_ns, switches)
    return stats


def ipc_command(sock_path, command, timeout=3.0):
    """Sends one JSON IPC command and returns the reply (a dict)."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            conn.settimeout(max(0.05, deadline - time.monotonic()))
            conn.connect(sock_path)
            break
        except OSError:
            conn.close()
            if time.monotonic() >= deadline:
                raise BenchError("no IPC socket at %s" % sock_path)
            time.sleep(0.02)
    with conn:
        conn.sendall(json.dumps({"command": command, "request_id": 1}).encode() + b"\n")
        buf = b""
        while time.monotonic() < deadline:
            try:
                chunk = conn.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            buf += chunk
            for line in buf.split(b"\n"):
                if not line.strip():
                    continue
                try:
                    reply = json.loads(line)
                except ValueError:
                    continue
                if reply.get("request_id") == 1:
                    return reply
    raise BenchError("no IPC reply to %r" % (command,))


# --- figures --------------------------------------------------------------

def percentile(values, fraction):
    """Nearest-rank percentile of a non-empty list."""
    ordered = sorted(values)
    rank = max(1, math.ceil(fraction * len(ordered)))
    return ordered[min(rank, len(ordered)) - 1]


def median(values):
    ordered = sorted(values)
    n = len(ordered)
    mid = n // 2
    return ordered[mid] if n % 2 else (ordered[mid - 1] + ordered[mid]) / 2


def temp_dir(prefix):
    return tempfile.TemporaryDirectory(prefix=prefix)


def require_tools(plugin):
    for tool in ("mpv", "ffmpeg"):
        if subprocess.run(["sh", "-c", "command -v %s" % tool],
                          stdout=subprocess.DEVNULL).returncode != 0:
            raise BenchError("%s not found" % tool)
    if plugin is not None and not os.path.isfile(plugin):
        raise BenchError("plug-in not found: %s (build it first)" % plugin)


def default_plugin():
    here = os.path.dirname(os.path.abspath(__file__))
    return os.environ.get("VANTREL_PLUGIN",
                          os.path.join(os.path.dirname(here), "build",
                                       "mpv-vantrel-plugin.so"))
