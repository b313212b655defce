"""What one client's requests may cost OBS, and what the link promises about
OBS's browser sources, in real OBS.

- A delayed squad POV step is replaced by the next request: a client that
  sends any number of pov.show/pov.hide with long delays leaves OBS's memory
  as it was.
- ready and status say whether OBS can make browser sources at all (it
  cannot without its browser module: Debian's OBS and the test hosts), as
  obs-websocket's list of input kinds independently tells.
"""

import unittest

from . import load_support as load
from . import support
from .support import obs_session as obs

COLLECTION = obs.collection(
    [obs.scene("Main", [obs.scene_item("Cam A", 1, visible=False), obs.scene_item("Cam B", 2, visible=False)])],
    [obs.color_source("Cam A"), obs.color_source("Cam B")],
)
# About 23 days: a step that would never run within the test.
FAR_AWAY_MS = 2000000000
REQUESTS = 60000
BATCH = 500


class RequestBounds(support.ObsViewTestCase):
    session_options = {
        "websocket": True,
        "collection": COLLECTION,
        "plugin_config": {"povSources": [{"name": "Cam A"}, {"name": "Cam B"}]},
    }

    def pipelined(self, raw, requests):
        """Sends the requests in batches, each batch's replies read before
        the next goes; returns how many were answered ok."""
        answered = 0
        for start in range(0, len(requests), BATCH):
            batch = requests[start : start + BATCH]
            first = raw.next_id + 1
            raw.send(b"".join(load.request_frame(first + i, cmd, args) for i, (cmd, args) in enumerate(batch)))
            raw.next_id += len(batch)
            expected = first
            while expected <= raw.next_id:
                message = raw.recv_json()
                if message.get("op") != "res":
                    continue
                self.assertEqual(message["id"], expected)
                answered += message["ok"]
                expected += 1
        return answered

    def test_superseded_pov_steps_leave_no_memory_behind(self):
        raw = load.RawClient()
        raw.link(self.session.token())
        self.addCleanup(raw.close)
        warm = [("pov.show", {"slot": 0, "delayMs": FAR_AWAY_MS})] * BATCH
        self.pipelined(raw, warm)
        before = load.rss_kib(self.session.pid)
        requests = []
        for i in range(REQUESTS // 2):
            requests.append(("pov.show", {"slot": i % 2, "delayMs": FAR_AWAY_MS}))
            requests.append(("pov.hide", {"delayMs": FAR_AWAY_MS, "minShownMs": FAR_AWAY_MS}))
        self.assertEqual(self.pipelined(raw, requests), REQUESTS)
        growth = load.rss_kib(self.session.pid) - before
        print("\n[request bounds] %d delayed pov requests: OBS grew by %d KiB" % (REQUESTS, growth))
        # Before, each pending step kept a timer and its closure: about
        # 790 bytes a request, 46 MiB here.
        self.assertLess(growth, 8 * 1024)

        # The last request still acts: a show without delay shows Cam B.
        self.assertEqual(self.request("pov.show", {"slot": 1}), {"ok": True})
        self.session.wait_for_log(r"\[tessil-link\] POV: showing Cam B")
        self.assertEqual(self.flags(), {"povShown": True, "dualShown": False})
        self.assertEqual(self.request("pov.hide"), {"ok": True})
        self.session.wait_for_log(r"\[tessil-link\] POV: back to your own view")

    def test_ready_and_status_say_whether_obs_makes_browser_sources(self):
        kinds = self.obs.call("GetInputKindList", unversioned=False)["inputKinds"]
        available = "browser_source" in kinds
        self.assertIs(self.client.ready["browserSources"], available)
        self.assertIs(self.request("status")["data"]["browserSources"], available)


if __name__ == "__main__":
    unittest.main()
