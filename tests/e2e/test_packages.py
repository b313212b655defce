"""The packages of scripts/package.sh, installed as a streamer installs them.

The .debs: the OBS 29 one on this machine (Debian 12) and the Debian 13 one
in the Debian 13 chroot (TESSIL_DEBIAN13_HOST names its scripts), each with
its system's tools: its name, control fields, files and lintian; installed
with apt-get, the system's OBS loads the plug-in from the system folder and
a client links, tessil-linkctl included; apt-get remove takes every file it
installed away and leaves the user's settings and token; OBS then starts
without it. The package is removed again on every path. Each system's apt
refuses the other's .deb.

The .tar.xz: its files and the functions its module imports; unpacked into
a private home with the README's commands, OBS 30.2.3 and OBS 32.2.2 each
load it and a client links; the README's uninstall commands remove it.

Run by scripts/test.sh after scripts/package.sh, with TESSIL_PACKAGES_DIR
naming the folder of the packages (dist/); skipped without it."""

import glob
import hashlib
import io
import json
import os
import re
import shutil
import subprocess
import tarfile
import tempfile
import unittest

from . import support
from .support import obs_session as obs

PACKAGES_DIR = os.environ.get("TESSIL_PACKAGES_DIR")
COMMAND_TIMEOUT = 600
HOSTS = ("30.2.3", "32.2.2")
# Gone from OBS 32's libobs: a module that imports one cannot load there.
REMOVED_IN_OBS32 = ("obs_sceneitem_get_info", "obs_sceneitem_set_info", "obs_frontend_add_dock")


# What the copy of the plug-in that could not listen says of the one that
# serves: (serving copy, this copy).
OTHER_COPY = (
    r"\[tessil-link\] another copy of Tessil Link is loaded in this OBS and serves the link: (\S+); "
    r"this copy \((\S+)\) stays off"
)


