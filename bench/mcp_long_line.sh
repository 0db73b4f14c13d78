#!/usr/bin/env bash
# `vorla mcp` and long lines, through a pipe:
# - rss: peak RSS fed one line far past its bound (200 MB, the size a client
#   once sent) and then a ping, beside its RSS after the ping alone. The line
#   is dropped as it arrives, so the two peaks should be close;
# - empties, keys: time to answer a line just under the bound that is all
#   structure (a ping whose params hold 1.39 million `{}`, or an object of
#   300,000 keys, each holding `{}`), the server's CPU time for it and its
#   peak RSS then. Past 100,000 values a message is refused with its id, so
#   the peak should stay far under 64 MiB (an executable without that bound
#   answers the ping, at thirty times the line);
# - batch: the same for a line that is a batch of 1.39 million `{}`, which
#   the default protocol version refuses whole with one error.
#   Parsing is linear in the line, so each should take well under a second;
# - numbers: the same, and the answer's size, for a batch of 2,000,000
#   numbers (4 MB) under 2025-03-26, the version that has batches, after
#   which the ping must still be answered: past 1000 messages a batch is
#   refused whole, so this should stay far under 256 MiB and 60 s;
# - logs: the same for a 2025-03-26 batch of 30 `vorla_logs` calls (a line
#   of 2.4 kB) on an up.log of 4 MiB that is not UTF-8, each byte shown as
#   "\xff": its answers go out as each is made and each text is bounded, so
#   the server should stay under 256 MiB and answer the ping after it;
# - pings: time for 50 lines that are each a 2025-03-26 batch of 1000 pings:
#   small answers are gathered before they are written, so this should take
#   about what the same answers took when a batch was written whole.
# Each figure is printed as soon as it is measured: an executable that parses
# in quadratic time takes minutes over one line.
#   bench/mcp_long_line.sh [vorla [rss|empties|keys|batch|numbers|logs|pings]...]    (default: build/vorla/vorla, all seven)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
vorla="${1:-$root/build/vorla/vorla}"
shift || true
python3 - "$vorla" "$@" <<'PY'
import os, subprocess, sys, tempfile, threading, time

BOUND = 4 << 20
PING = b'{"jsonrpc":"2.0","id":2,"method":"ping"}\n'
TICK = os.sysconf("SC_CLK_TCK")

