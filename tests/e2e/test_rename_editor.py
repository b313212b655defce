"""A streamer renaming a source in OBS's Sources list while Tessil sends
requests: the name being typed stays the streamer's.

OBS commits its rename editor as soon as the editor loses keyboard focus,
just as if Enter had been pressed. So a request that took the focus away
from OBS's widgets (hiding the Sources list while items were added, say)
would rename the source to whatever half-typed name was in the editor.

Real X input through XTEST: the row of "Alpha" is found on screen (it is
what OBS redraws when obs-websocket hides the item), clicked, F2 opens OBS's
editor and "half" is typed. Then the request runs, and the source is still
"Alpha" until the streamer presses a key: Enter commits "half" (so the
editor was open and held "half" all along), Escape keeps "Alpha"."""

import time
import unittest

from Xlib import X, XK  # noqa: E402  (support puts scripts/ on the path first)
from Xlib import display as xdisplay
from Xlib.ext import xtest

from . import support
from .support import obs_session as obs

SCENE = "Main"
TYPED = "half"
WAIT = 5.0
SCREEN = "1920x1080x24"
# Pixel rows at the bottom of OBS's main window taken by its status bar.
STATUS_BAR_HEIGHT = 30

# Alpha on top of the list; "Cam A", hidden, is the squad POV source that
# dual.show puts in a window.
COLLECTION = obs.collection(
    [obs.scene(SCENE, [obs.scene_item("Cam A", 1, visible=False), obs.scene_item("Alpha", 2)])],
    [obs.color_source("Alpha", 64, 36), obs.color_source("Cam A", 320, 240)],
)
COLLECTION["current_transition"] = "Cut"
OVERLAYS = {"sources": [{"name": "Tessil Chat", "url": "http://127.0.0.1:47840/overlay/chat"}]}

# (request, its arguments, key pressed after it, the name that key leaves).
# overlays.install adds its item to the scene (OBS loads the stand-in module
# that makes browser sources); dual.show adds its window item.
CASES = (
    ("overlays.install", OVERLAYS, "Return", TYPED),
    ("overlays.install", OVERLAYS, "Escape", "Alpha"),
    ("dual.show", {}, "Return", TYPED),
    ("dual.show", {}, "Escape", "Alpha"),
)


def wait_for(probe, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.03)


