"""A seeded random walk through what a streamer and the linked app do to
one real OBS at the same time, with the link's promises checked after
every step.

The streamer's side goes through obs-websocket: items reordered, added,
removed and hidden, inputs and scenes renamed, scenes added and removed,
studio mode on and off, transitions (Cut and Fade) and the switch to a
second scene collection and back (not in OBS 32, which fails such a
switch by itself: ObsHost.switches_collections_cleanly). The app's side is
a linked client sending scene.set, item.visible, pov.show/pov.hide,
dual.show/dual.hide and overlays.install (OBS loads the stand-in browser
module). After each step (once its deferred work is due):

- every request was answered once, with the answer its arguments and the
  state before call for;
- the program scene is the one last asked for, by the app or the streamer;
- every item of the streamer's has the visibility the last request that
  touched it gave; status's povShown and dualShown say what was last asked;
- no scene holds more than one window of a feed, or more than one visible
  window; the window is shown where the last dual.show put it, and nowhere
  while a squad POV is full-screen or after dual.hide;
- no item of the streamer's is taken for the window: scenes.list (which
  leaves windows out) still lists it, and in the collection OBS saves at a
  switch and at exit no item of the streamer's carries the window's mark;
- a linked probe in a process of its own, asking "status" one request at a
  time, got exactly one answer per request and never waited over 250 ms
  (OBS's thread was never held longer), except in a switch of collection
  or of studio mode, OBS's own work (measured, not bounded); on a machine
  with more runnable work than cores, a longer wait counts only when OBS's
  main thread used 250 ms of CPU in that step;
- at the end OBS exits cleanly with no leaks (PluginTestCase).

The streamer's items are the ones the collections were written with and the
ones the test adds; any other item is one of the plug-in's windows.

Environment:
  TESSIL_EXPLORE_SEED     the seed (default: a random one, printed)
  TESSIL_EXPLORE_STEPS    run exactly this many steps, or else
  TESSIL_EXPLORE_SECONDS  start steps for this long (default 60)
  TESSIL_EXPLORE_HISTORY  how many of the last steps a failure lists (15)
A failure names the seed and the step; TESSIL_EXPLORE_SEED=S
TESSIL_EXPLORE_STEPS=N replays the same steps up to it.
"""

import collections
import copy
import json
import os
import random
import sys
import time
import traceback
import unittest

from . import load_support as load
from . import support
from .support import obs_session as obs

FEEDS = ("Cam A", "Cam B")
FEED_SIZES = {"Cam A": (320, 240), "Cam B": (320, 180)}
CANVAS = (1280, 720)
MARKER = "tessil-link-dual-pov"
OVERLAY_PREFIX = "Tessil \u00b7 "
PROBE_BOUND_MS = 250
DEFAULT_SECONDS = 60.0
# Seconds within which a step's deferred work (delays up to 300 ms, the
# window's 480 ms pop-in and 320 ms pop-out, a 500 ms return) is surely done.
SETTLE = 6.0
POLL = 0.03
FADE_MS = 120
MAX_ITEMS_PER_SCENE = 9
MAX_SCENES = 6


def feed_item(name, item_id):
    """A feed as a streamer places it: hidden, fitted to the canvas."""
    return obs.scene_item(
        name, item_id, visible=False, bounds_type=2, bounds={"x": float(CANVAS[0]), "y": float(CANVAS[1])}
    )


def sources():
    return [obs.color_source("Own View", 64, 36), obs.color_source("Badge", 32, 32)] + [
        obs.color_source(name, *size) for name, size in FEED_SIZES.items()
    ]


COLLECTION = obs.collection(
    [
        obs.scene(
            "Main",
            [obs.scene_item("Own View", 1), feed_item("Cam A", 2), feed_item("Cam B", 3), obs.scene_item("Badge", 4)],
        ),
        obs.scene("Second", [feed_item("Cam B", 1), feed_item("Cam A", 2), obs.scene_item("Badge", 3)]),
        obs.scene("Third", [obs.scene_item("Own View", 1)]),
    ],
    sources(),
    name="Test",
    current="Main",
)
COLLECTION["current_transition"] = "Cut"

OTHER_COLLECTION = obs.collection(
    [
        obs.scene(
            "Stage",
            [obs.scene_item("Own View", 1), feed_item("Cam A", 2), feed_item("Cam B", 3), obs.scene_item("Badge", 4)],
        ),
        obs.scene("Backstage", [obs.scene_item("Cam A", 1), obs.scene_item("Own View", 2)]),
    ],
    sources(),
    name="Other",
    current="Stage",
)
OTHER_COLLECTION["current_transition"] = "Cut"


