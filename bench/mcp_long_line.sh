#!/usr/bin/env bash
# Peak RSS of `vorla mcp` fed one line far past its bound (200 MB, the
# size a client once sent) and then a ping, through a pipe, beside its RSS
# after the ping alone. The line is dropped as it arrives, so the two peaks
# should be close.
#   bench/mcp_long_line.sh [vorla]    (default: build/vorla/vorla)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
vorla="${1:-$root/build/vorla/vorla}"
python3 - "$vorla" <<'PY'
import subprocess, sys

def peak(line_bytes):
    server = subprocess.Popen([sys.argv[1], "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL)
    chunk = b"x" * (1 << 20)
    if line_bytes:
        server.stdin.write(b'{"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":"')
        for _ in range(line_bytes // len(chunk)):
            server.stdin.write(chunk)
        server.stdin.write(b'"}}\n')
    server.stdin.write(b'{"jsonrpc":"2.0","id":2,"method":"ping"}\n')
    server.stdin.flush()
    replies = [server.stdout.readline() for _ in range(2 if line_bytes else 1)]
    assert replies[-1].startswith(b'{"id":2,'), replies
    status = open(f"/proc/{server.pid}/status").read()
    hwm = next(int(l.split()[1]) for l in status.splitlines() if l.startswith("VmHWM:"))
    server.stdin.close()
    server.wait()
    return hwm / 1024

print("| figure                                  | value | unit |")
print("|-----------------------------------------|-------|------|")
print("| `vorla mcp` peak RSS, one ping          | %5.2f | MiB  |" % peak(0))
print("| `vorla mcp` peak RSS, 200 MB line, ping | %5.2f | MiB  |" % peak(200 << 20))
PY
