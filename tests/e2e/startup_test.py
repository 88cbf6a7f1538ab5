"""End to end: the command line, start-up and its fatal errors, exit codes, log lines."""

import os
import socket
import tempfile
import unittest

import harness


class CommandLine(unittest.TestCase):
    def test_version_help_and_usage_errors(self):
        cases = [
            # (args, exit code, text expected in stdout, text expected in stderr)
            (["--version"], 0, "0.1.3", ""),
            (["-V"], 0, "0.1.3", ""),
            (["--help"], 0, "A message relay with a focus on streaming.", ""),
            (["--no-such-option"], 2, "", "--no-such-option"),
            (["-p"], 2, "", "http-bind"),
            (["-a", "--license"], 2, "", "admin-bind"),
            (["-p", "127.0.0.1:0", "-p", "127.0.0.1:0"], 2, "", ""),
        ]
        with tempfile.TemporaryDirectory() as cwd:
            for args, code, out, err in cases:
                with self.subTest(args=args):
                    done = harness.run_once(harness.BINARY, args, cwd=cwd)
                    self.assertEqual(done.returncode, code, done.stderr)
                    self.assertIn(out, done.stdout)
                    self.assertIn(err, done.stderr)
            # None of these reached the database.
            self.assertEqual(os.listdir(cwd), [])

    def test_license_lists_libraries_and_creates_no_database(self):
        with tempfile.TemporaryDirectory() as cwd:
            done = harness.run_once(harness.BINARY, ["--license"], cwd=cwd)
            self.assertEqual(done.returncode, 0, done.stderr)
            for package in ("openssl", "spdlog", "nghttp2", "zlib"):
                self.assertIn(package, done.stdout.lower())
            self.assertEqual(os.listdir(cwd), [])


class FatalStartup(unittest.TestCase):
    def test_worker_count_errors_exit_101_before_logging(self):
        for value in ("0", "", "3x", "-3"):
            with self.subTest(value=value), tempfile.TemporaryDirectory() as cwd:
                done = harness.run_once(harness.BINARY, ["-p", "127.0.0.1:0"], cwd=cwd,
                                        env={"TALLOWBRINE_WORKER_THREADS": value})
                self.assertEqual(done.returncode, 101)
                self.assertIn("TALLOWBRINE_WORKER_THREADS", done.stderr)
                self.assertEqual(done.stdout, "")
                self.assertEqual(os.listdir(cwd), [])

    def test_bind_failures_exit_101_without_listening(self):
        busy = socket.socket()
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        taken = "127.0.0.1:%d" % busy.getsockname()[1]
        try:
            cases = [
                (["-p", "127.0.0.1"], "invalid socket address"),
                (["-p", "127.0.0.1:70000"], "invalid port value"),
                (["-p", taken], "Address already in use"),
                (["-p", "127.0.0.1:0", "-a", taken], "Address already in use"),
            ]
            for args, message in cases:
                with self.subTest(args=args), harness.Relay(harness.BINARY) as relay:
                    done = harness.run_once(harness.BINARY, args + ["-f", relay.db_dir])
                    self.assertEqual(done.returncode, 101, done.stderr)
                    self.assertIn(message, done.stderr)
                    if "-a" not in args:
                        self.assertNotIn("Listening on http://", done.stdout)
                    self.assertNotIn("Shutting down", done.stderr)
        finally:
            busy.close()

    def test_second_instance_on_the_same_directory(self):
        with harness.Relay(harness.BINARY) as first:
            first.start()
            done = harness.run_once(harness.BINARY, ["-p", "127.0.0.1:0", "-f", first.db_dir])
            self.assertEqual(done.returncode, 101, done.stderr)
            self.assertIn("Failed to open database", done.stderr)
            self.assertNotIn("Listening on http://", done.stdout)
            # The first one is unharmed.
            status, _, _ = first.get("/t")
            self.assertEqual(status, 200)


class Logging(unittest.TestCase):
    def test_listening_line_and_start_up_lines(self):
        with harness.Relay(harness.BINARY) as relay:
            relay.start()
            host, port = relay.http_address
            self.assertEqual(host, "127.0.0.1")
            self.assertNotEqual(port, 0)
            self.assertIn("INFO tallowbrine: Info works", relay.stdout)
            self.assertNotIn("Trace works", relay.stdout)
            self.assertNotIn("\x1b[", relay.stdout)

    def test_default_filter_writes_nothing_and_colour_follows_no_color(self):
        cases = [
            # (environment, colour expected)
            ({"SPDLOG_LEVEL": "info,tallowbrine=trace", "NO_COLOR": ""}, True),
            ({"SPDLOG_LEVEL": "info,tallowbrine=trace", "NO_COLOR": "1"}, False),
        ]
        for env, colour in cases:
            with self.subTest(env=env), harness.Relay(harness.BINARY, env=env) as relay:
                relay.start(wait=False)
                self.assertIsNotNone(relay.wait_for_line("Listening on http://"), relay.stderr)
                self.assertIn("Trace works", relay.stdout)
                self.assertEqual("\x1b[" in relay.stdout, colour)
        with harness.Relay(harness.BINARY, env={"SPDLOG_LEVEL": "info,=bad=", "NO_COLOR": "1"}) as relay:
            relay.start()
            self.assertIsNotNone(relay.wait_for_line("^ignoring `", stream="stderr"))
        with harness.Relay(harness.BINARY, env={"SPDLOG_LEVEL": ""}) as relay:
            relay.start(wait=False)
            # Nothing is logged by default, so a request is how we know it runs; no port is
            # known without the line, so only the absence of output is checked.
            self.assertIsNone(relay.wait_for_line("Info works|Listening", timeout=1.0))
            relay.kill()
            self.assertEqual(relay.stdout, "")


if __name__ == "__main__":
    harness.setup_binary()
    unittest.main(verbosity=2)
