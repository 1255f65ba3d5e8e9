#!/usr/bin/env python3
"""The tray application on a virtual X server with trayer as the tray host.

Starts build/bin/plovex-print-agent (which starts the real agent beside it) with a
private HOME, XDG folders and agent port, drives the tray menu with xdotool and reads
the application's log lines ("tray: menu: ...", "tray: icon: ...", "tray: notification:
...", and "window: ..." from the status window's own program) on its standard error.
Screenshots go to build/tray/*.png. Exits with 77 (skipped) when
Xvfb, trayer, xdotool or ImageMagick's import are missing.
"""

import ctypes
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import time
import traceback

SKIP = 77
SCREEN_W, SCREEN_H = 1280, 800
ICON_X, ICON_Y = SCREEN_W - 13, SCREEN_H - 12  # trayer's first icon, bottom right

BINARY_DIR = os.environ.get("PLOVEX_BINARY_DIR", os.path.join(os.path.dirname(__file__), "../../../build"))
APP = os.path.join(BINARY_DIR, "bin", "plovex-print-agent")
AGENT = os.path.join(BINARY_DIR, "bin", "plovex-print-agent-service")
WINDOW = os.path.join(BINARY_DIR, "bin", "plovex-print-agent-window")
TRAY_RSS_LIMIT_MIB = 60  # the tray with its status window closed
SHOTS = os.path.join(BINARY_DIR, "tray")
MAX_OUTSTANDING_POLLS = 4  # supervision.h

UNSHARE = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-rn"]

