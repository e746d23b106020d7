#!/usr/bin/env python3
"""What a remote caller's terminal shows equals the sysop's screen, cell for cell (rows 1 to
24, characters and colours), on the main menu, the stables, the track and the graveyard, in
display mode 3. Both screens are read by pyte: the caller's from the bytes on the line
(CP437, form feed as clear screen), the sysop's from the module's console at a
pseudo-terminal.

Usage: screens_test.py BUILD_DIR"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from callers import console, site as sites  # noqa: E402  (console skips the test without python3-pyte)

def main():
    build = sites.build_dir()
    site = console.console_site(build)
    failures = []
    run = None
    try:
        run = console.ConsoleRun(site)
        run.expect(console.ANY_KEY)
        for name, keys, marker in console.TOUR:
            run.type(keys)
            run.expect(marker)
            run.settle()
            differences = console.screen_differences(run)
            shown = console.row_text(run.remote.screen, 1) or console.row_text(run.remote.screen, 2)
            if not shown.strip():
                failures.append(f"{name}: the caller's screen is empty")
            if differences:
                failures.append(f"{name}: {console.describe_differences(differences, run, first=12)}")
            else:
                print(f"ok: {name}")
        run.type("r")
        run.expect(console.MAIN_MENU)
        run.type("t")
        code = run.wait()
        if code != 0:
            failures.append(f"exit code {code}")
    finally:
        if run:
            run.close()
        site.remove()
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
