"""Real OBS with the plug-in, for the tests of the link's client libraries
(clients/js): the tests start this driver as a child process and steer OBS
through it.

    /usr/bin/python3 -m tests.clients.obs_driver [--websocket] [--browser-sources]

Run from the repository's root, inside a network namespace of its own
(scripts/in-netns.sh), with TESSIL_PLUGIN_DIR and TESSIL_OBS_BINARY as for
the end-to-end suite (tests/e2e/support.py). OBS starts with the driver's
scene collection, squad POV sources and replay buffer; once the plug-in
listens the driver prints one JSON line describing the session, then reads
one JSON command a line on stdin and answers each with one JSON line,
{"ok": true, ...} or {"ok": false, "error": text}:

    {"cmd": "stop"}           close OBS as a user does; "clean" and
                              "problems" tell whether it exited cleanly
    {"cmd": "start"}          start OBS again on the same configuration; the
                              answer is the session line again
    {"cmd": "obs", "request": "SetCurrentProgramScene", "data": {...}}
                              an obs-websocket request (with --websocket);
                              "data" of the answer is its responseData
    {"cmd": "rtmp-listener"}  an ffmpeg taking one RTMP publisher at the
                              stream service's address, until the driver ends
    {"cmd": "outputs-idle"}   waits until OBS has let go of every output

At the end of stdin OBS is closed and the driver exits. Nothing else is
written to stdout.
"""

import argparse
import json
import sys
import time

from tests.e2e import support
from tests.e2e.support import obs_session as obs

FEEDS = ("Cam A", "Cam B")
CANVAS = (1280, 720)


def full_screen(source_name, item_id):
    """A squad POV feed as a user places it: hidden, over the whole canvas."""
    return obs.scene_item(
        source_name, item_id, visible=False, bounds_type=2, bounds={"x": float(CANVAS[0]), "y": float(CANVAS[1])}
    )


def client_collection():
    """Two scenes, each with the two feeds; "Main" also with the streamer's
    own view and an overlay; a cut, so that every switch is announced at
    once."""
    collection = obs.collection(
        [
            obs.scene(
                "Main",
                [
                    obs.scene_item("Own View", 1),
                    obs.scene_item("Overlay", 2),
                    full_screen("Cam A", 3),
                    full_screen("Cam B", 4),
                ],
            ),
            obs.scene("Second", [full_screen("Cam B", 1), full_screen("Cam A", 2)]),
        ],
        [obs.color_source(name, 64, 36) for name in ("Own View", "Overlay") + FEEDS],
    )
    collection["current_transition"] = "Cut"
    return collection


class Driver:
    def __init__(self, websocket, browser_sources):
        self.websocket = websocket
        self.session = support.plugin_session(
            collection=client_collection(),
            plugin_config={"povSources": [{"name": name} for name in FEEDS]},
            websocket=websocket,
            profile_ini=obs.REPLAY_BUFFER_PROFILE,
            stream_service=support.RTMP_SERVICE,
        )
        self.session.prepare()
        if browser_sources:
            self.session.install_plugin(support.browser_stand_in_dir())
        self.obs = None
        self.listeners = []

    def start(self):
        session = self.session
        session.start()
        session.wait_for_log(support.LISTENING)
        if self.websocket:
            session.wait_for_log(support.WEBSOCKET_STARTED)
            self.obs = support.ObsWebSocket()
        return {
            "ok": True,
            "port": obs.LINK_PORT,
            "token": session.token(),
            "tokenFile": session.token_path,
            "configHome": session.config_home,
            "recordingsDir": session.recordings_dir,
            "obsVersion": session.host.version_text,
            "povSources": list(FEEDS),
        }

    def stop(self):
        if self.obs is not None:
            self.obs.close()
            self.obs = None
        self.session.stop()
        try:
            support.check_clean_stop(self.session)
            problems = ""
        except AssertionError as error:
            problems = str(error)
        return {"ok": True, "exitCode": self.session.exit_code, "clean": not problems, "problems": problems}

    def obs_request(self, request, data=None):
        if self.obs is None:
            raise RuntimeError("obs-websocket is not on (--websocket) or OBS is not running")
        return {"ok": True, "data": self.obs.call(request, **(data or {}))}

    def rtmp_listener(self):
        self.listeners.append(support.start_rtmp_listener())
        return {"ok": True}

    def outputs_idle(self, timeout=30.0):
        deadline = time.monotonic() + timeout
        while any(output["outputActive"] for output in self.obs.call("GetOutputList")["outputs"]):
            if time.monotonic() > deadline:
                raise RuntimeError("OBS's outputs still active after %g s" % timeout)
            time.sleep(0.02)
        return {"ok": True}

    def handle(self, command):
        name = command.get("cmd")
        if name == "stop":
            return self.stop()
        if name == "start":
            return self.start()
        if name == "obs":
            return self.obs_request(command["request"], command.get("data"))
        if name == "rtmp-listener":
            return self.rtmp_listener()
        if name == "outputs-idle":
            return self.outputs_idle()
        raise RuntimeError("no command %r" % name)

    def close(self):
        if self.obs is not None:
            self.obs.close()
        for listener in self.listeners:
            obs.end_process(listener)
        self.session.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--websocket", action="store_true", help="turn obs-websocket on, as OBS's independent view")
    parser.add_argument(
        "--browser-sources", action="store_true", help="load the stand-in module that makes browser sources"
    )
    args = parser.parse_args()

    answers = sys.stdout
    sys.stdout = sys.stderr  # whatever else prints goes beside the answers

    def answer(message):
        answers.write(json.dumps(message) + "\n")
        answers.flush()

    driver = Driver(args.websocket, args.browser_sources)
    try:
        try:
            answer(driver.start())
        except Exception as error:
            answer({"ok": False, "error": "OBS did not start: %s" % error})
            return 1
        for line in sys.stdin:
            if not line.strip():
                continue
            try:
                answer(driver.handle(json.loads(line)))
            except Exception as error:
                answer({"ok": False, "error": "%s: %s" % (type(error).__name__, error)})
    finally:
        driver.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
