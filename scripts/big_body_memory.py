#!/usr/bin/python3
"""The relay's peak resident memory while it takes in and hands out large messages, outside CI.

Usage: scripts/big_body_memory.py PATH_TO_TALLOWBRINE [scenario ...]

Starts the binary with the relay and the admin server on loopback (anonymous posts allowed),
waits until start-up's memory is given back, resets the peak (VmHWM, through clear_refs) and
runs one scenario; prints the resident memory before, the peak during the scenario, and the
peak's growth over the body size. Scenarios (all by default):
  post-100m   one POST of a 100 MB body
  get-100m    the GET that takes that message (after the post; the peak is reset between)
  post-3x30m  three POSTs of 30 MB bodies at once, on three connections
The bodies are sent with Content-Length and read whole by the client's socket as fast as it
can; each is plain ASCII, so valid UTF-8.
"""

import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402

MB = 1000 * 1000


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def reset_peak(pid):
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


def exchange(address, head, body=b""):
    """Sends one request; the status and the length of the body read back."""
    with socket.create_connection(address) as sock:
        sock.sendall(head)
        view = memoryview(body)
        while view:
            sent = sock.send(view[:1 << 20])
            view = view[sent:]
        data = b""
        while b"\r\n\r\n" not in data:
            data += sock.recv(65536)
        head_bytes, rest = data.split(b"\r\n\r\n", 1)
        lines = head_bytes.decode().split("\r\n")
        length = next(int(l.split(":", 1)[1]) for l in lines if l.lower().startswith("content-length:"))
        got = len(rest)
        while got < length:
            chunk = sock.recv(1 << 20)
            if not chunk:
                break
            got += len(chunk)
        return int(lines[0].split()[1]), got


def post(address, topic, size):
    body = b"x" * size
    head = ("POST /%s HTTP/1.1\r\nHost: m\r\nContent-Length: %d\r\n\r\n" % (topic, size)).encode()
    status, _ = exchange(address, head, body)
    if status != 200:
        raise AssertionError("POST answered %d" % status)


def get(address, topic, size):
    status, got = exchange(address, ("GET /%s HTTP/1.1\r\nHost: m\r\n\r\n" % topic).encode())
    if status != 200 or got != size:
        raise AssertionError("GET answered %d with %d bytes" % (status, got))


def post_100m(address):
    post(address, "big", 100 * MB)
    return 100 * MB


def get_100m(address):
    get(address, "big", 100 * MB)
    return 100 * MB


def post_3x30m(address):
    threads = [threading.Thread(target=post, args=(address, "many%d" % i, 30 * MB)) for i in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return 3 * 30 * MB


SCENARIOS = {"post-100m": post_100m, "get-100m": get_100m, "post-3x30m": post_3x30m}


def main():
    binary = os.path.abspath(sys.argv[1])
    wanted = sys.argv[2:] or list(SCENARIOS)
    with harness.Relay(binary, env=harness.admin_env()) as relay:
        harness.start_with_anonymous_create(relay)
        time.sleep(3.0)  # start-up's password hash is done and its memory given back
        pid = relay.proc.pid
        for name in wanted:
            if name == "get-100m" and "post-100m" not in wanted:
                post_100m(relay.http_address)
            before = status_kib(pid, "VmRSS")
            reset_peak(pid)
            body = SCENARIOS[name](relay.http_address)
            peak = status_kib(pid, "VmHWM")
            print("%-11s RSS before %7.1f MiB, peak %7.1f MiB: +%7.1f MiB = %.2fx the bodies in flight (%d MB)"
                  % (name, before / 1024, peak / 1024, (peak - before) / 1024, (peak - before) * 1024 / body,
                     body // MB))
            sys.stdout.flush()
            time.sleep(1.0)
        relay.stop()


if __name__ == "__main__":
    main()