class MainWindow:
    """OBS's main window on its X display: pictures of it, and clicks and
    keys sent to it through XTEST."""

    def __init__(self, session):
        self.display = xdisplay.Display(session.display)
        self.window = wait_for(lambda: session.main_window(self.display), "OBS's main window")
        self.user_time = self.display.intern_atom("_NET_WM_USER_TIME")
        self.window.change_attributes(event_mask=X.PropertyChangeMask)

    def close(self):
        self.display.close()

    def rows(self):
        """The window as drawn, its status bar left out (its CPU and
        frame-rate figures change by themselves): one bytes object per row
        of pixels."""
        geometry = self.window.get_geometry()
        data = self.window.get_image(0, 0, geometry.width, geometry.height, X.ZPixmap, 0xFFFFFFFF).data
        stride = len(data) // geometry.height
        return [data[y * stride : (y + 1) * stride] for y in range(geometry.height - STATUS_BAR_HEIGHT)]

    def settled_rows(self):
        """rows() once OBS has stopped redrawing (its docks reflow when a
        name or the selection changes): two pictures a moment apart alike."""
        previous = [self.rows()]

        def same_as_before():
            time.sleep(0.1)
            current = self.rows()
            same = current == previous[0]
            previous[0] = current
            return current if same else None

        return wait_for(same_as_before, "OBS's main window to settle")

    @staticmethod
    def changed_band(before, after, bytes_per_pixel=4):
        """(left, top, right, bottom) of the top-most band of rows with
        pixels that differ, or None."""
        box = None
        for y, (old, new) in enumerate(zip(before, after)):
            if old == new:
                if box is not None:
                    break
                continue
            columns = [i // bytes_per_pixel for i in range(len(old)) if old[i] != new[i]]
            left, right = min(columns), max(columns)
            box = [left, y, right, y] if box is None else [min(box[0], left), box[1], max(box[2], right), y]
        return box and tuple(box)

    def focus(self):
        self.window.set_input_focus(X.RevertToParent, X.CurrentTime)
        self.display.sync()

    def click(self, x, y):
        """Clicks; returns once OBS has read the click from the X server."""
        self.drop_events()
        origin = self.window.translate_coords(self.display.screen().root, 0, 0)
        xtest.fake_input(self.display, X.MotionNotify, x=x - origin.x, y=y - origin.y)
        xtest.fake_input(self.display, X.ButtonPress, 1)
        xtest.fake_input(self.display, X.ButtonRelease, 1)
        self.display.sync()
        self.wait_for_presses(1, "OBS to take the click")

    def press(self, *keys):
        """Presses and releases keys (X keysym names) in turn; returns once
        OBS has read every one from the X server."""
        self.drop_events()
        for name in keys:
            code = self.display.keysym_to_keycode(XK.string_to_keysym(name))
            xtest.fake_input(self.display, X.KeyPress, code)
            xtest.fake_input(self.display, X.KeyRelease, code)
        self.display.sync()
        self.wait_for_presses(len(keys), "OBS to take the keys %s" % " ".join(keys))

    def drop_events(self):
        while self.display.pending_events():
            self.display.next_event()

    def wait_for_presses(self, count, what):
        """Qt stamps the window's _NET_WM_USER_TIME as it takes each key or
        button press, and the X server tells us each time."""
        stamped = [0]

        def all_taken():
            while self.display.pending_events():
                event = self.display.next_event()
                if event.type == X.PropertyNotify and event.atom == self.user_time:
                    stamped[0] += 1
            return stamped[0] >= count

        wait_for(all_taken, what)


class RenameEditor(support.LinkRequests, support.PluginTestCase):
    session_options = {
        "websocket": True,
        "collection": COLLECTION,
        "plugin_config": {"povSources": [{"name": "Cam A"}]},
    }
    browser_sources = True

    @classmethod
    def setUpClass(cls):
        # A screen that holds the whole main window (OBS 32's is larger than
        # the sessions' usual screen): X gives no picture of a window that
        # runs off the screen.
        xvfb = obs.Xvfb(size=SCREEN)
        cls.addClassCleanup(xvfb.stop)
        cls.session_options = dict(cls.session_options, display=xvfb.display)
        super().setUpClass()
        cls.alpha_id = cls.obs.call("GetSceneItemId", sceneName=SCENE, sourceName="Alpha")["sceneItemId"]
        cls.screen = MainWindow(cls.session)

    @classmethod
    def tearDownClass(cls):
        cls.screen.close()  # before its X server goes with OBS
        super().tearDownClass()

    def setUp(self):
        self.client = support.linked_client(self.session)
        self.addCleanup(self.client.close)

    def alpha_name(self):
        items = self.obs.call("GetSceneItemList", sceneName=SCENE)["sceneItems"]
        return next(item["sourceName"] for item in items if item["sceneItemId"] == self.alpha_id)

    def set_alpha_visible(self, visible):
        self.obs.call("SetSceneItemEnabled", sceneName=SCENE, sceneItemId=self.alpha_id, sceneItemEnabled=visible)

    def alpha_row(self):
        """(x, y) of the left end of Alpha's row in the Sources list (its
        icon), and the row's band of pixel rows: what hiding the item
        redraws (its eye icon, its label dimmed; the preview is off)."""
        shown = self.screen.settled_rows()
        self.set_alpha_visible(False)
        try:
            left, top, _, bottom = wait_for(
                lambda: self.screen.changed_band(shown, self.screen.rows()), "Alpha's row to show it hidden"
            )
        finally:
            self.set_alpha_visible(True)
        band = slice(top, bottom + 1)
        wait_for(lambda: self.screen.settled_rows()[band] == shown[band], "Alpha's row to show it visible again")
        return left, (top + bottom) // 2, band

    def open_editor(self, label_offset):
        """Clicks Alpha's row on its label, label_offset pixels right of its
        icon (which selects the row and puts the focus in the Sources list),
        presses F2 and types; returns once OBS's editor is drawn over the
        row and has had the keys. Two clicks in a row at the same place
        would be a double click, which opens the source's properties."""
        x, y, band = self.alpha_row()
        self.screen.focus()
        self.screen.click(x + label_offset, y)
        selected = self.screen.settled_rows()[band]
        self.screen.press("F2")
        wait_for(lambda: self.screen.rows()[band] != selected, "OBS's rename editor over Alpha's row")
        self.screen.press(*TYPED)
        self.keys_delivered()

    def keys_delivered(self):
        """Two round trips through OBS's UI thread: the keys it read before
        them have reached their widget."""
        self.request("status")
        self.request("status")

    def test_a_request_while_the_streamer_types_a_name_leaves_the_editor_alone(self):
        for number, (command, args, key, name_after) in enumerate(CASES):
            with self.subTest(command=command, key=key):
                try:
                    self.open_editor(label_offset=20 + 10 * number)
                    reply = self.request(command, args)
                    self.assertTrue(reply["ok"], reply)
                    # What the request queued on OBS's UI thread has run.
                    self.request("status")
                    self.assertEqual(self.alpha_name(), "Alpha", reply)
                    self.screen.press(key)
                    self.keys_delivered()
                    self.assertEqual(self.alpha_name(), name_after)
                finally:
                    self.restore()

    def restore(self):
        """Alpha by its name again, and no dual POV window shown."""
        name = self.alpha_name()
        if name != "Alpha":
            self.obs.call("SetInputName", inputName=name, newInputName="Alpha")
        self.request("dual.hide")


if __name__ == "__main__":
    unittest.main()
