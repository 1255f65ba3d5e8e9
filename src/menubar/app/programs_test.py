#!/usr/bin/env python3
"""The command lines of the tray program and of its status window, run as built.

Without a display: --help, --version and refusals answer at once with their exit
status and write nothing (no autostart entry, no instance lock, no agent started).
With Qt's "-platform offscreen" passed through: the programs run (the tray starts its
agent, the window loads its page) and stop cleanly.
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

BINARY_DIR = os.environ.get("PLOVEX_BINARY_DIR", os.path.join(os.path.dirname(__file__), "../../../build"))
TRAY = os.path.join(BINARY_DIR, "bin", "plovex-print-agent")
WINDOW = os.path.join(BINARY_DIR, "bin", "plovex-print-agent-window")
VERSION = "2.3.25"
UNSHARE = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-rn"]

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL: " + what)
    return cond


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def private_env(tmp):
    """A HOME and runtime folder of their own, no display of any kind."""
    home, runtime = os.path.join(tmp, "home"), os.path.join(tmp, "runtime")
    os.makedirs(home)
    os.makedirs(runtime, mode=0o700)
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                        "XDG_CACHE_HOME", "DBUS_SESSION_BUS_ADDRESS", "TMPDIR")}
    env.update(HOME=home, XDG_RUNTIME_DIR=runtime, PLOVEX_AGENT_LISTEN=f"127.0.0.1:{free_port()}",
               QTWEBENGINE_DISABLE_SANDBOX="1")
    return env, home, runtime


def files_under(*dirs):
    return sorted(os.path.join(d, f) for top in dirs for d, _, fs in os.walk(top) for f in fs)


def answers():
    usage_tray = "usage: plovex-print-agent [Qt options]\n"
    usage_window = "usage: plovex-print-agent-window [Qt options] URL\n"
    cases = [
        # program, arguments, exit status, text on standard output, text on standard error
        (TRAY, ["--help"], 0, usage_tray, ""),
        (TRAY, ["-h", "-platform", "offscreen"], 0, usage_tray, ""),
        (TRAY, ["--version"], 0, f"plovex-print-agent {VERSION}\n", ""),
        (TRAY, ["-platform", "offscreen", "--version"], 0, f"plovex-print-agent {VERSION}\n", ""),
        (TRAY, ["--bogus"], 2, "", 'plovex-print-agent: unknown option "--bogus"\n' + usage_tray),
        (TRAY, ["--start-hidden"], 2, "", 'unknown option "--start-hidden"'),
        (TRAY, ["now"], 2, "", 'unexpected argument "now"'),
        (TRAY, ["-platform"], 2, "", "option -platform needs a value"),
        (WINDOW, ["--help"], 0, usage_window, ""),
        (WINDOW, ["--version"], 0, f"plovex-print-agent-window {VERSION}\n", ""),
        (WINDOW, [], 2, "", "plovex-print-agent-window: missing URL\n" + usage_window),
        (WINDOW, ["ftp://127.0.0.1/"], 2, "", 'not an http or https URL: "ftp://127.0.0.1/"'),
        (WINDOW, ["--bogus", "http://127.0.0.1:1/"], 2, "", 'unknown option "--bogus"'),
        (WINDOW, ["http://127.0.0.1:1/", "http://127.0.0.1:2/"], 2, "", 'unexpected argument'),
    ]
    for program, args, status, out, err in cases:
        name = f"{os.path.basename(program)} {args}"
        with tempfile.TemporaryDirectory(prefix="plovex-programs-") as tmp:
            env, home, runtime = private_env(tmp)
            try:
                p = subprocess.run([program] + args, env=env, capture_output=True, text=True, timeout=20, cwd=tmp)
            except subprocess.TimeoutExpired:
                check(False, f"{name}: still running after 20 s (it should answer at once)")
                continue
            check(p.returncode == status, f"{name}: exit status {p.returncode}, wanted {status}; stderr {p.stderr!r}")
            check(out in p.stdout if out else p.stdout == "", f"{name}: standard output {p.stdout!r}")
            check(err in p.stderr if err else p.stderr == "", f"{name}: standard error {p.stderr!r}")
            if status == 2:
                check("usage: " in p.stderr, f"{name}: a refusal shows the usage")
            # Nothing written: no autostart entry, no lock, no agent data folder.
            check(files_under(home, runtime) == [], f"{name}: wrote {files_under(home, runtime)}")


def wait_for(pred, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(0.1)
    return pred()


def ended(process, timeout=20):
    """The exit status of `process`, killed when it has not ended within `timeout`."""
    try:
        return process.wait(timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        return process.wait()


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def passed_through():
    with tempfile.TemporaryDirectory(prefix="plovex-programs-") as tmp:
        env, home, runtime = private_env(tmp)
        log = os.path.join(tmp, "tray.log")
        # Its own network namespace with only loopback: the start-up update check reaches
        # nothing outside.
        tray = subprocess.Popen(UNSHARE + ["--", "sh", "-c", 'ip link set lo up && exec "$0" "$@"', TRAY,
                                           "-platform", "offscreen"],
                                env=env, stdout=subprocess.DEVNULL, stderr=open(log, "w"), cwd=tmp)
        try:
            started = wait_for(lambda: re.search(r"tray: agent started \(pid \d+\)", read(log)), 30)
            check(started, f"tray -platform offscreen: no agent started; log {read(log)[-2000:]!r}")
            check(wait_for(lambda: "tray: menu: Running" in read(log), 30),
                  f"tray -platform offscreen: the agent never answered; log {read(log)[-2000:]!r}")
            check(os.path.exists(os.path.join(home, ".config", "autostart", "plovex-print-agent.desktop")),
                  "tray -platform offscreen: no autostart entry after a normal start")
        finally:
            tray.send_signal(signal.SIGTERM)
            code = ended(tray)
        check(code == 0, f"tray -platform offscreen: exit status {code} after SIGTERM; log {read(log)[-2000:]!r}")
        check("tray: stopping the agent" in read(log), "tray -platform offscreen: the agent was not stopped")

    with tempfile.TemporaryDirectory(prefix="plovex-programs-") as tmp:
        env, _, _ = private_env(tmp)
        log = os.path.join(tmp, "window.log")
        # A page nobody serves: the window shows the failure and keeps running.
        window = subprocess.Popen([WINDOW, "-platform", "offscreen", f"http://127.0.0.1:{free_port()}/"],
                                  env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                  stderr=open(log, "w"), cwd=tmp)
        try:
            check(wait_for(lambda: "window: status page " in read(log), 60),
                  f"window -platform offscreen: no page loaded; log {read(log)[-2000:]!r}")
        finally:
            window.stdin.close()  # the tray has gone: the window ends
            code = ended(window)
        check(code == 0, f"window -platform offscreen: exit status {code}; log {read(log)[-2000:]!r}")
        check("window: closed" in read(log), "window -platform offscreen: did not end by itself")


def main():
    for program in (TRAY, WINDOW):
        if not os.access(program, os.X_OK):
            print(f"missing {program}")
            return 1
    answers()
    if shutil.which("unshare") and shutil.which("ip"):
        passed_through()
    else:
        check(False, "unshare and ip are needed to run the tray in a network namespace")
    print(f"{len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
