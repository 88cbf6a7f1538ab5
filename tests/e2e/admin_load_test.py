"""Load on the admin server's login-free routes: h2load (HTTP/2 and HTTP/1.1, bounded by
request count) and wrk (HTTP/1.1, a short run), with no failed request and no sanitizer report
when the binary is an instrumented build; and logins in parallel, whose password hashes queue
for their own threads while the relay serves on."""

import base64
import json
import re
import shutil
import subprocess
import threading
import unittest

import harness

H2LOAD = shutil.which("h2load")
WRK = shutil.which("wrk")
REQUESTS = 4000


class AdminLoad(unittest.TestCase):
    def setUp(self):
        self.relay = harness.Relay(harness.BINARY).start(admin="127.0.0.1:0")
        host, port = self.relay.admin_address
        self.base = "http://%s:%d" % (host, port)

    def tearDown(self):
        self.relay.close()
        self.assertNotIn("Sanitizer", self.relay.stderr)

    def h2load(self, *args):
        out = subprocess.run([H2LOAD, "-n", str(REQUESTS), "-c", "8", *args], capture_output=True, text=True,
                             timeout=600, check=True).stdout
        m = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, (\d+) failed, "
                      r"(\d+) errored, (\d+) timeout", out)
        self.assertIsNotNone(m, out)
        return [int(x) for x in m.groups()], out

    @unittest.skipUnless(H2LOAD, "h2load is not installed")
    def test_h2load_over_both_protocols(self):
        # h2load counts answers other than 2xx as failed; none may error or time out.
        n = REQUESTS
        cases = [(["-m", "16", self.base + "/static/output.css"], [n, n, n, n, 0, 0, 0], "%d 2xx" % n),
                 (["--h1", self.base + "/static/output.css"], [n, n, n, n, 0, 0, 0], "%d 2xx" % n),
                 (["-m", "16", self.base + "/rename"], [n, n, n, 0, n, 0, 0], "%d 4xx" % n)]
        for args, expected, statuses in cases:
            with self.subTest(args=args):
                counts, out = self.h2load(*args)
                self.assertEqual(counts, expected, out)
                self.assertIn(statuses, out)
        # Still serving afterwards.
        self.assertEqual(self.relay.request("GET", "/static/output.css", admin=True)[0], 200)

    @unittest.skipUnless(WRK, "wrk is not installed")
    def test_wrk(self):
        out = subprocess.run([WRK, "-t", "2", "-c", "8", "-d", "2s", self.base + "/static/output.css"],
                             capture_output=True, text=True, timeout=120, check=True).stdout
        self.assertRegex(out, r"\d+ requests in")
        self.assertNotIn("Non-2xx", out)
        self.assertNotIn("Socket errors", out)


class ParallelLogins(unittest.TestCase):
    LOGINS = 16  # per protocol, every other one with a wrong password

    def test_each_login_gets_its_own_answer_while_the_relay_serves(self):
        with harness.Relay(harness.BINARY, env=harness.admin_env()) as relay:
            harness.start_with_anonymous_create(relay)
            host, port = relay.admin_address
            url = "http://%s:%d/api/v1/auth" % (host, port)
            answers = {}

            def login(key, protocol, password):
                out = subprocess.run(["curl", "-s", "-o", "-", "-w", "\n%{http_code}", protocol, "-X", "POST",
                                      "-u", "admin:" + password, url], capture_output=True, timeout=120).stdout
                body, _, status = out.rpartition(b"\n")
                answers[key] = (int(status or 0), body)

            threads = []
            for protocol in ("--http1.1", "--http2-prior-knowledge"):
                for i in range(self.LOGINS):
                    password = harness.TEST_ADMIN_PASSWORD if i % 2 else "wrong-%d" % i
                    threads.append(threading.Thread(target=login, args=((protocol, i), protocol, password)))
            for t in threads:
                t.start()
            conn = relay.connection()
            posted = 0
            while any(t.is_alive() for t in threads) or posted == 0:
                conn.request("POST", "/during-logins", body=b"%d" % posted)
                resp = conn.getresponse()
                self.assertEqual((resp.status, resp.read()), (200, b""))
                posted += 1
            conn.close()
            for t in threads:
                t.join()

            wrong = (401, b'{"message":"Invalid username or password: Invalid password"}')
            for (protocol, i), (status, body) in sorted(answers.items()):
                with self.subTest(protocol=protocol, login=i):
                    if i % 2:
                        self.assertEqual(status, 200, body)
                        claims = json.loads(base64.urlsafe_b64decode(json.loads(body)["token"].split(".")[1] + "=="))
                        self.assertEqual(claims["sub"], "admin")
                    else:
                        self.assertEqual((status, body), wrong)
            self.assertEqual(len(answers), 2 * self.LOGINS)


if __name__ == "__main__":
    harness.setup_binary()
    unittest.main(verbosity=2)
