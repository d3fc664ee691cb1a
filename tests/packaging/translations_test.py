#!/usr/bin/python3
"""The build's translation checks: the .ts files hold a finished translation of every text the
window shows, and the checks fail on a text left unmarked, a translation left unfinished or a
text that is gone from the sources.

Usage: translations_test.py LUPDATE UI_TEXTS.cpp [unittest arguments]
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
TRANSLATIONS = os.path.join(SOURCE, "translations")
TS = os.path.join(TRANSLATIONS, "kv52_en.ts")
LUPDATE = None
TEXTS = None


def check(ts, texts=None):
    with tempfile.TemporaryDirectory() as tmp:
        stamp = os.path.join(tmp, "stamp")
        return subprocess.run([sys.executable, os.path.join(TRANSLATIONS, "check_translations.py"),
                               LUPDATE, texts or TEXTS, stamp, ts],
                              capture_output=True, text=True, timeout=120)


def collect(code):
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "window.cpp")
        with open(src, "w", encoding="utf-8") as f:
            f.write(code)
        out = os.path.join(tmp, "texts.cpp")
        r = subprocess.run([sys.executable, os.path.join(TRANSLATIONS, "collect_texts.py"),
                            out, src], capture_output=True, text=True, timeout=60)
        body = ""
        if os.path.exists(out):
            with open(out, encoding="utf-8") as f:
                body = f.read()
        return r, body


class Check(unittest.TestCase):
    def test_every_text_of_the_sources_is_translated(self):
        r = check(TS)
        self.assertEqual(r.returncode, 0, r.stderr)

    # (what is done to a copy of the .ts file, what the check must report)
    BROKEN = [
        ("an emptied translation",
         lambda ts: ts.replace("<translation>Select a channel first</translation>",
                               "<translation></translation>", 1),
         "not translated: 请先选择通道"),
        ("a translation marked unfinished",
         lambda ts: ts.replace("<translation>Warning</translation>",
                               '<translation type="unfinished">Warning</translation>', 1),
         "not translated: 警告"),
        ("a message removed",
         lambda ts: re.sub(r"<message>\s*<source>复位成功</source>.*?</message>", "", ts, 1,
                           re.S),
         "not translated: 复位成功"),
        ("a text the sources no longer have",
         lambda ts: ts.replace("</context>", "<message><source>旧的文字</source>"
                               "<translation>old text</translation></message></context>", 1),
         "no longer show"),
    ]

    def test_fails_on_a_broken_translation(self):
        with open(TS, encoding="utf-8") as f:
            original = f.read()
        for name, change, message in self.BROKEN:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                ts = os.path.join(tmp, "kv52_en.ts")
                broken = change(original)
                self.assertNotEqual(broken, original)
                with open(ts, "w", encoding="utf-8") as f:
                    f.write(broken)
                r = check(ts)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(message, r.stderr)


class Collect(unittest.TestCase):
    CASES = [
        # (source, collected texts, error)
        ('auto a = Tr("读取");', ['QT_TRANSLATE_NOOP("kv52", "读取")'], None),
        ('auto a = Tr("关闭", "port button");',
         ['QT_TRANSLATE_NOOP3("kv52", "关闭", "port button")'], None),
        ('constexpr auto t = KV52_TR_NOOP("发送: \\r\\n");',
         ['QT_TRANSLATE_NOOP("kv52", "发送: \\r\\n")'], None),
        ('f.setFamilies({QStringLiteral(KV52_NO_TR("宋体"))});', [], None),
        ('// a comment may say "读取"\nauto x = "ok";', [], None),
        ('label->setText(QStringLiteral("全部通道"));', [], 'not marked for translation: "全部通道"'),
        ('auto a = Tr("黄色：已修改\\n"\n             "绿色：已确认");', [], "must be one literal"),
    ]

    def test_collects_marked_texts_and_refuses_unmarked_ones(self):
        for code, texts, error in self.CASES:
            with self.subTest(code):
                r, body = collect(code)
                if error:
                    self.assertNotEqual(r.returncode, 0)
                    self.assertIn(error, r.stderr)
                    continue
                self.assertEqual(r.returncode, 0, r.stderr)
                found = re.findall(r"QT_TRANSLATE_NOOP3?\(.*?\)", body)
                self.assertEqual(found, texts)


if __name__ == "__main__":
    LUPDATE, TEXTS = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