def project_version():
    with open(os.path.join(support.REPO, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(tessil-link VERSION (\S+)", f.read()).group(1)


VERSION = project_version()


def run(args, **options):
    return subprocess.run(args, capture_output=True, text=True, timeout=COMMAND_TIMEOUT, **options)


def skip_or_fail(message):
    """Skips, but fails under CI, which must run every part."""
    if os.environ.get("CI"):
        raise AssertionError(message)
    raise unittest.SkipTest(message)


def data_files():
    """The plug-in's data files, relative to its data folder."""
    folder = os.path.join(support.REPO, "data")
    found = {"manifest.json"}
    for parent, _, names in os.walk(folder):
        found.update(os.path.relpath(os.path.join(parent, name), folder) for name in names)
    return found


def loaded_module_paths(pid):
    """The tessil-link.so files mapped into a process."""
    with open("/proc/%d/maps" % pid) as f:
        return {line.split()[-1] for line in f if line.rstrip().endswith("/tessil-link.so")}


def versions_seen(session, client):
    """The version as the log's "loaded" line and the link's hello give it."""
    loaded = re.search(r"\[tessil-link\] Tessil Link loaded \(version (\S+)\)", session.log_text())
    return {"log": loaded and loaded.group(1), "hello": client.hello.get("version")}


packages_needed = unittest.skipUnless(
    PACKAGES_DIR, "TESSIL_PACKAGES_DIR names no packages (scripts/package.sh, then scripts/test.sh)"
)


class DebianSystem:
    """A Debian that a .deb is installed into: this machine, or the Debian
    13 chroot (its commands through its chroot.sh, its files under its
    root, its OBS through obs13.sh)."""

    def __init__(self, release, deb_name, root="/", prefix=(), obs_binary="/usr/bin/obs"):
        self.release = release
        self.deb_name = re.compile(deb_name)
        self.root = root
        self.prefix = list(prefix)
        self.obs_binary = obs_binary

    def run(self, args, **options):
        return run(self.prefix + list(args), **options)

    def path(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def mapped_modules(self, pid):
        """loaded_module_paths of a process of this system, as it sees them
        (from here, /proc shows them under the chroot's root)."""
        prefix = self.root.rstrip("/")
        return {path[len(prefix):] if prefix and path.startswith(prefix + "/") else path
                for path in loaded_module_paths(pid)}

    def deb(self):
        """The one .deb for this system in PACKAGES_DIR."""
        debs = [name for name in sorted(os.listdir(PACKAGES_DIR)) if self.deb_name.fullmatch(name)]
        if len(debs) != 1:
            raise AssertionError("not one .deb for Debian %s in %s: %s" % (self.release, PACKAGES_DIR, debs))
        return os.path.join(PACKAGES_DIR, debs[0])

    def apt(self, *args, cwd=None):
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        return self.run(["apt-get", "-y", "-o", "DPkg::Lock::Timeout=300"] + list(args), cwd=cwd, env=env)


DEBIAN12 = DebianSystem("12", r"tessil-link_[^_]+_[^_]+\.deb")


def debian13():
    """The Debian 13 chroot, or None where its scripts are not named."""
    host = os.environ.get("TESSIL_DEBIAN13_HOST")
    if not host:
        return None
    return DebianSystem(
        "13",
        r"tessil-link_[^_]+_debian13_[^_]+\.deb",
        root=os.environ.get("DEB13_ROOT", "/opt/debian13"),
        prefix=[os.path.join(host, "chroot.sh")],
        obs_binary=os.path.join(host, "obs13.sh"),
    )


class DebianPackageTests:
    """The .deb of one Debian system (system), installed there; other is
    the system whose .deb it must refuse."""

    system = None
    other = None
    expected_name = None  # (version, architecture) -> file name
    expected_depends = ()  # items given as they are
    depends_from_binaries = ()  # package names dpkg-shlibdeps adds
    made_for = None  # in the description
    refusal_reason = None  # what apt says to the other system's .deb

    @classmethod
    def setUpClass(cls):
        support.require_private_network()
        system = cls.system
        if system is None:
            skip_or_fail("no Debian 13 host named (TESSIL_DEBIAN13_HOST)")
        cls.multiarch = system.run(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"], check=True).stdout.strip()
        cls.arch = system.run(["dpkg", "--print-architecture"], check=True).stdout.strip()
        cls.module = "/usr/lib/%s/obs-plugins/tessil-link.so" % cls.multiarch
        cls.data = "/usr/share/obs/obs-plugins/tessil-link"
        cls.doc = "/usr/share/doc/tessil-link"
        cls.check_machine()

        cls.deb = system.deb()
        fields = run(["dpkg-deb", "-f", cls.deb], check=True).stdout
        cls.fields = dict(re.findall(r"^(\S+): (.*)$", fields, re.M))
        cls.description = run(["dpkg-deb", "-f", cls.deb, "Description"], check=True).stdout
        listing = run(["dpkg-deb", "-c", cls.deb], check=True).stdout.splitlines()
        cls.contents = {line.split()[-1].lstrip(".") for line in listing if not line.startswith("d")}

        # The chroot sees this machine's /tmp: the .debs are handed over there
        # (readable by apt's own user).
        cls.debs_dir = tempfile.mkdtemp(prefix="tessil-debs-")
        cls.addClassCleanup(shutil.rmtree, cls.debs_dir, ignore_errors=True)
        os.chmod(cls.debs_dir, 0o755)
        shutil.copy(cls.deb, cls.debs_dir)
        local_deb = "./" + os.path.basename(cls.deb)
        cls.lintian = system.run(["lintian", "--fail-on", "error", local_deb], cwd=cls.debs_dir)
        cls.refusal = cls.other_refused()

        cls.addClassCleanup(cls.remove_package)
        cls.installed = system.apt("install", local_deb, cwd=cls.debs_dir)
        if cls.installed.returncode != 0:
            raise AssertionError("apt-get install failed:\n" + cls.installed.stdout + cls.installed.stderr)
        cls.installed_paths = system.run(["dpkg", "-L", "tessil-link"], check=True).stdout.split()
        with open(system.path(os.path.join(cls.data, "manifest.json")), encoding="utf-8") as f:
            cls.manifest = json.load(f)

        cls.session = obs.ObsSession(host=obs.ObsHost(system.obs_binary))  # no plug-in folder
        cls.addClassCleanup(cls.session.close)
        cls.session.start()
        try:
            cls.session.wait_for_log(support.LISTENING)
            cls.mapped = system.mapped_modules(cls.session.pid)
            with support.linked_client(cls.session) as client:
                cls.status = client.request("status")
                cls.versions = versions_seen(cls.session, client)
            env = dict(os.environ, HOME=cls.session.home, XDG_CONFIG_HOME=cls.session.config_home)
            cls.linkctl_status = system.run(["/usr/bin/tessil-linkctl", "status"], env=env)
            cls.linkctl_version = system.run(["/usr/bin/tessil-linkctl", "--version"], env=env)
        finally:
            cls.session.stop()
        cls.stop_problems = cls.clean_stop_problems()
        cls.user_files = {path: cls.digest(path) for path in (cls.session.plugin_config_path, cls.session.token_path)}
        cls.two_copies = cls.run_with_a_user_copy()

        cls.removed = system.apt("remove", "tessil-link")
        cls.left_behind = [path for path in cls.installed_paths if os.path.isfile(system.path(path))]
        cls.folders_left = [path for path in (cls.data, cls.doc) if os.path.exists(system.path(path))]
        cls.user_files_after = {path: cls.digest(path) for path in cls.user_files}
        cls.session.start()
        cls.session.stop()
        cls.removed_log = cls.session.log_text()

    @classmethod
    def check_machine(cls):
        """Skips where a tessil-link is installed already: it is neither
        overwritten nor mistaken for the package's."""
        system = cls.system
        if not os.access(system.path("/var/lib/dpkg"), os.W_OK):
            skip_or_fail("installing a package needs root")
        state = system.run(["dpkg-query", "-W", "-f", "${db:Status-Status}", "tessil-link"]).stdout
        if state and state != "not-installed":
            skip_or_fail("a tessil-link package is on Debian %s already (%s): remove it to test the package"
                         % (system.release, state))
        for path in (cls.module, cls.data, "/usr/bin/tessil-linkctl"):
            if os.path.lexists(system.path(path)):
                skip_or_fail("%s is on Debian %s and no package installed it: the test does not overwrite it"
                             % (path, system.release))

    @classmethod
    def run_with_a_user_copy(cls):
        """OBS with the package installed and the same build in the user's
        plug-in folder too: the paths mapped, the lines of the copy that
        could not listen, and the listening lines."""
        session = obs.ObsSession(plugin_dir=cls.user_copy(), host=obs.ObsHost(cls.system.obs_binary))
        cls.addClassCleanup(session.close)
        session.start()
        try:
            session.wait_for_log(support.LISTENING)
            seen = {"mapped": cls.system.mapped_modules(session.pid)}
        finally:
            session.stop()
        log = session.log_text()
        seen["user module"] = os.path.join(session.plugins_dir, "tessil-link", "bin", "64bit", "tessil-link.so")
        seen["other copy lines"] = re.findall(OTHER_COPY, log)
        seen["listening lines"] = re.findall(support.LISTENING, log)
        return seen

    @classmethod
    def other_refused(cls):
        """What apt says, simulating it, to the other system's .deb here;
        None where that .deb is not there."""
        if cls.other is None:
            return None
        try:
            other_deb = cls.other.deb()
        except AssertionError:
            return None
        shutil.copy(other_deb, cls.debs_dir)
        return cls.system.apt("install", "--simulate", "./" + os.path.basename(other_deb), cwd=cls.debs_dir)

    @classmethod
    def remove_package(cls):
        state = cls.system.run(["dpkg-query", "-W", "-f", "${db:Status-Status}", "tessil-link"]).stdout
        if state and state != "not-installed":
            if cls.system.apt("remove", "tessil-link").returncode != 0:
                cls.system.run(["dpkg", "--purge", "tessil-link"])

    @classmethod
    def clean_stop_problems(cls):
        try:
            support.check_clean_stop(cls.session)
        except AssertionError as error:
            return str(error)
        return None

    @staticmethod
    def digest(path):
        with open(path, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()

    def test_name_and_control_fields(self):
        self.assertEqual(os.path.basename(self.deb), self.expected_name % (VERSION, self.arch))
        self.assertEqual(self.fields["Package"], "tessil-link")
        self.assertEqual(self.fields["Version"], VERSION)
        self.assertEqual(self.fields["Architecture"], self.arch)
        self.assertRegex(self.fields["Maintainer"], r"^Tessil Link maintainers <[^<>@]+@[^<>@]+>$")
        self.assertEqual(self.fields["Enhances"], "obs-studio")
        self.assertIn(self.made_for, " ".join(self.description.split()))
        depends = [item.strip() for item in self.fields["Depends"].split(",")]
        for item in self.expected_depends:
            self.assertIn(item, depends)
        # From the binaries (dpkg-shlibdeps): libobs and Qt.
        for name in self.depends_from_binaries:
            self.assertTrue(any(item.startswith(name + " ") for item in depends), (name, depends))

    def test_files_in_the_system_layout(self):
        expected = {
            self.module,
            "/usr/bin/tessil-linkctl",
            "/usr/share/man/man1/tessil-linkctl.1.gz",
            self.doc + "/copyright",
            self.doc + "/changelog.gz",
        }
        expected.update(os.path.join(self.data, name) for name in data_files())
        self.assertEqual(self.contents, expected)

    def test_lintian_finds_no_errors(self):
        self.assertEqual(self.lintian.returncode, 0, self.lintian.stdout + self.lintian.stderr)

    def test_obs_loads_it_from_the_system_folder_and_a_client_links(self):
        self.assertFalse(os.path.exists(self.session.plugins_dir))
        self.assertEqual(self.mapped, {self.module})
        self.assertTrue(self.status["ok"], self.status)
        self.assertIsNone(self.stop_problems)

    def test_installed_tessil_linkctl_links(self):
        self.assertEqual(self.linkctl_status.returncode, 0, self.linkctl_status.stderr)
        self.assertTrue(json.loads(self.linkctl_status.stdout)["ok"])

    def test_every_part_reports_the_project_version(self):
        self.assertEqual(self.manifest["version"], VERSION)
        self.assertEqual(self.versions, {"log": VERSION, "hello": VERSION})
        self.assertEqual(self.linkctl_version.stdout, "tessil-linkctl %s\n" % VERSION)

    def test_remove_takes_its_files_and_leaves_the_users_settings(self):
        self.assertEqual(self.removed.returncode, 0, self.removed.stdout + self.removed.stderr)
        self.assertEqual(self.left_behind, [])
        self.assertEqual(self.folders_left, [])
        self.assertEqual(self.user_files_after, self.user_files)

    def test_obs_starts_without_it_after_removal(self):
        self.assertIn(obs.SHUTTING_DOWN, self.removed_log)
        self.assertNotIn("[tessil-link]", self.removed_log)

    def test_a_second_copy_in_the_users_folder_names_the_copy_that_serves(self):
        # OBS loads both; the one loaded second cannot listen and says which
        # copy serves, by the paths OBS loaded them from.
        copies = {self.module, self.two_copies["user module"]}
        self.assertEqual(self.two_copies["mapped"], copies)
        self.assertEqual(len(self.two_copies["listening lines"]), 1)
        self.assertEqual(len(self.two_copies["other copy lines"]), 1, self.two_copies["other copy lines"])
        serving, stays_off = self.two_copies["other copy lines"][0]
        # As libobs spells them (OBS 29 says "/usr//lib/...").
        named = {os.path.normpath(serving), os.path.normpath(stays_off)}
        self.assertEqual(named, {self.module, self.two_copies["user module"]})

    def test_apt_refuses_the_other_debians_deb(self):
        if self.refusal is None:
            skip_or_fail("no .deb for Debian %s in %s" % (self.other.release if self.other else "?", PACKAGES_DIR))
        said = self.refusal.stdout + self.refusal.stderr
        self.assertNotEqual(self.refusal.returncode, 0, said)
        # The reason: the OBS it was made for is not this system's.
        self.assertRegex(said, self.refusal_reason, "apt did not refuse it for the OBS it needs:\n" + said)


@packages_needed
class Debian12Package(DebianPackageTests, unittest.TestCase):
    """The OBS 29 .deb on this machine; Debian 13's is refused here."""

    system = DEBIAN12
    other = debian13()
    expected_name = "tessil-link_%s_%s.deb"
    expected_depends = ("obs-studio (>= 29)", "obs-studio (<< 30)")
    depends_from_binaries = ("libobs0", "libqt5core5a")
    made_for = "OBS 29 of Debian and Ubuntu (Qt 5)"

    @staticmethod
    def user_copy():
        return support.plugin_dir()
    refusal_reason = r"tessil-link : Depends: obs-studio \(>= 30\.1\) but 29\.\S+ is to be installed"


@packages_needed
class Debian13Package(DebianPackageTests, unittest.TestCase):
    """The Debian 13 .deb in the Debian 13 chroot, beside Debian's OBS
    30.2.3; the OBS 29 .deb is refused there."""

    system = debian13()
    other = DEBIAN12
    expected_name = "tessil-link_%s_debian13_%s.deb"
    expected_depends = ("obs-studio (>= 30.1)",)
    depends_from_binaries = ("libobs0t64", "libqt6core6t64")
    made_for = "OBS 30.2 of Debian 13 (Qt 6.8)"

    @staticmethod
    def user_copy():
        """The Debian 13 build's plug-in folder (TESSIL_DEBIAN13_PLUGIN_DIR
        or build/debian13's)."""
        return os.environ.get("TESSIL_DEBIAN13_PLUGIN_DIR") or os.path.join(
            support.REPO, "build", "debian13", "plugin", "tessil-link"
        )
    # Debian 13's apt writes "<<" as "<".
    refusal_reason = r"tessil-link : Depends: obs-studio \(<<? 30\) but 30\.\S+ is to be installed"


@packages_needed
class DebianPackageLicence(unittest.TestCase):
    """What the .debs say of their licence, read from the files (nothing is
    installed)."""

    def test_copyright_file_grants_the_gpl_2_or_later_of_license(self):
        debs = glob.glob(os.path.join(PACKAGES_DIR, "tessil-link_*.deb"))
        self.assertTrue(debs)
        with open(os.path.join(support.REPO, "LICENSE"), encoding="utf-8") as ours:
            with open("/usr/share/common-licenses/GPL-2", encoding="utf-8") as debians:
                self.assertEqual(ours.read(), debians.read())
        for deb in debs:
            with self.subTest(deb=os.path.basename(deb)):
                tree = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], capture_output=True, check=True).stdout
                with tarfile.open(fileobj=io.BytesIO(tree)) as archive:
                    member = archive.extractfile("./usr/share/doc/tessil-link/copyright")
                    copyright_file = member.read().decode("utf-8")
                self.assertRegex(
                    copyright_file, r"^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
                )
                self.assertIn("\nLicense: GPL-2.0-or-later\n", copyright_file)
                self.assertIn("either version 2 of the License, or\n (at your option) any later version.", copyright_file)
                self.assertIn('"/usr/share/common-licenses/GPL-2"', copyright_file)


@packages_needed
class PluginArchive(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        support.require_private_network()
        name = "tessil-link-%s-linux-x86_64.tar.xz" % VERSION
        cls.archive = os.path.join(PACKAGES_DIR, name)
        if not os.path.isfile(cls.archive):
            skip_or_fail("no %s in %s (scripts/package.sh makes it where the OBS 30.2.3 host is)" % (name, PACKAGES_DIR))
        with tarfile.open(cls.archive) as archive:
            cls.members = {member.name for member in archive.getmembers() if member.isfile()}
            work = tempfile.mkdtemp(prefix="tessil-archive-")
            cls.addClassCleanup(shutil.rmtree, work, ignore_errors=True)
            archive.extract("tessil-link/bin/64bit/tessil-link.so", work)
        module = os.path.join(work, "tessil-link", "bin", "64bit", "tessil-link.so")
        cls.undefined = set(run(["nm", "-D", "--undefined-only", "--format=just-symbols", module]).stdout.split())
        cls.dynamic = run(["readelf", "-d", module], check=True).stdout
        cls.runs = {}
        for version in HOSTS:
            binary = "/opt/obs-%s/bin/obs" % version
            if os.access(binary, os.X_OK):
                cls.runs[version] = cls.run_in(binary)
            elif os.environ.get("CI"):
                raise AssertionError("no OBS host at %s" % binary)

    @classmethod
    def run_in(cls, binary):
        """Unpacks the archive into a private home with the README's
        commands, runs this OBS with it, and removes it again with the
        README's commands: what was seen."""
        session = obs.ObsSession(host=obs.ObsHost(binary))
        cls.addClassCleanup(session.close)
        session.prepare()
        seen = {"install": cls.readme_lines("### OBS 30.1 and newer", session)}
        installed = os.path.join(session.plugins_dir, "tessil-link")
        seen["module"] = os.path.join(installed, "bin", "64bit", "tessil-link.so")
        session.start()
        try:
            session.wait_for_log(support.LISTENING)
            seen["mapped"] = loaded_module_paths(session.pid)
            with support.linked_client(session) as client:
                seen["status"] = client.request("status")
                seen["versions"] = versions_seen(session, client)
        finally:
            session.stop()
        try:
            support.check_clean_stop(session)
            seen["stop"] = None
        except AssertionError as error:
            seen["stop"] = str(error)
        seen["uninstall"] = cls.readme_lines("## Uninstalling", session)
        seen["left"] = os.path.exists(installed)
        session.start()
        session.stop()
        seen["after"] = session.log_text()
        return seen

    @staticmethod
    def readme_lines(after, session):
        """Runs the README's command block after `after` in the session's
        home, from the folder of the packages; returns the failures."""
        env = dict(os.environ, HOME=session.home)
        env.pop("XDG_CONFIG_HOME", None)
        failures = []
        for line in support.readme_block(after):
            result = run(["bash", "-c", line], cwd=PACKAGES_DIR, env=env, stdin=subprocess.DEVNULL)
            if result.returncode != 0:
                failures.append("%s: %s" % (line, result.stderr))
        return failures

    def host_run(self, version):
        if version not in self.runs:
            self.skipTest("no OBS %s host (../shared/hosts/install-obs-host.sh %s)" % (version, version))
        return self.runs[version]

    def test_files_of_the_plugin_folder(self):
        expected = {"tessil-link/bin/64bit/tessil-link.so"}
        expected.update("tessil-link/data/" + name for name in data_files())
        self.assertEqual(self.members, expected)

    def test_module_imports_nothing_obs32_removed(self):
        self.assertIn("obs_sceneitem_set_info2", self.undefined)
        self.assertIn("obs_frontend_add_dock_by_id", self.undefined)
        self.assertEqual(self.undefined & set(REMOVED_IN_OBS32), set())

    def test_module_is_a_qt6_build_with_no_build_paths(self):
        self.assertIn("[libQt6Core.so.6]", self.dynamic)
        self.assertNotIn("libQt5", self.dynamic)
        self.assertNotRegex(self.dynamic, r"R(UN)?PATH")

    def test_obs_30_and_32_load_it_and_a_client_links(self):
        for version in HOSTS:
            with self.subTest(obs=version):
                seen = self.host_run(version)
                self.assertEqual(seen["install"], [])
                self.assertEqual(seen["mapped"], {seen["module"]})
                self.assertTrue(seen["status"]["ok"], seen["status"])
                self.assertEqual(seen["versions"], {"log": VERSION, "hello": VERSION})
                self.assertIsNone(seen["stop"])

    def test_removing_the_folder_removes_it(self):
        for version in HOSTS:
            with self.subTest(obs=version):
                seen = self.host_run(version)
                self.assertEqual(seen["uninstall"], [])
                self.assertFalse(seen["left"])
                self.assertIn(obs.SHUTTING_DOWN, seen["after"])
                self.assertNotIn("[tessil-link]", seen["after"])


if __name__ == "__main__":
    unittest.main()
