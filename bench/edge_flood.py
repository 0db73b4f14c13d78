#!/usr/bin/env python3
"""Floods of unauthenticated peers against a running `vorla serve`: prints
key=value figures for bench/run.sh.

  edge_flood.py idle HOST PORT CONNECTIONS
      opens CONNECTIONS idle connections (spread over worker processes, each
      within its own file limit), then times GET /healthz on a fresh one.
  edge_flood.py bodies HOST PORT PID BODIES
      sends BODIES requests declaring 2,000,000 bytes and sending 1,999,999,
      samples the edge's RSS meanwhile, times GET /healthz, closes them all
      and reads the RSS again.
  edge_flood.py slowheads HOST PORT SOCKETS SECONDS
      holds SOCKETS connections that each send "G" and then one byte of a
      head that never ends every second, each connected again as soon as the
      edge closes it, for SECONDS.
  edge_flood.py heldbodies HOST PORT SECONDS [NODE_ID NODE_TOKEN [SOURCES]]
      from one address, 30 connections whose heads declare a 2,097,152-byte
      body and 140 that declare 65,536, all POST /v1/register without a
      token, then nothing more; each connected again as soon as the edge
      closes it, for SECONDS or until SIGTERM; then prints how many were.
      With a node: 28 and 140 exposures of that node with its token, each
      trickling a byte of its body a second; prints also how many of them
      the edge answered 503. With SOURCES (local addresses, comma-separated):
      28 and 128, dealt round the addresses, so that four or more each stay
      within their share of the edge's body budget and together hold all of it.
  edge_flood.py heldbodies HOST PORT SECONDS NODE_ID NODE_TOKEN SOURCES PACE
      the same, each body sent at PACE instead: "even", so as to end 29 s
      after its head, or "stall", nine tenths of it a second after its head
      and then nothing; never all of it.
  edge_flood.py tokenheads HOST PORT SECONDS SOURCES
      from each of the local addresses SOURCES (comma-separated) one
      connection whose head declares a 2,097,152-byte body for
      POST /v1/register without a token, connected again as soon as the edge
      closes it, for SECONDS or until SIGTERM; then prints how many were.
  edge_flood.py check HOST PORT TOKEN PROBES
      PROBES checks, one after another on new connections, each body sent
      50 ms after its head and each given 60 s: the median and worst wall
      time and how many failed.
  edge_flood.py expose HOST PORT NODE_ID NODE_TOKEN EXPOSE_HOST [BYTES]
      one exposure of EXPOSE_HOST by the node, its JSON padded with white
      space to BYTES and sent at once: its wall time and status.
  edge_flood.py honest HOST PORT TOKEN COUNT BYTES SOURCES
      COUNT checks of BYTES each (JSON padded with white space), all sent at
      once, dealt round the local addresses SOURCES (comma-separated), each
      given 60 s: how many were answered 200, told they came too slowly
      (evicted), told their address was busy, and anything else.
  edge_flood.py register HOST PORT TOKEN PROBES
      PROBES registrations of new keys, one after another on new
      connections, each given 60 s: the median and worst wall time and how
      many failed.
  edge_flood.py heartbeats HOST PORT NODES SECONDS [EXPOSE_HOST]
      heartbeats of the nodes in the NODES file (lines "id token") for
      SECONDS: four kept-alive connections back to back, beside one heartbeat
      a second on a new connection; then, given EXPOSE_HOST, one exposure of
      it by the first node. Prints PREFIX-less figures: rate, failures,
      the worst of each.
"""
import base64
import json
import multiprocessing
import os
import resource
import signal
import socket
import statistics
import sys
import time
import urllib.request

HEALTHZ = b"GET /healthz HTTP/1.1\r\nHost: edge\r\nConnection: close\r\n\r\n"


def raise_own_limit():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def healthz_ms(host, port):
    """Wall time of one GET /healthz on a new connection, or -1 when it failed."""
    start = time.monotonic()
    try:
        with socket.create_connection((host, port), timeout=30) as s:
            s.sendall(HEALTHZ)
            reply = b""
            while chunk := s.recv(4096):
                reply += chunk
    except OSError:
        return -1.0
    if not reply.startswith(b"HTTP/1.1 200") or not reply.endswith(b"ok"):
        return -1.0
    return (time.monotonic() - start) * 1000


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def closed_by_peer(s):
    s.setblocking(False)
    try:
        return s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


