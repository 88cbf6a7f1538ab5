#!/usr/bin/python3
"""How much resident memory one connection can make the relay keep, outside CI.

Usage: scripts/connection_memory.py PATH_TO_TALLOWBRINE [scenario ...]

Starts the binary with the relay and the admin server on loopback, opens connections that
send what a hostile peer may (no answer is read unless a scenario needs one), keeps them
open, and prints the process's resident memory (VmRSS) before and while they are held.
Scenarios (all by default):
  h2-one-byte-fields  one h2c connection, 100 streams of POST /api/v1/policy whose heads are
                      one-byte header fields (an indexed field repeated), bodies never sent
  h2-held-bodies      one h2c connection, 100 streams of POST /api/v1/policy each sending
                      2 MiB of body without ending it
  h2-closed-window    10 h2c connections x 100 streams of GET /topic (a page listing
                      TOPICS topics) with the client's window at 0
  h1-tiny-fields      one HTTP/1 connection: a 400 KB head of tiny fields, body withheld
  h1-largest-head     one HTTP/1 connection: the largest head that is served (100 fields),
                      body withheld
Figures are resident-set sizes. So that they show what is held rather than what the allocator
keeps of freed memory, the binary runs with glibc's blocks of 64 KiB and more mapped and
unmapped one by one (GLIBC_TUNABLES) and with jemalloc (Release builds) returning freed pages
at once (MALLOC_CONF); compare runs of two binaries on the same machine, each more than once.
"""

import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402
from h2client import H2, headers_frames, literal, request_head, streams  # noqa: E402

TOPICS = 1000


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


# -- scenarios: each returns the connections to keep open while memory is read -------------

def h2_one_byte_fields(relay):
    conn = H2(relay.admin_address)
    # One indexed field "a" with an empty value, then as many one-byte references to it as a
    # header block of 8 frames holds: nghttp2 refuses more CONTINUATION frames than 8, and
    # Debian 12's build now and then already the 8th (it then ends the connection).
    block_room = 8 * 16384
    for s in streams(100):
        head = request_head(b"POST", b"/api/v1/policy") + literal(b"a", b"", indexed=True)
        block = head + b"\xbe" * (block_room - len(head))
        conn.sock.sendall(headers_frames(s, block, end_stream=False))
        conn.pump()
    return [conn]


def h2_held_bodies(relay):
    conn = H2(relay.admin_address)
    ids = streams(100)
    for s in ids:
        conn.sock.sendall(headers_frames(s, request_head(b"POST", b"/api/v1/policy",
                                                         [(b"content-type", b"application/json")]), False))
    conn.send_body(ids, 2 * 1024 * 1024)
    print("  (h2-held-bodies: %.1f MiB of body sent on %d streams, %d reset)"
          % (sum(conn.sent.values()) / 1048576.0, len(ids), len(conn.reset)))
    return [conn]


def h2_closed_window(relay):
    token = harness.admin_token(relay).encode()
    conns = []
    for _ in range(10):
        conn = H2(relay.admin_address, window=0)
        for s in streams(100):
            conn.sock.sendall(headers_frames(s, request_head(b"GET", b"/topic", [(b"cookie", b"jwt=" + token)]),
                                             True))
        conns.append(conn)
    for conn in conns:
        conn.pump(1.0)
    return conns


def h1_head(fields, body_declared=10):
    head = b"POST /t HTTP/1.1\r\nContent-Length: %d\r\n" % body_declared
    return head + b"".join(fields) + b"\r\n"


def h1_tiny_fields(relay):
    s = socket.create_connection(relay.http_address)
    field = b"a:b\r\n"
    s.sendall(h1_head([field] * (400000 // len(field))))
    return [s]


def h1_largest_head(relay):
    s = socket.create_connection(relay.http_address)
    value = b"v" * 4000
    s.sendall(h1_head([b"x-%03d: %s\r\n" % (i, value) for i in range(100)]))
    return [s]


SCENARIOS = {
    "h2-one-byte-fields": h2_one_byte_fields,
    "h2-held-bodies": h2_held_bodies,
    "h2-closed-window": h2_closed_window,
    "h1-tiny-fields": h1_tiny_fields,
    "h1-largest-head": h1_largest_head,
}


def make_topics(relay):
    harness.grant(relay, "anon", "topic-any", "create")
    conn = relay.connection()
    for i in range(TOPICS):
        conn.request("POST", "/memory-topic-%05d" % i, body=b"m")
        conn.getresponse().read()
    conn.close()


def settle(pid, held, most=120.0):
    """(peak, settled) resident memory once the requests in flight are done: the first of two
    readings 2 s apart that differ by less than 1 MiB. The peers keep reading frames meanwhile
    (acknowledging SETTINGS), but never open a window."""
    peak = last = rss_kib(pid)
    deadline = time.monotonic() + most
    while time.monotonic() < deadline:
        time.sleep(2.0)
        for conn in held:
            if isinstance(conn, H2):
                conn.pump()
        now = rss_kib(pid)
        peak = max(peak, now)
        if abs(now - last) < 1024:
            return peak, now
        last = now
    return peak, last


def main():
    binary = os.path.abspath(sys.argv[1])
    wanted = sys.argv[2:] or list(SCENARIOS)
    for name in wanted:
        tunables = {"GLIBC_TUNABLES": "glibc.malloc.mmap_threshold=65536:glibc.malloc.trim_threshold=131072",
                    "MALLOC_CONF": "dirty_decay_ms:0,muzzy_decay_ms:0"}
        with harness.Relay(binary, env=harness.admin_env(tunables)) as relay:
            relay.start(admin="127.0.0.1:0")
            if name == "h2-closed-window":
                make_topics(relay)
            time.sleep(3.0)  # start-up's password hash is done and its memory given back
            before = rss_kib(relay.proc.pid)
            held = SCENARIOS[name](relay)
            peak, during = settle(relay.proc.pid, held)
            print("%-20s RSS before %7.1f MiB, peak %7.1f MiB, settled while held %7.1f MiB: %+7.1f MiB"
                  % (name, before / 1024, peak / 1024, during / 1024, (during - before) / 1024))
            sys.stdout.flush()
            for conn in held:
                (conn.sock if isinstance(conn, H2) else conn).close()
            relay.stop()


if __name__ == "__main__":
    main()