UNAVAILABLE = ["Agent unavailable", "Pairing: Unavailable", "Printers: Unavailable", "Queue: Unavailable"]


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def wait_for(pred, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = pred()
        if value:
            return value
        time.sleep(0.1)
    raise Failure(f"timed out after {timeout} s waiting for {what}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def pid_alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1].split()[0] != "Z"
    except OSError:
        return False


class Display:
    """Xvfb plus (optionally) trayer."""

    def __init__(self, tmp, with_tray=True):
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", f"{SCREEN_W}x{SCREEN_H}x24", "-nolisten", "tcp"],
            pass_fds=[w], stdout=subprocess.DEVNULL, stderr=open(os.path.join(tmp, "xvfb.log"), "w"))
        os.close(w)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(r, 16)
            check(chunk, "Xvfb did not report its display")
            number += chunk
        os.close(r)
        self.name = ":" + number.decode().strip()
        self.env = dict(os.environ, DISPLAY=self.name)
        self.trayer = None
        if with_tray:
            self.trayer = subprocess.Popen(
                ["trayer", "--edge", "bottom", "--align", "right", "--widthtype", "pixel", "--width", "200",
                 "--height", "24"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_for(lambda: self.run("xdotool", "search", "--class", "trayer", check_rc=False).strip(), 10,
                     "trayer's window")

    def run(self, *args, check_rc=True):
        p = subprocess.run(args, env=self.env, capture_output=True, text=True, timeout=30)
        if check_rc and p.returncode != 0:
            raise Failure(f"{args} failed: {p.stderr}")
        return p.stdout

    def screenshot(self, name):
        os.makedirs(SHOTS, exist_ok=True)
        path = os.path.join(SHOTS, name)
        self.run("import", "-window", "root", path)
        print(f"screenshot: {path}")
        return path

    def icon_pixels(self, name):
        """The tray icon's square (24x24 at the bottom right): saved as a PNG, returned
        as raw RGB bytes."""
        os.makedirs(SHOTS, exist_ok=True)
        path = os.path.join(SHOTS, name)
        self.run("import", "-window", "root", "-crop", f"24x24+{ICON_X - 12}+{ICON_Y - 12}", "+repage", path)
        print(f"screenshot: {path}")
        return subprocess.run(["convert", path, "rgb:-"], capture_output=True, timeout=30, check=True).stdout

    def open_menu(self):
        self.run("xdotool", "mousemove", str(ICON_X), str(ICON_Y), "click", "3")
        time.sleep(0.8)

    def choose(self, *keys):
        """Opens the tray menu and picks an item by keyboard (disabled lines are skipped:
        Down from the top reaches "Open Print Agent" first, Up from the bottom "Quit")."""
        self.open_menu()
        for key in keys:
            self.run("xdotool", "key", key)
            time.sleep(0.15)
        self.run("xdotool", "key", "Return")

    def windows(self, name):
        out = self.run("xdotool", "search", "--onlyvisible", "--name", name, check_rc=False)
        return [int(w) for w in out.split()]

    def close_window(self, wid):
        """Asks the window to close the way a window manager does (WM_DELETE_WINDOW)."""
        x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XInternAtom.restype = ctypes.c_ulong
        x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        dpy = x11.XOpenDisplay(self.name.encode())
        check(dpy, "XOpenDisplay failed")

        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                        ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                        ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]

        ev = ClientMessage()
        ev.type = 33  # ClientMessage
        ev.window = wid
        ev.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        ev.format = 32
        ev.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        x11.XSendEvent(dpy, wid, 0, 0, ctypes.byref(ev))
        x11.XFlush(dpy)
        x11.XCloseDisplay(dpy)

    def stop(self):
        for p in (self.trayer, self.xvfb):
            if p is not None and p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()


class App:
    """One copy of the tray application with its own HOME, XDG folders and agent port."""

    def __init__(self, tmp, display, name, executable=APP, port=None, extra_env=None):
        self.dir = os.path.join(tmp, name)
        self.home = os.path.join(self.dir, "home")
        self.runtime = os.path.join(self.dir, "runtime")
        os.makedirs(self.home)
        os.makedirs(self.runtime, mode=0o700)
        self.port = port or free_port()
        self.executable = executable
        self.data_folder = os.path.join(self.home, ".config", "Plovex", "PrintAgent")
        env = dict(display.env)
        for var in ("TMPDIR", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "DBUS_SESSION_BUS_ADDRESS"):
            env.pop(var, None)
        env.update(HOME=self.home, XDG_RUNTIME_DIR=self.runtime, PLOVEX_AGENT_LISTEN=f"127.0.0.1:{self.port}",
                   QTWEBENGINE_DISABLE_SANDBOX="1", CUPS_SERVER=os.path.join(self.dir, "no-cups.sock"))
        env.update(extra_env or {})
        self.env = env
        self.log_path = os.path.join(self.dir, "app.log")
        self.proc = None

    def start(self):
        # In a network namespace of its own with only the loopback interface: the
        # application and its agent reach nothing but each other (the start-up update
        # check finds no network).
        self.proc = subprocess.Popen(UNSHARE + ["--", "sh", "-c", 'ip link set lo up && exec "$0"', self.executable],
                                     env=self.env, stdout=subprocess.DEVNULL, stderr=open(self.log_path, "w"),
                                     cwd=self.dir)
        return self

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def menus(self):
        return [line.split(" | ") for line in re.findall(r"tray: menu: (.*)", self.log())]

    def lines(self):
        m = self.menus()
        return m[-1] if m else None

    def notifications(self):
        return re.findall(r"tray: notification: (.*)", self.log())

    def icons(self):
        """The tray icon's looks and tooltips, in order: [(look, [tooltip lines])]."""
        return [(m[0], m[1].split("|")) for m in re.findall(r"tray: icon: (\w+): (.*)", self.log())]

    def agent_pids(self):
        return [int(p) for p in re.findall(r"tray: agent started \(pid (\d+)\)", self.log())]

    def wait_lines(self, pred, timeout, what):
        return wait_for(lambda: self.lines() if self.lines() and pred(self.lines()) else None, timeout,
                        f"{what}; last lines {self.lines()}")

    def wait_log(self, pattern, timeout, count=1):
        return wait_for(lambda: len(re.findall(pattern, self.log())) >= count, timeout,
                        f"{count} log line(s) matching {pattern!r}")

    def __enter__(self):
        return self

    def __exit__(self, kind, value, tb):
        if kind is not None:
            print("--- application log ---\n" + self.log()[-6000:])
        self.stop()

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def running(lines):
    return lines[0] == "Running \u00b7 2.3.25"


def proc_numbers(pid):
    """(RSS KiB, threads, open sockets, user+system CPU ticks) of a process."""
    status = open(f"/proc/{pid}/status").read()
    rss = int(re.search(r"VmRSS:\s+(\d+)", status).group(1))
    threads = int(re.search(r"Threads:\s+(\d+)", status).group(1))
    sockets = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:"):
                sockets += 1
        except OSError:
            pass
    stat = open(f"/proc/{pid}/stat").read().split(") ")[1].split()
    return rss, threads, sockets, int(stat[11]) + int(stat[12])


def connections_to(pid, port):
    """Established TCP connections of process `pid` to 127.0.0.1:`port` (read from the
    process's own network namespace)."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    count = 0
    for line in open(f"/proc/{pid}/net/tcp").read().splitlines()[1:]:
        fields = line.split()
        if fields[2] == f"0100007F:{port:04X}" and fields[3] == "01" and fields[9] in inodes:
            count += 1
    return count


def descendants(pid):
    out = subprocess.run(["ps", "-e", "-o", "pid=,ppid=,rss=,comm="], capture_output=True, text=True).stdout
    rows = [line.split(None, 3) for line in out.splitlines()]
    found, frontier = [], {pid}
    while frontier:
        nxt = set()
        for r in rows:
            if int(r[1]) in frontier:
                found.append((int(r[0]), int(r[2]), r[3]))
                nxt.add(int(r[0]))
        frontier = nxt
    return found


# --- scenarios -------------------------------------------------------------------


def main_scenario(tmp, display):
    app = App(tmp, display, "main")
    # Opening folders goes through xdg-open; a stand-in records what was opened.
    fake_bin = os.path.join(app.dir, "bin")
    os.makedirs(fake_bin)
    opened = os.path.join(app.dir, "opened.txt")
    with open(os.path.join(fake_bin, "xdg-open"), "w") as f:
        f.write(f"#!/bin/sh\necho \"$@\" >> '{opened}'\n")
    os.chmod(os.path.join(fake_bin, "xdg-open"), 0o755)
    app.env["PATH"] = fake_bin + ":" + app.env.get("PATH", "/usr/bin:/bin")
    app.start()
    with app:
        # Launch: the checking lines first, then the agent's answer.
        app.wait_lines(running, 20, "the first answering poll")
        check(app.menus()[0] == ["Starting\u2026", "Pairing: Checking\u2026", "Printers: Checking\u2026",
                                 "Queue: Checking\u2026"], f"launch lines: {app.menus()[0]}")
        lines = app.lines()
        check(re.fullmatch(r"Pairing code: \d{6}", lines[1]), f"pairing line {lines[1]!r}")
        check(lines[2:] == ["Printers: Open page to view", "Queue: 0 queued"], f"lines {lines}")
        check(app.notifications() == [], f"no notification at launch: {app.notifications()}")
        check(len(app.agent_pids()) == 1, f"one agent start: {app.agent_pids()}")
        first_agent = app.agent_pids()[0]
        environ = open(f"/proc/{first_agent}/environ", "rb").read().split(b"\0")
        check(b"TMPDIR=/tmp" in environ, "agent started with TMPDIR set to the temporary directory")
        check(open(f"/proc/{first_agent}/cmdline", "rb").read().split(b"\0")[1:] == [b""],
              "agent started without arguments")
        print("ok: launch lines, first poll, one agent")

        # First launch: registered to start at login (XDG autostart), remembered.
        autostart = os.path.join(app.home, ".config", "autostart", "plovex-print-agent.desktop")
        entry = open(autostart).read()
        check(f'\nExec="{os.path.realpath(APP)}"\n' in entry, f"autostart entry {entry!r}")
        settings = open(os.path.join(app.home, ".config", "Plovex", "plovex-print-agent.conf")).read()
        check("launchAtLoginConfigured=true" in settings, f"settings {settings!r}")

        # The status window opens by itself, 440x620, and shows the agent's page.
        app.wait_log(rf"status page loaded: http://127\.0\.0\.1:{app.port}/", 30)
        panels = wait_for(lambda: display.windows("^Plovex Print Agent$"), 10, "the status window")
        check(len(panels) == 1, f"one status window: {panels}")
        geometry = display.run("xdotool", "getwindowgeometry", str(panels[0]))
        check("440x620" in geometry, f"status window size: {geometry}")
        time.sleep(1.0)  # the page's first health answer
        display.screenshot("status-window.png")
        print("ok: status window")

        # The menu with the agent's lines.
        display.open_menu()
        display.screenshot("menu.png")
        display.run("xdotool", "key", "Escape")
        time.sleep(0.3)

        # A second copy leaves at once and changes nothing.
        second = subprocess.run([APP], env=app.env, capture_output=True, text=True, timeout=20)
        check(second.returncode == 0, f"second instance status {second.returncode}")
        check("another instance is running" in second.stderr, f"second instance said {second.stderr!r}")
        check(pid_alive(first_agent) and app.agent_pids() == [first_agent], "first instance's agent unchanged")
        print("ok: second instance exits at once")

        # Launch at Login, chosen: off (the entry goes), chosen again: on.
        display.choose("Up", "Up", "Up")
        app.wait_log(r"tray: launch at login off", 5)
        check(not os.path.exists(autostart), "autostart entry removed")
        display.choose("Up", "Up", "Up")
        app.wait_log(r"tray: launch at login on", 5)
        check(os.path.exists(autostart), "autostart entry written again")
        print("ok: launch at login")

        # Restart Agent: SIGTERM to the old one (which stops cleanly), "Restarting…", a new
        # agent, running again.
        display.choose("Up", "Up")
        app.wait_lines(lambda l: l[0] == "Restarting\u2026", 5, "Restarting…")
        app.wait_log(r"tray: agent ended \(exit status 0\)", 15)  # a clean stop
        wait_for(lambda: len(app.agent_pids()) == 2, 5, "the restarted agent")
        check(app.agent_pids()[1] != first_agent, "a new agent process")
        app.wait_lines(running, 15, "running after restart")
        print("ok: restart agent")

        # The agent dies: unavailable lines, one notification, a new agent.
        # (A poll that fell into the restart gap may have raised one already, as it should.)
        before = len(app.notifications())
        victim = app.agent_pids()[-1]
        starts = len(app.agent_pids())
        os.kill(victim, signal.SIGKILL)
        app.wait_lines(lambda l: l == UNAVAILABLE, 10, "the unavailable lines")
        time.sleep(0.3)
        display.screenshot("agent-unavailable-notification.png")
        wait_for(lambda: len(app.agent_pids()) == starts + 1, 10, "the agent started again")
        app.wait_lines(running, 15, "running after the agent died")
        time.sleep(7)  # two more polls: no further notification
        check(app.notifications()[before:] == ["Print Agent unavailable: The local print service stopped responding.",
                                               "Print Agent is running again: The local print service is answering again."],
              f"unavailable once, then running again: {app.notifications()[before:]}")
        print("ok: dead agent noticed, notified once, restarted, said so")

        # Export Diagnostics…: the save dialog, then the file with its four keys.
        target = os.path.join(app.dir, "exported", "diagnostics.json")
        display.choose("Down", "Down", "Down")
        dialog = wait_for(lambda: display.windows("^Export Diagnostics$"), 10, "the save dialog")
        time.sleep(0.5)
        display.screenshot("export-dialog.png")
        display.run("xdotool", "key", "ctrl+a")
        display.run("xdotool", "type", "--delay", "5", target)
        display.run("xdotool", "key", "Return")
        wait_for(lambda: os.path.exists(target), 10, "the diagnostics file")
        doc = json.load(open(target))
        check(sorted(doc) == ["applicationPath", "failedJobs", "generatedAt", "health", "log", "osVersion"],
              f"keys {sorted(doc)}")
        check(any(" listening on http://127.0.0.1:" in line for line in doc["log"]), f"log {doc['log'][-5:]}")
        check(doc["failedJobs"] == [], f"failed jobs {doc['failedJobs']}")
        code = re.search(r"Pairing code: (\d{6})", app.log()).group(1)
        check(code not in open(target).read(), "the pairing code is not in the exported file")
        check(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", doc["generatedAt"]), doc["generatedAt"])
        check(doc["health"]["version"] == "2.3.25" and doc["health"]["pairingCode"] == "(redacted)",
              f"health {doc['health']}")
        check(doc["applicationPath"] == APP or os.path.realpath(doc["applicationPath"]) == os.path.realpath(APP),
              doc["applicationPath"])
        check(oct(os.stat(target).st_mode & 0o777) == "0o600", "diagnostics file private to the user")
        check(not display.windows("^Export Diagnostics$") or dialog is None, "dialog closed")
        print("ok: export diagnostics")

        # View Logs opens the agent's data folder.
        display.choose("Down", "Down")
        wait_for(lambda: os.path.exists(opened), 10, "xdg-open to be called")
        check(open(opened).read().strip() in (f"file://{app.data_folder}/", f"file://{app.data_folder}"),
              f"opened {open(opened).read()!r}")
        print("ok: view logs")

        # View Logs where nothing opens folders: the agent's log tail in a plain window.
        with open(os.path.join(fake_bin, "xdg-open"), "w") as f:
            f.write("#!/bin/sh\nexit 3\n")
        display.choose("Down", "Down")
        app.wait_log(r"tray: log window shown \([1-9]\d* lines\)", 10)
        log_windows = wait_for(lambda: display.windows("^Plovex Print Agent Log$"), 10, "the log window")
        time.sleep(0.5)
        display.screenshot("log-window.png")
        display.close_window(log_windows[0])
        wait_for(lambda: not display.windows("^Plovex Print Agent Log$"), 5, "the log window to close")
        print("ok: view logs without a file manager shows the log tail")

        # Closed window: its program ends; idle numbers, and no thread or connection left
        # behind by polls.
        display.close_window(panels[0])
        wait_for(lambda: not display.windows("^Plovex Print Agent$"), 5, "the status window to close")
        app.wait_log(r"tray: status window ended", 10)
        check(not any(c.startswith("plovex-print-ag") and c.endswith("window") or "QtWebEngine" in c
                      for _, _, c in descendants(app.proc.pid)), f"no window process: {descendants(app.proc.pid)}")
        maps = open(f"/proc/{app.proc.pid}/maps").read()
        check("WebEngine" not in maps, "the tray never loads the web engine")
        time.sleep(5)
        rss0, threads0, sockets0, cpu0 = proc_numbers(app.proc.pid)
        t0 = time.monotonic()
        time.sleep(30)
        rss1, threads1, sockets1, cpu1 = proc_numbers(app.proc.pid)
        elapsed = time.monotonic() - t0
        hz = os.sysconf("SC_CLK_TCK")
        cpu_percent = 100.0 * (cpu1 - cpu0) / hz / elapsed
        pss = int(re.search(r"Pss:\s+(\d+)", open(f"/proc/{app.proc.pid}/smaps_rollup").read()).group(1))
        helpers = [d for d in descendants(app.proc.pid) if d[0] != app.agent_pids()[-1]]
        print(f"measure: idle app with the status window closed over {elapsed:.0f} s: "
              f"CPU {cpu_percent:.2f}% of one core, RSS {rss1 / 1024:.1f} MiB (PSS {pss / 1024:.1f} MiB), threads {threads0}->{threads1}, "
              f"sockets {sockets0}->{sockets1}; web engine helpers: "
              f"{', '.join(f'{c} {r / 1024:.1f} MiB' for _, r, c in helpers) or 'none'}")
        check(threads1 <= threads0 and sockets1 <= sockets0, "polls left threads or sockets behind")
        check(rss1 <= TRAY_RSS_LIMIT_MIB * 1024, f"tray RSS {rss1 / 1024:.1f} MiB over {TRAY_RSS_LIMIT_MIB} MiB")

        # Open Print Agent again: the window's program starts again and loads the page;
        # while it runs, a second "Open Print Agent" reuses it.
        t0 = time.monotonic()
        display.choose("Down")
        app.wait_log(rf"status page loaded: http://127\.0\.0\.1:{app.port}/", 30, count=2)
        opened_after = time.monotonic() - t0
        panels = wait_for(lambda: display.windows("^Plovex Print Agent$"), 10, "the status window again")
        check(app.log().count("window: started") == 2, "a new window program")
        display.choose("Down")
        app.wait_log(r"tray: status window showing http://127\.0\.0\.1:\d+/", 10)
        app.wait_log(rf"status page loaded: http://127\.0\.0\.1:{app.port}/", 30, count=3)
        check(app.log().count("window: started") == 2, "the running window reused")
        check(len(display.windows("^Plovex Print Agent$")) == 1, "one status window")
        window_rss = sum(r for pid, r, _ in descendants(app.proc.pid) if pid != app.agent_pids()[-1])
        display.close_window(panels[0])
        app.wait_log(r"tray: status window ended", 10, count=2)
        time.sleep(5)
        rss2 = proc_numbers(app.proc.pid)[0]
        print(f"measure: status window opened in {opened_after:.2f} s (menu choice to page loaded, "
              f"menu keys included); tray RSS with the window closed: {rss1 / 1024:.1f} MiB before, "
              f"{rss2 / 1024:.1f} MiB after opening it once; window and helpers while open: "
              f"{window_rss / 1024:.1f} MiB")
        check(rss2 <= TRAY_RSS_LIMIT_MIB * 1024, f"tray RSS {rss2 / 1024:.1f} MiB after the window")
        print("ok: status window reopened as its own program, tray stays light")

        # Quit: the application ends and the agent is sent SIGTERM.
        agent = app.agent_pids()[-1]
        display.choose("Up")
        check(app.proc.wait(10) == 0, "quit ends the application with status 0")
        wait_for(lambda: not pid_alive(agent), 10, "the agent to end after quit")
        check("tray: stopping the agent" in app.log(), "the agent was sent its terminate request")
        print("ok: quit stops the agent")


def write_fake_agent(directory, body):
    path = os.path.join(directory, "plovex-print-agent-service")
    with open(path, "w") as f:
        f.write("#!/usr/bin/env python3\n" + textwrap.dedent(body))
    os.chmod(path, 0o755)


def lonely_copy(tmp, name):
    """A copy of the application and its window program in a folder of its own (the agent
    beside it is up to the test)."""
    folder = os.path.join(tmp, name + "-bin")
    os.makedirs(folder)
    shutil.copy(APP, folder)
    shutil.copy(WINDOW, folder)
    return folder, os.path.join(folder, "plovex-print-agent")


def missing_agent_scenario(tmp, display):
    _, exe = lonely_copy(tmp, "missing")
    app = App(tmp, display, "missing", executable=exe).start()
    with app:
        app.wait_lines(lambda l: l[0] == "Agent executable missing", 10, "Agent executable missing")
        time.sleep(3.5)  # the next failed poll tries again and says the same
        check(app.lines() == ["Agent executable missing"] + UNAVAILABLE[1:], f"lines {app.lines()}")
        check(not os.path.exists(app.data_folder), "no data folder yet")
        # Export Diagnostics… without an agent: the alert, no dialog.
        display.choose("Down", "Down", "Down")
        app.wait_log(r"tray: alert: Export Diagnostics: The Print Agent is unavailable\.", 10)
        time.sleep(0.5)
        display.screenshot("export-unavailable-alert.png")
        check(not display.windows("^Export Diagnostics$"), "no save dialog")
        display.run("xdotool", "key", "Return")
        # View Logs creates the agent's data folder even though the agent never ran.
        display.choose("Down", "Down")
        wait_for(lambda: os.path.isdir(app.data_folder), 10, "the data folder")
        print("ok: missing agent executable, export alert, view logs creates the folder")


def running_agent_scenario(tmp, display):
    """An agent of the same user already answers on the port (the user service): the
    application shows its state, never starts one of its own, and leaves it running when
    it quits."""
    folder, exe = lonely_copy(tmp, "running")
    starts = os.path.join(tmp, "running-starts.txt")
    write_fake_agent(folder, f"""
        with open({starts!r}, "a") as f:
            f.write("started\\n")
    """)
    # The agent starts first, in the application's network namespace, as a program the
    # application did not start (not even its child).
    wrapper = os.path.join(folder, "with-agent")
    agent_pid = os.path.join(tmp, "running-agent.pid")
    with open(wrapper, "w") as f:
        f.write(textwrap.dedent(f"""\
            #!/usr/bin/env python3
            import os, socket, time
            child = os.fork()
            if child == 0:
                os.setsid()
                grandchild = os.fork()
                if grandchild:
                    with open({agent_pid!r}, "w") as f:
                        f.write(str(grandchild))
                    os._exit(0)
                null = os.open(os.devnull, os.O_RDWR)
                for fd in (0, 1, 2):
                    os.dup2(null, fd)
                os.execv({AGENT!r}, [{AGENT!r}])
            os.waitpid(child, 0)
            port = int(os.environ["PLOVEX_AGENT_LISTEN"].rsplit(":", 1)[1])
            for _ in range(200):
                try:
                    socket.create_connection(("127.0.0.1", port), 0.2).close()
                    break
                except OSError:
                    time.sleep(0.05)
            os.execv({exe!r}, [{exe!r}])
        """))
    os.chmod(wrapper, 0o755)
    app = App(tmp, display, "running", executable=wrapper).start()
    with app:
        app.wait_lines(running, 20, "the running agent's state")
        app.wait_log(r"tray: an agent this application did not start answers on port \d+; showing its state", 10)
        lines = app.lines()
        check(re.fullmatch(r"Pairing code: \d{6}", lines[1]), f"pairing line {lines[1]!r}")
        time.sleep(3.5)  # another poll: still that agent, still none started
        check(not os.path.exists(starts), "the application started an agent of its own")
        check(app.agent_pids() == [], f"agents started: {app.agent_pids()}")
        display.screenshot("running-agent.png")
        agent = int(open(agent_pid).read())
        app.proc.send_signal(signal.SIGTERM)
        check(app.proc.wait(10) == 0, "SIGTERM ends the application with status 0")
        check("tray: stopping the agent" not in app.log(), "the application stopped an agent it did not start")
        check(pid_alive(agent), "the agent it did not start is still running")
        os.kill(agent, signal.SIGTERM)
        wait_for(lambda: not pid_alive(agent), 15, "the agent to end")
        print("ok: an agent already running is shown, not doubled, and left running")


def crashing_agent_scenario(tmp, display):
    folder, exe = lonely_copy(tmp, "crashing")
    starts = os.path.join(tmp, "crashing-starts.txt")
    write_fake_agent(folder, f"""
        import os, sys
        with open({starts!r}, "a") as f:
            f.write(repr((sys.argv[1:], os.environ.get("TMPDIR"))) + "\\n")
        sys.exit(3)
    """)
    app = App(tmp, display, "crashing", executable=exe).start()
    with app:
        time.sleep(10)
        launches = open(starts).read().splitlines()
        check(all(l == "([], '/tmp')" for l in launches), f"agent arguments and TMPDIR: {launches}")
        # One launch at start, then at most one per failed poll (every 3 s).
        check(2 <= len(launches) <= 6, f"{len(launches)} launches in 10 s")
        check(app.notifications() == [], "no notification: the agent never answered")
        print(f"ok: an agent that exits at once was launched {len(launches)} times in 10 s")


def looks_scenario(tmp, display):
    """A stand-in agent whose health answer the test sets through a file: the icon's three
    looks differ in their pixels, the tooltip says the state in words, a printer is
    notified once per episode and the agent's return replaces the unavailable notice."""
    folder, exe = lonely_copy(tmp, "looks")
    state_file = os.path.join(tmp, "looks-state.json")
    write_fake_agent(folder, f"""
        import http.server, json, os, sys
        STATE = {state_file!r}
        def state():
            with open(STATE) as f:
                return json.load(f)
        if state().get("down"):
            sys.exit(3)  # not running: the tray starts it again at its next poll
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                s = state()
                if s.get("down"):
                    os._exit(3)
                if self.path == "/v1/health":
                    body, kind = json.dumps(s["health"]).encode(), "application/json"
                else:
                    body, kind = b"<title>Plovex Print Agent</title><p>Stand-in page</p>", "text/html"
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
            def log_message(self, *args):
                pass
        port = int(os.environ["PLOVEX_AGENT_LISTEN"].rsplit(":", 1)[1])
        http.server.ThreadingHTTPServer.allow_reuse_address = True
        http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()
    """)

    def set_state(health=None, down=False):
        with open(state_file + ".tmp", "w") as f:
            json.dump({"health": health or {}, "down": down}, f)
        os.replace(state_file + ".tmp", state_file)

    ready = {"version": "2.3.25", "printerCount": 2, "queue": {"queued": 0, "failed": 0},
             "attention": {"failedJobs": 0, "printers": []}}
    paper_out = dict(ready, attention={"failedJobs": 0, "printers": [
        {"id": "front", "name": "Front Desk", "reasons": ["media-empty-error"], "words": "Out of paper"}]})
    def differing(a, b):
        return sum(1 for i in range(0, min(len(a), len(b)), 3) if a[i:i + 3] != b[i:i + 3])

    def changed(previous, name):
        """The icon's pixels once they differ from `previous` by more than a tooltip's
        edge would."""
        pixels = display.icon_pixels(name)
        return pixels if differing(pixels, previous) >= 60 else None

    set_state(ready)
    app = App(tmp, display, "looks", executable=exe)
    app.start()
    with app:
        app.wait_log(r"tray: icon: normal: Plovex Print Agent\|Ready \u00b7 2 printers", 20)
        # The status window opens by itself; closed, it leaves the tray alone on screen.
        app.wait_log(r"window: status page loaded", 30)
        panels = wait_for(lambda: display.windows("^Plovex Print Agent$"), 10, "the status window")
        display.close_window(panels[0])
        app.wait_log(r"tray: status window ended", 10)
        time.sleep(1.0)
        normal = display.icon_pixels("icon-normal.png")
        # The tooltip: the pointer rests on the icon.
        display.run("xdotool", "mousemove", str(ICON_X), str(ICON_Y))
        time.sleep(2.0)
        display.screenshot("tooltip-normal.png")
        display.run("xdotool", "mousemove", "600", "400")

        set_state(paper_out)
        app.wait_log(r"tray: icon: attention: Plovex Print Agent\|Out of paper: Front Desk", 10)
        # The tray host repaints the icon a moment after the change.
        attention = wait_for(lambda: changed(normal, "icon-attention.png"), 10, "the attention icon on screen")
        display.run("xdotool", "mousemove", str(ICON_X), str(ICON_Y))
        time.sleep(2.0)
        display.screenshot("tooltip-attention.png")
        display.run("xdotool", "mousemove", "600", "400")
        time.sleep(7)  # two more polls: the same episode, no second notice
        check(app.notifications() == ["Printer needs attention: Out of paper: Front Desk"],
              f"one printer notice: {app.notifications()}")

        set_state(paper_out, down=True)
        app.wait_log(r"tray: icon: unavailable: Plovex Print Agent\|Agent not running", 10)
        unavailable = wait_for(lambda: changed(attention, "icon-unavailable.png"), 10,
                               "the unavailable icon on screen")
        display.run("xdotool", "mousemove", str(ICON_X), str(ICON_Y))
        time.sleep(2.0)
        display.screenshot("tooltip-unavailable.png")
        display.run("xdotool", "mousemove", "600", "400")

        set_state(paper_out)  # back, the printer still out: the same episode
        app.wait_log(r"tray: notification: Print Agent is running again", 15)
        app.wait_log(r"tray: icon: attention: Plovex Print Agent\|Out of paper: Front Desk", 10, count=2)
        time.sleep(4)
        check(app.notifications() == ["Printer needs attention: Out of paper: Front Desk",
                                      "Print Agent unavailable: The local print service stopped responding.",
                                      "Print Agent is running again: The local print service is answering again."],
              f"notices: {app.notifications()}")

        # A job that ended without printing: the attention look stays, the tooltip and
        # the menu count it as the notification does.
        set_state(dict(paper_out, attention={"failedJobs": 1, "printers": []}))
        app.wait_log(r"tray: icon: attention: Plovex Print Agent\|1 print job needs attention", 10)
        app.wait_log(r"tray: notification: Print job not printed", 10)
        app.wait_lines(lambda l: l[3] == "Queue: 0 queued \u00b7 1 needs attention", 10,
                       "the queue line counting the job")

        sizes = {len(normal), len(attention), len(unavailable)}
        check(sizes == {24 * 24 * 3}, f"icon crops of {sizes} bytes")
        for (a, name_a), (b, name_b) in ((normal, "normal"), (attention, "attention")), \
                ((normal, "normal"), (unavailable, "unavailable")), ((attention, "attention"), (unavailable, "unavailable")):
            n = differing(a, b)
            print(f"measure: icon {name_a} vs {name_b}: {n} of {24 * 24} pixels differ")
            check(n >= 60, f"icon {name_a} and {name_b} look alike ({n} pixels differ)")
        print("ok: three icon looks, tooltips in words, one notice per printer episode, running again")


def hanging_agent_scenario(tmp, display):
    """An agent that never answers its health document (other paths get a short page,
    so the status window holds no connection): polls time out and never pile up beyond
    the bound; the menu says unavailable."""
    folder, exe = lonely_copy(tmp, "hanging")
    write_fake_agent(folder, """
        import os, socket
        port = int(os.environ["PLOVEX_AGENT_LISTEN"].rsplit(":", 1)[1])
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", port))
        s.listen(64)
        held = []
        while True:
            c, _ = s.accept()
            request = b""
            while b"\\r\\n\\r\\n" not in request:
                chunk = c.recv(4096)
                if not chunk:
                    break
                request += chunk
            if b"/v1/health" in request.split(b"\\r\\n", 1)[0]:
                held.append(c)
                continue
            c.sendall(b"HTTP/1.1 200 OK\\r\\nContent-Type: text/html\\r\\nContent-Length: 20\\r\\n"
                      b"Connection: close\\r\\n\\r\\n<p>Not answering</p>")
            c.close()
    """)
    app = App(tmp, display, "hanging", executable=exe).start()
    with app:
        most = 0
        deadline = time.monotonic() + 24
        while time.monotonic() < deadline:
            now = connections_to(app.proc.pid, app.port)
            if os.environ.get("TRAY_TEST_VERBOSE"):
                print(f"{time.monotonic():.1f} {now}")
            most = max(most, now)
            time.sleep(0.5)
        check(app.lines() == UNAVAILABLE, f"lines {app.lines()}")
        check(1 <= most <= MAX_OUTSTANDING_POLLS, f"{most} connections to a hanging agent")
        check(len(app.agent_pids()) == 1, "the hanging agent is running; no second start")
        print(f"ok: hanging agent: at most {most} polls in flight, lines unavailable")


def after_logout_scenario(tmp, display):
    """An agent that pulls from a tenant queue: the application says once that printing
    stops at logout; "Print After Logout" asks, and where the administrator's password
    cannot be asked for (no pkexec here, or no authentication agent) an alert gives the
    commands for a terminal and nothing changes."""
    app = App(tmp, display, "afterlogout")
    os.makedirs(app.data_folder)
    with open(os.path.join(app.data_folder, "config.json"), "w") as f:
        json.dump({"tenantUrl": "http://127.0.0.1:9", "sharedSecret": "s"}, f)
    app.start()
    with app:
        app.wait_lines(running, 20, "the first answering poll")
        app.wait_log(r"tray: notification: Printing stops when you log out: ", 15)
        display.choose("Up", "Up", "Up", "Up")  # above "Launch at Login"
        app.wait_log(r"tray: print after logout: asked: Keep printing after you log out\?", 10)
        time.sleep(0.5)
        display.run("xdotool", "key", "Return")  # "Keep Printing After Logout"
        app.wait_log(r"tray: alert: Print After Logout: Printing after logout is not set up", 30)
        time.sleep(0.5)
        display.run("xdotool", "key", "Return")
        time.sleep(3.5)  # a poll more: no second offer
        check(len(re.findall(r"Printing stops when you log out", app.log())) == 1, "offered once")
        check("tray: agent ended" not in app.log(), "the application's agent was left running")
        settings = open(os.path.join(app.home, ".config", "Plovex", "plovex-print-agent.conf")).read()
        check("printAfterLogoutOffered=true" in settings, f"settings {settings!r}")
        print("ok: print after logout: offered once, asked, the terminal's commands shown")


def no_tray_scenario(tmp):
    display = Display(tmp, with_tray=False)
    try:
        with App(tmp, display, "notray").start() as app:
            app.wait_lines(running, 20, "the agent supervised without a tray")
            app.wait_log(r"tray: notification: Plovex Print Agent: This desktop shows no tray icons", 15)
            time.sleep(3)
            check(len(app.notifications()) == 1, f"said once: {app.notifications()}")
            print("ok: no tray: said so once, agent supervised")
            # SIGTERM (log-out, shutdown) ends the application the way Quit does.
            agent = app.agent_pids()[-1]
            app.proc.send_signal(signal.SIGTERM)
            check(app.proc.wait(10) == 0, "SIGTERM ends the application with status 0")
            wait_for(lambda: not pid_alive(agent), 10, "the agent to end after SIGTERM")
            check("tray: stopping the agent" in app.log(), "the agent was sent its terminate request")
            print("ok: SIGTERM stops the application and the agent")
    finally:
        display.stop()


def main():
    for tool in ("Xvfb", "trayer", "xdotool", "import", "unshare", "ip"):
        if shutil.which(tool) is None:
            print(f"SKIP: {tool} is missing (scripts/install-deps installs it)")
            return SKIP
    if subprocess.run(UNSHARE + ["--", "ip", "link", "set", "lo", "up"], capture_output=True).returncode != 0:
        print("SKIP: cannot make a private network namespace (needs root or user namespaces)")
        return SKIP
    for path in (APP, AGENT, WINDOW):
        if not os.access(path, os.X_OK):
            print(f"FAIL: {path} is not built")
            return 1
    tmp = tempfile.mkdtemp(prefix="plovex-tray-test-")
    display = Display(tmp)
    try:
        only = os.environ.get("TRAY_TEST_ONLY")
        for name, scenario in (("main", lambda: main_scenario(tmp, display)),
                               ("missing", lambda: missing_agent_scenario(tmp, display)),
                               ("looks", lambda: looks_scenario(tmp, display)),
                               ("running", lambda: running_agent_scenario(tmp, display)),
                               ("crashing", lambda: crashing_agent_scenario(tmp, display)),
                               ("hanging", lambda: hanging_agent_scenario(tmp, display)),
                               ("afterlogout", lambda: after_logout_scenario(tmp, display)),
                               ("notray", lambda: no_tray_scenario(tmp))):
            if not only or only == name:
                scenario()
        print("PASS")
        return 0
    except Failure as e:
        traceback.print_exc()
        display.screenshot("failure.png")
        print(f"FAIL: {e}")
        return 1
    finally:
        display.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
