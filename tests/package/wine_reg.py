#!/usr/bin/env python3
"""Turns a key exported by `reg export` into lines NAME=TYPE:TEXT (TYPE sz, expand_sz, dword or
other); prints nothing when the export is missing (the key does not exist).

Usage: wine_reg.py EXPORT.reg
Reading the exported file avoids the console's code page, which would turn Chinese text into "?".
"""
import re
import sys


def unquote(text):
    return re.sub(r"\\(.)", r"\1", text)


def main():
    try:
        with open(sys.argv[1], "rb") as f:
            text = f.read().decode("utf-16")
    except FileNotFoundError:
        return
    text = re.sub(r"\\\r?\n  ", "", text)  # continued hex lines
    for line in text.splitlines():
        m = re.match(r'^"((?:[^"\\]|\\.)*)"=(.*)$', line)
        if not m:
            continue
        name, value = unquote(m.group(1)), m.group(2)
        if value.startswith("hex(2):"):
            raw = bytes(int(b, 16) for b in value[7:].split(",") if b)
            shown = "expand_sz:" + raw.decode("utf-16-le").rstrip("\0")
        elif value.startswith('"'):
            shown = "sz:" + unquote(value[1:-1])
        elif value.startswith("dword:"):
            shown = "dword:%d" % int(value[6:], 16)
        else:
            shown = "other:" + value
        print(name + "=" + shown)


main()