def hold_idle(host, port, count, opened, count_now, held, release):
    raise_own_limit()
    sockets = []
    for _ in range(count):
        try:
            sockets.append(socket.create_connection((host, port), timeout=10))
        except OSError:
            break
    opened.put(len(sockets))
    count_now.wait()
    held.put(sum(1 for s in sockets if not closed_by_peer(s)))
    release.wait()


def idle(host, port, connections):
    # Workers open their share side by side, so that the whole crowd stands
    # within the edge's 10 s before a first byte.
    per_worker = max(1, min(raise_own_limit() - 100, 2500))
    opened, held = multiprocessing.Queue(), multiprocessing.Queue()
    count_now, release = multiprocessing.Event(), multiprocessing.Event()
    workers = []
    left = connections
    start = time.monotonic()
    while left > 0:
        count = min(left, per_worker)
        worker = multiprocessing.Process(target=hold_idle, args=(host, port, count, opened, count_now, held, release))
        worker.start()
        workers.append(worker)
        left -= count
    total = sum(opened.get() for _ in workers)
    open_s = time.monotonic() - start
    # Several tries: the worst one is the figure.
    times = [healthz_ms(host, port) for _ in range(5)]
    count_now.set()
    still_open = sum(held.get() for _ in workers)
    release.set()
    for worker in workers:
        worker.join()
    failed = sum(1 for t in times if t < 0)
    print(f"idle_connections_opened={total}")
    print(f"idle_open_s={open_s:.1f}")
    print(f"idle_connections_held={still_open}")
    print(f"idle_healthz_worst_ms={max(times) if not failed else -1:.1f}")
    print(f"idle_healthz_failed={failed}")


def bodies(host, port, pid, count):
    raise_own_limit()
    declared = 2_000_000
    head = (f"POST /v1/register HTTP/1.1\r\nHost: edge\r\nContent-Type: application/json\r\n"
            f"Content-Length: {declared}\r\n\r\n").encode()
    body = memoryview(b" " * (declared - 1))
    before = rss_kib(pid)
    sockets, sent = [], []
    for _ in range(count):
        s = socket.create_connection((host, port), timeout=10)
        s.sendall(head)
        s.setblocking(False)
        sockets.append(s)
        sent.append(0)
    peak = before
    healthz_times = []
    until = time.monotonic() + 10
    while time.monotonic() < until:
        for i, s in enumerate(sockets):
            if sent[i] < len(body):
                try:
                    sent[i] += s.send(body[sent[i]:sent[i] + (1 << 20)])
                except BlockingIOError:
                    pass
        peak = max(peak, rss_kib(pid))
        if len(healthz_times) < 5 and time.monotonic() > until - 5:
            healthz_times.append(healthz_ms(host, port))
        time.sleep(0.05)
    for s in sockets:
        s.close()
    time.sleep(3)
    after = rss_kib(pid)
    failed = sum(1 for t in healthz_times if t < 0)
    print(f"bodies_sent_mib={sum(sent) / 2**20:.0f}")
    print(f"bodies_rss_before_kib={before}")
    print(f"bodies_rss_peak_kib={peak}")
    print(f"bodies_rss_after_close_kib={after}")
    print(f"bodies_healthz_worst_ms={max(healthz_times) if not failed else -1:.1f}")
    print(f"bodies_healthz_failed={failed}")


def slowheads(host, port, count, seconds):
    raise_own_limit()
    head = b"GET /healthz HTTP/1.1\r\nHost: edge\r\nX-Slow: "

    def connect():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.connect_ex((host, port))
        return [s, 0, time.monotonic()]

    crowd = [connect() for _ in range(count)]
    most_open = evicted = reconnected = 0
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        open_now = 0
        for slow in crowd:
            s, sent, connected = slow
            byte = head[sent:sent + 1] or b"a"
            closed = False
            try:
                slow[1] += s.send(byte)
            except (BlockingIOError, InterruptedError):
                pass
            except OSError as error:
                closed = error.errno not in (107,)  # ENOTCONN: still connecting
            if not closed:
                try:
                    closed = s.recv(1, socket.MSG_PEEK) == b""
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError as error:
                    closed = error.errno not in (107,)
            if closed:
                if time.monotonic() - connected < 20:
                    evicted += 1
                reconnected += 1
                s.close()
                slow[:] = connect()
            elif slow[1] > 0:
                open_now += 1
        most_open = max(most_open, open_now)
        time.sleep(1)
    for slow in crowd:
        slow[0].close()
    print(f"slowheads_most_open={most_open}")
    print(f"slowheads_closed_by_edge_early={evicted}")


