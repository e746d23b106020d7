#!/usr/bin/env python3
"""Draws the module's two screen files, assets/kragrace.ans and assets/grave.ans.

Both are CP437 text with ANSI colour sequences and CR LF line ends, at most 79 visible
columns a line (so no terminal wraps early) and few enough lines that the screen file
display never pages them. Run it from anywhere; it writes next to itself in ../assets.
"""
import os

ESC = "\x1b"
CRLF = "\r\n"

# PC colour number -> SGR sequence, as the door layer sends them.
SGR = {
    0: "0;30", 1: "0;34", 2: "0;32", 3: "0;36", 4: "0;31", 5: "0;35", 6: "0;33", 7: "0;37",
    8: "1;30", 9: "1;34", 10: "1;32", 11: "1;36", 12: "1;31", 13: "1;35", 14: "1;33",
    15: "1;37",
}
WIDTH = 79


def colour(c):
    return f"{ESC}[{SGR[c]}m"


class Art:
    """Lines made of (colour, text) runs; each run's text is plain Unicode drawn from CP437."""

    def __init__(self):
        self.lines = []

    def add(self, *runs):
        width = sum(len(text) for _, text in runs)
        assert width <= WIDTH, (width, runs)
        self.lines.append(runs)

    def centred(self, c, text):
        self.add((c, " " * ((WIDTH - len(text)) // 2) + text))

    def blank(self):
        self.lines.append(())

    def encode(self):
        out = f"{ESC}[0m{ESC}[2J{ESC}[1;1H"
        last = None
        for runs in self.lines:
            for c, text in runs:
                if c != last and text.strip():
                    out += colour(c)
                    last = c
                out += text
            out += CRLF
        out += f"{ESC}[0m"
        return out.encode("cp437")


# A five-row block font for the title.
FONT = {
    "D": ["████▄ ", "██  ██", "██  ██", "██  ██", "████▀ "],
    "U": ["██  ██", "██  ██", "██  ██", "██  ██", "▀████▀"],
    "S": ["▄████▀", "██    ", "▀████▄", "    ██", "▄████▀"],
    "T": ["██████", "  ██  ", "  ██  ", "  ██  ", "  ██  "],
    "M": ["██▄ ▄██", "██▀█▀██", "██   ██", "██   ██", "██   ██"],
    "I": ["██", "██", "██", "██", "██"],
    "L": ["██    ", "██    ", "██    ", "██    ", "██████"],
    "E": ["██████", "██    ", "█████ ", "██    ", "██████"],
    " ": ["  ", "  ", "  ", "  ", "  "],
}


def banner_rows(word):
    rows = []
    for r in range(5):
        rows.append(" ".join(FONT[ch][r] for ch in word))
    return rows


# A horse running to the right, four rows tall, nine columns wide.
HORSE = ["      ▄█▄", "▀▄▄▄▄██▀ ", " ██████  ", " █▀  ▀█  "]
DUST = ["         ", "   ░░▒▒▓ ", " ░░▒▒▓▓  ", "  ░░▒▒   "]


def title_screen():
    art = Art()
    art.add((6, "▄" * WIDTH))
    art.centred(15, "═══════════  Gorvald Tusk's  ═══════════")
    art.blank()
    word_rows = banner_rows("DUST MILE")
    pad = " " * ((WIDTH - len(word_rows[0])) // 2)
    for row, c in zip(word_rows, [14, 14, 6, 6, 4]):
        art.add((c, pad + row))
    art.blank()
    art.centred(6, "- the dustiest race track this side of the forest -")
    art.blank()
    rail = "╤═" * (WIDTH // 2) + "╤"
    art.add((7, rail))
    lanes = [(12, 4), (11, 22), (10, 40), (13, 58)]
    for r in range(4):
        line = [(0, "")]
        column = 0
        for c, at in lanes:
            line.append((6, " " * (at - column) + DUST[r]))
            line.append((c, HORSE[r]))
            column = at + len(DUST[r]) + len(HORSE[r])
        art.add(*line)
    art.add((6, "▀" * WIDTH))
    art.blank()
    art.centred(2, "Bet your gold on your own horse, nap in the stables if you dare,")
    art.centred(2, "and leave a word for the fallen in the grave yard.")
    art.blank()
    art.centred(8, "a module for KRAG  *  by the KragRace developers")
    return art.encode()


# One tombstone, thirteen columns wide; the number goes in its middle.
STONE = [
    "    ▄▄▄▄▄    ",
    "  ▄█▀▀▀▀▀█▄  ",
    "  █ R.I.P █  ",
    "  █   {}   █  ",
    "  █ ░░░░░ █  ",
    "  █▄▄▄▄▄▄▄█  ",
]


def tomb_row(first):
    art_rows = []
    gap = "     "
    for r, template in enumerate(STONE):
        runs = [(0, "   ")]
        for n in range(first, first + 4):
            if "{}" in template:
                left, right = template.split("{}")
                runs.append((7, left))
                runs.append((14, str(n)))
                runs.append((7, right))
            else:
                runs.append((8 if r == 4 else 7, template))
            runs.append((0, gap))
        art_rows.append(runs)
    art_rows.append([(2, "   " + "▀" * (4 * 13 + 3 * len(gap) + 4))])
    return art_rows


def grave_screen():
    art = Art()
    art.centred(10, "Gorvald Tusk's Grave Yard of Failures")
    art.centred(8, "eight old stones lean in the dust; one of them hides a sack")
    art.blank()
    for runs in tomb_row(1):
        art.add(*runs)
    art.blank()
    for runs in tomb_row(5):
        art.add(*runs)
    return art.encode()


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    assets = os.path.join(here, "..", "assets")
    for name, data in (("kragrace.ans", title_screen()), ("grave.ans", grave_screen())):
        with open(os.path.join(assets, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
