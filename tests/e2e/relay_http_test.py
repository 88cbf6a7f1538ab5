"""End to end: the relay's HTTP answers that need no access rights, on raw sockets where the
bytes matter."""

import re
import unittest

import harness

H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def head_of(response):
    head, _, body = response.partition(b"\r\n\r\n")
    return head.decode("latin-1").split("\r\n"), body


class RelayHttp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.relay = harness.Relay(harness.BINARY).start()

    @classmethod
    def tearDownClass(cls):
        cls.relay.close()

    def test_fresh_database_refuses_topic_creation(self):
        status, _, body = self.relay.post("/orders", b"hello")
        self.assertEqual((status, body), (403, b"Authorisation error: Not allowed to create topic"))
        # Nothing was stored: the topic has no message.
        self.assertEqual(self.relay.get("/orders")[::2], (200, b""))

    def test_other_methods_get_405_whatever_the_target(self):
        for request in (b"PUT /orders HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
                        b"DELETE /a/b HTTP/1.1\r\nHost: x\r\n\r\n",
                        b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n",
                        b"CONNECT host:443 HTTP/1.1\r\nHost: host:443\r\n\r\n",
                        b"PATCH /x?y=1 HTTP/1.1\r\nHost: x\r\n\r\n"):
            with self.subTest(request=request):
                lines, body = head_of(self.relay.raw(request + b"GET /x HTTP/1.1\r\nConnection: close\r\n\r\n"))
                self.assertEqual(lines[0], "HTTP/1.1 405 Method Not Allowed")
                self.assertTrue(body.startswith(b"Method not allowed"))
        lines, body = head_of(self.relay.raw(b"HEAD /orders HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"))
        self.assertEqual(lines[0], "HTTP/1.1 405 Method Not Allowed")
        self.assertIn("content-length: 18", lines)
        self.assertEqual(body, b"")

    def test_response_headers_are_exactly_content_length_and_date(self):
        # A keep-alive exchange: nothing but framing and the date is added.
        conn = self.relay.connection()
        try:
            for method in ("GET", "PUT"):
                conn.request(method, "/nothing")
                resp = conn.getresponse()
                resp.read()
                names = sorted(name for name, _ in resp.getheaders())
                self.assertEqual(names, ["content-length", "date"])
                self.assertRegex(resp.getheader("date"), r"^\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT$")
        finally:
            conn.close()

    def test_bad_bodies_and_targets_are_400(self):
        cases = [
            (b"POST /t HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n\xc3\x28",
             b"Invalid request: Invalid UTF-8 in body"),
            (b"POST /t HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n\xff\r\n0\r\n\r\n",
             b"Invalid request: Invalid UTF-8 in body"),
            (b"GET /\xff HTTP/1.1\r\nHost: x\r\n\r\n", None),
            (b"GET * HTTP/1.1\r\nHost: x\r\n\r\n", None),
        ]
        for request, body in cases:
            with self.subTest(request=request):
                raw = self.relay.raw(request.replace(b"Host: x\r\n", b"Host: x\r\nConnection: close\r\n", 1))
                lines, got = head_of(raw)
                self.assertEqual(lines[0], "HTTP/1.1 400 Bad Request")
                if body is not None:
                    self.assertEqual(got, body)

    def test_query_strings_are_not_read(self):
        for target in (b"/t?x=1", b"/t?\xff", b"/t?%zz&&"):
            with self.subTest(target=target):
                raw = self.relay.raw(b"GET " + target + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                self.assertEqual(head_of(raw)[0][0], "HTTP/1.1 200 OK")

    def test_pipelining_and_http10_keep_alive(self):
        raw = self.relay.raw(b"GET /a HTTP/1.1\r\nHost: x\r\n\r\n" * 3
                             + b"PUT /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        self.assertEqual(re.findall(rb"HTTP/1\.1 (\d+)", raw), [b"200", b"200", b"200", b"405"])
        raw = self.relay.raw(b"GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
                             + b"GET /a HTTP/1.0\r\n\r\n")
        self.assertEqual(len(re.findall(rb"HTTP/1\.[01] 200", raw)), 2)

    def test_large_heads(self):
        served = b"GET /t HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 20000 + b"\r\nConnection: close\r\n\r\n"
        self.assertEqual(head_of(self.relay.raw(served))[0][0], "HTTP/1.1 200 OK")
        # One field of 100 KB fits the head limit too.
        served = b"GET /t HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 100000 + b"\r\nConnection: close\r\n\r\n"
        self.assertEqual(head_of(self.relay.raw(served))[0][0], "HTTP/1.1 200 OK")
        refused = b"GET /t HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 500000 + b"\r\n\r\n"
        self.assertEqual(head_of(self.relay.raw(refused))[0][0], "HTTP/1.1 431 Request Header Fields Too Large")
        # The relay goes on serving.
        self.assertEqual(self.relay.get("/t")[0], 200)

    def test_http2_preface_gets_no_answer(self):
        self.assertEqual(self.relay.raw(H2_PREFACE), b"")
        self.assertIsNotNone(self.relay.wait_for_line(r"ERROR tallowbrine::tasks::protocol_task: "
                                                      r"Processing request failed: .*Http2Preface"))
        self.assertEqual(self.relay.get("/t")[0], 200)


class ConnectionLog(unittest.TestCase):
    def test_one_connection_two_requests(self):
        env = {"SPDLOG_LEVEL": "info,tallowbrine::tasks::protocol_task=trace"}
        with harness.Relay(harness.BINARY, env=env) as relay:
            relay.start()
            conn = relay.connection()
            local = None
            for _ in range(2):
                conn.request("GET", "/t")
                resp = conn.getresponse()
                self.assertEqual((resp.status, resp.read()), (200, b""))
                local = "%s:%d" % conn.sock.getsockname()
            conn.close()
            self.assertIsNotNone(relay.wait_for_line("Finished serving connection for " + re.escape(local)))
            # The accept loop writes its "Spawned" line once it runs again after the spawn, which
            # on a busy machine can be after the connection has ended.
            self.assertIsNotNone(relay.wait_for_line("Spawned connection from " + re.escape(local)))
            lines = [l for l in relay.stdout.splitlines() if local in l]
            self.assertEqual(len(lines), 3, lines)
            self.assertRegex(lines[0], r"TRACE tallowbrine::tasks::protocol_task: Received connection from %s, spawning$"
                             % re.escape(local))
            spawned, finished = sorted(lines[1:], key=lambda l: "Finished serving" in l)
            self.assertRegex(spawned, r"TRACE tallowbrine::tasks::protocol_task: Spawned connection from %s, "
                             r"finished = (true|false)$" % re.escape(local))
            self.assertRegex(finished, r" INFO tallowbrine::tasks::protocol_task: Finished serving connection for %s$"
                             % re.escape(local))


if __name__ == "__main__":
    harness.setup_binary()
    unittest.main(verbosity=2)
