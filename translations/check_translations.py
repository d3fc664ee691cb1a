#!/usr/bin/env python3
"""Fails when a text the window shows has no finished translation.

lupdate merges the collected texts into a copy of each .ts file, exactly as an update would;
any message it leaves unfinished (a new text, an empty translation) is an error, and so is a
.ts file that still carries a text the sources no longer have.

usage: check_translations.py LUPDATE TEXTS.cpp STAMP TS...
"""
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path


def messages(ts_text):
    return re.findall(r"<message>(.*?)</message>", ts_text, re.S)


def source_of(message):
    m = re.search(r"<source>(.*?)</source>", message, re.S)
    return m.group(1) if m else "?"


def main(argv):
    lupdate, texts, stamp, ts_files = argv[1], argv[2], argv[3], argv[4:]
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        for ts in ts_files:
            copy = Path(tmp) / Path(ts).name
            shutil.copyfile(ts, copy)
            run = subprocess.run([lupdate, "-silent", "-locations", "none", "-no-obsolete",
                                  texts, "-ts", str(copy)], capture_output=True, text=True)
            if run.returncode != 0:
                failures.append(f"{ts}: lupdate failed: {run.stderr.strip()}")
                continue
            merged = messages(copy.read_text(encoding="utf-8"))
            for m in merged:
                t = re.search(r"<translation([^>]*)>(.*?)</translation>", m, re.S)
                if t is None or 'type="unfinished"' in t.group(1) or not t.group(2).strip():
                    failures.append(f"{ts}: not translated: {source_of(m)}")
            if len(merged) != len(messages(Path(ts).read_text(encoding="utf-8"))):
                failures.append(f"{ts}: holds texts the sources no longer show "
                                "(run the target kv52_update_translations)")
    if failures:
        sys.stderr.write("\n".join(failures) + "\n")
        return 1
    Path(stamp).write_text("ok\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