def heldbodies(host, port, seconds, node=None, sources=None, pace="byte"):
    raise_own_limit()
    if node:
        heads = [(2097152, 28), (65536, 128 if sources else 140)]
        path = f"/v1/nodes/{node[0]}/services"
        authorization = f"Authorization: Bearer {node[1]}\r\n"
    else:
        heads = [(2097152, 30), (65536, 140)]
        path, authorization = "/v1/register", ""
    sources = sources or [None]
    dealt = 0

    def connect(declared, source):
        s = socket.create_connection((host, port), source_address=(source, 0) if source else None)
        s.setblocking(False)
        s.send(f"POST {path} HTTP/1.1\r\nHost: edge\r\n{authorization}Content-Type: application/json\r\n"
               f"Content-Length: {declared}\r\n\r\n".encode())
        return [s, declared, source, time.monotonic(), 0]

    # What of a body is due `since` its head, at the pace asked for.
    def due(declared, since):
        if pace == "even":
            return min(declared - 1, int(declared * since / 29))
        if pace == "stall":
            return declared * 9 // 10 if since >= 1 else 0
        return 0

    # The large ones first, so that they take the budget's share for large
    # bodies before the small ones take the rest.
    crowd = []
    for declared, count in heads:
        for _ in range(count):
            crowd.append(connect(declared, sources[dealt % len(sources)]))
            dealt += 1
        time.sleep(1)
    print(f"heldbodies_opened={len(crowd)}", flush=True)
    reconnected = busy = 0

    def report(*_):
        print(f"heldbodies_reconnected={reconnected}", flush=True)
        if node:
            print(f"heldbodies_busy={busy}", flush=True)
        sys.exit(0)

    # Stopped by the caller once its registrations are done.
    signal.signal(signal.SIGTERM, report)
    until = time.monotonic() + seconds
    next_byte = time.monotonic() + 1
    while time.monotonic() < until:
        now = time.monotonic()
        trickle = node and pace == "byte" and now >= next_byte
        if trickle:
            next_byte += 1
        for held in crowd:
            try:
                if trickle:
                    held[0].send(b" ")
                part = due(held[1], now - held[3]) - held[4]
                if part > 0:
                    held[4] += held[0].send(b" " * part)
                reply = held[0].recv(4096)
                closed = reply == b""
                busy += reply.startswith(b"HTTP/1.1 503")
            except (BlockingIOError, InterruptedError):
                closed = False
            except OSError:
                closed = True
            if closed:
                held[0].close()
                held[:] = connect(held[1], held[2])
                reconnected += 1
        time.sleep(0.05)
    report()


def tokenheads(host, port, seconds, sources):
    raise_own_limit()
    head = (b"POST /v1/register HTTP/1.1\r\nHost: edge\r\nContent-Type: application/json\r\n"
            b"Content-Length: 2097152\r\n\r\n")

    def connect(source):
        s = socket.socket()
        s.setblocking(False)
        s.bind((source, 0))
        try:
            s.connect((host, port))
        except BlockingIOError:
            pass
        return [s, source, False]

    crowd = [connect(source) for source in sources]
    reconnected = 0

    def report(*_):
        print(f"tokenheads_reconnected={reconnected}", flush=True)
        sys.exit(0)

    signal.signal(signal.SIGTERM, report)
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        for held in crowd:
            try:
                if not held[2]:
                    held[0].send(head)
                    held[2] = True
                closed = held[0].recv(4096) == b""
            except (BlockingIOError, InterruptedError):
                closed = False
            except OSError as error:
                # Still connecting is not closed.
                closed = error.errno not in (11, 107, 115)
            if closed:
                held[0].close()
                held[:] = connect(held[1])
                reconnected += 1
        time.sleep(0.02)
    report()


