"""The link under load and abuse in one real OBS: connect/disconnect cycles,
a hundred linked clients receiving scene changes, unfinished request heads,
the per-connection buffer limit, 10,000 pipelined requests, clients that
vanish mid-frame, and OBS closing while clients are sending.

All through, a linked probe in a process of its own asks for "status" one
request at a time; each test checks that every probe request got its own
reply, in order, and prints the round trips. OBS's memory and open sockets
are read before and after the load, and its leak count at exit.
"""

import json
import re
import sys
import threading
import time
import unittest

from . import load_support as load
from . import support
from .support import obs_session as obs

SCENES = ("Scene", "Scene 2", "Scene 3", "Scene 4")
COLLECTION = obs.collection(
    [obs.scene(name, [obs.scene_item("Colour", 1)]) for name in SCENES],
    [obs.color_source("Colour")],
)
# A cut: each switch is over within a frame, nothing runs into the next one.
COLLECTION["current_transition"] = "Cut"

# Bounds the probe's 99th percentile keeps on a 2-core machine with OBS
# drawing in software, with room to spare; the measured figures are printed.
# (A client that pipelines thousands of requests holds the others up by one
# read's time slice at a time; OBS's own work for a scene switch is what
# the probe waits for longest.)
PROBE_P99_BOUND_MS = 250
# OBS's resident memory may grow this much over the whole load (malloc keeps
# freed memory, Qt keeps its caches); a leak of buffers would pass it.
RSS_GROWTH_BOUND_KIB = 96 * 1024

DISCONNECTED = "[tessil-link] Tessil disconnected"
LINKED = re.compile(r"\[tessil-link\] Tessil .* linked$", re.MULTILINE)
SCENES_SUBSCRIPTION = 1 << 2  # obs-websocket's "Scenes" event category


def log_count(session, text):
    return session.log_text().count(text)


def open_links(session):
    """Links the log shows made and not yet ended."""
    text = session.log_text()
    return len(LINKED.findall(text)) - text.count(DISCONNECTED)


def wait_log_count(session, text, count, timeout=20):
    """Waits until text is in the log exactly count times (OBS writes its
    log asynchronously); returns the last count seen."""
    load.wait_until(lambda: log_count(session, text) >= count, timeout)
    time.sleep(0.2)  # a line too many would show by now
    return log_count(session, text)


def report(title, **figures):
    print("\n[load] %s: %s" % (title, ", ".join("%s=%s" % item for item in figures.items())), file=sys.stderr)


class SceneWatcher(support.JsonWebSocket):
    """An obs-websocket client that only listens to scene events: the
    independent record of the scene changes OBS itself announced."""

    def __init__(self):
        super().__init__(support.WEBSOCKET_URI, subprotocols=["obswebsocket.json"])
        if self.recv().get("op") != 0:
            raise AssertionError("no Hello from obs-websocket")
        self.send({"op": 1, "d": {"rpcVersion": 1, "eventSubscriptions": SCENES_SUBSCRIPTION}})
        if self.recv().get("op") != 2:
            raise AssertionError("not identified by obs-websocket")

    def program_scenes(self, quiet=0.75, timeout=30):
        """Names of every CurrentProgramSceneChanged until none has come
        for quiet seconds."""
        names = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                message = self.recv(quiet)
            except TimeoutError:
                return names
            data = message.get("d", {})
            if message.get("op") == 5 and data.get("eventType") == "CurrentProgramSceneChanged":
                names.append(data["eventData"]["sceneName"])
        raise AssertionError("scene events kept coming for %g s" % timeout)


