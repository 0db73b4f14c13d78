#!/usr/bin/env bash
# `check`, `ls`, `ps`, `up` and `up -d` against an edge whose every answer is
# a 200 that never ends: its body trickled a byte a second under a
# Content-Length it never reaches, or chunked without end. Each command's wall
# time and peak RSS (for `up -d`, of the waiting command and of the background
# agent it starts), beside the targets: one request time-out (30 s) and a few
# seconds; 64 MiB, `ls` within its listing's bound (44 MiB) beside what it
# takes with no answer at all. Prints one table. Needs no
# root: the edge is a fake on loopback.
#   bench/answers_without_end.sh
#   BUILD_DIR=...                      build dir, default build-bench under the repository
#   VORLA_ANSWERS_VORLA=...            the executable to measure, default the one built there
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"

if [[ -z "${VORLA_ANSWERS_VORLA:-}" ]]; then
  [[ -f "$build/build.ninja" ]] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  ninja -C "$build" -j"${JOBS:-4}" vorla >/dev/null
fi
vorla="${VORLA_ANSWERS_VORLA:-$build/vorla/vorla}"
work="$(mktemp -d /tmp/vorla-answers.XXXXXX)"
trap 'rm -rf "$work"' EXIT

echo "commands against a trickling and an endless edge..." >&2
python3 - "$vorla" "$work" <<'PY'
import ctypes, os, socket, subprocess, sys, threading, time

vorla, work = sys.argv[1], sys.argv[2]
TRICKLED = b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 100000\r\n\r\n"
CHUNKED = b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ntransfer-encoding: chunked\r\n\r\n"
CHUNK = b"10000\r\n" + b" " * 0x10000 + b"\r\n"

def answer(connection, trickled):
    try:
        head = b""
        while b"\r\n\r\n" not in head:
            got = connection.recv(65536)
            if not got:
                return
            head += got
        if trickled:
            connection.sendall(TRICKLED)
            while True:
                connection.sendall(b" ")
                time.sleep(1)
        connection.sendall(CHUNKED)
        while True:
            connection.sendall(CHUNK)
    except OSError:
        pass
    finally:
        connection.close()

def edge(trickled):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    def serve():
        while True:
            connection, _ = listener.accept()
            threading.Thread(target=answer, args=(connection, trickled), daemon=True).start()
    threading.Thread(target=serve, daemon=True).start()
    return "http://127.0.0.1:%d" % listener.getsockname()[1]

# The background agent of `up -d` leaves its parent (setsid --fork): as the
# subreaper this process still reaps it, with its resource use.
PR_SET_CHILD_SUBREAPER = 36
ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)

def run(url, command, name):
    home = os.path.join(work, name)
    os.makedirs(home)
    with open(os.path.join(home, "vorla.yml"), "w") as node_file:
        node_file.write("node: home\n")
    env = dict(os.environ, HOME=home, NO_COLOR="1")
    for key in ("VORLA_ENROLLMENT_TOKEN", "VORLA_FILE", "VORLA_STATE"):
        env.pop(key, None)
    start = time.monotonic()
    child = subprocess.Popen([vorla, "--server", url, "--token", "bench"] + command, cwd=home, env=env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=open(os.path.join(home, "err"), "w"))
    seconds, status, peak, agent = None, None, 0, None
    while True:
        try:
            # Named before it is reaped: setsid's own short-lived process comes back too.
            pid = os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOWAIT).si_pid
        except ChildProcessError:
            break
        with open("/proc/%d/comm" % pid) as comm:
            name = comm.read().strip()
        _, wait_status, usage = os.wait4(pid, 0)
        if pid == child.pid:
            seconds, status, peak = time.monotonic() - start, os.waitstatus_to_exitcode(wait_status), usage.ru_maxrss
        elif name == "vorla":
            agent = (time.monotonic() - start, usage.ru_maxrss)
    return seconds, status, peak, agent

# The same `ls` against a port where nothing listens: what a command takes without an answer.
closed = socket.socket()
closed.bind(("127.0.0.1", 0))
base = run("http://127.0.0.1:%d" % closed.getsockname()[1], ["ls"], "refused")[2] / 1024
closed.close()

rows = []
for kind, trickled in (("trickling", True), ("endless", False)):
    url = edge(trickled)
    for command in (["check"], ["ls"], ["ps"], ["up"], ["up", "-d"]):
        text = " ".join(command)
        seconds, status, peak, agent = run(url, command, "%s-%s" % (kind, text.replace(" ", "")))
        rows.append((kind, text, seconds, status, peak / 1024))
        if agent:
            rows.append((kind, text + " (agent)", agent[0], None, agent[1] / 1024))

print(f"| {'edge':<9} | {'command':<14} | {'status':>6} | {'wall s':>7} | {'target s':>8} | {'peak RSS MiB':>12} | {'target MiB':>10} |")
print(f"|{'-' * 11}|{'-' * 16}|{'-' * 8}|{'-' * 9}|{'-' * 10}|{'-' * 14}|{'-' * 12}|")
for kind, text, seconds, status, mib in rows:
    target_mib = f"{44 + base:.1f}" if text == "ls" else "64"
    shown = "-" if status is None else str(status)
    print(f"| {kind:<9} | {text:<14} | {shown:>6} | {seconds:>7.1f} | {'<= 35':>8} | {mib:>12.1f} | {target_mib:>10} |")
print(f"\n`ls` without an answer (a refused connection) peaks at {base:.1f} MiB; the target of `ls` is that and its listing's bound of 44 MiB.")
PY
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