def check(host, port, token, probes):
    body = json.dumps({"node": "bench-check", "services": [
        {"name": "web", "host": "web.example.com", "path_prefix": None, "port": 8080}]}).encode()
    head = (f"POST /v1/check HTTP/1.1\r\nHost: edge\r\nConnection: close\r\nAuthorization: Bearer {token}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode()
    times, failed = [], 0
    for _ in range(probes):
        start = time.monotonic()
        reply = b""
        try:
            with socket.create_connection((host, port), timeout=60) as s:
                s.sendall(head)
                time.sleep(0.05)
                s.sendall(body)
                while chunk := s.recv(4096):
                    reply += chunk
        except OSError:
            pass
        if not reply.startswith(b"HTTP/1.1 200"):
            failed += 1
        times.append((time.monotonic() - start) * 1000)
    print(f"check_median_ms={statistics.median(times):.1f}")
    print(f"check_worst_ms={max(times):.1f}")
    print(f"check_failed={failed}")


def padded(record, size):
    body = json.dumps(record).encode()
    return body[:-1] + b" " * max(0, size - len(body)) + body[-1:]


def expose(host, port, node_id, token, expose_host, size=0):
    import http.client
    connection = http.client.HTTPConnection(host, port, timeout=60)
    start = time.monotonic()
    try:
        connection.request("POST", f"/v1/nodes/{node_id}/services",
                           body=padded({"name": "web", "host": expose_host, "port": 8080}, size),
                           headers={"Authorization": f"Bearer {token}", "Content-Type": "application/json"})
        reply = connection.getresponse()
        reply.read()
        status = reply.status
    except OSError:
        status = 0
    print(f"expose_ms={(time.monotonic() - start) * 1000:.1f}")
    print(f"expose_status={status}")


def honest(host, port, token, count, size, sources):
    import selectors
    raise_own_limit()
    body = padded({"node": "bench-honest", "services": []}, size)
    request = (f"POST /v1/check HTTP/1.1\r\nHost: edge\r\nConnection: close\r\nAuthorization: Bearer {token}\r\n"
               f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body
    selector = selectors.DefaultSelector()
    replies = []
    for i in range(count):
        s = socket.socket()
        s.bind((sources[i % len(sources)], 0))
        s.setblocking(False)
        s.connect_ex((host, port))
        reply = [s, memoryview(request), b""]
        replies.append(reply)
        selector.register(s, selectors.EVENT_WRITE | selectors.EVENT_READ, reply)
    until = time.monotonic() + 60
    open_ = count
    while open_ and time.monotonic() < until:
        for key, events in selector.select(timeout=1):
            reply = key.data
            done = False
            try:
                if events & selectors.EVENT_WRITE and reply[1]:
                    reply[1] = reply[1][reply[0].send(reply[1]):]
                    if not reply[1]:
                        selector.modify(reply[0], selectors.EVENT_READ, reply)
                if events & selectors.EVENT_READ:
                    chunk = reply[0].recv(65536)
                    reply[2] += chunk
                    done = not chunk
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                done = True
            if done:
                selector.unregister(reply[0])
                reply[0].close()
                open_ -= 1
    ok = sum(r[2].startswith(b"HTTP/1.1 200") for r in replies)
    evicted = sum(r[2].startswith(b"HTTP/1.1 503") and b"too slowly" in r[2] for r in replies)
    busy = sum(r[2].startswith(b"HTTP/1.1 503") and b"too slowly" not in r[2] for r in replies)
    print(f"honest_ok={ok}")
    print(f"honest_evicted={evicted}")
    print(f"honest_busy={busy}")
    print(f"honest_other={count - ok - evicted - busy}")


def register(host, port, token, probes):
    times, failed = [], 0
    for _ in range(probes):
        # The edge takes only the canonical encoding of a key: its top bit clear.
        key = base64.b64encode(os.urandom(31) + bytes([os.urandom(1)[0] & 0x7f])).decode()
        request = urllib.request.Request(f"http://{host}:{port}/v1/register", method="POST",
            data=json.dumps({"name": f"probe-{key[:8].replace('/', '_').replace('+', '-')}", "public_key": key}).encode(),
            headers={"authorization": f"Bearer {token}", "content-type": "application/json"})
        start = time.monotonic()
        try:
            urllib.request.urlopen(request, timeout=60).read()
        except OSError:
            failed += 1
        times.append((time.monotonic() - start) * 1000)
    print(f"register_median_ms={statistics.median(times):.1f}")
    print(f"register_worst_ms={max(times):.1f}")
    print(f"register_failed={failed}")


def heartbeats(host, port, nodes_file, seconds, expose_host=None):
    import http.client
    import json
    import threading
    nodes = [line.split() for line in open(nodes_file) if line.strip()]
    until = time.monotonic() + seconds
    lock = threading.Lock()
    figures = {"done": 0, "failed": 0, "worst_ms": 0.0, "fresh_failed": 0, "fresh_worst_ms": 0.0}

    def one(connection, node):
        start = time.monotonic()
        connection.request("POST", f"/v1/nodes/{node[0]}/heartbeat", body=b"",
                           headers={"Authorization": f"Bearer {node[1]}", "Content-Length": "0"})
        reply = connection.getresponse()
        reply.read()
        return reply.status == 200, (time.monotonic() - start) * 1000

    def kept_alive(first):
        connection, index = None, first
        while time.monotonic() < until:
            node = nodes[index % len(nodes)]
            index += 1
            try:
                connection = connection or http.client.HTTPConnection(host, port, timeout=30)
                ok, ms = one(connection, node)
            except OSError:
                connection, ok, ms = None, False, 0.0
            with lock:
                figures["done" if ok else "failed"] += 1
                figures["worst_ms"] = max(figures["worst_ms"], ms)

    def fresh():
        index = 0
        while time.monotonic() < until:
            next_at = time.monotonic() + 1
            connection = http.client.HTTPConnection(host, port, timeout=30)
            try:
                ok, ms = one(connection, nodes[index % len(nodes)])
            except OSError:
                ok, ms = False, 30000.0
            finally:
                connection.close()
            index += 1
            with lock:
                figures["fresh_failed"] += 0 if ok else 1
                figures["fresh_worst_ms"] = max(figures["fresh_worst_ms"], ms)
            time.sleep(max(0, next_at - time.monotonic()))

    started = time.monotonic()
    workers = [threading.Thread(target=kept_alive, args=(i * len(nodes) // 4,)) for i in range(4)]
    workers.append(threading.Thread(target=fresh))
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    elapsed = time.monotonic() - started
    print(f"rate={figures['done'] / elapsed:.0f}")
    print(f"failed={figures['failed']}")
    print(f"worst_ms={figures['worst_ms']:.1f}")
    print(f"fresh_failed={figures['fresh_failed']}")
    print(f"fresh_worst_ms={figures['fresh_worst_ms']:.1f}")
    if expose_host:
        expose(host, port, nodes[0][0], nodes[0][1], expose_host)


if __name__ == "__main__":
    mode, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if mode == "idle":
        idle(host, port, int(sys.argv[4]))
    elif mode == "slowheads":
        slowheads(host, port, int(sys.argv[4]), int(sys.argv[5]))
    elif mode == "heldbodies":
        heldbodies(host, port, int(sys.argv[4]), sys.argv[5:7] if len(sys.argv) > 6 else None,
                   sys.argv[7].split(",") if len(sys.argv) > 7 else None, sys.argv[8] if len(sys.argv) > 8 else "byte")
    elif mode == "tokenheads":
        tokenheads(host, port, int(sys.argv[4]), sys.argv[5].split(","))
    elif mode == "check":
        check(host, port, sys.argv[4], int(sys.argv[5]))
    elif mode == "expose":
        expose(host, port, sys.argv[4], sys.argv[5], sys.argv[6], int(sys.argv[7]) if len(sys.argv) > 7 else 0)
    elif mode == "honest":
        honest(host, port, sys.argv[4], int(sys.argv[5]), int(sys.argv[6]), sys.argv[7].split(","))
    elif mode == "register":
        register(host, port, sys.argv[4], int(sys.argv[5]))
    elif mode == "heartbeats":
        heartbeats(host, port, sys.argv[4], int(sys.argv[5]), sys.argv[6] if len(sys.argv) > 6 else None)
    else:
        bodies(host, port, int(sys.argv[4]), int(sys.argv[5]))
