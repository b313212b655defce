"""The harness's telling of what OBS does at exit from what the plug-in
does: OBS 32's own exit leak and front-end error lines, on log excerpts
shaped as OBS 30.2.3 and 32.2.2 write them."""

import os
import pathlib
import re
import shutil
import signal
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))

import obs_session  # noqa: E402  (needs the path above)
from tests.e2e import support  # noqa: E402

LOADED = """info: Switched to scene 'Scene'
info: ------------------------------------------------
info: Loaded scenes:
info: - scene 'Scene':
info:     - source: 'Colour' (color_source_v3)
info:     - source: 'Own' (color_source_v3)
info: - scene 'Scene 2':
info: - scene 'Scene 3':
info:     - source: 'Badge' (color_source_v3)
info:     - source: 'Colour' (color_source_v3)
info: ------------------------------------------------
info: ==== Shutting down ==================================================
debug: source 'Scene' destroyed
"""


def exit_log(cleared, not_cleared, freed_last):
    """A log in which OBS's clearing freed `cleared`, named `not_cleared`
    as left, and libobs freed `freed_last` after "Freeing OBS context
    data"."""
    lines = [LOADED.rstrip("\n")]
    lines += ["debug: source '%s' destroyed" % name for name in cleared]
    if not_cleared:
        lines += ["error: Not all sources were cleared when clearing scene data:", ""]
        lines += ["- %s" % name for name in not_cleared] + [""]
    else:
        lines.append("info: All scene data cleared")
    lines.append("info: Freeing OBS context data")
    lines += ["debug: source '%s' destroyed" % name for name in freed_last]
    return "\n".join(lines) + "\n"


class ObsExitLeak(unittest.TestCase):
    def test_cases(self):
        every_scene = ["Scene 2", "Scene 3", "Colour", "Own", "Badge"]
        cases = [
            # (what, cleared, not cleared, freed last, leaks, exit code, expected)
            ("no leak at all", every_scene, [], [], 0, 0, None),
            ("an empty scene skipped", ["Colour", "Own", "Scene 3", "Badge"], [], ["Scene 2"], 4, 0, ["Scene 2"]),
            ("freed by its canvas, no count of sources left", ["Colour", "Scene 3", "Badge"], [], ["Scene 2"], 3, 0,
             ["Scene 2"]),
            ("a scene with items skipped", ["Scene 2"], ["Badge"], ["Scene 3", "Badge", "Colour"], 6, 0, ["Scene 3"]),
            ("OBS crashed freeing them", ["Scene 2"], ["Badge"], ["Badge"], None, -11, ["Scene 3"]),
            ("a renamed input of the skipped scene", ["Scene 2", "Own"], ["Badge (renamed)"],
             ["Scene 3", "Badge (renamed)", "Colour"], 6, 0, ["Scene 3"]),
            ("every scene cleared, a source left", every_scene, [], ["Tessil · Overlay"], 1, 0, None),
            ("a source only cleared scenes held, freed last", ["Colour", "Scene 3", "Badge"], [], ["Scene 2", "Own"], 5,
             0, None),
            ("a source only cleared scenes held, not cleared", ["Colour", "Scene 3", "Badge"], ["Own"], ["Scene 2"], 5,
             0, None),
            ("a cleared scene freed last", ["Colour", "Own", "Scene 3", "Badge"], [], ["Scene 2", "Scene"], 8, 0, None),
            ("a crash with every scene cleared", every_scene, [], [], None, -11, None),
            ("a leak count and a non-zero exit", ["Colour", "Scene 3", "Badge"], [], ["Scene 2"], 4, 1, None),
            ("no count and a clean exit", ["Colour", "Scene 3", "Badge"], [], ["Scene 2"], None, 0, None),
        ]
        for what, cleared, not_cleared, freed, leaks, exit_code, expected in cases:
            with self.subTest(what):
                log = exit_log(cleared, not_cleared, freed)
                self.assertEqual(obs_session.obs_exit_leak(log, leaks, exit_code), expected)

    def test_a_log_without_debug_lines_is_not_explained(self):
        log = LOADED.replace("debug: source 'Scene' destroyed\n", "") + "info: Freeing OBS context data\n"
        self.assertIsNone(obs_session.obs_exit_leak(log, 4))


