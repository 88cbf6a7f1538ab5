"""Start the real `tallowbrine` binary for end-to-end tests and talk to it.

    with Relay(binary) as relay:                 # fresh temporary database directory
        relay.start()                            # -p 127.0.0.1:0, waits for "Listening on http://"
        status, headers, body = relay.request("POST", "/orders", b"hello")
        relay.stop()                             # SIGTERM; relay.stdout / relay.stderr hold the output

The process runs with SPDLOG_LEVEL=info and NO_COLOR=1 unless the caller's `env` says
otherwise. Output is collected line by line from the start, so a test can wait for a line
(`wait_for_line`) while the process runs and read everything after it ended.
Standard library only; run with /usr/bin/python3.
"""

import base64
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

LISTENING = re.compile(r"(tallowbrine::tasks::\w+): Listening on http://(\S+)")
# How long a start-up or a line may take before the test fails (a bound, not a timing check).
START_TIMEOUT = 30.0
IO_TIMEOUT = 30.0


def binary_from_argv():
    """The binary path given as the first argument (ctest passes it), removed from argv so
    unittest does not see it."""
    if len(sys.argv) < 2:
        sys.exit("usage: %s PATH_TO_TALLOWBRINE [unittest args]" % sys.argv[0])
    return os.path.abspath(sys.argv.pop(1))


def split_address(text):
    """'127.0.0.1:8080' or '[::1]:8080' -> (host, port)."""
    host, _, port = text.rpartition(":")
    return host.strip("[]"), int(port)


