#!/usr/bin/env python3
"""Every relative link in README.md and docs/*.md leads somewhere: the file exists and, for a
link with a #fragment into a Markdown file, a heading there gives that anchor (as GitHub makes
anchors from headings). Links inside code are not links. A document named by its path in the
text (docs/SOMETHING.md) exists too.

    python3 tests/docs/test_links.py
"""

import glob
import os
import re
import unittest
import urllib.parse

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
LINK = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
FENCE = re.compile(r"^\s*(```|~~~)")


def documents():
    return [os.path.join(ROOT, "README.md")] + sorted(glob.glob(os.path.join(ROOT, "docs", "*.md")))


def prose_lines(path):
    """(line number, text) of the lines outside fenced code, inline code blanked out."""
    with open(path, encoding="utf-8") as f:
        fenced = False
        for number, line in enumerate(f, 1):
            if FENCE.match(line):
                fenced = not fenced
                continue
            if not fenced and not line.startswith("    "):
                yield number, re.sub(r"`[^`]*`", "``", line)


def slug(heading):
    """GitHub's anchor for a heading's text: small letters, punctuation gone, blanks as '-'."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # a link's text only
    text = text.strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path):
    """The anchors of a Markdown file's headings; a repeated heading's get "-1", "-2", ..."""
    found, seen = set(), {}
    with open(path, encoding="utf-8") as f:
        fenced = False
        for line in f:
            if FENCE.match(line):
                fenced = not fenced
                continue
            match = None if fenced else re.match(r"^(#{1,6})\s+(.*?)\s*#*\s*$", line)
            if not match:
                continue
            base = slug(match.group(2))
            count = seen.get(base, 0)
            seen[base] = count + 1
            found.add(base if count == 0 else "%s-%d" % (base, count))
    return found


def broken_links(path):
    problems = []
    for number, line in prose_lines(path):
        for target in LINK.findall(line):
            parsed = urllib.parse.urlsplit(target)
            if parsed.scheme or target.startswith("//"):
                continue  # a web address: not this repository's to check
            file_part = urllib.parse.unquote(parsed.path)
            resolved = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) \
                if file_part else path
            where = "%s:%d: %s" % (os.path.relpath(path, ROOT), number, target)
            if not os.path.exists(resolved):
                problems.append(where + " (no such file)")
            elif parsed.fragment and resolved.endswith(".md") and \
                    parsed.fragment not in anchors(resolved):
                problems.append(where + " (no such heading)")
    return problems + named_documents_missing(path)


def named_documents_missing(path, root=ROOT):
    """The documents a text names by their path from the repository's root that do not exist."""
    problems = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            for named in re.findall(r"(?<![\w./-])docs/[\w./-]*\w\.md\b", line):
                if not os.path.exists(os.path.join(root, named)):
                    problems.append("%s:%d: %s (no such file)" % (os.path.relpath(path, root),
                                                                   number, named))
    return problems


class Links(unittest.TestCase):
    def test_every_relative_link_leads_somewhere(self):
        problems = [p for path in documents() for p in broken_links(path)]
        self.assertEqual(problems, [], "\n".join(problems))

    def test_the_checker_finds_what_is_broken(self):
        import tempfile
        with tempfile.TemporaryDirectory() as work:
            with open(os.path.join(work, "a.md"), "w", encoding="utf-8") as f:
                f.write("# The `check` command\n## Two cars\n## Two cars\n"
                        "[ok](a.md#the-check-command) [ok](#two-cars-1) [ok](a.md)\n"
                        "[gone](missing.md) [no heading](a.md#three-cars) [web](https://x/y)\n"
                        "`[in code](nowhere.md)`\n```\n[fenced](nowhere.md)\n```\n")
            found = [p.split(": ", 1)[1] for p in broken_links(os.path.join(work, "a.md"))]
        self.assertEqual(found, ["missing.md (no such file)", "a.md#three-cars (no such heading)"])
        with tempfile.TemporaryDirectory() as work:
            os.mkdir(os.path.join(work, "docs"))
            with open(os.path.join(work, "docs", "A.md"), "w", encoding="utf-8") as f:
                f.write("See docs/A.md, and docs/pending/b.md for more.\n")
            found = named_documents_missing(os.path.join(work, "docs", "A.md"), work)
        self.assertEqual(found, ["docs/A.md:1: docs/pending/b.md (no such file)"])


if __name__ == "__main__":
    unittest.main()
