"""End to end: how the real binary answers when what it stands on fails. A store that cannot
write (the log file held to a size by RLIMIT_FSIZE) fails posts and takes with their 500s, the
engine's own error reaches the log, and an empty topic stays "no message". Access control
that cannot be built (the stored admin credential holds another password than the setting)
fails every relay request with a 500 at once, while the process keeps serving."""

import re
import resource
import signal
import unittest

import harness

# The log file may grow this far: a few segments of 512 KiB, past the start-up's writes.
LOG_LIMIT = 2000000
CHECK_FAILED = b"Internal engine error: Failed to check authorisation"


def limit_file_size():
    # A write past the limit fails with EFBIG instead of raising SIGXFSZ, which would end the
    # process (an ignored signal stays ignored across exec).
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (LOG_LIMIT, LOG_LIMIT))


class FailingStore(unittest.TestCase):
    def test_a_store_that_cannot_write_answers_500_and_logs_the_engines_error(self):
        with harness.Relay(harness.BINARY, env=harness.admin_env()) as relay:
            harness.stored_and_stopped(relay, "/kept", b"first")
            relay.preexec = limit_file_size
            relay.start()
            conn = relay.connection()
            posted = 0
            while True:
                conn.request("POST", "/fill", body=b"x" * 1000)
                resp = conn.getresponse()
                body = resp.read()
                if resp.status != 200:
                    break
                posted += 1
                self.assertLess(posted, 10 * LOG_LIMIT // 1000, "the log grew past its limit")
            conn.close()
            # The insert fails, or, when the log's write failed before it, the post's read of its
            # topic's last offset, whose descent has to split the leaf the posts filled.
            self.assertEqual(resp.status, 500)
            self.assertIn(body, (b"Storage engine error: Failed to insert message", b"Internal engine error: Failed"))

            # A take that cannot remove its message is answered as the failure it is (or, as
            # for the post, its read of the next key fails first when its descent must change
            # the tree); a topic with no message is still answered as empty.
            status, _, body = relay.get("/kept")
            self.assertEqual(status, 500)
            self.assertIn(body, (b"Storage engine error: Failed to remove message",
                                 b"Storage engine error: Failed to get message"))
            # The empty topic's key sorts before the filled topic's: a failed post can leave the
            # leaf of /fill's last keys (and /kept's, after them) over-full, and a descent that
            # must split it fails while the log cannot write, for any key it covers.
            self.assertEqual(relay.get("/a-never-posted")[::2], (200, b""))
            failed = relay.wait_for_line(r"tallowbrine::storage::vorl: Failed to (remove|get_gt) in vorl: "
                                         r"Io\(.*File too large")
            self.assertIsNotNone(failed, relay.stdout)
            self.assertEqual(len(re.findall(r"Failed to (?:remove|get_gt) in vorl: ", relay.stdout)), 1, relay.stdout)

            # Without the limit, the message that could not be taken is there.
            relay.kill()
            relay.preexec = None
            relay.start()
            self.assertEqual(relay.get("/kept")[::2], (200, b"first"))


class UnbuildableAccessControl(unittest.TestCase):
    def test_every_relay_request_is_answered_500_and_nothing_is_taken_or_stored(self):
        with harness.Relay(harness.BINARY, env=harness.admin_env()) as relay:
            harness.stored_and_stopped(relay, "/kept", b"before")
            # Without the admin server nothing ends the process: the relay serves on and
            # answers each request at once, without building access control again.
            relay.env["TALLOWBRINE_ADMIN_PASSWORD"] = "another-password"
            relay.start()
            conn = relay.connection()
            for method, body in (("GET", None), ("POST", b"after"), ("GET", None)) * 50:
                conn.request(method, "/kept", body=body)
                resp = conn.getresponse()
                self.assertEqual((resp.status, resp.read()), (500, CHECK_FAILED))
            conn.close()
            self.assertIsNone(relay.proc.poll())
            relay.stop()
            self.assertEqual(relay.returncode, -signal.SIGTERM, relay.stderr)

            relay.env["TALLOWBRINE_ADMIN_PASSWORD"] = harness.TEST_ADMIN_PASSWORD
            relay.start()
            self.assertEqual(harness.drain(relay, "/kept"), [b"before"])


if __name__ == "__main__":
    harness.setup_binary()
    unittest.main(verbosity=2)