class _Collector:
    """Reads one stream of the process line by line on a thread of its own."""

    def __init__(self, stream):
        self.lines = []
        self._cond = threading.Condition()
        self._done = False
        self._thread = threading.Thread(target=self._run, args=(stream,), daemon=True)
        self._thread.start()

    def _run(self, stream):
        for raw in iter(stream.readline, b""):
            with self._cond:
                self.lines.append(raw.decode("utf-8", "replace"))
                self._cond.notify_all()
        with self._cond:
            self._done = True
            self._cond.notify_all()

    def wait_for(self, pattern, timeout):
        """The first match of `pattern` in a line; None when the stream ended or time ran out."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        seen = 0
        with self._cond:
            while True:
                for line in self.lines[seen:]:
                    m = regex.search(line)
                    if m:
                        return m
                seen = len(self.lines)
                remaining = deadline - time.monotonic()
                if self._done or remaining <= 0:
                    return None
                self._cond.wait(remaining)

    def join(self):
        self._thread.join(IO_TIMEOUT)

    def text(self):
        with self._cond:
            return "".join(self.lines)


class Relay:
    """One `tallowbrine` process over a database directory of its own."""

    def __init__(self, binary, db_dir=None, env=None):
        self.binary = binary
        self._own_dir = db_dir is None
        self.work_dir = tempfile.mkdtemp(prefix="tallowbrine-e2e.") if db_dir is None else None
        self.db_dir = db_dir or os.path.join(self.work_dir, "tallowbrine.db")
        self.env = dict(os.environ)
        self.env.update({"SPDLOG_LEVEL": "info", "NO_COLOR": "1"})
        for name in ("TALLOWBRINE_HTTP_BIND", "TALLOWBRINE_ADMIN_BIND", "TALLOWBRINE_FILE"):
            self.env.pop(name, None)
        if env:
            self.env.update(env)
        self.proc = None
        self.preexec = None        # called in the child before the binary starts (limits)
        self.http_address = None   # (host, port) of the relay listener
        self.admin_address = None  # (host, port) of the admin server
        self.returncode = None
        self._out = self._err = None

    # -- lifecycle ------------------------------------------------------------------------

    def start(self, args=None, http="127.0.0.1:0", admin=None, wait=True):
        """Starts the process with `-p http` (unless None), `-a admin` (when given), `-f db_dir`
        and `args`; with `wait`, returns once every requested listener has logged its line."""
        argv = [self.binary]
        if http is not None:
            argv += ["-p", http]
        if admin is not None:
            argv += ["-a", admin]
        argv += ["-f", self.db_dir] + list(args or [])
        self.http_address = self.admin_address = None
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=self.env, cwd=self.work_dir or os.getcwd(), preexec_fn=self.preexec)
        self._out = _Collector(self.proc.stdout)
        self._err = _Collector(self.proc.stderr)
        if wait:
            wanted = [t for t, on in (("protocol_task", http), ("admin_api_task", admin)) if on is not None]
            for target in wanted:
                m = self._out.wait_for(r"tallowbrine::tasks::%s: Listening on http://(\S+)" % target,
                                       START_TIMEOUT)
                if m is None:
                    self.stop()
                    raise AssertionError("no Listening line for %s\nstdout:\n%s\nstderr:\n%s"
                                         % (target, self.stdout, self.stderr))
                if target == "protocol_task":
                    self.http_address = split_address(m.group(1))
                else:
                    self.admin_address = split_address(m.group(1))
        return self

    def wait_for_line(self, pattern, stream="stdout", timeout=START_TIMEOUT):
        collector = self._out if stream == "stdout" else self._err
        return collector.wait_for(pattern, timeout)

    def wait(self, timeout=START_TIMEOUT):
        """Waits for the process to end by itself; its exit code."""
        self.returncode = self.proc.wait(timeout)
        self._out.join()
        self._err.join()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.returncode

    def stop(self, sig=signal.SIGTERM):
        """Ends the process with `sig` (SIGKILL for a crash) and collects its output."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.wait()

    def kill(self):
        return self.stop(signal.SIGKILL)

    def restart(self, **kwargs):
        """Kills the process (SIGKILL) and starts a new one on the same directory."""
        self.kill()
        return self.start(**kwargs)

    @property
    def stdout(self):
        return self._out.text() if self._out else ""

    @property
    def stderr(self):
        return self._err.text() if self._err else ""

    def close(self):
        if self.proc is not None and self.proc.poll() is None:
            self.kill()
        if self._own_dir and self.work_dir:
            shutil.rmtree(self.work_dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # -- talking to it --------------------------------------------------------------------

    def connection(self, admin=False):
        host, port = self.admin_address if admin else self.http_address
        return http.client.HTTPConnection(host, port, timeout=IO_TIMEOUT)

    def request(self, method, path, body=None, headers=None, admin=False):
        """One request on a fresh connection: (status, headers as a dict with lower-case names, body)."""
        conn = self.connection(admin)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            data = resp.read()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, data
        finally:
            conn.close()

    def post(self, path, body, **kw):
        return self.request("POST", path, body, **kw)

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def raw(self, data, admin=False, read_until_close=True, shutdown_write=False):
        """Sends raw bytes on a new connection; everything read until the server closes it
        (or until IO_TIMEOUT when it does not)."""
        host, port = self.admin_address if admin else self.http_address
        with socket.create_connection((host, port), timeout=IO_TIMEOUT) as s:
            s.sendall(data)
            if shutdown_write:
                s.shutdown(socket.SHUT_WR)
            chunks = []
            while read_until_close:
                try:
                    chunk = s.recv(65536)
                except socket.timeout:
                    break
                if not chunk:
                    break
                chunks.append(chunk)
            return b"".join(chunks)


# The admin password the helpers below start the relay with (a test setting, not a default).
TEST_ADMIN_PASSWORD = "e2e-admin-password"


def admin_env(extra=None):
    """The environment for a relay whose admin user can log in."""
    env = {"TALLOWBRINE_ADMIN_PASSWORD": TEST_ADMIN_PASSWORD, "TALLOWBRINE_TOKEN_SECRET": "e2e-token-secret"}
    env.update(extra or {})
    return env


def admin_token(relay, user="admin", password=TEST_ADMIN_PASSWORD):
    """Logs in through the admin API; the token."""
    basic = base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
    status, _, body = relay.request("POST", "/api/v1/auth", headers={"Authorization": "Basic " + basic}, admin=True)
    if status != 200:
        raise AssertionError("login failed: %d %r" % (status, body))
    return json.loads(body)["token"]


def grant(relay, subject, obj, action, token=None):
    """Adds the policy (subject, obj, action) through the admin API as the admin user."""
    token = token or admin_token(relay)
    status, _, body = relay.request(
        "POST", "/api/v1/policy", json.dumps({"subject": subject, "object": obj, "action": action}).encode(),
        headers={"Authorization": "Bearer " + token, "Content-Type": "application/json"}, admin=True)
    if status != 200:
        raise AssertionError("grant failed: %d %r" % (status, body))


def start_with_anonymous_create(relay, **kwargs):
    """Starts `relay` (made with admin_env()) with the admin server and lets the anonymous
    user create topics, as a new user does with the README's quick start."""
    relay.start(admin="127.0.0.1:0", **kwargs)
    grant(relay, "anon", "topic-any", "create")
    return relay


def stored_and_stopped(relay, path, body):
    """Starts `relay` (made with admin_env()) as start_with_anonymous_create does, posts `body`
    to the topic at `path` and stops the process with SIGTERM, whose stop flushes what was
    acknowledged: a database that holds one message, for a start with other settings."""
    start_with_anonymous_create(relay)
    status, _, answer = relay.post(path, body)
    if status != 200:
        raise AssertionError("post failed: %d %r" % (status, answer))
    relay.stop()
    return relay


def drain(relay, path):
    """Takes the messages of the topic at `path` on one connection until none is left: their
    bodies, in the order taken."""
    bodies = []
    conn = relay.connection()
    try:
        while True:
            conn.request("GET", path)
            resp = conn.getresponse()
            body = resp.read()
            if resp.status != 200 or body == b"":
                return bodies
            bodies.append(body)
    finally:
        conn.close()


def run_once(binary, args, env=None, cwd=None, timeout=START_TIMEOUT):
    """Runs the binary to its end (help, version, usage errors, fatal start-up errors):
    a CompletedProcess with text stdout and stderr."""
    full_env = dict(os.environ)
    full_env.update({"SPDLOG_LEVEL": "info", "NO_COLOR": "1"})
    for name in ("TALLOWBRINE_HTTP_BIND", "TALLOWBRINE_ADMIN_BIND", "TALLOWBRINE_FILE"):
        full_env.pop(name, None)
    if env:
        full_env.update(env)
    return subprocess.run([binary] + list(args), capture_output=True, env=full_env, cwd=cwd,
                          timeout=timeout, text=True, errors="replace")


def main():
    """Entry point of a test script: `harness.main()` after the TestCase classes, with the
    binary as the script's first argument (read through BINARY)."""
    unittest.main(verbosity=2)


BINARY = None


def setup_binary():
    global BINARY
    BINARY = binary_from_argv()
    return BINARY
