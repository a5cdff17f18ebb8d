"""Files the bot uploads (sendPhoto, sendDocument): the multipart/form-data body read apart, what
is wrong with a picture or a CSV, and the files kept on disk for a test or the terminal."""

import csv
import io
import os
import re
import struct
import threading
import time

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


class Part:
    def __init__(self, name, file_name, content_type, data):
        self.name = name
        self.file_name = file_name        # None for a plain field
        self.content_type = content_type  # None when the part states none
        self.data = data

    def text(self):
        return self.data.decode("utf-8", errors="replace")


def _param(disposition, key):
    """key="value" in a Content-Disposition header, with \\" and \\\\ undone; None if absent."""
    match = re.search(r';\s*%s="((?:[^"\\]|\\.)*)"' % key, disposition)
    return re.sub(r"\\(.)", r"\1", match.group(1)) if match else None


def parse_form(content_type, body):
    """The parts of a multipart/form-data body, in order. Raises ValueError naming what is wrong:
    this is strict where a real server might guess, so that a malformed upload shows."""
    match = re.fullmatch(r'multipart/form-data;\s*boundary="?([^";]+)"?', content_type or "")
    if not match:
        raise ValueError("Content-Type is not multipart/form-data with a boundary")
    delimiter = b"--" + match.group(1).encode("ascii")
    if not body.startswith(delimiter + b"\r\n"):
        raise ValueError("the body does not open with its boundary")
    parts = []
    at = len(delimiter) + 2
    while True:
        end = body.find(b"\r\n" + delimiter, at)
        head_end = body.find(b"\r\n\r\n", at)
        if end < 0 or head_end < 0 or head_end > end:
            raise ValueError("a part without its headers or its closing boundary")
        headers = {}
        for line in body[at:head_end].decode("utf-8").split("\r\n"):
            name, colon, value = line.partition(":")
            if not colon:
                raise ValueError("a part header without a colon: %r" % line)
            headers[name.strip().lower()] = value.strip()
        disposition = headers.get("content-disposition", "")
        if not disposition.startswith("form-data"):
            raise ValueError("a part that is not form-data")
        name = _param(disposition, "name")
        if name is None:
            raise ValueError("a part without a name")
        parts.append(Part(name, _param(disposition, "filename"), headers.get("content-type"),
                          body[head_end + 4:end]))
        at = end + 2 + len(delimiter)
        if body[at:] in (b"--", b"--\r\n"):
            return parts
        if body[at:at + 2] != b"\r\n":
            raise ValueError("a boundary followed by neither a part nor the end")
        at += 2


def png_size(data):
    """(width, height) of a PNG; raises ValueError when the bytes are not one: the signature,
    then an IHDR chunk of 13 bytes with a width and height above 0."""
    if not data.startswith(PNG_SIGNATURE):
        raise ValueError("not a PNG (no PNG signature)")
    if len(data) < 33 or data[8:16] != b"\x00\x00\x00\x0dIHDR":
        raise ValueError("a PNG that does not open with its IHDR chunk")
    width, height = struct.unpack(">II", data[16:24])
    if width == 0 or height == 0:
        raise ValueError("a PNG of %d x %d pixels" % (width, height))
    if not data.rstrip(b"\x00").endswith(b"IEND\xae\x42\x60\x82"):
        raise ValueError("a PNG without its IEND chunk (cut short?)")
    return width, height


def csv_problems(data):
    """What keeps `data` from being a CSV a spreadsheet opens as meant: UTF-8, a header row of
    named columns, every row as wide as the header."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        return ["a CSV that is not UTF-8"]
    rows = list(csv.reader(io.StringIO(text.lstrip("\ufeff"), newline="")))
    if not rows:
        return ["an empty CSV"]
    header, problems = rows[0], []
    if not header or any(not name.strip() for name in header):
        problems.append("a CSV header row with an empty column name")
    elif all(re.fullmatch(r"[-+0-9.:TZ ]+", name) for name in header):
        problems.append("a CSV whose first row is data, not a header")
    wrong = [n for n, row in enumerate(rows, 1) if len(row) != len(header)]
    if wrong:
        problems.append("CSV rows %s (the header is row 1) are not %d columns wide like the header"
                        % (wrong[:5], len(header)))
    return problems


def safe_name(file_name):
    """A file name that stays inside the uploads directory whatever the upload called itself."""
    name = re.sub(r"[^A-Za-z0-9._-]", "_", os.path.basename(file_name or "")).lstrip(".")
    return name or "upload"


class Uploads:
    """Every upload that got through, saved as NNN-<its name> in `directory` (made on first use)."""

    def __init__(self, directory, clock):
        self.directory = os.path.abspath(directory)
        self.clock = clock
        self.lock = threading.Lock()
        self.kept = []

    def keep(self, method, chat_id, caption, part, **more):
        with self.lock:
            n = len(self.kept)
            os.makedirs(self.directory, exist_ok=True)
            path = os.path.join(self.directory, "%03d-%s" % (n + 1, safe_name(part.file_name)))
            with open(path, "wb") as f:
                f.write(part.data)
            entry = {"n": n, "method": method, "chat_id": chat_id, "caption": caption,
                     "field": part.name, "file_name": part.file_name,
                     "content_type": part.content_type, "size": len(part.data), "path": path,
                     "time": time.time(), "clock": self.clock.text(), **more}
            self.kept.append(entry)
            return dict(entry)

    def since(self, n):
        with self.lock:
            return [dict(e) for e in self.kept[n:]]

    def data(self, n):
        with self.lock:
            path = self.kept[n]["path"]
        with open(path, "rb") as f:
            return f.read()
