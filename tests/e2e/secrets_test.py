"""End to end: the admin password and the token signing key come from the environment.
Missing, each is reported by one warning at start and the relay still runs; given, neither
value ever appears in the output."""

import base64
import unittest

import harness

ADMIN_WARNING = ("TALLOWBRINE_ADMIN_PASSWORD is not set: no admin credential is created and "
                 "admin login is refused")
SECRET_WARNING = ("TALLOWBRINE_TOKEN_SECRET is not set: tokens are signed with a random key and "
                  "end with the process")


def login(relay, password):
    basic = base64.b64encode(("admin:%s" % password).encode()).decode()
    return relay.request("POST", "/api/v1/auth", headers={"Authorization": "Basic " + basic}, admin=True)


class Secrets(unittest.TestCase):
    def test_missing_settings_warn_once_and_refuse_admin_login(self):
        for unset in ({}, {"TALLOWBRINE_ADMIN_PASSWORD": "", "TALLOWBRINE_TOKEN_SECRET": ""}):
            env = dict(unset)
            with harness.Relay(harness.BINARY, env=env) as relay:
                for name in ("TALLOWBRINE_ADMIN_PASSWORD", "TALLOWBRINE_TOKEN_SECRET"):
                    if name not in env:
                        relay.env.pop(name, None)
                relay.start(admin="127.0.0.1:0")
                relay.wait_for_line(SECRET_WARNING)
                for password in ("", "anything"):
                    status, _, body = login(relay, password)
                    self.assertEqual(status, 401, body)
                    self.assertIn(b"User not found", body)
                # The relay still serves.
                status, _, _ = relay.request("GET", "/some-topic")
                self.assertLess(status, 500)
                relay.stop()
                output = relay.stdout + relay.stderr
                self.assertEqual(output.count(ADMIN_WARNING), 1, output)
                self.assertEqual(output.count(SECRET_WARNING), 1, output)

    def test_the_warnings_reach_standard_error_with_the_default_filter(self):
        with harness.Relay(harness.BINARY) as relay:
            for name in ("TALLOWBRINE_ADMIN_PASSWORD", "TALLOWBRINE_TOKEN_SECRET", "SPDLOG_LEVEL"):
                relay.env.pop(name, None)
            relay.start(admin="127.0.0.1:0", wait=False)
            self.assertIsNotNone(relay.wait_for_line(SECRET_WARNING, stream="stderr"), relay.stderr)
            relay.stop()
            self.assertEqual(relay.stderr.count(ADMIN_WARNING + "\n"), 1, relay.stderr)
            self.assertEqual(relay.stderr.count(SECRET_WARNING + "\n"), 1, relay.stderr)
            self.assertEqual(relay.stdout, "")

    def test_given_settings_are_used_and_never_shown(self):
        password, secret = "pw-7c1e2b9f-never-logged", "key-5d0a8e31-never-logged"
        env = {"TALLOWBRINE_ADMIN_PASSWORD": password, "TALLOWBRINE_TOKEN_SECRET": secret,
               "SPDLOG_LEVEL": "trace"}
        with harness.Relay(harness.BINARY, env=env) as relay:
            relay.start(admin="127.0.0.1:0")
            status, _, body = login(relay, password)
            self.assertEqual(status, 200, body)
            status, _, body = login(relay, "wrong")
            self.assertEqual(status, 401)
            self.assertIn(b"Invalid password", body)
            relay.stop()
            output = relay.stdout + relay.stderr
            for value in (password, secret):
                self.assertNotIn(value, output)
            self.assertNotIn("is not set", output)


if __name__ == "__main__":
    harness.setup_binary()
    unittest.main(verbosity=2)