def main_thread_cpu_ms(pid):
    """CPU time OBS's main (user-interface) thread has used, in ms."""
    with open("/proc/%d/task/%d/stat" % (pid, pid)) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000 / os.sysconf("SC_CLK_TCK")


def machine_overloaded():
    """More runnable work than cores: a process may then wait its turn for
    longer than any bound, whatever OBS does."""
    return os.getloadavg()[0] > (os.cpu_count() or 1)


class Item:
    """One of the streamer's items: its source and the visibility the last
    request that touched it gave (None: not known)."""

    def __init__(self, source, visible):
        self.source = source
        self.visible = visible

    def __repr__(self):
        return "Item(%r, %r)" % (self.source, self.visible)


class Collection:
    """What the test knows of one scene collection."""

    def __init__(self, data):
        self.name = data["name"]
        self.scenes = collections.OrderedDict()  # name -> {item id: Item}
        for source in data["sources"]:
            if source["id"] == "scene":
                self.scenes[source["name"]] = {
                    item["id"]: Item(item["name"], item["visible"]) for item in source["settings"]["items"]
                }
        self.program = data["current_program_scene"]

    @property
    def inputs(self):
        """The inputs the streamer's items show. OBS keeps an input only
        while an item shows it, and destroys it on a thread of its own, so
        one whose last item went is not asked for again."""
        return {item.source for items in self.scenes.values() for item in items.values()}

    def last_of_a_feed(self, items):
        """Whether removing items (of the streamer's) would leave a feed
        without one: the link's configuration names the feeds."""
        gone = collections.Counter(item.source for item in items)
        left = collections.Counter(item.source for scene in self.scenes.values() for item in scene.values())
        return any(gone[feed] >= left[feed] for feed in FEEDS if gone[feed])

    def items_of(self, source):
        """(scene, item id) of the streamer's items of a source."""
        return [(scene, i) for scene, items in self.scenes.items() for i, item in items.items() if item.source == source]


class Model:
    """The state the requests and actions so far call for."""

    def __init__(self):
        self.collections = {"Test": Collection(COLLECTION), "Other": Collection(OTHER_COLLECTION)}
        self.current = "Test"
        self.studio = False
        self.transition = "Cut"
        self.pov_shown = False
        self.dual_wanted = False
        self.dual_source = None
        self.dual_scene = None  # (collection, scene) the window was put in
        # In studio mode, OBS's private copy of the program scene, made at
        # each transition: (collection, scene name, the sources of its
        # items). Item commands act on it too, so an item the streamer
        # removed since is still found there.
        self.program_copy = None
        self.window_removed = False
        self.counter = 0

    @property
    def coll(self):
        return self.collections[self.current]

    def copy_program(self):
        """OBS has just made the program scene's copy (studio mode)."""
        scene = self.coll.scenes[self.coll.program]
        self.program_copy = (self.current, self.coll.program, {item.source for item in scene.values()})

    def in_program_copy(self, name):
        """Whether OBS's copy of the program scene shows the source."""
        copy = self.program_copy
        return self.studio and copy is not None and copy[:2] == (self.current, self.coll.program) and name in copy[2]

    def new_name(self, prefix):
        self.counter += 1
        return "%s %d" % (prefix, self.counter)


