"""Load on the admin server's login-free routes: h2load (HTTP/2 and HTTP/1.1, bounded by
request count) and wrk (HTTP/1.1, a short run), with no failed request and no sanitizer report
when the binary is an instrumented build."""

import re
import shutil
import subprocess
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


if __name__ == "__main__":
    harness.setup_binary()
    unittest.main(verbosity=2)