class RunVerdict(unittest.TestCase):
    """OBS 32's exit fault is excused only when the class run again in a
    new OBS (up to three runs in all) is clean: a leak of the plug-in's
    repeats every time."""

    def test_cases(self):
        clean, fault, failed = support.CLEAN, support.OBS_EXIT_FAULT, support.FAILED
        cases = [
            # (outcomes of the runs so far, verdict)
            ([clean], "pass"),
            ([failed], "fail"),
            ([fault], "again"),
            ([fault, clean], "pass"),
            ([fault, fault], "again"),
            ([fault, failed], "fail"),
            ([fault, fault, clean], "pass"),
            ([fault, fault, fault], "fail"),
            ([fault, fault, failed], "fail"),
        ]
        for outcomes, verdict in cases:
            with self.subTest(outcomes=outcomes):
                self.assertEqual(support.run_verdict(outcomes), verdict)

    def test_no_run_after_the_verdict(self):
        for outcomes in ([], [support.FAILED, support.CLEAN], [support.OBS_EXIT_FAULT] * 4, [support.CLEAN] * 2):
            with self.subTest(outcomes=outcomes):
                with self.assertRaises(ValueError):
                    support.run_verdict(outcomes)


class FakeSession:
    """What check_clean_stop reads of a stopped session."""

    def __init__(self, log, leaks, exit_code, host_version):
        self.host = Host(host_version)
        self.host.version_text = "%d.%d.%d" % host_version
        self.host.leaves_a_scene_at_exit = host_version >= (32, 0, 0)
        self.forced = None
        self.exit_code = exit_code
        self.log = log + "\n" + support.UNLOADED + "\n"
        self.leaks = leaks

    def log_text(self):
        return self.log

    def log_tail(self):
        return ""

    def leak_count(self):
        return self.leaks

    def keep_evidence(self, parent):
        return os.path.join(parent, "(not kept: a session made up by the test)")

    def obs_exit_leak(self):
        if not self.host.leaves_a_scene_at_exit:
            return None
        return obs_session.obs_exit_leak(self.log, self.leaks, self.exit_code)


class RunAgain(unittest.TestCase):
    """The class run again, as the e2e classes do it, with sessions faked:
    each run's sessions end as the case says."""

    SKIPPED = exit_log(["Scene 2"], ["Badge"], ["Scene 3", "Badge", "Colour"])
    CRASHED = exit_log(["Scene 2"], ["Badge"], ["Badge"])

    def run_class(self, endings, at_the_end=False):
        """Runs a class of two tests whose session ends with endings[run]
        (log, leaks, exit code), checked in a test or, as PluginTestCase
        does, in the class's teardown; returns the result and how many
        runs."""
        runs = []

        class Case(support.RunAgainOnObsExitFault):
            @classmethod
            def setUpClass(cls):
                runs.append(endings[min(len(runs), len(endings) - 1)])

            @classmethod
            def tearDownClass(cls):
                if at_the_end:
                    try:
                        support.check_clean_stop(FakeSession(*runs[-1], (32, 2, 2)))
                    except support.ObsExitFault as fault:
                        if cls.second_run:
                            raise
                        cls.exit_faults().append("at the end: %s" % fault)
                super().tearDownClass()

            def test_one(self):
                pass

            def test_stops_its_session(self):
                if not at_the_end:
                    support.check_clean_stop(FakeSession(*runs[-1], (32, 2, 2)))

        result = unittest.TestResult()
        unittest.defaultTestLoader.loadTestsFromTestCase(Case).run(result)
        return result, len(runs)

    def test_cases(self):
        clean = (exit_log(["Scene 2", "Scene 3", "Colour", "Own", "Badge"], [], []), 0, 0)
        skipped, crashed = (self.SKIPPED, 6, 0), (self.CRASHED, None, -11)
        empty = (exit_log(["Colour", "Own", "Scene 3", "Badge"], [], ["Scene 2"]), 4, 0)
        cases = [
            # (what, endings of the runs, runs, passes)
            ("clean at once", [clean], 1, True),
            ("OBS's fault once, then clean", [skipped, clean], 2, True),
            ("a crash once, then clean", [crashed, clean], 2, True),
            ("OBS's fault twice, then clean", [skipped, crashed, clean], 3, True),
            ("the crash every time", [crashed] * 3, 3, False),
            ("OBS's signature, then a crash, then a failure", [skipped, crashed, (clean[0], 3, 0)], 3, False),
            ("a leak count alone", [(clean[0], 3, 0)], 1, False),
            ("an empty scene left, 4 leaks: OBS's, at once", [empty], 1, True),
            ("an empty scene left, more leaks", [(empty[0], 5, 0), clean], 2, True),
            ("an empty scene left with a crash, every time", [(empty[0], None, -11)] * 3, 3, False),
        ]
        for what, endings, runs, passes in cases:
            for at_the_end in (False, True):
                with self.subTest(what, at_the_end=at_the_end):
                    result, ran = self.run_class(endings, at_the_end)
                    self.assertEqual((ran, result.wasSuccessful()), (runs, passes), result.failures + result.errors)


