#!/usr/bin/env python3
"""The simulator's Bot API uploads: sendPhoto and sendDocument as multipart/form-data, what it
finds wrong with them, where it keeps them, and the control calls an end-to-end test reads them
back with.

    python3 tests/fakes/test_uploads.py
"""

import base64
import json
import os
import secrets
import shutil
import ssl
import struct
import sys
import tempfile
import unittest
import urllib.request
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import processes  # noqa: E402
from sim.chat import OWNER_CHAT  # noqa: E402
from sim.uploads import csv_problems, parse_form, png_size, safe_name  # noqa: E402


def png(width, height):
    """A real, tiny, all-white PNG."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + \
            struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    raw = b"".join(b"\x00" + b"\xff" * (3 * width) for _ in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw))
            + chunk(b"IEND", b""))


def form(fields, boundary="------------------------Xb7c1"):
    """A multipart/form-data body as libcurl writes one: (name, value) or (name, (file name,
    content type, bytes))."""
    out = b""
    for name, value in fields:
        out += b"--" + boundary.encode() + b"\r\n"
        if isinstance(value, tuple):
            file_name, content_type, data = value
            out += ('Content-Disposition: form-data; name="%s"; filename="%s"\r\n'
                    "Content-Type: %s\r\n\r\n" % (name, file_name, content_type)).encode()
        else:
            out += ('Content-Disposition: form-data; name="%s"\r\n\r\n' % name).encode()
            data = value.encode("utf-8")
        out += data + b"\r\n"
    return "multipart/form-data; boundary=" + boundary, out + b"--" + boundary.encode() + b"--\r\n"


class Pieces(unittest.TestCase):
    def test_a_form_reads_back_part_by_part_with_its_bytes_intact(self):
        data = bytes(range(256)) + b"\r\n--not-the-boundary\r\n"
        content_type, body = form([("chat_id", "42"), ("caption", "최근 7일 배터리"),
                                   ("photo", ("week.png", "image/png", data))])
        parts = parse_form(content_type, body)
        self.assertEqual([(p.name, p.file_name, p.content_type) for p in parts],
                         [("chat_id", None, None), ("caption", None, None),
                          ("photo", "week.png", "image/png")])
        self.assertEqual(parts[1].text(), "최근 7일 배터리")
        self.assertEqual(parts[2].data, data)

    def test_a_broken_form_is_refused(self):
        content_type, body = form([("chat_id", "42")])
        for what, ct, b in (("no boundary", "multipart/form-data", body),
                            ("another boundary", content_type + "Z", body),
                            ("no end", content_type, body[:-8]),
                            ("a header without a colon", content_type,
                             body.replace(b"Content-Disposition:", b"Content-Disposition"))):
            with self.subTest(what), self.assertRaises(ValueError):
                parse_form(ct, b)

    def test_a_png_is_told_by_its_signature_header_and_end(self):
        self.assertEqual(png_size(png(3, 2)), (3, 2))
        for what, data in (("JPEG", b"\xff\xd8\xff\xe0" + bytes(40)),
                           ("cut short", png(3, 2)[:-6]),
                           ("no IHDR first", png(3, 2)[:8] + png(3, 2)[33:]),
                           ("zero wide", png(3, 2)[:16] + bytes(4) + png(3, 2)[20:])):
            with self.subTest(what), self.assertRaises(ValueError):
                png_size(data)

    def test_a_csv_needs_utf8_a_header_and_rows_as_wide(self):
        good = "시작,끝,km\r\n2026-12-14T07:40:00+09:00,2026-12-14T08:20:00+09:00,24.5\r\n"
        self.assertEqual(csv_problems(good.encode()), [])
        self.assertEqual(csv_problems(b"start,end\r\n"), [])  # nothing kept yet
        self.assertEqual(csv_problems('a,"b\r\nc",d\r\n1,2,3\r\n'.encode()), [])
        for what, data in (("latin-1", "é,b\r\n".encode("latin-1")),
                           ("empty", b""),
                           ("no header", b"2026-12-14T07:40:00+09:00,24.5\r\n"),
                           ("an unnamed column", b"start,,km\r\n1,2,3\r\n"),
                           ("a short row", b"start,end,km\r\n1,2\r\n")):
            with self.subTest(what):
                self.assertNotEqual(csv_problems(data), [])

    def test_a_saved_file_stays_in_its_directory(self):
        for name, safe in (("drives.csv", "drives.csv"), ("../../etc/passwd", "passwd"),
                           ("..", "upload"), ("", "upload"), (None, "upload"),
                           ("a b/c\r\nd.png", "c__d.png"), ("기록.csv", "__.csv")):
            with self.subTest(name):
                self.assertEqual(safe_name(name), safe)


class ThroughTheSimulator(unittest.TestCase):
    """Uploads sent to the running simulator over HTTPS, read back through its control API."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="carwatch-uploads-")
        processes.gen_certs(os.path.join(cls.dir, "certs"), quiet=True)
        cls.token = "7012345678:AA" + secrets.token_urlsafe(24)
        cls.sim = processes.Simulator(os.path.join(cls.dir, "certs"), 1.0, cls.token,
                                      "NA_" + secrets.token_hex(8),
                                      os.path.join(cls.dir, "simulator.err"))
        cls.tls = ssl.create_default_context(cafile=os.path.join(cls.dir, "certs", "ca.pem"))

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def send(self, method, fields):
        content_type, body = form(fields)
        request = urllib.request.Request("%s/bot%s/%s" % (self.sim.url("bot"), self.token, method),
                                         data=body, method="POST",
                                         headers={"Content-Type": content_type})
        try:
            with urllib.request.urlopen(request, context=self.tls, timeout=30) as answer:
                return json.loads(answer.read())
        except urllib.error.HTTPError as e:
            return json.loads(e.read())

    def problems(self, since):
        return [r["problem"] for r in self.sim.call("GET", "/requests?since=%d" % since)
                if r.get("problem")]

    def test_uploads_are_checked_kept_and_read_back(self):
        picture = png(1200, 800)
        chat = str(OWNER_CHAT)
        cases = (
            ("a photo", "sendPhoto",
             [("chat_id", chat), ("caption", "최근 7일 배터리"),
              ("photo", ("battery-week.png", "image/png", picture))], True, []),
            ("a CSV", "sendDocument",
             [("chat_id", chat), ("document", ("drives.csv", "text/csv; charset=utf-8",
                                               b"start,end\r\n1,2\r\n"))], True, []),
            ("a JPEG as a photo", "sendPhoto",
             [("chat_id", chat), ("photo", ("x.png", "image/png", b"\xff\xd8\xff" + bytes(64)))],
             False, ["not a PNG (no PNG signature)"]),
            ("a photo too narrow", "sendPhoto",
             [("chat_id", chat), ("photo", ("x.png", "image/png", png(1, 30)))],
             False, ["a photo of 1 x 30 pixels"]),
            ("a CSV without its header", "sendDocument",
             [("chat_id", chat), ("document", ("charges.csv", "text/csv", b"1,2\r\n3\r\n"))],
             True, ["a CSV whose first row is data, not a header; CSV rows [2] (the header is "
                    "row 1) are not 2 columns wide like the header"]),
        )
        for what, method, fields, ok, problems in cases:
            with self.subTest(what):
                since = len(self.sim.call("GET", "/requests"))
                kept = len(self.sim.uploads())
                answer = self.send(method, fields)
                self.assertEqual(answer["ok"], ok, answer)
                self.assertEqual(self.problems(since), problems)
                uploads = self.sim.wait_uploads(1, since=kept, timeout=5)
                self.assertEqual(len(self.sim.uploads(kept)), 1)
                _, (file_name, content_type, data) = fields[-1]
                entry = uploads[0]
                self.assertEqual((entry["method"], entry["file_name"], entry["content_type"],
                                  entry["size"], entry["delivered"]),
                                 (method, file_name, content_type, len(data), ok))
                self.assertEqual(os.path.dirname(entry["path"]), self.sim.uploads_dir)
                with open(entry["path"], "rb") as f:
                    self.assertEqual(f.read(), data)
                self.assertEqual(self.sim.upload_bytes(entry["n"]), data)
        photo = self.sim.uploads()[0]
        self.assertEqual((photo["caption"], photo["width"], photo["height"]),
                         ("최근 7일 배터리", 1200, 800))

    def test_an_upload_to_a_stranger_is_refused_and_not_kept(self):
        kept = len(self.sim.uploads())
        answer = self.send("sendPhoto", [("chat_id", "99"), ("photo", ("x.png", "image/png",
                                                                        png(2, 2)))])
        self.assertEqual(answer["description"], "Bad Request: chat not found")
        self.assertEqual(self.sim.uploads(kept), [])


class DemoHelp(unittest.TestCase):
    """The demo's !help is how a new owner finds the commands: it names every one the README's
    chat table lists."""

    def test_help_names_every_chat_command_of_the_readme(self):
        import re
        from sim.terminal import HELP
        readme = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
        with open(readme, encoding="utf-8") as f:
            text = f.read()
        table = text.split("\n## Chat commands\n", 1)[1].split("\n## ", 1)[0]
        commands = [c for row in table.splitlines() if row.startswith("| `")
                    for c in re.findall(r"`([^`]+)`", row.split("|")[1])]
        self.assertIn("기록", commands)
        for command in commands:
            self.assertRegex(HELP, r"(^|[ /])%s( |$)" % re.escape(command), command)

    def test_the_days_closing_line_counts_minutes_in_words(self):
        from sim.day import minutes_text
        self.assertEqual([minutes_text(s) for s in (0, 29, 60, 89, 91, 720)],
                         ["0 minutes", "0 minutes", "1 minute", "1 minute", "2 minutes",
                          "12 minutes"])


if __name__ == "__main__":
    unittest.main()
