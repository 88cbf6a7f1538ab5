"""The real binary's request limits as a client meets them: early answers that a client
still sending gets to read (HTTP/1 and cleartext HTTP/2), heads over the field limits
answered 431 on both protocols, what one HTTP/2 connection can make the server keep (heads
counted with their per-field overhead, request bodies and response bytes held back by flow
control within their budgets), and peer addresses taken from the accept.

Run: python3 http_limits_test.py PATH_TO_TALLOWBRINE
"""

import os
import re
import socket
import subprocess
import tempfile
import unittest

import h2client
import harness
from h2client import ENHANCE_YOUR_CALM, REFUSED_STREAM, headers_frames, literal, request_head, streams

BODY_LIMIT = 2097152  # the admin API's JSON body limit
TOO_LONG = b"Failed to buffer the request body: length limit exceeded"
MAX_FIELDS = 100
FIELD_OVERHEAD = 32
MAX_HEAD = 417792  # the HTTP/1 read buffer's bound, and the HTTP/2 head limit
# What one HTTP/2 connection may keep: request heads and bodies until answered, and response
# bytes that the client's flow-control window holds back.
REQUEST_BUDGET = RESPONSE_BUDGET = 4 * 1024 * 1024
# nghttp2 takes a header block of at most nine frames (HEADERS and eight CONTINUATIONs), and
# Debian 12's build now and then ends the connection at the eighth CONTINUATION already: a
# block of eight frames.
BLOCK_ROOM = 8 * 16384


