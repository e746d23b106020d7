#!/usr/bin/env python3
"""Debian's own telnet client, at a pseudo-terminal, plays a whole visit with the module
listening with telnet: the stables, a race with a bet, a headstone and back to town. The
client takes the module's echo (no local echo), its Enter reaches the module as one CR, and
the record afterwards holds what the caller was told.

Usage: telnet_client_test.py BUILD_DIR"""
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from callers import child_guard, console, records, site as sites, terminal  # noqa: E402

MAIN_MENU = b"So, Where Do You Want To Go Today? "
BET = b"How Much Do You Wish To Bet (min=$1, $0=Quits): "
EPITAPH = "Rode a telnet here"


def main():
    build = sites.build_dir()
    if shutil.which("telnet") is None:
        print("SKIP: no telnet client installed")
        return sites.SKIPPED
    site = console.console_site(build)
    module = child_guard.Child([site.program, "1", site.host + "/"], cwd=site.host,
                                  env=console.environment("listen:127.0.0.1:0,telnet,nopace"),
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE)
    client = None
    try:
        announce = module.stderr.readline().decode()
        port = int(re.search(r"127\.0\.0\.1:(\d+)", announce).group(1))
        client = terminal.TelnetProgram(port)
        client.expect(b"Press any key to continue.")
        client.type(b" ")
        client.expect(MAIN_MENU)

        # The caller's terminal shows the menu as drawn, read by pyte.
        screen = console.CallerScreen()
        screen.feed(bytes(client.output[client.output.rfind(b"\x0c"):]))
        rows = [console.row_text(screen.screen, y) for y in range(1, 25)]
        assert "So, Where Do You Want To Go Today?" in rows, rows
        assert "                             Gorvald Tusk's Dust Mile" in rows, rows

        client.type(b"s")
        client.expect(b"So, What do you want to do today? ")
        client.type(b"d")
        client.expect(MAIN_MENU)

        # A race: 10 gold on lane 1, Enter as the client sends it.
        client.type(b"d")
        client.expect(BET)
        client.type(b"10\r")
        client.expect(b"Place Your Horse In Which Lane? (1-8): ")
        client.type(b"1\r")
        client.expect(b"GO!!!!!!!!!!!!!!!")
        race = client.expect(BET, timeout=30)
        told = int(re.findall(rb"You have \$(\d+)", race)[-1])
        client.type(b"0\r")
        client.expect(MAIN_MENU)

        client.type(b"g")
        client.expect(b"So, What are you going to do?")
        client.type(b"w")
        client.expect(b"So What Do You Want On Your Headstone?")
        client.type(EPITAPH.encode() + b"\r")
        typed = client.expect(b"Saving...")
        # The module's echo alone: the client does not echo locally.
        assert typed.count(EPITAPH.encode()) == 1, typed
        client.expect(b"So, What are you going to do?")
        client.type(b"r")
        client.expect(MAIN_MENU)
        client.type(b"t")
        code = module.wait(timeout=20)
        assert code == 0, f"exit code {code}"

        assert site.headstones() == [f"Sir Gallop`2's tombstone reads, \"`0{EPITAPH}`2\""], site.headstones()
        with open(os.path.join(site.host, "PLAYER.DAT"), "rb") as f:
            gold = records.field(f.read(records.RECORD_SIZE), "gold")
        assert gold == told, f"record holds {gold} gold, the caller was told {told}"
        assert told != 12000, "the bet was not settled"
        print(f"ok: a whole visit through telnet; gold {told} as told, headstone saved")
        return 0
    except AssertionError as failure:
        print("FAIL:", failure)
        return 1
    finally:
        if client:
            client.close()
        if module.poll() is None:
            module.kill()
            module.wait()
        site.remove()


if __name__ == "__main__":
    sys.exit(main())
