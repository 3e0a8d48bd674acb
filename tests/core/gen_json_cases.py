#!/usr/bin/env python3
"""Writes the JSON string escaping table used by test_json_text.cpp.

Each case is a string given as code-point ranges; the expected text is what
the interpreter's json.dumps writes for it with default arguments.
Run with --check FILE to verify that FILE is current.
"""
import json
import sys

CASES = [
    ("empty", ""),
    ("controls", "0-1f"),
    ("printable_ascii", "20-7e"),
    ("latin1", "0-ff"),
    ("bmp_low", "100-2000"),
    ("lone_surrogates", "d800-dfff"),
    ("bmp_top", "e000-e010,fdd0-fdef,fff0-ffff"),
    ("astral", "10000,1f600,e0001,10fffe,10ffff"),
    ("surrogate_halves_of_emoji", "d83d,de00"),
    ("json_specials_in_text", "61,22,62,5c,63,2f,64,a,65,d,66,9,67,8,68,c,69"),
    ("mixed_runs", "73,65,61,72,63,68,5f,71,3a,20,63,61,66,e9,20,1f600,20,21,7f,3f"),
]


def parse_ranges(spec):
    points = []
    for part in filter(None, spec.split(",")):
        lo, _, hi = part.partition("-")
        points.extend(range(int(lo, 16), int(hi or lo, 16) + 1))
    return points


def render():
    lines = ["# name<TAB>code-point ranges (hex)<TAB>json.dumps output; made by gen_json_cases.py"]
    for name, spec in CASES:
        text = "".join(map(chr, parse_ranges(spec)))
        lines.append(f"{name}\t{spec}\t{json.dumps(text)}")
    return "\n".join(lines) + "\n"


def main(argv):
    if len(argv) == 3 and argv[1] == "--check":
        with open(argv[2], encoding="ascii") as f:
            if f.read() != render():
                print(f"{argv[2]} is stale: rerun gen_json_cases.py", file=sys.stderr)
                return 1
        return 0
    if len(argv) == 2:
        with open(argv[1], "w", encoding="ascii") as f:
            f.write(render())
        return 0
    print("usage: gen_json_cases.py OUT | --check FILE", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