class Host:
    def __init__(self, version):
        self.version = version

    frontend_errors_before_unload = obs_session.ObsHost.frontend_errors_before_unload


TRIED = "error: Tried to call obs_frontend_remove_event_callback with no callbacks!"
SENTINEL = "error: No crash sentinel location set for crash handler"
WEBSOCKET = "info: [obs-websocket] [obs_module_unload] Shutting down..."


class FrontendErrorsAtExit(unittest.TestCase):
    def test_cases(self):
        cases = [
            # (host, lines around the unload, errors that are the plug-in's)
            ((30, 2, 3), [WEBSOCKET, TRIED], 0),
            ((30, 2, 3), [TRIED, support.UNLOADED, WEBSOCKET, TRIED], 1),
            ((32, 2, 2), [SENTINEL, TRIED, support.UNLOADED, WEBSOCKET, TRIED], 0),
            ((32, 2, 2), [SENTINEL, TRIED, TRIED, support.UNLOADED], 1),
        ]
        for version, lines, ours in cases:
            with self.subTest(version=version, lines=lines):
                found = support.frontend_errors_of_ours("\n".join(lines), Host(version))
                self.assertEqual(len(found), ours, found)


class EvidenceOfACrash(unittest.TestCase):
    """A session that ends in a crash leaves OBS's output and OBS's own log
    behind for whoever looks into it, and the failure says where."""

    def test_output_and_logs_kept(self):
        session = support.plugin_session()
        self.addCleanup(session.close)
        session.prepare()
        session.start()
        session.wait_for_log(support.LISTENING)
        os.kill(session.pid, signal.SIGTRAP)
        session.stop()
        with self.assertRaisesRegex(AssertionError, "OBS exited with code -5") as caught:
            support.check_clean_stop(session)
        folder = re.search(r"OBS's output and logs kept in (\S+)", str(caught.exception)).group(1)
        self.addCleanup(shutil.rmtree, folder)
        self.assertEqual(os.path.dirname(folder), support.EVIDENCE)
        kept = {path.name: path.read_text(errors="replace") for path in pathlib.Path(folder).iterdir()}
        self.assertIn(support.LOADED.replace("\\", ""), kept.pop("obs-output-1.txt"))
        # OBS's own log file, named after its start time.
        self.assertEqual(len(kept), 1, sorted(kept))
        self.assertIn("[tessil-link] Tessil Link loaded", kept.popitem()[1])


if __name__ == "__main__":
    unittest.main()
