"""End to end: from a fresh database, through the admin API, to topics listed in the console
for the users who may list them."""

import base64
import json
import re
import time
import unittest

import jwt

import harness

PASSWORD = "e2e-admin-password"
SECRET = "e2e-token-secret"
ENV = {"TALLOWBRINE_ADMIN_PASSWORD": PASSWORD, "TALLOWBRINE_TOKEN_SECRET": SECRET}
JSON = "application/json"


def basic(credentials):
    return "Basic " + base64.b64encode(credentials.encode()).decode()


def token_for(sub):
    return jwt.encode({"sub": sub, "exp": int(time.time()) + 3600}, SECRET, algorithm="HS256")


class WholeRoad(unittest.TestCase):
    def test_fresh_database_to_listed_topics(self):
        with harness.Relay(harness.BINARY, env=ENV) as relay:
            relay.start(admin="127.0.0.1:0")
            self.assertEqual(relay.post("/orders", b"one")[0], 403)
            status, _, body = relay.request("POST", "/api/v1/auth", headers={"Authorization": basic("admin:" + PASSWORD)},
                                            admin=True)
            token = json.loads(body)["token"]
            bearer = {"Authorization": "Bearer " + token, "Content-Type": JSON}
            status, _, body = relay.request("POST", "/api/v1/policy", b'{"subject":"anon","object":"topic-any",'
                                            b'"action":"create"}', bearer, admin=True)
            self.assertEqual((status, body), (200, b"{}"))
            for topic in ("orders", "a<b&c"):
                self.assertEqual(relay.post("/" + topic.replace("<", "%3C"), b"hello")[0], 200)
            status, headers, page = relay.request("GET", "/topic", headers={"Cookie": "jwt=" + token}, admin=True)
            self.assertEqual(status, 200)
            self.assertIn(b"\n<span>orders</span>\n", page)
            self.assertIn(b'<form method="POST" action="/delete">', page)
            # The anonymous poster owns the topics; bob may list only what he was granted.
            status, _, body = relay.request("POST", "/api/v1/policy", b'["bob","topic:default-namespace:orders","list"]',
                                            bearer, admin=True)
            self.assertEqual(status, 200)
            status, _, page = relay.request("GET", "/topic", headers={"Authorization": "Bearer " + token_for("bob")},
                                            admin=True)
            self.assertEqual(status, 200)
            spans = re.findall(rb"<span>(.*?)</span>", page)
            self.assertEqual(spans, [b"orders"])
            self.assertNotIn(b"<form", page)


class UnbuildableService(unittest.TestCase):
    def test_another_admin_password_ends_the_admin_task_and_the_process(self):
        with harness.Relay(harness.BINARY, env=ENV) as relay:
            relay.start(admin="127.0.0.1:0")
            self.assertEqual(relay.request("POST", "/api/v1/auth", headers={"Authorization": basic("admin:" + PASSWORD)},
                                           admin=True)[0], 200)
            relay.stop()  # SIGTERM: the stop flushes, so the credential is durable
            relay.env["TALLOWBRINE_ADMIN_PASSWORD"] = "another-password"
            relay.start(admin="127.0.0.1:0", http=None)
            code = relay.wait(timeout=10)
            self.assertEqual(code, 1)
            self.assertIn("Failed to get the authorisation service: User already exists\n", relay.stderr)
            self.assertIn("One of the tasks completed. Shutting down the application.\n", relay.stderr)
            self.assertNotIn("another-password", relay.stdout + relay.stderr)


if __name__ == "__main__":
    harness.setup_binary()
    unittest.main(verbosity=2)