def read_response(sock):
    """(status, body) of one HTTP/1 response with a content-length."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError("connection ended inside the head: %r" % data)
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = int(re.search(rb"content-length: (\d+)", head).group(1))
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        body += chunk
    return int(head.split(b" ")[1]), body[:length]


class LimitsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.relay = harness.Relay(harness.BINARY, env=harness.admin_env())
        cls.relay.start(admin="127.0.0.1:0")
        cls.scratch = tempfile.mkdtemp(prefix="tallowbrine-limits.")
        cls.big_body = os.path.join(cls.scratch, "body.json")
        with open(cls.big_body, "wb") as f:
            f.write(b" " * (BODY_LIMIT + (1 << 20)))

    @classmethod
    def tearDownClass(cls):
        cls.relay.stop()
        cls.relay.close()
        os.remove(cls.big_body)
        os.rmdir(cls.scratch)

    def curl(self, *args):
        """curl's exit code, the status it got and the body."""
        host, port = self.relay.admin_address
        run = subprocess.run(["curl", "-sS", "-o", "-", "-w", "\n%{http_code}"] + list(args) +
                             ["http://%s:%d/api/v1/policy" % (host, port)],
                             capture_output=True, timeout=harness.IO_TIMEOUT)
        body, _, status = run.stdout.rpartition(b"\n")
        return run.returncode, int(status or 0), body, run.stderr

    def test_a_body_over_the_limit_gets_its_413_while_the_client_still_sends(self):
        # The client sends all 3 MiB before it reads, through a small send buffer, so the
        # server's answer comes long before the client is done.
        with socket.create_connection(self.relay.admin_address, timeout=harness.IO_TIMEOUT) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 16384)
            size = BODY_LIMIT + (1 << 20)
            s.sendall(b"POST /api/v1/policy HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer x\r\n"
                      b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % size)
            s.sendall(b" " * size)
            status, body = read_response(s)
        self.assertEqual((status, body), (413, TOO_LONG))

    def test_curl_reads_each_early_answer_over_both_protocols(self):
        # Each answer comes before the 3 MiB body is sent: curl still sends, then reads it.
        many = []
        for i in range(MAX_FIELDS - 1):  # curl adds user-agent and accept, and Host over HTTP/1
            many += ["-H", "x-%03d: v" % i]
        cases = [("over the body limit", ["-H", "Content-Type: application/json", "-H", "Authorization: Bearer x"],
                  413, TOO_LONG),
                 ("no Authorization", ["-H", "Content-Type: application/json"],
                  400, b"`Authorization` header is missing"),
                 ("not JSON", ["-H", "Content-Type: text/plain", "-H", "Authorization: Bearer x"],
                  415, b"Expected request with `Content-Type: application/json`"),
                 ("too many fields", many, 431, b"")]
        for protocol in ("--http1.1", "--http2-prior-knowledge"):
            for name, headers, status, body in cases:
                with self.subTest(protocol=protocol, case=name):
                    code, got, got_body, err = self.curl(protocol, *headers, "--data-binary", "@" + self.big_body)
                    self.assertEqual(code, 0, err)
                    self.assertEqual((got, got_body), (status, body))

    def test_heads_over_the_field_limit_are_answered_431(self):
        for fields, status in ((MAX_FIELDS, 200), (MAX_FIELDS + 1, 431)):
            with self.subTest(fields=fields, protocol="HTTP/1 relay"):
                head = b"GET /limits-topic HTTP/1.1\r\nHost: x\r\n" + b"".join(
                    b"x-%03d: v\r\n" % i for i in range(fields - 1)) + b"\r\n"
                with socket.create_connection(self.relay.http_address, timeout=harness.IO_TIMEOUT) as s:
                    s.sendall(head)
                    self.assertEqual(read_response(s)[0], status)
            with self.subTest(fields=fields, protocol="h2c admin"):
                headers = []
                for i in range(fields - 2):  # curl adds user-agent and accept
                    headers += ["-H", "x-%03d: v" % i]
                # Without Authorization: a head within the limits is answered 400.
                code, got, _, err = self.curl("--http2-prior-knowledge", "-X", "POST", *headers)
                self.assertEqual(code, 0, err)
                self.assertEqual(got, 400 if status == 200 else 431)

    def test_h2_heads_count_each_field_with_its_overhead(self):
        # One-byte references to a field in the server's header table: each costs one byte to
        # send and a field to keep, so a head of them is refused by its count long before the
        # nine frames of a block are full. Fields are also counted with 32 bytes each against
        # the size: a head whose names and values fit is refused when the overhead does not.
        # A head within both limits reaches the route (no Authorization: 400). The connection
        # serves on.
        def head(value, n, big=0):
            block = request_head(b"POST", b"/api/v1/policy") + literal(b"big", b"b" * big)
            return block + literal(b"f", value, indexed=True) + b"\xbe" * (n - 1)

        def cost(n, big):  # the pseudo-header fields, `big` and n fields of 4000 bytes
            return 52 + 3 + big + 4001 * n + FIELD_OVERHEAD * (4 + 1 + n)
        n = 95
        fits_raw = MAX_HEAD - 500 - (cost(n, 0) - FIELD_OVERHEAD * (5 + n))  # names and values fit
        fits = fits_raw - FIELD_OVERHEAD * (5 + n)                           # with the overhead too
        self.assertGreater(cost(n, fits_raw), MAX_HEAD)
        self.assertLessEqual(cost(n, fits), MAX_HEAD)
        cases = [("one-byte fields filling the block", head(b"", BLOCK_ROOM - 200), 431),
                 ("fields past the count", head(b"", MAX_FIELDS), 431),  # and "big"
                 ("fields at the count", head(b"", MAX_FIELDS - 1), 400),
                 ("names and values that fit, with their overhead past the size", head(b"v" * 4000, n, fits_raw), 431),
                 ("fields within the size", head(b"v" * 4000, n, fits), 400)]
        conn = h2client.H2(self.relay.admin_address)
        try:
            for i, (name, block, status) in enumerate(cases):
                with self.subTest(case=name):
                    self.assertLessEqual(len(block), BLOCK_ROOM)
                    stream = 1 + 2 * i
                    conn.send(headers_frames(stream, block, end_stream=True))
                    self.assertTrue(conn.wait_for(lambda: stream in conn.ended), conn.reset)
                    self.assertEqual(conn.status(stream), status)
            conn.send(headers_frames(99, request_head(b"GET", b"/static/output.css"), end_stream=True))
            self.assertTrue(conn.wait_for(lambda: 99 in conn.ended))
            self.assertEqual(conn.status(99), 200)
        finally:
            conn.close()

    def test_h2_bodies_held_for_a_connection_stay_within_its_budget(self):
        # Ten streams of the JSON route send 2 MiB each and never end: the server gathers up to
        # its request budget and refuses the streams that would pass it.
        conn = h2client.H2(self.relay.admin_address)
        try:
            ids = streams(10)
            for s in ids:
                conn.send(headers_frames(s, request_head(b"POST", b"/api/v1/policy",
                                                         [(b"content-type", b"application/json")]), False))
            conn.send_body(ids, BODY_LIMIT)
            self.assertTrue(conn.settle())
            kept = sum(n for s, n in conn.sent.items() if s not in conn.reset)
            self.assertLessEqual(kept, REQUEST_BUDGET)
            self.assertTrue(conn.reset)
            self.assertEqual(set(conn.reset.values()), {REFUSED_STREAM})
        finally:
            conn.close()

    def test_h2_responses_held_back_by_a_closed_window_stay_within_the_budget(self):
        token = harness.admin_token(self.relay)
        harness.grant(self.relay, "anon", "topic-any", "create", token)
        conn = self.relay.connection()
        for i in range(100):
            conn.request("POST", "/held-%03d" % i, body=b"m")
            self.assertEqual(conn.getresponse().read(), b"")
        conn.close()
        cookie = {"Cookie": "jwt=" + token}
        page = len(self.relay.request("GET", "/topic", headers=cookie, admin=True)[2])
        ids = streams(100)
        self.assertGreater(len(ids) * page, RESPONSE_BUDGET)

        # The client's window is 0: every page waits in the server until the budget is used,
        # then the streams held back are reset, the largest first.
        h2 = h2client.H2(self.relay.admin_address, window=0)
        try:
            for s in ids:
                h2.send(headers_frames(s, request_head(b"GET", b"/topic", [(b"cookie", cookie["Cookie"].encode())]),
                                       True))
            self.assertTrue(h2.wait_for(lambda: all(s in h2.heads or s in h2.reset for s in ids)))
            self.assertTrue(h2.settle())
            held = [s for s in ids if s not in h2.reset]
            self.assertTrue(h2.reset)
            self.assertEqual(set(h2.reset.values()), {ENHANCE_YOUR_CALM})
            self.assertLessEqual(len(held) * page, RESPONSE_BUDGET)
            # Opened, the window lets every page still held arrive whole.
            h2.open_windows()
            self.assertTrue(h2.wait_for(lambda: all(s in h2.ended for s in held)))
            self.assertEqual([(h2.status(s), h2.data.get(s)) for s in held], [(200, page)] * len(held))
        finally:
            h2.close()

    def test_a_peer_that_resets_at_once_is_logged_with_its_address(self):
        ports = []
        for _ in range(50):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            s.connect(self.relay.http_address)
            ports.append(s.getsockname()[1])
            s.close()  # a reset: linger on with a zero timeout
        for port in ports:
            self.assertIsNotNone(self.relay.wait_for_line(r"Finished serving connection for 127\.0\.0\.1:%d$" % port))
        self.assertNotIn("Finished serving connection for 0.0.0.0:0", self.relay.stdout)


if __name__ == "__main__":
    harness.setup_binary()
    harness.main()
