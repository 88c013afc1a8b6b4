"""Prints shell assignments (cfg_KEY='value') of the named settings as the server reads them: an environment
variable that is set wins over .env in the working directory. Exits 1 with the line when .env is malformed."""

import os
import shlex
import sys

ESCAPES = {"n": "\n", "r": "\r", "t": "\t", '"': '"', "\\": "\\", "$": "$"}


def parse(text):
    values = {}
    pos, line = 0, 1

    def fail(what):
        sys.exit(f"error: .env line {line}: {what}")

    while pos < len(text):
        while pos < len(text) and text[pos] in " \t\r":
            pos += 1
        if pos >= len(text):
            break
        if text[pos] == "\n":
            pos, line = pos + 1, line + 1
            continue
        if text[pos] == "#":
            end = text.find("\n", pos)
            pos = len(text) if end < 0 else end
            continue
        if text.startswith("export", pos) and pos + 6 < len(text) and text[pos + 6] in " \t\r":
            pos += 6
            while pos < len(text) and text[pos] in " \t\r":
                pos += 1
        start = pos
        while pos < len(text) and ((text[pos].isascii() and text[pos].isalnum()) or text[pos] in "_."):
            pos += 1
        key = text[start:pos]
        if not key:
            fail("expected a variable name")
        while pos < len(text) and text[pos] in " \t\r":
            pos += 1
        if pos >= len(text) or text[pos] != "=":
            fail(f"expected '=' after {key}")
        pos += 1
        while pos < len(text) and text[pos] in " \t\r":
            pos += 1
        if pos < len(text) and text[pos] in "'\"":
            quote, value, first = text[pos], [], line
            pos += 1
            while True:
                if pos >= len(text):
                    line = first
                    fail(f"unterminated {'double' if quote == chr(34) else 'single'} quote")
                c = text[pos]
                pos += 1
                if c == quote:
                    break
                if c == "\n":
                    line += 1
                if c == "\\" and quote == '"' and pos < len(text):
                    e = text[pos]
                    pos += 1
                    value.append(ESCAPES.get(e, "\\" + e))
                    if e == "\n":
                        line += 1
                    continue
                value.append(c)
            end = text.find("\n", pos)
            rest = text[pos:] if end < 0 else text[pos:end]
            if rest.strip(" \t\r") and not rest.lstrip(" \t\r").startswith("#"):
                fail(f"unexpected text after the quoted value of {key}")
            pos = len(text) if end < 0 else end
            values[key] = "".join(value)
            continue
        end = text.find("\n", pos)
        raw = text[pos:] if end < 0 else text[pos:end]
        cut = len(raw)
        for i, c in enumerate(raw):
            if c == "#" and (i == 0 or raw[i - 1] in " \t\r"):
                cut = i
                break
        values[key] = raw[:cut].rstrip(" \t\r")
        pos = len(text) if end < 0 else end
    return values


def main():
    values = {}
    if os.path.exists(".env"):
        with open(".env", encoding="utf-8", errors="surrogateescape") as f:
            values = parse(f.read())
    for key in sys.argv[1:]:
        value = os.environ[key] if key in os.environ else values.get(key, "")
        print(f"cfg_{key}={shlex.quote(value)}")


main()