def start(env=None):
    return subprocess.Popen([sys.argv[1], "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=env)

def cpu_of(server):
    fields = open(f"/proc/{server.pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK

def peak_of(server):
    status = open(f"/proc/{server.pid}/status").read()
    hwm = next(int(l.split()[1]) for l in status.splitlines() if l.startswith("VmHWM:"))
    server.stdin.close()
    server.wait()
    return hwm / 1024

def row(figure, value, unit):
    print("| %-50s | %7.2f | %-4s |" % (figure, value, unit), flush=True)

def peak(line_bytes):
    server = start()
    chunk = b"x" * (1 << 20)
    if line_bytes:
        server.stdin.write(b'{"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":"')
        for _ in range(line_bytes // len(chunk)):
            server.stdin.write(chunk)
        server.stdin.write(b'"}}\n')
    server.stdin.write(PING)
    server.stdin.flush()
    replies = [server.stdout.readline() for _ in range(2 if line_bytes else 1)]
    assert replies[-1].startswith(b'{"id":2,'), replies
    return peak_of(server)

# A ping whose params are pieces `piece(i)` between `open_` and `close`, as
# many as fit in the bound.
def structured_ping(open_, piece, close):
    head = b'{"jsonrpc":"2.0","id":1,"method":"ping","params":' + open_
    tail = close + b'}'
    pieces, size = [], len(head) + len(tail)
    while True:
        one = piece(len(pieces))
        if size + len(one) + (1 if pieces else 0) > BOUND:
            break
        size += len(one) + (1 if pieces else 0)
        pieces.append(one)
    return head + b",".join(pieces) + tail, len(pieces)

# Seconds from the first byte of the line to its reply, the server's CPU
# seconds for it, and its peak RSS.
def answer(line, reply=b'{"id":1,"jsonrpc":"2.0","result":{}}\n', version=None, env=None):
    server = start(env)
    if version:
        server.stdin.write(b'{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"%s"}}\n' % version)
        server.stdin.flush()
        server.stdout.readline()
    time.sleep(0.2)  # started and waiting for input
    cpu_before = cpu_of(server)
    began = time.monotonic()
    server.stdin.write(line + b"\n" + PING)
    server.stdin.flush()
    first = server.stdout.readline()
    took = time.monotonic() - began
    cpu = cpu_of(server) - cpu_before
    assert reply is None or first in (reply if isinstance(reply, tuple) else (reply,)), first[:200]
    assert server.stdout.readline().startswith(b'{"id":2,')
    if reply is None:
        return took, cpu, peak_of(server), len(first)
    return took, cpu, peak_of(server)

def answer_rows(what, answered, size_scale=None, size_unit=None):
    took, cpu, rss, *size = answered
    row(f"answer to {what}", took, "s")
    row("  server CPU for it", cpu, "s")
    row("  peak RSS then", rss, "MiB")
    if size:
        row("  size of its answer", size[0] / size_scale, size_unit)

# A ping of many values: refused with its id, or answered by an executable
# that takes them all.
MANY_VALUES = (b'{"error":{"code":-32600,"message":"invalid request: a message holds at most 100000 values"},"id":1,'
               b'"jsonrpc":"2.0"}\n', b'{"id":1,"jsonrpc":"2.0","result":{}}\n')

def structured(label, line, count, reply=MANY_VALUES):
    answer_rows("a 4 MiB " + label.replace("N", f"{count:,}"), answer(line, reply))


chosen = sys.argv[2:] or ["rss", "empties", "keys", "batch", "numbers", "logs", "pings"]
print("| figure                                             |   value | unit |")
print("|----------------------------------------------------|---------|------|", flush=True)
if "rss" in chosen:
    row("`vorla mcp` peak RSS, one ping", peak(0), "MiB")
    row("`vorla mcp` peak RSS, 200 MB line, ping", peak(200 << 20), "MiB")
if "empties" in chosen:
    structured("line of N `{}`", *structured_ping(b'{"pad":[', lambda i: b"{}", b"]}"))
if "keys" in chosen:
    structured("object of N keys", *structured_ping(b"{", lambda i: b'"k%07d":{}' % i, b"}"))
if "batch" in chosen:
    count = (BOUND - 2 + 1) // 3
    structured("batch of N `{}`", b"[" + b",".join([b"{}"] * count) + b"]", count,
               b'{"error":{"code":-32600,"message":"invalid request: batches are not supported in protocol version '
               b'2025-11-25"},"id":null,"jsonrpc":"2.0"}\n')
if "numbers" in chosen:
    count = 2000000
    answer_rows(f"a 2025-03-26 batch of {count:,} numbers", answer(b"[" + b",".join([b"1"] * count) + b"]", None,
                b"2025-03-26"), 1e3, "kB")
if "logs" in chosen:
    count = 30
    with tempfile.TemporaryDirectory() as home:
        os.mkdir(os.path.join(home, ".vorla"))
        with open(os.path.join(home, ".vorla", "up.log"), "wb") as log:
            log.write((b"\xff" * 65535 + b"\n") * 64)
        calls = b",".join(b'{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"vorla_logs"}}' % (i + 1)
                          for i in range(count))
        answered = answer(b"[" + calls + b"]", None, b"2025-03-26", dict(os.environ, HOME=home))
    answer_rows(f"a 2025-03-26 batch of {count} `vorla_logs` calls", answered, 1e6, "MB")
if "pings" in chosen:
    lines = 50
    batch = b"[" + b",".join(b'{"jsonrpc":"2.0","id":%d,"method":"ping"}' % (i + 1) for i in range(1000)) + b"]\n"
    server = start()
    server.stdin.write(b'{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26"}}\n')
    server.stdin.flush()
    server.stdout.readline()
    cpu_before = cpu_of(server)
    began = time.monotonic()
    # Written from a thread: the answers fill their pipe long before the input is all written.
    feed = threading.Thread(target=lambda: (server.stdin.write(batch * lines), server.stdin.flush()))
    feed.start()
    for _ in range(lines):
        assert server.stdout.readline().endswith(b'{"id":1000,"jsonrpc":"2.0","result":{}}]\n')
    took = time.monotonic() - began
    cpu = cpu_of(server) - cpu_before
    feed.join()
    row(f"answers to {lines} 2025-03-26 batches of 1000 pings", took, "s")
    row("  server CPU for them", cpu, "s")
    peak_of(server)
PY
