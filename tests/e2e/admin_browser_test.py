"""End to end in a real browser: headless Chromium (driven over its DevTools pipe) logs in to
the console with Basic credentials, is handed the cookie, loads the topic list by the cookie
alone with the style sheet applied, and leaves screenshots as test artefacts."""

import base64
import json
import os
import select
import shutil
import subprocess
import tempfile
import time
import unittest

import harness

PASSWORD = "e2e-admin-password"
ENV = {"TALLOWBRINE_ADMIN_PASSWORD": PASSWORD, "TALLOWBRINE_TOKEN_SECRET": "e2e-token-secret"}
CHROMIUM = shutil.which("chromium")
TIMEOUT = 60.0


class DevTools:
    """The browser's DevTools protocol over --remote-debugging-pipe: JSON messages ended by NUL,
    commands on fd 3, answers and events on fd 4."""

    def __init__(self, profile):
        to_browser_r, self._to_browser = os.pipe()
        self._from_browser, from_browser_w = os.pipe()
        # Child side: fd 3 reads commands, fd 4 writes answers (the pipes' own numbers are
        # above 4, as 0-2 are taken and the four ends are made in order).
        self.proc = subprocess.Popen(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--remote-debugging-pipe",
             "--user-data-dir=" + profile, "--window-size=1024,768", "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            pass_fds=(3, 4), preexec_fn=lambda: (os.dup2(to_browser_r, 3), os.dup2(from_browser_w, 4)))
        os.close(to_browser_r)
        os.close(from_browser_w)
        self._buffer = b""
        self._next_id = 0
        self.events = []

    def close(self):
        try:
            self.send("Browser.close")
        except Exception:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        os.close(self._to_browser)
        os.close(self._from_browser)

    def _read_message(self, deadline):
        while b"\0" not in self._buffer:
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not select.select([self._from_browser], [], [], remaining)[0]:
                raise AssertionError("the browser did not answer in time")
            chunk = os.read(self._from_browser, 1 << 20)
            if not chunk:
                raise AssertionError("the browser closed its pipe")
            self._buffer += chunk
        message, _, self._buffer = self._buffer.partition(b"\0")
        return json.loads(message)

    def send(self, method, session=None, **params):
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params}
        if session:
            message["sessionId"] = session
        os.write(self._to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + TIMEOUT
        while True:
            answer = self._read_message(deadline)
            if answer.get("id") == self._next_id:
                if "error" in answer:
                    raise AssertionError("%s failed: %s" % (method, answer["error"]))
                return answer["result"]
            self.events.append(answer)

    def wait_event(self, method, session):
        deadline = time.monotonic() + TIMEOUT
        while True:
            for i, event in enumerate(self.events):
                if event.get("method") == method and event.get("sessionId") == session:
                    return self.events.pop(i)
            self.events.append(self._read_message(deadline))


@unittest.skipUnless(CHROMIUM, "chromium is not installed")
class ConsoleInBrowser(unittest.TestCase):
    def setUp(self):
        self.relay = harness.Relay(harness.BINARY, env=ENV).start(admin="127.0.0.1:0")
        self.profile = tempfile.mkdtemp(prefix="tallowbrine-chromium.")
        # Screenshots stay next to the build's binaries.
        self.artefacts = os.path.join(os.path.dirname(os.path.dirname(harness.BINARY)), "test-artefacts")
        os.makedirs(self.artefacts, exist_ok=True)
        self.browser = DevTools(self.profile)

    def tearDown(self):
        self.browser.close()
        self.relay.close()
        shutil.rmtree(self.profile, ignore_errors=True)

    def load(self, session, url):
        self.browser.send("Page.navigate", session, url=url)
        self.browser.wait_event("Page.loadEventFired", session)

    def evaluate(self, session, expression):
        return self.browser.send("Runtime.evaluate", session, expression=expression, returnByValue=True)["result"]["value"]

    def screenshot(self, session, name):
        data = self.browser.send("Page.captureScreenshot", session, format="png")["data"]
        with open(os.path.join(self.artefacts, name), "wb") as f:
            f.write(base64.b64decode(data))

    def test_login_home_and_topic_list(self):
        host, port = self.relay.admin_address
        base = "http://%s:%d" % (host, port)
        # A topic to list: the admin lets anonymous posters create topics, then one is posted.
        basic = base64.b64encode(("admin:" + PASSWORD).encode()).decode()
        token = json.loads(self.relay.request("POST", "/api/v1/auth", headers={"Authorization": "Basic " + basic},
                                              admin=True)[2])["token"]
        status, _, _ = self.relay.request("POST", "/api/v1/policy", b'["anon","topic-any","create"]',
                                          {"Authorization": "Bearer " + token, "Content-Type": "application/json"},
                                          admin=True)
        self.assertEqual(status, 200)
        self.assertEqual(self.relay.post("/orders", b"hello")[0], 200)
        target = self.browser.send("Target.createTarget", url="about:blank")["targetId"]
        session = self.browser.send("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        self.browser.send("Page.enable", session)
        self.browser.send("Network.enable", session)

        self.load(session, "http://admin:%s@%s:%d/" % (PASSWORD, host, port))
        text = self.evaluate(session, "document.body.innerText")
        self.assertIn("Username: admin", text)
        self.assertIn("Needs cookie set: true", text)
        # The style sheet is applied: the sidebar has its colour, the heading its size.
        self.assertEqual(self.evaluate(session, "getComputedStyle(document.querySelector('aside')).backgroundColor"),
                         "rgb(31, 41, 55)")
        self.assertEqual(self.evaluate(session, "getComputedStyle(document.querySelector('h1')).fontSize"), "24px")
        # Scripts cannot read the cookie; the browser holds it with the safe attributes.
        self.assertEqual(self.evaluate(session, "document.cookie"), "")
        cookies = self.browser.send("Network.getCookies", session, urls=[base + "/"])["cookies"]
        self.assertEqual([(c["name"], c["path"], c["httpOnly"], c["sameSite"], c["secure"], c["session"])
                          for c in cookies], [("jwt", "/", True, "Strict", False, True)])
        self.screenshot(session, "console-home.png")

        # The topic list by the cookie alone.
        self.load(session, base + "/topic")
        self.assertEqual(self.evaluate(session, "document.querySelector('main h2').innerText"), "Topics")
        self.assertEqual(self.evaluate(session, "[...document.querySelectorAll('main span')].map(s => s.innerText)"),
                         ["orders"])
        self.assertEqual(self.evaluate(session, "document.querySelectorAll('main form').length"), 2)
        self.assertEqual(self.evaluate(session, "getComputedStyle(document.querySelector('main')).backgroundColor"),
                         "rgb(249, 250, 251)")
        self.screenshot(session, "console-topics.png")


if __name__ == "__main__":
    harness.setup_binary()
    unittest.main(verbosity=2)