class Explorer:
    """Runs the steps of one seed against one OBS."""

    def __init__(self, case, rng):
        self.case = case
        self.obs = case.obs
        self.client = case.client
        self.probe = case.probe
        self.rng = rng
        self.model = Model()
        self.history = []
        self.last_request = None
        self.figures = collections.Counter()
        self.probe_max_ms = 0.0
        self.probe_round_trips = 0
        self.reply_max_ms = 0.0
        self.slowest_step = None
        self.obs_work_max_ms = 0.0
        self.waits_on_busy_machine = []
        # Until then a deferred step or an animation may still act: a step
        # is over only then, so that the same seed takes the same steps.
        self.busy_until = 0.0

    # -- the link -------------------------------------------------------------

    def request(self, cmd, args=None):
        self.last_request = (cmd, args)
        sent = time.monotonic()
        reply = self.client.request(cmd, args)
        self.reply_max_ms = max(self.reply_max_ms, (time.monotonic() - sent) * 1000)
        if (reply.pop("op"), reply.pop("id")) != ("res", self.client.last_id):
            raise AssertionError("a reply that is not the request's: %r" % reply)
        self.client.events = []
        return reply

    def expect_reply(self, reply, expected):
        if reply != expected:
            raise AssertionError("reply %r, expected %r" % (reply, expected))

    # -- a step ---------------------------------------------------------------

    def step(self, number):
        actions = [
            (3, self.scene_set),
            (3, self.item_visible),
            (2, self.pov_show),
            (2, self.pov_hide),
            (2, self.dual_show),
            (2, self.dual_hide),
            (1, self.overlays_install),
            (2, self.reorder),
            (1, self.add_item),
            (1, self.add_input),
            (1, self.remove_item),
            (1, self.toggle_own_item),
            (1, self.rename_input),
            (1, self.rename_scene),
            (1, self.add_scene),
            (1, self.remove_scene),
            (1, self.studio_mode),
            (1, self.set_transition),
            (2, self.switch_program),
            (1, self.switch_collection),
        ]
        if not obs.current_host().switches_collections_cleanly:
            actions = [(weight, action) for weight, action in actions if action != self.switch_collection]
        weights = [weight for weight, _ in actions]
        action = self.rng.choices([a for _, a in actions], weights)[0]
        cpu_before = main_thread_cpu_ms(self.case.session.pid)
        try:
            label = action()
        except Exception:
            self.history.append("%d: %s (did not finish)" % (number, action.__name__))
            raise
        self.history.append("%d: %s" % (number, label))
        self.figures[action.__name__] += 1
        self.settle_transition()
        self.check()
        segment = self.probe.mark("after %d" % number)
        if segment["errors"]:
            raise AssertionError("probe: %s" % segment["errors"])
        self.probe_round_trips += len(segment["latencies"])
        worst = max(segment["latencies"], default=0) * 1000
        if action in (self.switch_collection, self.studio_mode):
            # OBS loads a collection, and builds or tears down its studio
            # mode views, on its own thread: measured, not bounded (the
            # first switch to studio mode alone took 250 ms here).
            self.obs_work_max_ms = max(self.obs_work_max_ms, worst)
            return
        if worst > PROBE_BOUND_MS:
            # On a machine with more work than cores, only a step in which
            # OBS's thread itself worked that long counts: a thread held
            # has used the time, one waiting for a core has not. (A hold
            # spent waiting on a lock then goes unnoticed.)
            cpu = main_thread_cpu_ms(self.case.session.pid) - cpu_before
            if not machine_overloaded() or cpu >= PROBE_BOUND_MS:
                raise AssertionError(
                    "the probe waited %.0f ms for one answer during this step; OBS's thread worked %.0f ms "
                    "in it; load average %.1f" % (worst, cpu, os.getloadavg()[0])
                )
            self.waits_on_busy_machine.append(round(worst))
            return
        if worst > self.probe_max_ms:
            self.probe_max_ms = worst
            self.slowest_step = label

    def settle_transition(self):
        if self.model.transition == "Cut":
            return
        time.sleep(FADE_MS / 1000 + 0.15)
        # On a busy machine OBS's video thread can end a fade past its
        # length, and in studio mode the plug-in rightly refuses scene.set
        # while one runs: the next step must find it over. Cursor 1.0 is
        # "no transition".
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            if self.obs.call("GetCurrentSceneTransitionCursor")["transitionCursor"] >= 1.0:
                return
            time.sleep(0.02)

    # -- the app's requests -----------------------------------------------------

    def pick_scene(self):
        return self.rng.choice(list(self.model.coll.scenes))

    def scene_set(self):
        m = self.model
        name = self.pick_scene() if self.rng.random() < 0.9 else "Nowhere"
        reply = self.request("scene.set", {"name": name})
        previous = m.coll.program
        if name not in m.coll.scenes:
            self.expect_reply(
                reply,
                {"ok": False, "error": "no scene named Nowhere", "code": "scene_not_found", "data": {"previous": previous}},
            )
        else:
            self.expect_reply(reply, {"ok": True, "data": {"previous": previous}})
            m.coll.program = name
            if m.studio and name != previous:
                m.copy_program()
        return "scene.set %s" % name

    def item_visible(self):
        m = self.model
        names = sorted(m.coll.inputs) + ["Nobody"]
        name = self.rng.choice(names)
        args = {"name": name}
        toggle = self.rng.random() < 0.3
        if toggle:
            args["toggle"] = True
        else:
            args["visible"] = self.rng.random() < 0.5
        where = self.rng.random()
        if where < 0.3:
            args["allScenes"] = True
            scenes = list(m.coll.scenes)
        elif where < 0.6:
            scenes = [m.coll.program]
        else:
            args["scene"] = self.pick_scene()
            scenes = [args["scene"]]
        reply = self.request("item.visible", args)
        targets = [(s, i) for s in scenes for i, item in m.coll.scenes[s].items() if item.source == name]
        if not targets and m.coll.program in scenes and m.in_program_copy(name):
            # Only OBS's copy of the program scene still has one.
            if not reply.get("ok") or reply["data"].get("found") is not True:
                raise AssertionError("item.visible %r answered %r; OBS's program copy shows it" % (args, reply))
            if not toggle:
                self.expect_reply(reply, {"ok": True, "data": {"found": True, "visible": args["visible"]}})
        elif not targets:
            error = (
                "no source named %s in any scene" % name
                if args.get("allScenes")
                else "no source named %s in scene %s" % (name, scenes[0])
            )
            self.expect_reply(reply, {"ok": False, "error": error, "code": "source_not_found", "data": {"found": False}})
        else:
            if not reply.get("ok"):
                raise AssertionError("item.visible %r failed: %r; the streamer's items: %r" % (args, reply, targets))
            visible = reply["data"]["visible"]
            if not toggle:
                self.expect_reply(reply, {"ok": True, "data": {"found": True, "visible": args["visible"]}})
            for scene, item_id in targets:
                m.coll.scenes[scene][item_id].visible = visible
        return "item.visible %s" % json.dumps(args, ensure_ascii=False)

    def pov_args(self, **extra):
        args = {}
        if self.rng.random() < 0.3:
            args["delayMs"] = self.rng.choice([50, 150, 300])
        args.update(extra)
        return args

    def busy_for(self, seconds):
        self.busy_until = max(self.busy_until, time.monotonic() + seconds)

    def pov_show(self):
        m = self.model
        slot = self.rng.choice([-1, 0, 1, 1, 2])
        args = self.pov_args(slot=slot)
        self.expect_reply(self.request("pov.show", args), {"ok": True})
        self.busy_for(args.get("delayMs", 0) / 1000 + 0.1)
        feed = FEEDS[min(max(slot, 0), len(FEEDS) - 1)]
        for name in FEEDS:
            for scene, item_id in m.coll.items_of(name):
                m.coll.scenes[scene][item_id].visible = name == feed
        if m.dual_wanted:
            m.window_removed = False
        m.pov_shown = True
        return "pov.show %s" % json.dumps(args)

    def pov_hide(self):
        m = self.model
        args = self.pov_args()
        if self.rng.random() < 0.2:
            args["minShownMs"] = self.rng.choice([100, 300])
        self.expect_reply(self.request("pov.hide", args), {"ok": True})
        delay = args.get("delayMs", 0) / 1000
        # The window comes back 500 ms after a delayed switch, and pops in.
        self.busy_for(max(delay, args.get("minShownMs", 0) / 1000) + (0.5 if delay else 0) + 0.6)
        for name in FEEDS:
            for scene, item_id in m.coll.items_of(name):
                m.coll.scenes[scene][item_id].visible = False
        if m.pov_shown and m.dual_wanted:
            # The window that made way for the full-screen POV comes back,
            # made again if the streamer deleted it meanwhile.
            m.window_removed = False
        m.pov_shown = False
        return "pov.hide %s" % json.dumps(args)

    def dual_show(self):
        m = self.model
        slot = self.rng.choice([0, 1, 1, 5])
        args = {"slot": slot}
        for key, low, high in (("x", 0.0, 0.8), ("y", 0.0, 0.8), ("w", 0.1, 0.5), ("opacity", 0.3, 1.0)):
            if self.rng.random() < 0.5:
                args[key] = round(self.rng.uniform(low, high), 3)
        feed = FEEDS[min(slot, len(FEEDS) - 1)]
        reply = self.request("dual.show", args)
        self.expect_reply(
            reply, {"ok": True, "data": {"source": feed, "slot": FEEDS.index(feed), "shown": not m.pov_shown}}
        )
        self.busy_for(0.6)  # the pop-in
        m.dual_wanted = True
        m.dual_source = feed
        m.dual_scene = (m.current, m.coll.program)
        m.window_removed = False
        return "dual.show %s" % json.dumps(args)

    def dual_hide(self):
        self.expect_reply(self.request("dual.hide"), {"ok": True})
        self.busy_for(0.45)  # the pop-out
        self.model.dual_wanted = False
        return "dual.hide"

    def overlays_install(self):
        m = self.model
        name = OVERLAY_PREFIX + self.rng.choice(["Alerts", "Chat"])
        args = {"sources": [{"name": name, "url": "http://127.0.0.1:9/%s" % name[-4:]}]}
        scene = m.coll.program
        before = {item["sceneItemId"] for item in self.scene_items(scene)}
        reply = self.request("overlays.install", args)
        if set(reply) - {"ok", "error", "code", "data"} or not isinstance(reply.get("ok"), bool):
            raise AssertionError("overlays.install answered %r" % reply)
        # What it adds is the streamer's from then on (without browser
        # sources the request fails and adds nothing).
        for item in self.scene_items(scene):
            if item["sceneItemId"] not in before:
                if not reply["ok"] or item["sourceName"] != name:
                    raise AssertionError("overlays.install answered %r and added %r" % (reply, item))
                m.coll.scenes[scene][item["sceneItemId"]] = Item(name, None)
                self.figures["overlay items added"] += 1
        return "overlays.install %s -> %s" % (name, "ok" if reply["ok"] else reply.get("error"))

    # -- the streamer's actions --------------------------------------------------

    def scene_items(self, scene):
        return self.obs.call("GetSceneItemList", sceneName=scene)["sceneItems"]

    def describe_failure(self):
        """What a failing step's message adds for whoever replays it: the
        last request, the model, and what OBS shows of the program."""
        m = self.model
        lines = [
            "last request: %r" % (self.last_request,),
            "model: collection %s, program %s, studio %s, transition %s, pov shown %s, window wanted %s "
            "(feed %s, put in %s, removed %s), program copy %r"
            % (
                m.current,
                m.coll.program,
                m.studio,
                m.transition,
                m.pov_shown,
                m.dual_wanted,
                m.dual_source,
                m.dual_scene,
                m.window_removed,
                m.program_copy,
            ),
        ]
        try:
            program = self.obs.call("GetCurrentProgramScene")["currentProgramSceneName"]
            items = self.scene_items(program)
            lines.append(
                "OBS: program %s, studio %s, items %s"
                % (
                    program,
                    self.obs.call("GetStudioModeEnabled")["studioModeEnabled"],
                    ", ".join(
                        "%d %s%s" % (item["sceneItemId"], item["sourceName"], "" if item["sceneItemEnabled"] else " (hidden)")
                        for item in items
                    ),
                )
            )
        except Exception as error:  # OBS may be the reason for the failure
            lines.append("OBS: not asked (%s)" % error)
        return "\n".join(lines)

    def wait_for_obs(self, request, member, value):
        deadline = time.monotonic() + SETTLE
        while self.obs.call(request)[member] != value:
            if time.monotonic() > deadline:
                raise AssertionError("OBS did not apply the streamer's action: %s is not %r" % (member, value))
            time.sleep(POLL)

    def reorder(self):
        scene = self.pick_scene()
        items = sorted(self.scene_items(scene), key=lambda item: item["sceneItemId"])
        if not items:
            return "reorder in %s: no items" % scene
        item = self.rng.choice(items)
        index = self.rng.randrange(len(items))
        self.obs.call("SetSceneItemIndex", sceneName=scene, sceneItemId=item["sceneItemId"], sceneItemIndex=index)
        return "reorder %s: item %d (%s) to %d" % (scene, item["sceneItemId"], item["sourceName"], index)

    def add_item(self):
        m = self.model
        scene = self.pick_scene()
        if len(self.scene_items(scene)) >= MAX_ITEMS_PER_SCENE:
            return "add to %s: full" % scene
        source = self.rng.choice(sorted(m.coll.inputs))
        enabled = self.rng.random() < 0.5
        item_id = self.obs.call("CreateSceneItem", sceneName=scene, sourceName=source, sceneItemEnabled=enabled)[
            "sceneItemId"
        ]
        m.coll.scenes[scene][item_id] = Item(source, enabled)
        return "add %s to %s (item %d, %s)" % (source, scene, item_id, "shown" if enabled else "hidden")

    def add_input(self):
        m = self.model
        scene = self.pick_scene()
        if len(self.scene_items(scene)) >= MAX_ITEMS_PER_SCENE:
            return "new input in %s: full" % scene
        name = m.new_name("Extra")
        item_id = self.obs.call(
            "CreateInput",
            sceneName=scene,
            inputName=name,
            inputKind="color_source_v3",
            inputSettings={"width": 16, "height": 16},
            sceneItemEnabled=True,
        )["sceneItemId"]
        m.coll.scenes[scene][item_id] = Item(name, True)
        return "new input %s in %s (item %d)" % (name, scene, item_id)

    def remove_item(self):
        m = self.model
        scene = self.pick_scene()
        items = sorted(self.scene_items(scene), key=lambda item: item["sceneItemId"])
        own = [
            item
            for item in items
            if item["sceneItemId"] in m.coll.scenes[scene]
            and not m.coll.last_of_a_feed([m.coll.scenes[scene][item["sceneItemId"]]])
        ]
        windows = [item for item in items if item["sceneItemId"] not in m.coll.scenes[scene]]
        # Now and then the streamer deletes the window itself.
        pool = windows if windows and self.rng.random() < 0.25 else own
        if not pool:
            return "remove in %s: nothing" % scene
        item = self.rng.choice(pool)
        self.obs.call("RemoveSceneItem", sceneName=scene, sceneItemId=item["sceneItemId"])
        if item in own:
            del m.coll.scenes[scene][item["sceneItemId"]]
            kind = "own"
        else:
            kind = "window"
            if m.dual_scene == (m.current, scene) and item["sourceName"] == m.dual_source:
                m.window_removed = True
        return "remove %s item %d (%s) from %s" % (kind, item["sceneItemId"], item["sourceName"], scene)

    def toggle_own_item(self):
        m = self.model
        scene = self.pick_scene()
        own = sorted(m.coll.scenes[scene])
        if not own:
            return "show/hide in %s: nothing" % scene
        item_id = self.rng.choice(own)
        enabled = self.rng.random() < 0.5
        self.obs.call("SetSceneItemEnabled", sceneName=scene, sceneItemId=item_id, sceneItemEnabled=enabled)
        m.coll.scenes[scene][item_id].visible = enabled
        return "%s item %d of %s" % ("show" if enabled else "hide", item_id, scene)

    def rename_input(self):
        m = self.model
        # The feeds keep their names: the link's configuration names them.
        names = sorted(name for name in m.coll.inputs if name not in FEEDS)
        if not names:
            return "rename input: none"
        old = self.rng.choice(names)
        new = m.new_name("Renamed")
        self.obs.call("SetInputName", inputName=old, newInputName=new)
        for items in m.coll.scenes.values():
            for item in items.values():
                if item.source == old:
                    item.source = new
        if m.program_copy is not None and old in m.program_copy[2]:
            m.program_copy[2].discard(old)
            m.program_copy[2].add(new)
        return "rename input %s to %s" % (old, new)

    def rename_scene(self):
        m = self.model
        old = self.pick_scene()
        new = m.new_name("Scene")
        self.obs.call("SetSceneName", sceneName=old, newSceneName=new)
        m.coll.scenes = collections.OrderedDict((new if k == old else k, v) for k, v in m.coll.scenes.items())
        if m.coll.program == old:
            m.coll.program = new
        # The copy keeps the old name: no longer the renamed scene's.
        if m.program_copy is not None and m.program_copy[:2] == (m.current, old):
            m.program_copy = None
        if m.dual_scene == (m.current, old):
            m.dual_scene = (m.current, new)
        return "rename scene %s to %s" % (old, new)

    def add_scene(self):
        m = self.model
        if len(m.coll.scenes) >= MAX_SCENES:
            return "add scene: enough"
        name = m.new_name("Scene")
        self.obs.call("CreateScene", sceneName=name)
        m.coll.scenes[name] = {}
        return "add scene %s" % name

    def preview(self):
        if not self.model.studio:
            return None
        return self.obs.call("GetCurrentPreviewScene")["currentPreviewSceneName"]

    def remove_scene(self):
        m = self.model
        keep = {m.coll.program, self.preview()}
        candidates = [
            name
            for name in m.coll.scenes
            if name not in keep and not m.coll.last_of_a_feed(list(m.coll.scenes[name].values()))
        ]
        if len(m.coll.scenes) <= 2 or not candidates:
            return "remove scene: none"
        name = self.rng.choice(candidates)
        self.obs.call("RemoveScene", sceneName=name)
        del m.coll.scenes[name]
        if m.dual_scene == (m.current, name):
            m.dual_scene = None
        return "remove scene %s" % name

    def studio_mode(self):
        m = self.model
        m.studio = not m.studio
        self.obs.call("SetStudioModeEnabled", studioModeEnabled=m.studio)
        self.wait_for_obs("GetStudioModeEnabled", "studioModeEnabled", m.studio)
        if m.studio:
            m.copy_program()
        return "studio mode %s" % ("on" if m.studio else "off")

    def set_transition(self):
        m = self.model
        m.transition = self.rng.choice(["Cut", "Fade"])
        self.obs.call("SetCurrentSceneTransition", transitionName=m.transition)
        if m.transition == "Fade":
            self.obs.call("SetCurrentSceneTransitionDuration", transitionDuration=FADE_MS)
        return "transition %s" % m.transition

    def switch_program(self):
        m = self.model
        if m.studio and self.rng.random() < 0.5:
            scene = self.pick_scene()
            self.obs.call("SetCurrentPreviewScene", sceneName=scene)
            # Newer obs-websockets hand these to OBS's thread and return: a
            # transition must not start from the preview before.
            self.wait_for_obs("GetCurrentPreviewScene", "currentPreviewSceneName", scene)
            if self.rng.random() < 0.5:
                return "preview %s" % scene
            self.obs.call("TriggerStudioModeTransition")
            m.coll.program = scene
            m.copy_program()
            return "preview %s, then transition" % scene
        scene = self.pick_scene()
        self.obs.call("SetCurrentProgramScene", sceneName=scene)
        m.coll.program = scene
        if m.studio:
            m.copy_program()
        return "program %s" % scene

    def switch_collection(self):
        m = self.model
        left = m.current
        target = "Other" if left == "Test" else "Test"
        self.obs.call("SetCurrentSceneCollection", sceneCollectionName=target)
        m.current = target
        m.dual_wanted = False
        # OBS switches to the new collection's saved scene; in studio mode
        # the streamer's own doing again.
        m.coll.program = self.obs.call("GetCurrentProgramScene")["currentProgramSceneName"]
        if m.studio:
            m.copy_program()
        # Each collection keeps its own transition.
        m.transition = self.obs.call("GetCurrentSceneTransition")["transitionName"]
        if m.transition != "Cut":
            self.obs.call("SetCurrentSceneTransitionDuration", transitionDuration=FADE_MS)
        self.check_saved(left)
        return "switch to collection %s" % target

    # -- the checks ----------------------------------------------------------------

    def check_saved(self, name):
        """In the file OBS saved of a collection: no item of the streamer's
        carries the window's mark, and no scene more than one window of a
        feed."""
        path = os.path.join(os.path.dirname(self.case.session.collection_path), name + ".json")
        with open(path, encoding="utf-8") as f:
            saved = json.load(f)
        coll = self.model.collections[name]
        problems = []
        for source in saved["sources"]:
            if source.get("id") != "scene" or source["name"] not in coll.scenes:
                continue
            own = coll.scenes[source["name"]]
            marked = [item for item in source["settings"]["items"] if item.get("private_settings", {}).get(MARKER)]
            for item in marked:
                if item["id"] in own:
                    problems.append("%s: the streamer's item %d (%s) is marked" % (source["name"], item["id"], item["name"]))
            counts = collections.Counter(item["name"] for item in marked)
            problems += ["%s: %d windows of %s" % (source["name"], n, feed) for feed, n in counts.items() if n > 1]
        if problems:
            raise AssertionError("saved collection %s: %s" % (name, "; ".join(problems)))

    def observe(self):
        m = self.model
        view = {"items": {scene: self.scene_items(scene) for scene in m.coll.scenes}}
        view["program"] = self.obs.call("GetCurrentProgramScene")["currentProgramSceneName"]
        view["status"] = self.request("status")["data"]
        view["listed"] = self.request("scenes.list")["data"]
        return view

    def hard_problems(self, view):
        """What must hold at every moment."""
        m = self.model
        problems = []
        listed = {scene["name"]: set(scene["items"]) for scene in view["listed"]["scenes"]}
        if set(listed) != set(m.coll.scenes):
            problems.append("scenes.list has scenes %s, OBS %s" % (sorted(listed), sorted(m.coll.scenes)))
        for scene, items in view["items"].items():
            own = m.coll.scenes[scene]
            ids = {item["sceneItemId"] for item in items}
            missing = set(own) - ids
            if missing:
                problems.append("%s: the streamer's items %s are gone" % (scene, sorted(missing)))
            windows = [item for item in items if item["sceneItemId"] not in own]
            per_feed = collections.Counter(item["sourceName"] for item in windows)
            for feed, count in per_feed.items():
                if count > 1:
                    problems.append("%s: %d windows of %s" % (scene, count, feed))
            strangers = [item["sourceName"] for item in windows if item["sourceName"] not in FEEDS]
            if strangers:
                problems.append("%s: items nobody added: %s" % (scene, strangers))
            shown = [item["sceneItemId"] for item in windows if item["sceneItemEnabled"]]
            if len(shown) > 1:
                problems.append("%s: %d windows visible" % (scene, len(shown)))
            names = {item.source for item in own.values()}
            if scene in listed and not names <= listed[scene]:
                problems.append(
                    "%s: scenes.list leaves out the streamer's %s (taken for windows)"
                    % (scene, sorted(names - listed[scene]))
                )
        return problems

    def eventual_problems(self, view):
        """What the last requests call for, once their deferred work is due."""
        m = self.model
        problems = []
        if view["program"] != m.coll.program:
            problems.append("program is %s, expected %s" % (view["program"], m.coll.program))
        flags = {"povShown": view["status"]["povShown"], "dualShown": view["status"]["dualShown"]}
        wanted = {"povShown": m.pov_shown, "dualShown": m.dual_wanted}
        if flags != wanted:
            problems.append("status says %r, expected %r" % (flags, wanted))
        visible_windows = []
        for scene, items in view["items"].items():
            own = m.coll.scenes[scene]
            for item in items:
                model_item = own.get(item["sceneItemId"])
                if model_item is None:
                    if item["sceneItemEnabled"]:
                        visible_windows.append((scene, item["sourceName"]))
                elif model_item.visible is not None and item["sceneItemEnabled"] != model_item.visible:
                    problems.append(
                        "%s: item %d (%s) is %s, expected %s"
                        % (
                            scene,
                            item["sceneItemId"],
                            item["sourceName"],
                            "shown" if item["sceneItemEnabled"] else "hidden",
                            "shown" if model_item.visible else "hidden",
                        )
                    )
        window_expected = (
            m.dual_wanted
            and not m.pov_shown
            and not m.window_removed
            and m.dual_scene is not None
            and m.dual_scene[0] == m.current
        )
        expected_windows = [(m.dual_scene[1], m.dual_source)] if window_expected else []
        if visible_windows != expected_windows:
            problems.append("visible windows %r, expected %r" % (visible_windows, expected_windows))
        return problems

    def check(self):
        deadline = time.monotonic() + SETTLE
        while True:
            view = self.observe()
            hard = self.hard_problems(view)
            if hard:
                raise AssertionError("; ".join(hard))
            problems = self.eventual_problems(view)
            if not problems and time.monotonic() >= self.busy_until:
                return
            if time.monotonic() > deadline:
                raise AssertionError("after %g s: %s" % (SETTLE, "; ".join(problems)))
            time.sleep(POLL)

    def check_at_exit(self):
        self.check_saved(self.model.current)

    def report(self, seed, steps, seconds):
        return (
            "[explore] seed %d: %d steps in %.0f s; probe: %d round trips, slowest %.1f ms (%s), "
            "%.1f ms during collection switches and studio mode switches, longer waits while the machine had more "
            "work than cores and OBS's thread had not worked that long: %s ms; slowest reply %.1f ms; actions: %s"
            % (
                seed,
                steps,
                seconds,
                self.probe_round_trips,
                self.probe_max_ms,
                self.slowest_step,
                self.obs_work_max_ms,
                self.waits_on_busy_machine or "none",
                self.reply_max_ms,
                ", ".join("%s %d" % item for item in sorted(self.figures.items())),
            )
        )


