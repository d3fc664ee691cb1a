#!/usr/bin/python3
"""The installed form of the tool: versions, man pages, bash completion, desktop entry,
AppStream metadata and the Debian package's files and dependencies.

The man page and the completion of kv52ctl are checked against `kv52ctl --help`, which prints
kv52ctl's own command table: a command added there and missing from the man page fails here.

Usage: packaging_test.py BUILD_DIR VERSION [unittest arguments, e.g. a class name]
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BUILD = None
VERSION = None
APP_ID = "org.example.kv52"


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, timeout=120, **kw)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def program(name):
    return os.path.join(BUILD, "bin", name)


def help_section(help_text, section):
    """First words of the lines of one section of a --help text ("commands", "options")."""
    words, on = [], False
    for line in help_text.splitlines():
        if line == section + ":":
            on = True
        elif line and not line.startswith(" "):
            on = False
        elif on and re.match(r"^  \S", line):
            words.append(line.split()[0])
    return words


def man_entries(page_text, section):
    """Names in bold at the start of each .TP item of one .SH section of a man page source."""
    m = re.search(r"^\.SH " + section + r"\n(.*?)(?=^\.SH |\Z)", page_text, re.S | re.M)
    if not m:
        return []
    items = re.findall(r"^\.TP\n\.B[IR]? ([^\s]+)", m.group(1), re.M)
    return [i.replace("\\-", "-") for i in items]


class Version(unittest.TestCase):
    def test_every_program_prints_the_one_version(self):
        for name in ("kv52", "kv52ctl", "kv52-sim", "kv52d"):
            with self.subTest(program=name):
                if not os.path.exists(program(name)):
                    self.skipTest(f"{name} not built")
                r = run([program(name), "--version"], env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, f"{name} {VERSION}\n")


class ManPages(unittest.TestCase):
    PAGES = ("kv52", "kv52ctl", "kv52-sim", "kv52d")

    def page(self, name):
        path = os.path.join(BUILD, "man", name + ".1")
        if not os.path.exists(path):
            self.skipTest(f"{path} not built")
        return path

    def test_each_page_renders_without_warnings(self):
        for name in self.PAGES:
            with self.subTest(page=name):
                path = self.page(name)
                for f in (path, path + ".gz"):
                    r = run(["man", "--warnings", "-E", "UTF-8", "-l", f],
                            env=dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="0",
                                     LC_ALL="C.UTF-8"))
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(r.stderr, "", f"{f}: {r.stderr}")
                    self.assertIn(VERSION, r.stdout)

    def test_kv52ctl_page_lists_exactly_the_commands_and_options_of_its_help(self):
        text = read(self.page("kv52ctl"))
        help_text = run([program("kv52ctl"), "--help"]).stdout
        for section, man_section in (("commands", "COMMANDS"), ("options", "OPTIONS"),
                                     ("command values", "COMMAND VALUES")):
            with self.subTest(section=section):
                self.assertEqual(sorted(man_entries(text, man_section)),
                                 sorted(help_section(help_text, section)))

    def test_kv52_sim_page_lists_exactly_the_options_of_its_help(self):
        text = read(self.page("kv52-sim"))
        help_text = run([program("kv52-sim"), "--help"]).stdout
        in_help = set(re.findall(r"^  (--[a-z-]+)", help_text, re.M)) | {"--version"}
        self.assertEqual(set(man_entries(text, "OPTIONS")), in_help)


class Completion(unittest.TestCase):
    # (words on the command line, the last one being completed) -> what Tab offers
    CASES = [
        (["re"], ["reset-comm", "restart"]),
        (["--p"], ["--parity", "--port"]),
        (["--parity", ""], ["even", "none", "odd"]),
        (["--port", "COM3", "get", ""], None),  # the value names, from the help
        (["--verbose", "w"], ["watch"]),
        (["--baud", "9600", "--station", "3", "s"], ["save", "scan", "set"]),
        (["set", "type", ""], ["NTC", "PT100", "PT1000", "RES"]),
        (["set", "enable", "o"], ["off", "on"]),
        (["set", "k", ""], []),
        (["get", "temp", "--a"], ["--all"]),
        (["dump", "--c"], ["--csv"]),
        (["watch", "temp", "--all", "--c"], ["--ch", "--count", "--csv"]),
        (["apply", "profile.json", "--d"], ["--dry-run"]),
        (["bus", ""], ["scan"]),
        (["--res"], ["--reset-value", "--restart-value"]),
        (["--restart-value", "0x1234", "res"], ["reset-comm", "restart"]),
    ]

    def complete(self, words):
        script = os.path.join(SOURCE, "completion", "kv52ctl")
        line = " ".join(f"'{w}'" for w in [program("kv52ctl")] + words)
        r = run(["bash", "--norc", "--noprofile", "-c",
                 f'source "{script}"; COMP_WORDS=({line}); COMP_CWORD={len(words)}; '
                 '_kv52ctl; printf "%s\\n" "${COMPREPLY[@]}"'])
        self.assertEqual(r.returncode, 0, r.stderr)
        return sorted(w for w in r.stdout.splitlines() if w)

    def test_offers_every_command_of_kv52ctl(self):
        help_text = run([program("kv52ctl"), "--help"]).stdout
        commands = help_section(help_text, "commands")
        self.assertIn("dump", commands)
        self.assertEqual(self.complete([""]), sorted(commands))

    def test_completes_options_names_and_values(self):
        values = sorted(help_section(run([program("kv52ctl"), "--help"]).stdout, "values"))
        for words, expected in self.CASES:
            with self.subTest(words=words):
                self.assertEqual(self.complete(words), values if expected is None else expected)


class Desktop(unittest.TestCase):
    def test_desktop_entry_is_valid(self):
        r = run(["desktop-file-validate", os.path.join(SOURCE, "packaging", APP_ID + ".desktop")])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(r.stdout.strip(), "")

    def test_appstream_metadata_is_valid_and_carries_the_version(self):
        path = os.path.join(BUILD, "packaging", APP_ID + ".metainfo.xml")
        if not os.path.exists(path):
            self.skipTest("the window is not built")
        r = run(["appstreamcli", "validate", "--no-net", "--pedantic", path])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotIn("W:", r.stdout)
        self.assertIn(f'<release version="{VERSION}"', read(path))


class Package(unittest.TestCase):
    EXPECTED = [
        "./usr/bin/kv52",
        "./usr/bin/kv52-sim",
        "./usr/bin/kv52ctl",
        "./usr/bin/kv52d",
        "./usr/lib/systemd/system/kv52d.service",
        "./usr/lib/systemd/system/kv52d@.service",
        "./usr/lib/sysusers.d/kv52d.conf",
        "./usr/share/applications/org.example.kv52.desktop",
        "./usr/share/bash-completion/completions/kv52ctl",
        "./usr/share/doc/kv52/examples/kv52d.toml",
        "./usr/share/icons/hicolor/128x128/apps/org.example.kv52.png",
        "./usr/share/icons/hicolor/16x16/apps/org.example.kv52.png",
        "./usr/share/icons/hicolor/24x24/apps/org.example.kv52.png",
        "./usr/share/icons/hicolor/256x256/apps/org.example.kv52.png",
        "./usr/share/icons/hicolor/32x32/apps/org.example.kv52.png",
        "./usr/share/icons/hicolor/48x48/apps/org.example.kv52.png",
        "./usr/share/icons/hicolor/64x64/apps/org.example.kv52.png",
        "./usr/share/icons/hicolor/scalable/apps/org.example.kv52.svg",
        "./usr/share/kv52d/web/app.js",
        "./usr/share/kv52d/web/favicon.svg",
        "./usr/share/kv52d/web/i18n.js",
        "./usr/share/kv52d/web/index.html",
        "./usr/share/kv52d/web/style.css",
        "./usr/share/kv52d/web/vendor/uPlot.LICENSE",
        "./usr/share/kv52d/web/vendor/uPlot.iife.min.js",
        "./usr/share/kv52d/web/vendor/uPlot.min.css",
        "./usr/share/man/man1/kv52-sim.1.gz",
        "./usr/share/man/man1/kv52.1.gz",
        "./usr/share/man/man1/kv52ctl.1.gz",
        "./usr/share/man/man1/kv52d.1.gz",
        "./usr/share/metainfo/org.example.kv52.metainfo.xml",
    ]

    @classmethod
    def setUpClass(cls):
        if not os.path.exists(program("kv52")):
            raise unittest.SkipTest("the package needs the window")
        cls.tmp = tempfile.mkdtemp(prefix="kv52-package-")
        r = run(["cpack", "-G", "DEB", "-B", cls.tmp], cwd=BUILD)
        if r.returncode != 0:
            raise AssertionError("cpack failed:\n" + r.stdout + r.stderr)
        debs = [f for f in os.listdir(cls.tmp) if f.endswith(".deb")]
        arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        cls.name = f"kv52_{VERSION}_{arch}.deb"
        cls.deb = os.path.join(cls.tmp, cls.name)
        cls.debs = debs

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_file_is_named_by_package_version_and_architecture(self):
        self.assertEqual(self.debs, [self.name])

    def test_holds_exactly_the_installed_files(self):
        listing = run(["dpkg-deb", "-c", self.deb]).stdout.splitlines()
        files = sorted(line.split()[-1] for line in listing if not line.startswith("d"))
        self.assertEqual(files, self.EXPECTED)

    def test_dependencies_come_from_the_programs_libraries(self):
        fields = run(["dpkg-deb", "-f", self.deb, "Package", "Version", "Depends"]).stdout
        self.assertIn(f"Version: {VERSION}", fields)
        depends = re.search(r"^Depends: (.*)$", fields, re.M).group(1)
        for library in ("libqt6widgets6", "libqt6gui6", "libqt6core6", "libc6", "libstdc++6"):
            self.assertRegex(depends, r"(^|, )" + re.escape(library) + r"( \(|,|$)")

    def test_unpacked_programs_run(self):
        root = os.path.join(self.tmp, "root")
        r = run(["dpkg-deb", "-x", self.deb, root])
        self.assertEqual(r.returncode, 0, r.stderr)
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        for name in ("kv52", "kv52ctl", "kv52-sim", "kv52d"):
            with self.subTest(program=name):
                r = run([os.path.join(root, "usr", "bin", name), "--version"], env=env)
                self.assertEqual(r.stdout, f"{name} {VERSION}\n", r.stderr)


if __name__ == "__main__":
    BUILD, VERSION = os.path.abspath(sys.argv[1]), sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
