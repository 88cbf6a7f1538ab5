"""End to end: the admin server of the real binary over HTTP/1 (http.client, raw sockets)
and cleartext HTTP/2 (curl --http2-prior-knowledge): router answers, login, add-policy,
console pages and the whole road from a fresh database to a listed topic."""

import base64
import json
import re
import subprocess
import tempfile
import time
import unittest

import jwt

import harness

PASSWORD = "e2e-admin-password"
SECRET = "e2e-token-secret"
ENV = {"TALLOWBRINE_ADMIN_PASSWORD": PASSWORD, "TALLOWBRINE_TOKEN_SECRET": SECRET}
TEXT = "text/plain; charset=utf-8"
JSON = "application/json"
H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def basic(credentials):
    return "Basic " + base64.b64encode(credentials.encode()).decode()


def token_for(sub, exp_in=3600, key=SECRET, alg="HS256"):
    return jwt.encode({"sub": sub, "exp": int(time.time()) + exp_in}, key, algorithm=alg)


def curl(url, *args):
    """(status, headers as a dict with lower-case names, body bytes) of one curl request."""
    out = subprocess.run(["curl", "-s", "-i", "--max-time", "30"] + list(args) + [url],
                         capture_output=True, check=True).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers, body


class AdminServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.relay = harness.Relay(harness.BINARY, env=ENV).start(admin="127.0.0.1:0")
        host, port = cls.relay.admin_address
        cls.base = "http://%s:%d" % (host, port)

    @classmethod
    def tearDownClass(cls):
        cls.relay.close()
        # A clean run under the sanitizers leaves no report behind.
        assert "Sanitizer" not in cls.relay.stderr, cls.relay.stderr

    def admin(self, method, path, body=None, headers=None):
        return self.relay.request(method, path, body, headers, admin=True)

    def both(self, method, path, headers=None):
        """The same request over HTTP/1.1 and HTTP/2: two (status, headers, body)."""
        headers = headers or {}
        args = ["-X", method] if method != "HEAD" else ["-I"]
        for name, value in headers.items():
            args += ["-H", "%s: %s" % (name, value)]
        h1 = curl(self.base + path, "--http1.1", *args)
        h2 = curl(self.base + path, "--http2-prior-knowledge", *args)
        return h1, h2

    def test_router_answers_alike_over_both_protocols(self):
        cases = [("GET", "/api/v1/auth", 405, "POST"), ("POST", "/", 405, "GET,HEAD"),
                 ("PUT", "/static/output.css", 405, "GET,HEAD"), ("POST", "/rename", 404, None),
                 ("POST", "/delete", 404, None), ("GET", "/api/v1", 404, None), ("GET", "/static", 404, None),
                 ("GET", "/topic/", 404, None)]
        for method, path, status, allow in cases:
            with self.subTest(method=method, path=path):
                for version, (got, headers, body) in zip(("1.1", "2"), self.both(method, path)):
                    self.assertEqual((got, headers.get("allow"), body), (status, allow, b""), version)
                    self.assertEqual(headers.get("content-length"), "0")

    def test_style_sheet_get_head_and_query(self):
        status, headers, sheet = self.admin("GET", "/static/output.css?v=1")
        self.assertEqual((status, headers["content-type"]), (200, "text/css"))
        self.assertIn(b".hover\\:bg-gray-700:hover", sheet)
        (s1, h1, b1), (s2, h2, b2) = self.both("HEAD", "/static/output.css")
        for status, headers, body in ((s1, h1, b1), (s2, h2, b2)):
            self.assertEqual((status, headers["content-type"], headers["content-length"], body),
                             (200, "text/css", str(len(sheet)), b""))
        self.assertEqual(curl(self.base + "/static/output.css", "--http2-prior-knowledge")[2], sheet)

    def test_login(self):
        cases = [({}, 400, TEXT, b"`Authorization` header is missing"),
                 ({"Authorization": "Basic"}, 400, TEXT, b"`Authorization` header must be for basic authentication"),
                 ({"Authorization": "basic YWRtaW46eA=="}, 400, TEXT,
                  b"`Authorization` header must be for basic authentication"),
                 ({"Authorization": "Bearer x"}, 400, TEXT, b"`Authorization` header must be for basic authentication"),
                 ({"Authorization": "Basic YWRtaW46eA"}, 400, TEXT, b"`Authorization` header could not be decoded"),
                 ({"Authorization": basic("admin")}, 401, JSON, b'{"message":"No password provided"}'),
                 ({"Authorization": basic("admin:wrong")}, 401, JSON,
                  b'{"message":"Invalid username or password: Invalid password"}'),
                 ({"Authorization": basic("admin:")}, 401, JSON,
                  b'{"message":"Invalid username or password: Invalid password"}'),
                 ({"Authorization": basic("nobody:x")}, 401, JSON,
                  b'{"message":"Invalid username or password: User not found"}')]
        for headers, status, ctype, body in cases:
            with self.subTest(headers=headers):
                got, got_headers, got_body = self.admin("POST", "/api/v1/auth", b"{}", headers)
                self.assertEqual((got, got_headers.get("content-type"), got_body), (status, ctype, body))
                self.assertNotIn("www-authenticate", got_headers)
        before = int(time.time())
        status, headers, body = self.admin("POST", "/api/v1/auth", None, {"Authorization": basic("admin:" + PASSWORD)})
        self.assertEqual((status, headers["content-type"]), (200, JSON))
        token = json.loads(body)["token"]
        claims = jwt.decode(token, SECRET, algorithms=["HS256"])
        self.assertEqual(sorted(claims), ["exp", "sub"])
        self.assertEqual(claims["sub"], "admin")
        self.assertTrue(before + 3600 <= claims["exp"] <= int(time.time()) + 3600)
        # The same over HTTP/2.
        status, _, body = curl(self.base + "/api/v1/auth", "--http2-prior-knowledge", "-X", "POST",
                               "-u", "admin:" + PASSWORD)
        self.assertEqual(jwt.decode(json.loads(body)["token"], SECRET, algorithms=["HS256"])["sub"], "admin")

    def policy(self, body, headers):
        return self.admin("POST", "/api/v1/policy", body, headers)

    def test_policy_extractor_order_and_refusals(self):
        admin = "Bearer " + token_for("admin")
        bad = "Bearer not-a-token"
        grant = json.dumps({"subject": "carol", "object": "topic:default-namespace:p1", "action": "read"}).encode()
        big = b" " * 2097153
        cases = [
            (None, {}, 400, TEXT, b"`Authorization` header is missing"),
            (b"{", {"Authorization": "Basic eDp5", "Content-Type": JSON}, 400, TEXT,
             b"`Authorization` header must be a bearer token"),
            (grant, {"Authorization": bad, "Content-Type": "text/plain"}, 415, TEXT,
             b"Expected request with `Content-Type: application/json`"),
            (big, {"Authorization": bad, "Content-Type": JSON}, 413, TEXT,
             b"Failed to buffer the request body: length limit exceeded"),
            (b"{\"subject\":", {"Authorization": bad, "Content-Type": JSON}, 400, TEXT, None),
            (b'{"subject":"a","object":"topic-any","action":"create","subject":"b"}',
             {"Authorization": bad, "Content-Type": JSON}, 422, TEXT, None),
            (b'["a","topic-any"]', {"Authorization": bad, "Content-Type": JSON}, 422, TEXT, None),
            (grant, {"Authorization": bad, "Content-Type": JSON}, 401, JSON, b'{"message":"Invalid JWT: Invalid JWT"}'),
            (grant, {"Authorization": "Bearer", "Content-Type": JSON}, 401, JSON,
             b'{"message":"Invalid JWT: Invalid JWT"}'),
            (b'["","topic-any","create"]', {"Authorization": admin, "Content-Type": JSON}, 400, JSON,
             b'{"message":"Invalid request: User cannot be empty"}'),
            (b'["a:b","topic-any","create"]', {"Authorization": admin, "Content-Type": JSON}, 400, JSON,
             b'{"message":"Invalid request: User cannot contain forbidden patterns"}'),
            (b'["carol","topic:default-namespace:a/b","read"]', {"Authorization": admin, "Content-Type": JSON},
             400, JSON, None),
            (b'["carol","topic-any","READ"]', {"Authorization": admin, "Content-Type": JSON}, 400, JSON, None),
            (grant, {"Authorization": "Bearer " + token_for("dave"), "Content-Type": JSON}, 500, JSON,
             b'{"message":"Failed to add policy: Actor not allowed to add permission"}'),
        ]
        for body, headers, status, ctype, expected in cases:
            with self.subTest(body=(body or b"")[:60], headers=headers):
                got, got_headers, got_body = self.policy(body, headers)
                self.assertEqual((got, got_headers.get("content-type")), (status, ctype), got_body)
                if expected is not None:
                    self.assertEqual(got_body, expected)
                elif status == 422:
                    self.assertTrue(got_body.startswith(b"Failed to deserialize the JSON body into the target type: "))
                elif ctype == TEXT:
                    self.assertTrue(got_body.startswith(b"Failed to parse the request body as JSON: "))
                else:
                    self.assertTrue(got_body.startswith(b'{"message":"Invalid request: '), got_body)

    def test_policy_grant_duplicate_and_token_faults(self):
        headers = {"Authorization": "Bearer " + token_for("admin"), "Content-Type": "application/json; charset=utf-8"}
        grant = b'["erin","topic:default-namespace:dup","list"]'
        self.assertEqual(self.policy(grant, headers)[::2], (200, b"{}"))
        self.assertEqual(self.policy(grant, headers)[::2],
                         (500, b'{"message":"Failed to add policy: Failed to add policy because of engine logic"}'))
        for token, line in ((token_for("admin", exp_in=-3600), "JWT error: Error(ExpiredSignature)"),
                            (token_for("admin", key="another-key"), "JWT error: Error(InvalidSignature)"),
                            (token_for("admin", alg="HS512"), "JWT error: Error(InvalidAlgorithm)")):
            with self.subTest(line=line):
                got = self.policy(grant, {"Authorization": "Bearer " + token, "Content-Type": JSON})
                self.assertEqual(got[::2], (401, b'{"message":"Invalid JWT: Invalid JWT"}'))
                self.assertIsNotNone(self.relay.wait_for_line(re.escape(line)))

    def test_policy_over_http2(self):
        headers = ["-H", "Authorization: Bearer " + token_for("admin"), "-H", "Content-Type: application/json"]
        with tempfile.NamedTemporaryFile() as big:
            big.write(b" " * 2097153)
            big.flush()
            status, _, body = curl(self.base + "/api/v1/policy", "--http2-prior-knowledge", *headers,
                                   "--data-binary", "@" + big.name)
        self.assertEqual((status, body), (413, b"Failed to buffer the request body: length limit exceeded"))
        grant = '{"subject":"frank","object":"topic:default-namespace:h2","action":"read"}'
        status, headers_got, body = curl(self.base + "/api/v1/policy", "--http2-prior-knowledge", *headers,
                                         "--data-binary", grant)
        self.assertEqual((status, headers_got["content-type"], body), (200, JSON, b"{}"))

    def test_console_authentication(self):
        token = token_for("admin")
        status, headers, body = self.admin("GET", "/")
        self.assertEqual((status, headers.get("www-authenticate"), body),
                         (401, 'Basic realm="Restricted Area"', b"Unauthorized"))
        self.assertNotIn("content-type", headers)

        status, headers, body = self.admin("GET", "/", headers={"Authorization": basic("admin:" + PASSWORD)})
        self.assertEqual(status, 200)
        self.assertNotIn("content-type", headers)
        cookie = headers["set-cookie"]
        issued = re.fullmatch(r"jwt=([^;]+); Path=/; HttpOnly; SameSite=Strict", cookie).group(1)
        self.assertIn(b"<p>JWT: " + issued.encode() + b"</p>\r\n<p>Needs cookie set: true</p>", body)
        self.assertTrue(body.startswith(b"<!DOCTYPE html>\r\n<html lang=\"en\">\r\n"))
        # The frame's line of eight spaces ends like every other; the content starts a line.
        self.assertIn(b'    <main class="flex-1 p-8 bg-gray-50">\r\n        \r\n<h2>Credentials</h2>\r\n', body)
        self.assertTrue(body.endswith(b"\r\n</body>\r\n</html>\r"))

        status, headers, body = self.admin("GET", "/", headers={"Cookie": "theme=dark; jwt=" + token})
        self.assertEqual(status, 200)
        self.assertNotIn("set-cookie", headers)
        self.assertIn(b"<p>Username: admin</p>\r\n<p>JWT: " + token.encode() + b"</p>\r\n<p>Needs cookie set: false</p>",
                      body)
        # A present but bad header wins over a good cookie.
        status, _, _ = self.admin("GET", "/topic", headers={"Cookie": "jwt=" + token, "Authorization": "Bearer nope"})
        self.assertEqual(status, 401)
        self.assertIsNotNone(self.relay.wait_for_line("Failed to validate jwt: Invalid JWT"))
        # HTTP/2 splits cookies into fields of their own; they still count as one header.
        status, headers, body = curl(self.base + "/", "--http2-prior-knowledge", "-H",
                                     "Cookie: theme=dark; jwt=" + token)
        self.assertEqual((status, "set-cookie" in headers), (200, False))
        # HEAD keeps the status, headers and length of the page.
        status, headers, body = curl(self.base + "/", "--http2-prior-knowledge", "-I", "-H", "Cookie: jwt=" + token)
        self.assertEqual((status, body), (200, b""))
        self.assertEqual(int(headers["content-length"]), len(self.admin("GET", "/", headers={"Cookie": "jwt=" + token})[2]))

    def test_partial_preface_ends_silently(self):
        for n in (1, 16, len(H2_PREFACE) - 1):
            with self.subTest(n=n):
                self.assertEqual(self.relay.raw(H2_PREFACE[:n], admin=True, shutdown_write=True), b"")


if __name__ == "__main__":
    harness.setup_binary()
    unittest.main(verbosity=2)