def run_limits():
    """(seed, steps or None, seconds) from the environment."""
    seed = os.environ.get("TESSIL_EXPLORE_SEED")
    seed = int(seed) if seed else random.SystemRandom().randrange(2**32)
    steps = os.environ.get("TESSIL_EXPLORE_STEPS")
    seconds = float(os.environ.get("TESSIL_EXPLORE_SECONDS") or DEFAULT_SECONDS)
    return seed, int(steps) if steps else None, seconds


class Explore(support.PluginTestCase):
    session_options = {
        "websocket": True,
        "collection": COLLECTION,
        "plugin_config": {"povSources": [{"name": name} for name in FEEDS]},
        "global_ini": {"BasicWindow": {"SceneDuplicationMode": True}},
    }
    # overlays.install then adds its (stand-in) browser sources.
    browser_sources = True
    explorer = None

    @classmethod
    def before_start(cls, session):
        """The second collection, beside the first."""
        path = os.path.join(os.path.dirname(session.collection_path), "Other.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(copy.deepcopy(OTHER_COLLECTION), f, indent=1)

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        if cls.explorer is not None:
            cls.explorer.check_at_exit()

    def setUp(self):
        self.client = support.linked_client(self.session)
        self.addCleanup(self.client.close)
        self.client.wait_quiet()
        self.probe = load.Probe(self.session.token())
        self.addCleanup(self.probe.close)

    def test_random_steps_keep_the_link_promises(self):
        seed, steps, seconds = run_limits()
        print("\n[explore] seed %d (TESSIL_EXPLORE_SEED=%d to replay)" % (seed, seed), file=sys.stderr, flush=True)
        explorer = type(self).explorer = Explorer(self, random.Random(seed))
        began = time.monotonic()
        number = 0
        try:
            explorer.check()
            while (number < steps) if steps is not None else (time.monotonic() - began < seconds):
                number += 1
                explorer.step(number)
            # Nothing came after the last answer.
            strays = [m for m in self.client.events_within(0.3) if m.get("op") != "event"]
            if strays:
                raise AssertionError("messages after the last answer: %r" % strays)
        except Exception as error:
            type(self).explorer = None
            # The seed on the first line of the one traceback printed: a
            # CI log's summary keeps only that line.
            raise AssertionError(
                "[explore] seed %d failed at step %d: %s\nlast steps:\n  %s\n%s\n"
                "replay: TESSIL_EXPLORE_SEED=%d TESSIL_EXPLORE_STEPS=%d\n%s"
                % (
                    seed,
                    number,
                    error,
                    "\n  ".join(explorer.history[-int(os.environ.get("TESSIL_EXPLORE_HISTORY") or 15) :]),
                    explorer.describe_failure(),
                    seed,
                    number,
                    "".join(traceback.format_exception(error)),
                )
            ) from None
        print("\n" + explorer.report(seed, number, time.monotonic() - began), file=sys.stderr, flush=True)
        self.probe.stop()


if __name__ == "__main__":
    unittest.main()
