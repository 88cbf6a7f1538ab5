"""End to end: messages through the relay once the anonymous user may create topics (granted
through the admin API, as a new user does), concurrent producers and consumers, restarts."""

import os
import socket
import threading
import time
import unittest

import harness

# The engine's flush period is 500 ms; waiting past it makes a write durable.
PAST_FLUSH = 1.5


def parallel(count, work):
    """Runs work(i) for i in range(count) on threads of their own; their results."""
    results = [None] * count
    errors = []

    def run(i):
        try:
            results[i] = work(i)
        except Exception as e:  # surfaced below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return results


class RelayFlow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.relay = harness.Relay(harness.BINARY, env=harness.admin_env())
        harness.start_with_anonymous_create(cls.relay)

    @classmethod
    def tearDownClass(cls):
        cls.relay.close()

    def test_round_trip_fifo_and_offsets_restart(self):
        r = self.relay
        for body in (b"a", b"b", b"c"):
            self.assertEqual(r.post("/orders", body)[::2], (200, b""))
        self.assertEqual(harness.drain(r, "/orders"), [b"a", b"b", b"c"])
        self.assertEqual(r.post("/orders", b"d")[0], 200)
        self.assertEqual(r.get("/orders")[2], b"d")
        # Paths that make one topic; the query is never read.
        self.assertEqual(r.post("/a/b?x=1", b"slash")[0], 200)
        self.assertEqual(r.get("/a-b")[2], b"slash")
        self.assertEqual(r.post("/", b"root1")[0], 200)
        self.assertEqual(r.post("/", b"root2")[0], 200)
        self.assertEqual(harness.drain(r, "/"), [b"root1", b"root2"])

    def test_bodies_chunked_expect_continue_and_large(self):
        r = self.relay
        raw = r.raw(b"POST /chunks HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                    b"3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n"
                    b"GET /chunks HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        self.assertTrue(raw.endswith(b"\r\n\r\nabcdefg"), raw)
        with socket.create_connection(r.http_address, timeout=harness.IO_TIMEOUT) as s:
            s.sendall(b"POST /cont HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n")
            self.assertTrue(s.recv(1024).startswith(b"HTTP/1.1 100 Continue\r\n"))
            s.sendall(b"hello")
            self.assertTrue(s.recv(1024).startswith(b"HTTP/1.1 200 OK\r\n"))
        self.assertEqual(r.get("/cont")[2], b"hello")
        big = bytes((b"0123456789abcdefghijklmnopqrstuvwxyz" * 150000)[: 5 * 1024 * 1024])
        self.assertEqual(r.post("/big", big)[0], 200)
        self.assertEqual(r.get("/big")[2], big)

    def test_sixteen_first_posts_to_a_new_topic_all_succeed(self):
        start = threading.Barrier(16)

        def first_post(i):
            start.wait()
            return self.relay.post("/race-new", b"m%d" % i)[0]

        self.assertEqual(parallel(16, first_post), [200] * 16)
        self.assertEqual(sorted(harness.drain(self.relay, "/race-new")), sorted(b"m%d" % i for i in range(16)))

    def test_producers_and_consumers_race(self):
        def produce(p):
            conn = self.relay.connection()
            try:
                for i in range(200):
                    conn.request("POST", "/race", body=b"%d:%d" % (p, i))
                    resp = conn.getresponse()
                    resp.read()
                    assert resp.status == 200, resp.status
            finally:
                conn.close()

        parallel(8, produce)
        bodies = harness.drain(self.relay, "/race")
        self.assertEqual(len(bodies), 1600)
        self.assertEqual(set(bodies), {b"%d:%d" % (p, i) for p in range(8) for i in range(200)})

        conn = self.relay.connection()
        try:
            for i in range(1000):
                conn.request("POST", "/work", body=b"%d" % i)
                self.assertEqual(conn.getresponse().read(), b"")
        finally:
            conn.close()

        def consume(_):
            return harness.drain(self.relay, "/work")

        taken = [b for part in parallel(8, consume) for b in part]
        self.assertEqual(len(taken), 1000)
        self.assertEqual(set(taken), {b"%d" % i for i in range(1000)})


class Durability(unittest.TestCase):
    def test_kill_and_restart_keeps_acknowledged_messages_in_order(self):
        with harness.Relay(harness.BINARY, env=harness.admin_env()) as relay:
            harness.start_with_anonymous_create(relay)
            taken_before = set()
            for cycle in range(int(os.environ.get("TB_E2E_KILL_CYCLES", "5"))):
                for i in range(20):
                    self.assertEqual(relay.post("/durable", b"%d-%d" % (cycle, i))[0], 200)
                first = relay.get("/durable")[2]
                taken_before.add(first)
                time.sleep(PAST_FLUSH)
                relay.restart(admin="127.0.0.1:0")
                bodies = harness.drain(relay, "/durable")
                self.assertFalse(taken_before & set(bodies), "a taken message came back")
                expected = [b"%d-%d" % (cycle, i) for i in range(20) if b"%d-%d" % (cycle, i) != first]
                self.assertEqual(bodies, expected)

    def test_a_task_that_fails_shuts_the_relay_down_with_exit_1(self):
        # The admin server fails when access control cannot be built, as when the stored admin
        # credential has another password than the setting: the first task to end.
        with harness.Relay(harness.BINARY, env=harness.admin_env()) as relay:
            harness.stored_and_stopped(relay, "/kept", b"before")
            relay.env["TALLOWBRINE_ADMIN_PASSWORD"] = "another-password"
            relay.start(admin="127.0.0.1:0", wait=False)
            self.assertEqual(relay.wait(), 1, relay.stderr)
            self.assertTrue(relay.stderr.endswith("Failed to get the authorisation service: User already exists\n"
                                                  "One of the tasks completed. Shutting down the application.\n"),
                            relay.stderr)
            relay.env["TALLOWBRINE_ADMIN_PASSWORD"] = harness.TEST_ADMIN_PASSWORD
            relay.start(admin="127.0.0.1:0")
            self.assertEqual(relay.get("/kept")[2], b"before")


if __name__ == "__main__":
    harness.setup_binary()
    unittest.main(verbosity=2)
