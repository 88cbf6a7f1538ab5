"""End to end: how the process stops on a signal. SIGTERM and SIGINT stop both listeners, let the
requests in progress finish, flush the database and end the process by the same signal, without
the line of a task's end; a second signal ends it at once."""

import signal
import socket
import time
import unittest

import harness

STOP_LINE = "Context signaled to stop, shutting down."
SHUTDOWN_LINE = "One of the tasks completed. Shutting down the application.\n"
SIGNALS = (signal.SIGTERM, signal.SIGINT)
# More than the engine's flusher could write in one period: the posts are acknowledged well
# within it, so only the stop's own flush can keep them all.
POSTS = 300
# The relay service's trace line tells that a request has reached it, so it is in progress.
TRACING = harness.admin_env({"SPDLOG_LEVEL": "info,tallowbrine::relay_service=trace"})


def refused(address):
    """Whether connections to `address` are refused, waiting a bounded time for it (each
    listener closes its socket in a task of its own)."""
    deadline = time.monotonic() + harness.IO_TIMEOUT
    while True:
        try:
            socket.create_connection(address, timeout=harness.IO_TIMEOUT).close()
        except ConnectionRefusedError:
            return True
        except ConnectionResetError:
            # Accepted by the kernel into the backlog just as the listener closed; the next
            # attempt meets the closed port.
            pass
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)


class StopSignals(unittest.TestCase):
    def test_acknowledged_posts_survive_a_stop_signal_sent_at_once(self):
        for sig in SIGNALS:
            with self.subTest(signal=sig.name), harness.Relay(harness.BINARY, env=harness.admin_env()) as relay:
                harness.start_with_anonymous_create(relay)
                conn = relay.connection()
                for i in range(POSTS):
                    conn.request("POST", "/kept", body=b"%d" % i)
                    resp = conn.getresponse()
                    self.assertEqual((resp.status, resp.read()), (200, b""))
                relay.proc.send_signal(sig)
                self.assertEqual(relay.wait(), -sig, relay.stderr)
                conn.close()
                out, err = relay.stdout, relay.stderr

                relay.start(admin="127.0.0.1:0")
                self.assertEqual(harness.drain(relay, "/kept"), [b"%d" % i for i in range(POSTS)])
                self.assertIn(STOP_LINE, out)
                self.assertNotIn(SHUTDOWN_LINE, err)
                self.assertNotIn("Sanitizer", err)

    def test_a_request_in_progress_finishes_while_new_connections_are_refused(self):
        with harness.Relay(harness.BINARY, env=TRACING) as relay:
            harness.start_with_anonymous_create(relay)
            admin = relay.admin_address
            with socket.create_connection(relay.http_address, timeout=harness.IO_TIMEOUT) as s:
                s.sendall(b"POST /late HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\nhalf")
                # The service is reading the body.
                self.assertIsNotNone(relay.wait_for_line('POST request for "/late"'))
                relay.proc.send_signal(signal.SIGTERM)
                self.assertIsNotNone(relay.wait_for_line(STOP_LINE), relay.stdout)
                self.assertTrue(refused(relay.http_address))
                self.assertTrue(refused(admin))
                self.assertIsNone(relay.proc.poll(), "the request in progress keeps the process")
                s.sendall(b"done")
                self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 200 OK\r\n"))
            self.assertEqual(relay.wait(), -signal.SIGTERM, relay.stderr)
            relay.start(admin="127.0.0.1:0")
            self.assertEqual(harness.drain(relay, "/late"), [b"halfdone"])

    def test_a_second_signal_ends_the_process_at_once(self):
        with harness.Relay(harness.BINARY, env=TRACING) as relay:
            harness.start_with_anonymous_create(relay)
            with socket.create_connection(relay.http_address, timeout=harness.IO_TIMEOUT) as s:
                # A request that never completes keeps the first signal's stop waiting (5 s).
                s.sendall(b"POST /never HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\nhalf")
                self.assertIsNotNone(relay.wait_for_line('POST request for "/never"'))
                relay.proc.send_signal(signal.SIGTERM)
                self.assertIsNotNone(relay.wait_for_line(STOP_LINE), relay.stdout)
                relay.proc.send_signal(signal.SIGINT)
                # Well inside the 5 s the first signal grants the request.
                self.assertEqual(relay.wait(timeout=2.5), -signal.SIGINT, relay.stderr)
            self.assertNotIn(SHUTDOWN_LINE, relay.stderr)


if __name__ == "__main__":
    harness.setup_binary()
    unittest.main(verbosity=2)
