#!/usr/bin/env python3
"""The names ./check and ctest print read as words: every test is named by its suite, its
case and, for a table, the row's own name (letters, digits and _ . / -), never by the
printed bytes of a row, and every line that lists a test fits in 120 characters.

Usage: names_test.py BUILD_DIR"""
import re
import subprocess
import sys

NAME = re.compile(r"^[A-Za-z0-9_./-]+$")


def main():
    listing = subprocess.run(["ctest", "--test-dir", sys.argv[1], "-N"], capture_output=True,
                             text=True, timeout=120, check=True).stdout
    names = re.findall(r"^\s*Test +#\d+: (.*)$", listing, re.M)
    if len(names) < 10:
        raise AssertionError(f"ctest listed only {len(names)} tests")
    bad = [n for n in names if not NAME.match(n)]
    if bad:
        raise AssertionError(f"{len(bad)} names are not words, first: {bad[0][:200]!r}")
    long = [line for line in listing.splitlines() if "Test" in line and len(line) > 120]
    if long:
        raise AssertionError(f"{len(long)} lines longer than 120 characters, first: {long[0]!r}")
    print(f"names: {len(names)} test names, all words, every line within 120 characters")


if __name__ == "__main__":
    main()
