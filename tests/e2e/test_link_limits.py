"""The link's limits in real OBS: what a client without the token may send
and how long a linked client's message may hold OBS's thread, a slow but
steady reader that is never closed, a pipelining client held back by TCP
rather than cut off, and the "denied" that reaches a client that keeps
writing. One OBS for the class; it must close by itself with 0 leaks.
Figures are printed as "[limits]" lines.
"""

import json
import socket
import sys
import threading
import time

from . import load_support as load
from . import support

# The longest round trip a linked probe may see while the floods run: OBS's
# user-interface thread never held for a visible time.
PROBE_BOUND_MS = 250
FLOOD_SECONDS = 3.0
MIB = 1 << 20


def report(title, **figures):
    print("\n[limits] %s: %s" % (title, ", ".join("%s=%s" % item for item in figures.items())), file=sys.stderr)


def big_array(size):
    """A text frame of about size bytes holding a JSON array of numbers:
    costly to parse, and no message."""
    return load.frame(b"[" + b"0," * (size // 2 - 1) + b"0]")


class UnlinkedArrays(threading.Thread):
    """Connects again and again without the token, each time sending a
    7 MiB array, for FLOOD_SECONDS; keeps what each connection got."""

    def __init__(self):
        super().__init__(daemon=True)
        self.frame = big_array(7 * MIB)
        self.outcomes = []

    def run(self):
        end = time.monotonic() + FLOOD_SECONDS
        while time.monotonic() < end:
            client = load.RawClient(timeout=10)
            try:
                client.connect()
                client.handshake()
                try:
                    client.send(self.frame)
                except OSError:
                    pass  # refused and closed while still sending
                frames = client.wait_ended(timeout=5)
                self.outcomes.append([json.loads(p) if o == load.TEXT else o for o, p in frames])
            except (OSError, TimeoutError, AssertionError) as error:
                self.outcomes.append(repr(error))
            finally:
                client.close()


class LinkedArrays(threading.Thread):
    """A linked client sending the largest arrays a linked frame may hold,
    back to back, each followed by a ping whose pong shows it was handled."""

    def __init__(self, token, size):
        super().__init__(daemon=True)
        self.client = load.RawClient(timeout=10)
        self.client.link(token)
        self.frame = big_array(size)
        self.handled = 0
        self.error = None

    def run(self):
        end = time.monotonic() + FLOOD_SECONDS
        try:
            while time.monotonic() < end:
                self.client.send(self.frame + load.frame(b"p", load.PING))
                if self.client.recv_frame() != (load.PONG, b"p"):
                    raise AssertionError("no pong")
                self.handled += 1
        except (OSError, TimeoutError, AssertionError, load.ConnectionEnded) as error:
            self.error = error
        finally:
            self.client.close()


class LinkLimits(support.PluginTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.token = cls.session.token()
        time.sleep(0.5)  # past the "scenes.changed" of OBS's start-up

    def test_floods_of_arrays_hold_obs_briefly_and_unlinked_ones_are_refused(self):
        probe = load.Probe(self.token)
        self.addCleanup(probe.close)
        probe.mark("floods")
        unlinked = UnlinkedArrays()
        linked = LinkedArrays(self.token, 64 * 1024 - 16)
        unlinked.start()
        linked.start()
        unlinked.join(FLOOD_SECONDS + 30)
        linked.join(FLOOD_SECONDS + 30)
        figures = probe.stop()
        latencies = load.summary(figures["latencies"])
        report(
            "7 MiB arrays without the token, 64 KiB arrays linked",
            unlinked_connections=len(unlinked.outcomes),
            linked_arrays_handled=linked.handled,
            **latencies,
        )
        self.assertEqual(figures["errors"], [])
        self.assertGreater(latencies["count"], 0)
        self.assertLess(latencies["max_ms"], PROBE_BOUND_MS)
        self.assertTrue(unlinked.outcomes)
        for outcome in unlinked.outcomes:
            self.assertEqual(outcome, [{"op": "denied"}])
        self.assertIsNone(linked.error)
        self.assertGreater(linked.handled, 0)

    def test_slow_steady_reader_gets_every_pong_and_stays_open(self):
        """24 pings of 1 MiB, the pongs read at about 0.8 MiB/s after a
        second's pause: the output stays over the limit for longer than
        the 10 s stall time, but the reader keeps taking it."""
        pings = 24
        client = load.RawClient(timeout=30, receive_buffer=4096)
        self.addCleanup(client.close)
        client.link(self.token)
        frames = b"".join(load.frame(b"%04d" % i + b"s" * (MIB - 4), load.PING) for i in range(pings))
        sender = threading.Thread(target=lambda: client.send(frames), daemon=True)
        sender.start()
        time.sleep(1.0)
        begin = time.monotonic()
        slow_until = begin + 12.0
        received = []
        try:
            while len(received) < pings:
                opcode, payload = client.recv_frame(timeout=15)
                self.assertEqual((opcode, len(payload)), (load.PONG, MIB))
                received.append(payload[:4])
                while time.monotonic() < slow_until and (len(received) * MIB) / (time.monotonic() - begin) > 0.8 * MIB:
                    time.sleep(0.02)
        except load.ConnectionEnded:
            pass
        seconds = time.monotonic() - begin
        sender.join(10)
        report("slow steady reader", pongs=len(received), of=pings, seconds=round(seconds, 1), closed=client.ended)
        self.assertFalse(client.ended, "closed after %.1f s with %d of %d pongs" % (seconds, len(received), pings))
        self.assertEqual(received, [b"%04d" % i for i in range(pings)])

    def test_pipelining_client_is_held_back_and_every_request_answered(self):
        """About 11 MiB of "status" requests, more than the input limit,
        written without reading; reading starts half a second later."""
        count = 250000
        client = load.RawClient(timeout=30)
        self.addCleanup(client.close)
        client.link(self.token)
        data = b"".join(load.request_frame(i, "status") for i in range(1, count + 1))
        sender = threading.Thread(target=client.send, args=(data,), daemon=True)
        begin = time.monotonic()
        sender.start()
        time.sleep(0.5)
        ids = []
        try:
            while len(ids) < count:
                message = client.recv_json(timeout=30)
                if message.get("op") == "res":
                    ids.append(message["id"])
        except load.ConnectionEnded:
            pass
        seconds = time.monotonic() - begin
        sender.join(10)
        report(
            "pipelined status requests",
            sent_mib=round(len(data) / MIB, 1),
            answered=len(ids),
            of=count,
            seconds=round(seconds, 1),
            closed=client.ended,
        )
        self.assertFalse(client.ended)
        self.assertEqual(ids, list(range(1, count + 1)))

    def test_denied_reaches_a_client_that_keeps_writing(self):
        """The refused message is followed at once by more frames, each
        written on its own, and the client goes on writing until the
        connection ends (it has more to say than OBS reads).
        "denied" must come every time, and the connection end with the
        stream's end, not a reset (which lets the client's system drop
        what the client had not read yet)."""
        following = load.request_frame(2, "status")
        cases = {
            "wrong token, then 10 frames": (
                load.json_frame({"op": "auth", "token": "not-the-token", "app": "e2e", "version": "1"}),
                10,
            ),
            "request before auth, then 2 frames": (load.request_frame(1, "status"), 2),
        }
        tries = 20
        for case, (first, count) in cases.items():
            with self.subTest(case):
                delivered = clean = 0
                for _ in range(tries):
                    first_frame, ended_cleanly = self.refused_after(first, following, count)
                    delivered += first_frame == (load.TEXT, b'{"op":"denied"}')
                    clean += ended_cleanly
                report("denied: " + case, delivered=delivered, clean_end=clean, of=tries)
                self.assertEqual((delivered, clean), (tries, tries))

    def refused_after(self, first, following, count):
        """Sends first, then count times following, then keeps sending
        following until the connection ends; returns the first frame OBS
        sent back and whether the connection ended cleanly."""
        with load.RawClient(timeout=10) as client:
            client.connect()
            client.handshake()
            reading = threading.Event()

            def keep_writing():
                try:
                    client.send(first)
                    for sent in range(1000):
                        client.send(following)
                        if sent == count:
                            reading.set()
                except OSError:
                    pass  # refused and closed meanwhile
                reading.set()

            writer = threading.Thread(target=keep_writing, daemon=True)
            writer.start()
            reading.wait(10)
            reader = client.reader
            clean = False
            while True:
                try:
                    data = client.sock.recv(65536)
                except ConnectionResetError:
                    break
                if not data:
                    clean = True
                    break
                reader.feed(data)
            try:
                client.sock.shutdown(socket.SHUT_WR)
            except OSError:
                pass  # reset
            writer.join(10)
            return reader.next(), clean