class LinkUnderLoad(support.PluginTestCase):
    session_options = {"websocket": True, "collection": COLLECTION}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.token = cls.session.token()
        # Warm up: the first links allocate what later ones reuse.
        for _ in range(20):
            with load.RawClient() as client:
                client.link(cls.token)
        time.sleep(0.5)
        cls.sockets_before = load.open_sockets(cls.session.pid)
        cls.rss_before = load.rss_kib(cls.session.pid)
        cls.probe = load.Probe(cls.token)
        cls.addClassCleanup(cls.probe.close)
        cls.figures = {}
        cls.latencies = []

    @classmethod
    def tearDownClass(cls):
        final = cls.probe.stop()
        try:
            released = load.wait_until(lambda: load.open_sockets(cls.session.pid) <= cls.sockets_before, 10)
            rss_after = load.rss_kib(cls.session.pid)
            report(
                "OBS memory and sockets",
                rss_before_kib=cls.rss_before,
                rss_after_kib=rss_after,
                rss_growth_kib=rss_after - cls.rss_before,
                sockets_before=cls.sockets_before,
                sockets_after=load.open_sockets(cls.session.pid),
            )
            for name, figures in sorted(cls.figures.items()):
                report("probe during " + name, **figures)
            report("probe during all the tests", **load.summary(cls.latencies))
            if final["errors"]:
                raise AssertionError("probe: %s" % final["errors"])
            if not released:
                raise AssertionError("OBS holds more sockets after the load than before")
            if rss_after - cls.rss_before > RSS_GROWTH_BOUND_KIB:
                raise AssertionError("OBS grew by %d KiB" % (rss_after - cls.rss_before))
        finally:
            super().tearDownClass()

    def setUp(self):
        self.probe.mark(self._testMethodName)

    def tearDown(self):
        segment = self.probe.mark("between tests")
        figures = load.summary(segment["latencies"])
        self.figures[self._testMethodName] = figures
        self.latencies.extend(segment["latencies"])
        self.assertEqual(segment["errors"], [], "the probe's requests were not all answered in order")
        self.assertGreater(figures["count"], 0, "the probe made no round trip during the test")
        self.assertLess(figures["p99_ms"], PROBE_P99_BOUND_MS, figures)

    def assert_sockets_released(self):
        """OBS closes every socket of the test's connections (the probe's
        stays)."""
        count = load.wait_until(lambda: load.open_sockets(self.session.pid) <= self.sockets_before + 1, 10)
        self.assertTrue(count, "OBS still holds %d sockets" % load.open_sockets(self.session.pid))

    # -- the tests ---------------------------------------------------------

    def test_thousand_connect_link_disconnect_cycles(self):
        """Each cycle links with the token and ends in one of three ways."""
        endings = ("close frame", "TCP close", "TCP reset")
        cycles = 1000
        # An earlier test's client may still be on its way out, its
        # "disconnected" line not yet in the log: counted from here, it
        # would land among the cycles' own. Only the probe's link stays.
        self.assertTrue(load.wait_until(lambda: open_links(self.session) == 1, 10), open_links(self.session))
        linked_before = log_count(self.session, "Tessil cycle linked")
        gone_before = log_count(self.session, DISCONNECTED)
        begin = time.monotonic()
        for cycle in range(cycles):
            client = load.RawClient()
            ready = client.link(self.token, version="cycle")
            self.assertEqual(ready["op"], "ready")
            ending = endings[cycle % len(endings)]
            if ending == "close frame":
                client.send(load.frame(b"\x03\xe8", load.CLOSE))
                self.assertEqual(client.wait_ended(), [(load.CLOSE, b"")])
                client.close()
            elif ending == "TCP close":
                client.close()
            else:
                client.reset()
        seconds = time.monotonic() - begin
        report(
            "connect-link-disconnect",
            cycles=cycles,
            seconds=round(seconds, 2),
            per_cycle_ms=round(seconds / cycles * 1000, 2),
        )
        linked = linked_before + cycles
        self.assertEqual(wait_log_count(self.session, "Tessil cycle linked", linked), linked)
        self.assertEqual(wait_log_count(self.session, DISCONNECTED, gone_before + cycles), gone_before + cycles)
        self.assert_sockets_released()

    def test_hundred_linked_clients_receive_every_scene_change(self):
        clients = []
        self.addCleanup(lambda: [client.close() for client in clients])
        for _ in range(100):
            client = load.RawClient()
            client.link(self.token)
            clients.append(client)
        watcher = SceneWatcher()
        self.addCleanup(watcher.close)
        cases = {
            # Each switch once the previous one was announced: OBS announces
            # every one of them.
            "paced": (40, True),
            # Back to back: OBS may announce several switches as one; the
            # clients get exactly what OBS announced.
            "back to back": (40, False),
        }
        for case, (switches, paced) in cases.items():
            with self.subTest(case):
                names = [SCENES[(i + 1) % len(SCENES)] for i in range(switches)]
                if self.obs.call("GetCurrentProgramScene")["currentProgramSceneName"] == names[0]:
                    names = names[1:] + names[:1]
                received = [[] for _ in clients]
                begin = time.monotonic()
                for name in names:
                    self.obs.call("SetCurrentProgramScene", sceneName=name)
                    if paced:
                        received[0].append(clients[0].recv_json())
                announced = watcher.program_scenes()
                seconds = time.monotonic() - begin
                for index, client in enumerate(clients):
                    while len(received[index]) < len(announced):
                        received[index].append(client.recv_json())
                    # Nothing more is on its way: the next message answers a request.
                    client.send(load.request_frame(index, "status"))
                    reply = client.recv_json()
                    self.assertEqual((reply["op"], reply["id"], reply["data"]["scene"]), ("res", index, names[-1]))
                first = [event.get("name") for event in received[0]]
                expected = [{"op": "event", "event": "scene.changed", "name": name} for name in first]
                for index, events in enumerate(received):
                    self.assertEqual(events, expected, "client %d" % index)
                # obs-websocket may deliver its events in another order.
                self.assertEqual(sorted(first), sorted(announced))
                self.assertEqual(first[-1], names[-1])
                if paced:
                    self.assertEqual(first, names)
                report(
                    "scene changes to 100 clients (%s)" % case,
                    switches=len(names),
                    announced=len(announced),
                    events_delivered=len(announced) * len(clients),
                    seconds=round(seconds, 2),
                )

    def test_unfinished_request_heads_are_held_without_harm(self):
        partial_heads = [
            b"G",
            b"GET / HTTP/1.1",
            b"GET / HTTP/1.1\r\n",
            b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n",
            b"GET / HTTP/1.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n",
            b"GET / HTTP/1.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r",
            b"GET / HTTP/1.1\n\n",  # LF LF never ends a head
            b"\r\n",
            b"",  # connected, never a byte
            load.upgrade_request()[:-1],
        ]
        stalled = []
        self.addCleanup(lambda: [client.close() for client in stalled])
        for head in partial_heads:
            client = load.RawClient().connect()
            if head:
                client.send(head)
            stalled.append(client)
        # Everything else still works meanwhile.
        with load.RawClient() as other:
            other.link(self.token)
            self.assertTrue(other.request("status")["ok"])
        held = load.connections_to(load.LINK_PORT)
        for client in stalled:
            self.assertIn(client.local_port, held)
        for index, client in enumerate(stalled):
            self.assertTrue(client.silent_for(0.2 if index else 2.0), "connection %d answered or closed" % index)
        for client in stalled:
            client.close()
        self.assert_sockets_released()

    def test_buffer_limit_closes_the_connection_one_byte_past_it(self):
        def unfinished_head(client):
            client.connect()
            return b"GET / HTTP/1.1\r\nX-Filler: "

        def linked_with_endless_ping(client):
            client.link(self.token)
            # A ping declaring 2^40 bytes: it can never be complete (a data
            # frame that large closes the connection at its header).
            return bytes([0x89, 0xFF]) + (1 << 40).to_bytes(8, "big") + b"\x00\x00\x00\x00"

        cases = {"request head": unfinished_head, "ping of a linked client": linked_with_endless_ping}
        for case, begin in cases.items():
            with self.subTest(case):
                client = load.RawClient(timeout=30)
                self.addCleanup(client.close)
                start = begin(client)
                filler = load.BUFFER_LIMIT - len(start)
                client.send(start + b"a" * filler)
                port = client.local_port
                # OBS has read every byte: its socket holds none unread.
                drained = load.wait_until(lambda: load.connections_to(load.LINK_PORT).get(port) == 0, 20)
                self.assertTrue(drained, "OBS did not read the %d bytes" % load.BUFFER_LIMIT)
                self.assertTrue(client.silent_for(0.5), "closed at exactly the limit")
                client.send(b"a")
                self.assertEqual(client.wait_ended(), [])
                client.close()
                with load.RawClient() as other:
                    other.link(self.token)
                    self.assertTrue(other.request("status")["ok"])
        self.assert_sockets_released()

    def test_ten_thousand_pipelined_requests_answered_once_in_order(self):
        """Requests, pings and frames that are not requests, all sent before
        any reply is read: each request and each ping is answered exactly
        once, in the order sent."""
        count = 10000
        client = load.RawClient(timeout=30)
        self.addCleanup(client.close)
        client.link(self.token)
        frames, expected = [], []
        for request_id in range(1, count + 1):
            frames.append(load.request_frame(request_id, "status"))
            expected.append(("res", request_id))
            if request_id % 250 == 0:
                frames.append(load.frame(str(request_id), load.PING))
                expected.append(("pong", str(request_id)))
            if request_id % 400 == 0:
                frames.append(load.frame(b"not json"))
                frames.append(load.frame(b"[1, 2]"))
                frames.append(load.frame(b"\x00\x01", 0x2))  # binary: dropped
                frames.append(load.frame(b"", load.PONG))  # unsolicited pong: dropped
        data = b"".join(frames)

        sender = threading.Thread(target=client.send, args=(data,), daemon=True)
        begin = time.monotonic()
        sender.start()
        received = []
        while len(received) < len(expected):
            opcode, payload = client.recv_frame()
            if opcode == load.PONG:
                received.append(("pong", payload.decode()))
                continue
            message = json.loads(payload)
            self.assertEqual(message.get("op"), "res", message)
            self.assertTrue(message["ok"], message)
            self.assertIn("scene", message["data"])
            received.append(("res", message["id"]))
        seconds = time.monotonic() - begin
        sender.join(30)
        self.assertEqual(received, expected)
        # Nothing more was queued: the next request's reply comes next.
        client.next_id = count
        self.assertEqual(client.request("status")["id"], count + 1)
        report(
            "pipelined requests",
            requests=count,
            bytes_sent=len(data),
            seconds=round(seconds, 2),
            requests_per_second=round(count / seconds),
        )

    def test_clients_vanishing_mid_frame(self):
        request = load.request_frame(1, "status")
        # What each client sends before it vanishes.
        stages = {
            "half a request head": (False, load.upgrade_request()[:40]),
            "one byte of a frame": (True, request[:1]),
            "half a masking key": (True, request[:4]),
            "half a payload": (True, request[: len(request) // 2]),
            "half of a large frame": (True, load.frame(b"x" * 60000)[:30000]),
            "a whole request, reply unread": (True, request),
        }
        repeats = 10
        gone_before = log_count(self.session, DISCONNECTED)
        clients = []
        linked = 0
        for case, (link, data) in stages.items():
            for ending in ("close", "reset"):
                for _ in range(repeats):
                    client = load.RawClient()
                    if link:
                        client.link(self.token)
                        linked += 1
                    else:
                        client.connect()
                    clients.append((case, ending, client, data))
        for case, ending, client, data in clients:
            client.send(data)
        for case, ending, client, data in clients:
            if ending == "close":
                client.close()
            else:
                client.reset()
        report("vanishing clients", clients=len(clients), linked=linked)
        self.assertEqual(wait_log_count(self.session, DISCONNECTED, gone_before + linked), gone_before + linked)
        self.assert_sockets_released()
        with load.RawClient() as other:
            other.link(self.token)
            self.assertTrue(other.request("status")["ok"])


class Sender(threading.Thread):
    """A client that keeps sending until the connection ends, for at most
    SENDER_SECONDS and MAX_REQUESTS requests."""

    SENDER_SECONDS = 60
    MAX_REQUESTS = 200000
    IN_FLIGHT = 200  # requests sent and not yet answered, at most

    def __init__(self, kind, token):
        super().__init__(daemon=True)
        self.kind, self.token = kind, token
        self.client = load.RawClient(timeout=30)
        self.messages = []
        self.ended = False
        self.error = None
        self.sent = 0
        self.started_sending = threading.Event()
        self.bulk = 0
        if kind != "slow head":
            self.client.link(token)
        else:
            self.client.connect()

    def run(self):
        try:
            reader = threading.Thread(target=self._read, daemon=True)
            reader.start()
            deadline = time.monotonic() + self.SENDER_SECONDS
            while not self.client.ended and time.monotonic() < deadline and self.sent < self.MAX_REQUESTS:
                self.client.send(self._chunk())
                self.started_sending.set()
            reader.join(self.SENDER_SECONDS)
        except OSError:
            pass  # the connection ended while sending
        finally:
            self.started_sending.set()

    def _chunk(self):
        if self.kind == "requests":
            if self.sent - len(self.messages) >= self.IN_FLIGHT:
                time.sleep(0.001)
                return b""
            batch = b"".join(load.request_frame(self.sent + i + 1, "status") for i in range(50))
            self.sent += 50
            return batch
        if self.kind == "junk":
            self.sent += 1
            time.sleep(0.001)
            return load.frame(b"ping", load.PING) + load.frame(b"\x00" * 100, 0x2) + load.frame(b"{")
        if self.kind == "slow head":
            self.sent += 1
            time.sleep(0.01)
            return b"X-Header-%d: value\r\n" % self.sent
        # "large frame": a ping that never completes, in 32 KiB pieces, up
        # to half the buffer limit; then the connection is only held.
        time.sleep(0.05)
        if self.sent == 0:
            self.sent += 1
            return bytes([0x89, 0xFF]) + (1 << 40).to_bytes(8, "big") + b"\x00" * 4
        if self.bulk >= load.BUFFER_LIMIT // 2:
            return b""
        self.bulk += 32768
        return b"z" * 32768

    def _read(self):
        try:
            while True:
                opcode, payload = self.client.recv_frame(timeout=self.SENDER_SECONDS)
                self.messages.append((opcode, payload))
        except load.ConnectionEnded:
            self.ended = True
        except (OSError, TimeoutError, AssertionError) as error:
            self.error = error


def received(sender):
    """(opcode, message) of what a sender got, text decoded, without OBS's
    start-up "scenes.changed": sent 250 ms after OBS finished loading,
    however busy the machine, it may reach a client that linked before it
    (a refresh hint, not something the client caused)."""
    messages = [
        (opcode, json.loads(payload) if opcode == load.TEXT else payload) for opcode, payload in sender.messages
    ]
    return [m for m in messages if m != (load.TEXT, {"op": "event", "event": "scenes.changed"})]


class ObsClosedWhileClientsSend(support.RunAgainOnObsExitFault):
    """OBS's main window closed while ten clients send as fast as they can:
    OBS exits by itself, unloads the plug-in and leaks nothing."""

    KINDS = ("requests",) * 4 + ("junk",) * 2 + ("slow head",) * 2 + ("large frame",) * 2
    LOAD_SECONDS = 2.0

    @classmethod
    def setUpClass(cls):
        cls.session = support.plugin_session()
        cls.addClassCleanup(cls.session.close)
        cls.session.start()
        cls.session.wait_for_log(support.LISTENING)
        token = cls.session.token()
        cls.senders = []
        cls.addClassCleanup(lambda: [sender.client.close() for sender in cls.senders])
        cls.senders.extend(Sender(kind, token) for kind in cls.KINDS)
        for sender in cls.senders:
            sender.start()
        for sender in cls.senders:
            sender.started_sending.wait(10)
        time.sleep(cls.LOAD_SECONDS)
        begin = time.monotonic()
        cls.session.stop()
        cls.stop_seconds = time.monotonic() - begin
        for sender in cls.senders:
            sender.join(30)
        report(
            "OBS closed under load",
            stop_seconds=round(cls.stop_seconds, 2),
            requests_sent=sum(s.sent for s in cls.senders if s.kind == "requests"),
            replies=sum(len(s.messages) for s in cls.senders if s.kind == "requests"),
            obs_exit_received=sum(b'"obs.exit"' in p for s in cls.senders for _, p in s.messages[-1:]),
        )

    def test_obs_exits_cleanly_without_leaks(self):
        self.assertEqual(self.session.exit_code, 0)
        support.check_clean_stop(self.session)

    def test_every_connection_ended(self):
        for sender in self.senders:
            with self.subTest(sender.kind):
                self.assertFalse(sender.is_alive())
                self.assertTrue(sender.ended, sender.error)

    def test_linked_senders_got_replies_in_order(self):
        """Every reply once, in order, up to the end, then "obs.exit": OBS
        stops reading when it closes and lets each client take what was
        written to it before it closes the socket."""
        for sender in self.senders:
            if sender.kind != "requests":
                continue
            with self.subTest(sender.kind):
                messages = [message for opcode, message in received(sender)]
                self.assertEqual(messages[-1:], [{"op": "event", "event": "obs.exit"}])
                messages.pop()
                self.assertGreater(len(messages), 100)
                self.assertEqual([m["id"] for m in messages], list(range(1, len(messages) + 1)))
                self.assertTrue(all(m["op"] == "res" and m["ok"] for m in messages))

    def test_other_senders_got_pongs_and_obs_exit_or_nothing(self):
        exit_event = (load.TEXT, {"op": "event", "event": "obs.exit"})
        for sender in self.senders:
            if sender.kind == "requests":
                continue
            messages = received(sender)
            with self.subTest(sender.kind):
                if sender.kind == "slow head":
                    self.assertEqual(messages, [])
                elif sender.kind == "large frame":
                    self.assertEqual(messages, [exit_event])
                else:  # junk: a pong for each ping, then obs.exit
                    self.assertEqual(messages[-1:], [exit_event])
                    messages.pop()
                    self.assertGreater(len(messages), 10)
                    self.assertEqual(messages, [(load.PONG, b"ping")] * len(messages))

if __name__ == "__main__":
    unittest.main()
