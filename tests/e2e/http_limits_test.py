"""The real binary's request limits as a client meets them: early answers that a client
still sending gets to read (HTTP/1 and cleartext HTTP/2), heads over the field limits
answered 431 on both protocols, and peer addresses taken from the accept.

Run: python3 http_limits_test.py PATH_TO_TALLOWBRINE
"""

import os
import re
import socket
import subprocess
import tempfile
import unittest

import harness

BODY_LIMIT = 2097152  # the admin API's JSON body limit
TOO_LONG = b"Failed to buffer the request body: length limit exceeded"
MAX_FIELDS = 100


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

    def test_curl_reads_the_413_over_both_protocols(self):
        for protocol in ("--http1.1", "--http2-prior-knowledge"):
            with self.subTest(protocol=protocol):
                code, status, body, err = self.curl(protocol, "-H", "Content-Type: application/json",
                                                    "-H", "Authorization: Bearer x",
                                                    "--data-binary", "@" + self.big_body)
                self.assertEqual(code, 0, err)
                self.assertEqual((status, body), (413, TOO_LONG))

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
