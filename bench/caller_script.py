"""Scripted callers for the built kragrace: host and module directories made with the host
tool, callers on a socket handed to the module (KRAGRACE_COM1=fd:N), a visit script that
reads the caller's screens and answers them, and a ledger of what each screen announced,
from which the caller's record is predicted and checked afterwards.

Used by bench/stress_bench.py (many nodes at once), bench/soak_bench.py (visit after visit)
and the tests in tests/program/stress/.
"""
import atexit
import os
import random
import re
import select
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time

import child_guard

RECORD_SIZE = 236
RACE_RECORD_SIZE = 4
MAX_HEADSTONES = 11
GHOST_WORDS = "I am a ghost."
MODULE_FILES = ("kragrace", "kragrace.cfg", "kragrace.ans", "grave.ans")

# The fields of the host record a visit may change: offset and struct format.
FIELDS = {
    "hitPoints": (72, "<h"),
    "hitMax": (78, "<h"),
    "forestFights": (105, "<h"),
    "playerFights": (107, "<h"),
    "gold": (109, "<i"),
    "bank": (113, "<i"),
    "level": (127, "<h"),
    "dead": (154, "<B"),
    "sleepsAtInn": (155, "<B"),
    "experience": (158, "<i"),
    "strangeFlag": (162, "<B"),
    "clearOnAbortFlag": (170, "<B"),
    "hasHorse": (180, "<h"),
    "deathKnightSkill": (214, "<b"),
    "mysticalSkill": (215, "<b"),
    "thievingSkill": (216, "<b"),
    "deathKnightUses": (217, "<b"),
    "mysticalUses": (218, "<b"),
    "thievingUses": (219, "<b"),
}


class ScriptError(Exception):
    """The module did not show what the script waited for, or showed something wrong."""


class LineClosed(Exception):
    """The module ended the connection."""


# --- Records -------------------------------------------------------------------------------


def record_name(record: bytes) -> str:
    return record[1:1 + min(record[0], 30)].decode("latin-1")


def record_fields(record: bytes) -> dict:
    return {name: struct.unpack_from(fmt, record, off)[0] for name, (off, fmt) in FIELDS.items()}


def with_fields(record: bytes, values: dict) -> bytes:
    out = bytearray(record)
    for name, value in values.items():
        off, fmt = FIELDS[name]
        struct.pack_into(fmt, out, off, value)
    return bytes(out)


def read_players(host_dir):
    data = open(os.path.join(host_dir, "PLAYER.DAT"), "rb").read()
    return [data[i:i + RECORD_SIZE] for i in range(0, len(data), RECORD_SIZE)]


def read_race_records(module_dir):
    path = os.path.join(module_dir, "plyrace.dat")
    if not os.path.exists(path):
        return b"", []
    data = open(path, "rb").read()
    return data, [struct.unpack_from("<BBH", data, i) for i in range(0, len(data) - 3, 4)]


# --- The host and module directories ---------------------------------------------------------


_scratch = set()  # folders removed when the script ends before it decides to keep them


def scratch_dir(prefix, keep=False):
    """A new folder for a run's files: below $KRAGRACE_SCRATCH when it is set (a check that
    kills a script removes that folder afterwards), else in memory (/dev/shm) when it exists.
    Unless kept, it is removed should the script end early (an exception, SIGINT, SIGTERM)."""
    parent = os.environ.get("KRAGRACE_SCRATCH") or ("/dev/shm" if os.path.isdir("/dev/shm") else None)
    path = tempfile.mkdtemp(prefix=prefix, dir=parent)
    if not keep:
        _scratch.add(path)
    return path


def keep_scratch(path):
    """The folder stays when the script ends (its files show a fault)."""
    _scratch.discard(path)


def _remove_scratch():
    child_guard.end_all()  # nothing may still write into the folders
    for path in list(_scratch):
        shutil.rmtree(path, ignore_errors=True)


atexit.register(_remove_scratch)



def make_dirs(build_dir, root, players, nodes, fossil_nodes=(), minutes=60, config=None):
    """A module directory with the built program beside its files, and a host directory with
    PLAYER.DAT of `players` players and INFO.1 .. INFO.<nodes> (node n for player n - 1)."""
    module = os.path.join(root, "module")
    host = os.path.join(root, "host")
    os.makedirs(module, exist_ok=True)
    os.makedirs(host, exist_ok=True)
    for name in MODULE_FILES:
        shutil.copy2(os.path.join(build_dir, name), os.path.join(module, name))
    if config is not None:
        with open(os.path.join(module, "kragrace.cfg"), "wb") as f:
            f.write(config)
    tool = os.path.join(build_dir, "tools", "krag_host")
    common = ["--players", str(players), "--com", "1", "--minutes", str(minutes), "--force"]
    subprocess.run([tool, "make", host, "--nodes", str(nodes), *common], check=True,
                   stdout=subprocess.DEVNULL)
    for node in fossil_nodes:
        subprocess.run([tool, "make", host, "--node", str(node), "--player", str(node - 1),
                        "--fossil", *common], check=True, stdout=subprocess.DEVNULL)
    return module, host


def read_file(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


# --- The caller's line -------------------------------------------------------------------------


class ScreenText:
    """What the caller's terminal shows as text: escape sequences (and telnet commands on a
    telnet line) taken out as the bytes arrive, everything else kept."""

    def __init__(self, telnet):
        self.telnet = telnet
        self.text = bytearray()
        self._esc = None  # bytes of an unfinished escape sequence
        self._iac = None  # bytes of an unfinished telnet command

    def feed(self, data: bytes):
        for b in data:
            if self.telnet and self._iac is not None:
                self._iac.append(b)
                cmd = self._iac[1] if len(self._iac) > 1 else None
                if cmd is None:
                    continue
                if cmd == 0xFF:
                    self._iac = None
                    self._text_byte(0xFF)
                elif cmd in (0xFB, 0xFC, 0xFD, 0xFE):
                    if len(self._iac) == 3:
                        self._iac = None
                elif cmd == 0xFA:
                    if len(self._iac) >= 4 and self._iac[-2:] == b"\xff\xf0":
                        self._iac = None
                else:
                    self._iac = None
                continue
            if self.telnet and b == 0xFF:
                self._iac = bytearray([b])
                continue
            self._text_byte(b)

    def _text_byte(self, b):
        if self._esc is not None:
            self._esc.append(b)
            if len(self._esc) == 2 and b != ord("["):
                self._esc = None
            elif len(self._esc) > 2 and 0x40 <= b <= 0x7E:
                self._esc = None
            return
        if b == 0x1B:
            self._esc = bytearray([b])
            return
        self.text.append(b)


class Caller:
    """The built module on node `node`, its caller on one end of a socket pair."""

    MORE = b"<More>"

    def __init__(self, program, node, host_dir, options="nopace", env=None, args=None,
                 wrapper=()):
        self.node = node
        self.telnet = "telnet" in options.split(",")
        ours, theirs = socket.socketpair()
        self.sock = ours
        self.sock.setblocking(False)
        child_env = {k: v for k, v in os.environ.items() if not k.startswith("KRAGRACE_COM")}
        child_env["KRAGRACE_COM1"] = f"fd:{theirs.fileno()},{options}" if options else \
            f"fd:{theirs.fileno()}"
        child_env.update(env or {})
        argv = [*wrapper, program, *(args if args is not None else [str(node), host_dir + "/"])]
        self.stderr_path = os.path.join(host_dir, f".stderr.{node}")
        with open(self.stderr_path, "wb") as err:
            self.proc = child_guard.Child(argv, cwd=host_dir, env=child_env, pass_fds=[theirs.fileno()],
                                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                          stderr=err)
        theirs.close()
        self.started = time.monotonic()
        self.raw = bytearray()
        self.screen = ScreenText(self.telnet)
        self.mark = 0
        self.closed = False
        self.quiet = False  # once set, nothing more is typed (the line is being taken away)
        self.typed = []  # (monotonic time, keys) of every key sent
        self.ended_at = None

    @property
    def pid(self):
        return self.proc.pid

    def text(self) -> bytes:
        return bytes(self.screen.text)

    def _read(self, timeout):
        if self.closed:
            return False
        ready, _, _ = select.select([self.sock], [], [], max(0.0, timeout))
        if not ready:
            return True
        try:
            chunk = self.sock.recv(65536)
        except (BlockingIOError, InterruptedError):
            return True
        except OSError:
            chunk = b""
        if not chunk:
            self.closed = True
            return False
        self.raw += chunk
        self.screen.feed(chunk)
        return True

    def expect(self, *needles, timeout=60.0):
        """Waits until one of the texts appears after the mark; moves the mark past it and
        returns its index. A paging prompt on the way is answered."""
        wanted = [n.encode("latin-1") if isinstance(n, str) else n for n in needles]
        deadline = time.monotonic() + timeout
        while True:
            text = self.screen.text
            best, which = None, -1
            for i, n in enumerate(wanted):
                at = text.find(n, self.mark)
                if at >= 0 and (best is None or at < best):
                    best, which = at, i
            more = text.find(self.MORE, self.mark)
            if more >= 0 and (best is None or more < best):
                self.mark = more + len(self.MORE)
                self.type(" ")
                continue
            if which >= 0:
                self.last_start = best
                self.mark = best + len(wanted[which])
                return which
            left = deadline - time.monotonic()
            if left <= 0:
                raise ScriptError(f"node {self.node}: none of {needles!r} arrived; last screen text "
                                  f"{bytes(text[-400:])!r}")
            if not self._read(min(left, 0.5)):
                raise LineClosed(f"node {self.node}: line closed waiting for {needles!r}")

    def since_mark(self, length=None):
        return bytes(self.screen.text[self.mark:self.mark + length if length else None])

    def read_line(self, timeout=30.0):
        """The text from the mark to the next line end (without it); the mark moves past it."""
        start = self.mark
        self.expect("\r\n", timeout=timeout)
        return bytes(self.screen.text[start:self.mark - 2]).decode("latin-1")

    def type(self, keys: str):
        if self.quiet or self.closed:
            return False
        data = keys.encode("latin-1")
        if self.telnet:
            data = data.replace(b"\xff", b"\xff\xff").replace(b"\r", b"\r\0")
        self.typed.append((time.monotonic(), keys))
        try:
            self.sock.sendall(data)
        except OSError:
            self.closed = True
            return False
        return True

    def enter(self, text: str):
        return self.type(text + "\r")

    def hang_up(self):
        """The caller goes away: the connection is closed."""
        self.quiet = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def drain(self, timeout=30.0):
        deadline = time.monotonic() + timeout
        while not self.closed and time.monotonic() < deadline:
            self._read(min(0.2, deadline - time.monotonic()))

    def finish(self, timeout=30.0):
        """Reads until the module ends; gives its exit code (None when it had to be killed)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            code = self.proc.poll()
            if code is not None:
                self.drain(2.0)
                self.sock.close()
                return code
            self._read(0.1)
        self.proc.kill()
        self.proc.wait()
        self.sock.close()
        return None

    def stderr(self):
        return read_file(self.stderr_path) or b""


def open_fds(pid):
    """The descriptors a process holds, as {number: target}."""
    base = f"/proc/{pid}/fd"
    fds = {}
    for name in os.listdir(base):
        try:
            fds[int(name)] = os.readlink(os.path.join(base, name))
        except OSError:
            pass
    return fds


# --- The generator, for the draws made before the first race ---------------------------------


class Generator:
    """The module's random source from its fixed starting state; it loses track at the race,
    which sets the state from the time of day."""

    def __init__(self):
        self.state = 0
        self.known = True

    def draw(self, n):
        if not self.known:
            return None
        self.state = (self.state * 134775813 + 1) & 0xFFFFFFFF
        return (self.state * (n & 0xFFFF)) >> 32

    def lose_track(self):
        self.known = False


# --- The ledger: what the caller's screens announced -------------------------------------------


class Ledger:
    """The caller's record as the screens announced it. A change the module makes before it
    announces it is `pending` from the key that causes it until the announcement. When the
    line drops, what the module wrote last may never reach the caller, so a change that
    follows a key without any further key (the race's payout, the night in the stall) may
    be in the record unseen: until the screens tell which, every possible outcome of it is
    among the `alternatives`."""

    def __init__(self, record: bytes, race_record=(0, 0)):
        self.initial = record
        self.fields = record_fields(record)
        self.naps, self.searches = race_record
        self.pending = None  # a dict of field values, or None
        self.alternatives = []  # dicts of field values, one of which may be in the record
        self.hp_loss_unknown = 0  # hit points lost in nights whose loss was not announced
        self.notes = []

    def expect_change(self, **values):
        self.pending = values
        self.alternatives = []

    def expect_any(self, alternatives):
        self.pending = None
        self.alternatives = list(alternatives)

    def confirm(self):
        if self.pending:
            self.fields.update(self.pending)
        self.pending = None
        self.alternatives = []

    def change_now(self, **values):
        self.fields.update(values)
        self.pending = None
        self.alternatives = []

    def record(self, fields=None) -> bytes:
        return with_fields(self.initial, fields if fields is not None else self.fields)

    def candidates(self, aborted=False, extra=()):
        """The records the module may have written: the announced one, and with the pending
        change; after an abort the two flags it clears are cleared."""
        states = [dict(self.fields)]
        if self.pending:
            states.append(dict(self.fields, **self.pending))
        states.extend(dict(self.fields, **a) for a in self.alternatives)
        states.extend(extra)
        out = []
        for s in states:
            if aborted:
                s = dict(s, sleepsAtInn=0, clearOnAbortFlag=0)
            out.append(with_fields(self.initial, s))
        return out

    def matches(self, actual: bytes, candidates):
        """True when actual is one of the candidates, allowing the unannounced losses."""
        if self.hp_loss_unknown == 0:
            return actual in candidates
        got = record_fields(actual)
        for c in candidates:
            want = record_fields(c)
            hp_ok = want["hitPoints"] - self.hp_loss_unknown <= got["hitPoints"] <= want["hitPoints"]
            if hp_ok and with_fields(actual, {"hitPoints": want["hitPoints"]}) == c:
                return True
        return False


def field_diff(want: bytes, got: bytes):
    """The differing bytes of two records, named by field where one covers them."""
    names = []
    for i in range(RECORD_SIZE):
        if want[i] != got[i]:
            field = next((n for n, (off, fmt) in FIELDS.items()
                          if off <= i < off + struct.calcsize(fmt)), f"byte {i}")
            if field not in names:
                names.append(field)
    w, g = record_fields(want), record_fields(got)
    return ", ".join(f"{n}: want {w[n]} got {g[n]}" if n in w else n for n in names)


# --- A visit ----------------------------------------------------------------------------------

MAIN_MENU = "So, Where Do You Want To Go Today? "
STABLES_MENU = "So, What do you want to do today? "
GRAVE_MENU = "So, What are you going to do?"
ANY_KEY = "Press any key to continue."
BET_QUESTION = ", How Much Do You Wish To Bet (min=$1, $0=Quits): "
LANE_QUESTION = "Place Your Horse In Which Lane? (1-"


class Plan:
    """What a caller does in a visit."""

    def __init__(self, naps=1, buy=True, races=1, bet_share=5, lane=1, headstones=1,
                 search=True, tomb=1, charity=True, ghost_target=None, ghost_first=False,
                 epitaph_tag="", stall_answers="TNL", town=True, before_first_epitaph=None,
                 after_first_headstone=None, before_town=None):
        self.naps = naps
        self.buy = buy
        self.races = races
        self.bet_share = bet_share
        self.lane = lane
        self.headstones = headstones
        self.search = search
        self.tomb = tomb
        self.charity = charity
        self.ghost_target = ghost_target  # (search text, the player's name, record) or None
        self.ghost_first = ghost_first
        self.epitaph_tag = epitaph_tag
        self.stall_answers = stall_answers  # at the Tall Man's question: T, then N, then L
        self.town = town
        # Meeting points with other callers (callables, or None): at the first epitaph's
        # Enter, once that headstone's menu is back, and before going back to town.
        self.before_first_epitaph = before_first_epitaph
        self.after_first_headstone = after_first_headstone
        self.before_town = before_town


class Visit:
    """Runs a plan on a caller and keeps the ledger. Every headstone written is kept as
    (epitaph, time the Enter was sent, time the next menu was seen)."""

    def __init__(self, caller: Caller, plan: Plan, record: bytes, race_record=(0, 0),
                 nap_limit=1, lanes=8):
        self.c = caller
        self.plan = plan
        self.ledger = Ledger(record, race_record)
        self.gen = Generator()
        self.nap_limit = nap_limit
        self.lanes = lanes
        self.name = record_name(record)
        self.headstones = []
        self.ghost_seen = None
        self.main_menus = 0
        self.town_typed = False  # the key that ends the visit normally went out
        self.done = False
        self.menu_pid_fds = []  # descriptors at each main menu: (menu number, fds)
        self.sample_fds = False
        self.met = []  # meeting points reached
        self.save_keys = []  # (what, time sent) of each key after which the module saves:
        # "headstone" (grave.dat), "ghost" (the private copy of PLAYER.DAT), "town" (the end)
        self.ghost_windows = []  # [name sent, menu back or None]: while the ghost's copy exists

    @property
    def f(self):
        return self.ledger.fields

    def meet(self, point):
        if point is not None:
            self.met.append(point)
            point.wait()

    def leave_meetings(self):
        """Leaves the plan's meeting points this visit never reached."""
        p = self.plan
        for point in (p.before_first_epitaph, p.after_first_headstone, p.before_town):
            if point is not None and point not in self.met and hasattr(point, "leave"):
                point.leave()
                self.met.append(point)

    def run(self):
        c, p = self.c, self.plan
        c.expect(ANY_KEY, timeout=90)
        c.type(" ")
        dead = self.f["dead"] == 5
        if dead:
            # A dead caller gets one area, then the visit ends.
            self.main_menu()
            self.c.type("g")
            self.town_typed = self.graveyard()
            self.done = True
            return
        self.main_menu()
        if p.naps or (p.buy and self.f["hasHorse"] != 1):
            c.type("s")
            self.stables()
            self.main_menu()
        if p.races:
            c.type("d")
            self.track()
            self.main_menu()
        if p.headstones or p.search or p.ghost_target:
            c.type("g")
            self.graveyard()
            self.main_menu()
        return self.end()

    def end(self):
        if self.plan.town and self.f["dead"] != 5:
            self.meet(self.plan.before_town)
        if self.plan.town and self.f["dead"] != 5 and self.c.type("t"):
            self.town_typed = True
            self.save_keys.append(("town", self.c.typed[-1][0]))
        self.done = True

    def main_menu(self):
        if self.f["dead"] == 5 and self.main_menus > 0:
            return
        self.c.expect(MAIN_MENU)
        self.ledger.confirm()
        self.main_menus += 1
        if self.sample_fds:
            try:
                self.menu_pid_fds.append(open_fds(self.c.pid))
            except OSError:
                pass

    def any_key(self):
        self.c.expect(ANY_KEY)
        self.ledger.confirm()
        self.c.type(" ")

    # The stables.

    def stables(self):
        c, p = self.c, self.plan
        c.expect(STABLES_MENU)
        if p.buy and self.f["hasHorse"] != 1:
            c.type("b")
            self.buy_horse()
            c.expect(STABLES_MENU)
        for _ in range(p.naps):
            c.type("n")
            self.nap()
            if self.f["dead"] == 5:
                return
            c.expect(STABLES_MENU)
            self.ledger.confirm()
        c.type("d")

    def buy_horse(self):
        c, f = self.c, self.f
        c.expect("but it will cost you ")
        price = int(c.read_line())
        if price != 5000 * f["level"]:
            raise ScriptError(f"node {c.node}: horse price {price} for level {f['level']}")
        c.expect("Do you agree the Tall Man's terms? (Y/N): ")
        if f["gold"] >= price:
            self.press("y", gold=f["gold"] - price, hasHorse=1)
        else:
            self.press("y", experience=penalised(f["experience"], 20 * f["level"]))
        which = c.expect("You are the proud owner of a horse", "GET OUT OF FACE YOU CHEAT!!!!")
        if (which == 0) != (f["gold"] >= price):
            raise ScriptError(f"node {c.node}: the horse window took the wrong branch")
        self.ledger.confirm()
        self.any_key()

    def nap(self):
        c, f, led = self.c, self.f, self.ledger
        if self.ledger.naps > self.nap_limit:
            c.expect("you can not fall asleep...")
            self.any_key()
            return
        led.naps = (led.naps + 1) & 0xFF
        c.expect("You find an open horse stall in the stable. ")
        first = self.gen.draw(2)
        which = c.expect("You lay down and go to sleep.", "As you go to lay down in the stall,")
        self.model_agrees(first, 0 if which == 0 else None, "the stall's first draw")
        if which == 0:
            return self.sleep()
        second = self.gen.draw(2)
        which = c.expect("you hear a strange nosie.", "stops and turns to you inside the stall")
        self.model_agrees(second, 1 if which == 0 else None, "the Tall Man's draw")
        if which == 0:
            return self.sleep()
        c.expect("\"Well What's Your Answer?\" says Tall Man. :")
        answers = self.plan.stall_answers
        if answers[0] == "S":
            c.type("s")
            c.expect("That is the way out. NOW GO!")
            c.expect("Press Any Key...")
            c.type(" ")
            return
        c.type("t")
        c.expect("Only If you pay me a ")
        fee = int(c.read_line().split(" ")[0])
        if fee != 100 * f["level"] * f["level"]:
            raise ScriptError(f"node {c.node}: stall fee {fee} for level {f['level']}")
        c.expect(" in gold? (Y)es  (N)o :")
        if answers[1] == "Y" and f["gold"] >= fee:
            self.press("y", gold=f["gold"] - fee)
            c.expect("Ok... You may stay now... Pleasant dreams...")
            led.confirm()
            return self.sleep()
        c.type("n")
        c.expect("So, What are you going to do? :")
        reward = 10 * f["level"]
        self.press("l", experience=clamp32(f["experience"] + reward))
        c.expect("Thank You for leaving the stall, Here is ")
        shown = int(c.read_line().split(" ")[0])
        if shown != reward:
            raise ScriptError(f"node {c.node}: leaving reward {shown}, expected {reward}")
        led.confirm()
        c.expect("Press Any Key")
        c.type(" ")

    def night_alternatives(self):
        """What a night can do to the record: the one the generator model foresees, or all."""
        f = self.f
        model = Generator()
        model.state, model.known = self.gen.state, self.gen.known
        outcome = model.draw(4)
        uses = next((u for s, u in (("deathKnightSkill", "deathKnightUses"),
                                    ("mysticalSkill", "mysticalUses"),
                                    ("thievingSkill", "thievingUses")) if f[s] > 0), None)

        def loss(n):
            hp = max(-32768, f["hitPoints"] - n)
            return dict(hitPoints=hp, **({"dead": 5} if hp <= 0 else {}))

        nights = [[{"strangeFlag": 0 if f["strangeFlag"] == 5 else 5}], [{"hitPoints": f["hitMax"]}],
                  [loss(n) for n in range(20)],
                  [{uses: min(127, f[uses] + 1)} if uses else {}]]
        if outcome is None:
            return [a for night in nights for a in night]
        if outcome == 2:
            return [loss(model.draw(20))]
        return nights[outcome]

    def sleep(self):
        c, f, led = self.c, self.f, self.ledger
        c.expect(ANY_KEY)
        led.confirm()
        alternatives = self.night_alternatives()
        if c.type(" "):
            led.expect_any(alternatives)
        c.expect(" As you sleep ")
        outcome = self.gen.draw(4)
        which = c.expect("finds you inside the stall.", "You sleep all night with any problems",
                         "You don't sleep all night", ANY_KEY)
        self.model_agrees(outcome, which, "the night's draw")
        if which == 0:
            led.expect_change(strangeFlag=0 if f["strangeFlag"] == 5 else 5)
        elif which == 1:
            led.expect_change(hitPoints=f["hitMax"])
        elif which == 2:
            # The loss itself is not shown; the generator model knows it before the first race.
            loss = self.gen.draw(20)
            if loss is None:
                led.hp_loss_unknown += 19
                led.notes.append("a night's loss of hit points was not announced")
                led.expect_change()
            else:
                hp = max(-32768, f["hitPoints"] - loss)
                led.expect_change(hitPoints=hp, **({"dead": 5} if hp <= 0 else {}))
            which = c.expect("Dead tired.....", ANY_KEY)
            dies = which == 0
            if loss is None and dies:
                led.expect_change(dead=5)
            elif loss is not None and dies != (led.pending.get("dead") == 5):
                raise ScriptError(f"node {c.node}: the night's loss of {loss} and 'Dead tired' disagree")
            if which == 1:
                c.mark = c.last_start  # the key prompt still to be answered below
        else:
            uses = next((u for s, u in (("deathKnightSkill", "deathKnightUses"),
                                        ("mysticalSkill", "mysticalUses"),
                                        ("thievingSkill", "thievingUses")) if f[s] > 0), None)
            if uses:
                led.change_now(**{uses: min(127, f[uses] + 1)})
            c.type(" ")
            return
        self.any_key()

    def press(self, key, **change):
        """Types a key whose effect the module makes before it shows it."""
        if self.c.type(key):
            self.ledger.expect_change(**change)

    def model_agrees(self, drawn, shown, what):
        if drawn is None or shown is None:
            return
        if drawn != shown:
            self.gen.lose_track()
            self.ledger.notes.append(f"{what}: the model drew {drawn}, the screen showed {shown}")

    # The race track.

    def track(self):
        c, f, led = self.c, self.f, self.ledger
        if not (f["hasHorse"] == 1 and f["gold"] > 0):
            c.expect("As near the Race Track, a very Tall Man appears out of thin air.")
            self.any_key()
            return
        self.gen.lose_track()
        for race in range(self.plan.races + 1):
            c.expect("You have $")
            shown = int(c.read_line_until(BET_QUESTION))
            if shown != f["gold"]:
                raise ScriptError(f"node {c.node}: the track shows ${shown}, the ledger holds {f['gold']}")
            if race == self.plan.races:
                c.enter("0")
                return
            bet = max(1, f["gold"] // self.plan.bet_share)
            c.enter(str(bet))
            c.expect(LANE_QUESTION)
            lane = (self.plan.lane - 1) % self.lanes + 1
            if c.enter(str(lane)):
                # Any outcome of the race, until the result is seen.
                ways = [[lane + 1], [lane]] + [[lane] + [lane + k for k in range(1, n)] for n in range(2, 9)]
                led.expect_any({"gold": payout(f["gold"], bet, lane, w)} for w in ways)
            c.expect("GO!!!!!!!!!!!!!!!", timeout=120)
            which = c.expect("The One and Only Winner is Horse in Lane #", "The Winners are as follows:",
                             timeout=120)
            if which == 0:
                led.expect_change(gold=payout(f["gold"], bet, lane, [int(c.read_line())]))
            else:
                # The list ends where the next screen starts, after the pause; the payout
                # is made in between.
                c.expect("\r\n")
                start = c.mark
                while True:
                    end = c.screen.text.find(b"\x0c", start)
                    body = bytes(c.screen.text[start:end if end >= 0 else None]).decode("latin-1")
                    winners = [int(w) for w in re.findall(r"    Horse #(\d+)\r\n", body)]
                    led.expect_change(gold=payout(f["gold"], bet, lane, winners))
                    if end >= 0:
                        break
                    if not c._read(0.2):
                        raise LineClosed(f"node {c.node}: line closed during the race result")
            c.expect("\x0c", timeout=30)
            led.confirm()
            if f["gold"] <= 0:
                return

    # The graveyard.

    def graveyard(self):
        c, p = self.c, self.plan
        c.expect(GRAVE_MENU)
        if p.ghost_target and p.ghost_first:
            self.ghost()
        for k in range(p.headstones):
            self.headstone(f"{p.epitaph_tag}h{k}", first=k == 0)
        if p.search:
            c.type("s")
            self.search()
            c.expect(GRAVE_MENU)
        if p.ghost_target and not p.ghost_first:
            self.ghost()
        return c.type("r")

    def headstone(self, epitaph, first=False):
        c = self.c
        c.type("w")
        c.expect("So What Do You Want On Your Headstone?")
        if first:
            c.type(epitaph)
            c.expect(epitaph)  # the echo: the epitaph is in, only Enter is left
            self.meet(self.plan.before_first_epitaph)
            if not c.type("\r"):
                return
        elif not c.enter(epitaph):
            return
        entry = [epitaph, c.typed[-1][0], None]
        self.headstones.append(entry)
        self.save_keys.append(("headstone", entry[1]))
        c.expect("Saving...")
        c.expect(GRAVE_MENU)
        entry[2] = time.monotonic()
        if first:
            self.meet(self.plan.after_first_headstone)

    def search(self):
        c, f, led = self.c, self.f, self.ledger
        if led.searches > 0:
            c.expect("A magical force field keeps you from searching the grave yard")
            self.any_key()
            return
        led.searches += 1
        c.expect("Look behind which Tomb Stone? (1-8): ")
        c.enter(str(self.plan.tomb))
        which = c.expect("You found an old sack filled with ", "You find an old sack filled with ",
                         timeout=30)
        if which == 1:
            c.read_line()
            self.any_key()
            return
        amount = int(c.read_line().split(" ")[0])
        if amount != 50 * f["level"]:
            raise ScriptError(f"node {c.node}: a sack of {amount} at level {f['level']}")
        c.expect("Do You give the gold to the Missing Children's Fund? :")
        if self.plan.charity:
            self.press("y", experience=clamp32(f["experience"] + 10 * f["level"]))
            c.expect("Your heart fills with a warm feeling....")
            self.any_key()
            return
        # Kept: silently, or with the evil feeling and its penalty.
        if c.type("n"):
            led.expect_any([{"gold": clamp32(f["gold"] + amount)},
                            {"gold": clamp32(f["gold"] + amount),
                             "experience": penalised(f["experience"], 10 * f["level"] * f["level"])}])
        which = c.expect("Your heart fills with an evil feeling....", ANY_KEY)
        if which == 0 and led.alternatives:
            led.expect_change(gold=clamp32(f["gold"] + amount),
                              experience=penalised(f["experience"], 10 * f["level"] * f["level"]))
        elif led.alternatives:
            led.expect_change(gold=clamp32(f["gold"] + amount))
            c.mark = c.last_start
        else:
            c.mark = c.last_start
        self.any_key()

    def ghost(self):
        c, f, led = self.c, self.f, self.ledger
        text, target_name, target = self.plan.ghost_target
        c.type("w")
        c.expect("So What Do You Want On Your Headstone?")
        c.enter(GHOST_WORDS)
        c.expect("Saving...")
        if f["forestFights"] < 2:
            c.expect(GRAVE_MENU)
            return
        c.expect("Do you give up 2 of your ")
        shown = c.read_line().split(" ")[0]
        if shown != str(f["forestFights"])[:2]:
            raise ScriptError(f"node {c.node}: the ghost names {shown} forest fights, not {f['forestFights']}")
        c.type("y")
        c.expect("Who?")
        if c.enter(text):
            window = [c.typed[-1][0], None]
            self.ghost_windows.append(window)
            self.save_keys.append(("ghost", window[0]))
        while True:
            which = c.expect("Do you mean ", "Press Any Key")
            if which == 1:
                c.type(" ")
                break
            name = c.read_line()[:-len("? (Y/N): ")]
            if name != target_name:
                c.type("n")
                continue
            self.press("y", forestFights=f["forestFights"] - 2)
            c.expect("'s Stats...")
            led.confirm()
            self.ghost_seen = self.read_stats()
            want = record_fields(target)
            for key in ("experience", "level", "forestFights", "gold", "bank"):
                if self.ghost_seen.get(key) != want[key]:
                    raise ScriptError(f"node {c.node}: the ghost shows {key} {self.ghost_seen.get(key)}, "
                                      f"the file held {want[key]}")
            c.expect("Press Any Key", timeout=30)
            c.type(" ")
            break
        c.expect(GRAVE_MENU)
        if self.ghost_windows:
            self.ghost_windows[-1][1] = time.monotonic()

    def read_stats(self):
        c = self.c
        labels = {"Experience : ": "experience", "Level : ": "level", "Forest Fights : ": "forestFights",
                  "Gold In Hand : ": "gold", "Gold In Bank : ": "bank"}
        seen = {}
        for label, key in labels.items():
            c.expect(label)
            seen[key] = int(c.read_line())
        return seen


class Meeting:
    """A meeting point of callers: the first `parties` to arrive go on together, after the
    action (if any) ran. A caller that will never come leaves, so nobody waits for it."""

    def __init__(self, parties, action=None, timeout=120.0):
        self.parties = parties
        self.arrived = 0
        self.action = action
        self.timeout = timeout
        self.opened = False
        self.cond = threading.Condition()

    def _open_if_complete(self):
        if not self.opened and self.arrived >= self.parties:
            self.opened = True
            if self.action:
                self.action()
            self.cond.notify_all()

    def wait(self):
        with self.cond:
            self.arrived += 1
            self._open_if_complete()
            self.cond.wait_for(lambda: self.opened, self.timeout)

    def leave(self):
        with self.cond:
            self.parties -= 1
            self._open_if_complete()




def _read_line_until(self, end):
    start = self.mark
    self.expect(end)
    return bytes(self.screen.text[start:self.mark - len(end)]).decode("latin-1")


Caller.read_line_until = _read_line_until


def clamp32(v):
    return max(-2147483648, min(2147483647, v))


def penalised(experience, penalty):
    result = experience - penalty
    return clamp32(result) if result > -2147483647 else experience


def payout(gold, bet, lane, winners):
    if not winners:
        return gold
    tie_bonus = (3 * bet + 1) // 2
    hit = False
    for w in winners:
        if lane == w:
            hit = True
            gold += bet
        elif lane == winners[0]:
            hit = True
            gold += tie_bonus
    if not hit:
        gold -= bet
    return clamp32(gold)


# --- Checks of the files after a run ------------------------------------------------------------

HEADSTONE = re.compile(rb"^(.*)`2's tombstone reads, \"`0(.*)`2\"$")


def check_graves(module_dir, written, names, problems, max_lines=MAX_HEADSTONES):
    """grave.dat after a run: well-formed CR LF lines, at most 11, each one of this run's
    headstones, and the last ones written: a headstone surely written after a kept one (its
    Enter went out after the kept one's menu came back) is kept too, and after it.
    written: [(writer name, epitaph, Enter sent, menu back)]; a headstone whose menu never
    came back (the line was taken away) may or may not have been written."""
    data = read_file(os.path.join(module_dir, "grave.dat"))
    certain = [w for w in written if w[3] is not None]
    if not written:
        return []
    if data is None:
        if certain:
            problems.append("grave.dat is missing")
        return []
    if not data.endswith(b"\r\n"):
        problems.append(f"grave.dat does not end in CR LF: {data[-40:]!r}")
    lines = data.split(b"\r\n")[:-1] if data.endswith(b"\r\n") else data.split(b"\r\n")
    if any(b"\n" in line or b"\r" in line for line in lines):
        problems.append("grave.dat holds a bare CR or LF")
    by_line = {}
    for w in written:
        line = (f"{w[0]}`2's tombstone reads, \"`0{w[1]}`2\"").encode("latin-1")[:80]
        by_line[line] = w
    kept = []
    for line in lines:
        m = HEADSTONE.match(line)
        if not m or m.group(1).decode("latin-1") not in names:
            problems.append(f"grave.dat line is not well-formed: {line!r}")
            continue
        if line not in by_line:
            problems.append(f"grave.dat line is not one of this run's headstones: {line!r}")
            continue
        kept.append(by_line[line])
    if len(set(map(id, kept))) != len(kept):
        problems.append("grave.dat holds a headstone twice")
    uncertain_kept = sum(1 for w in kept if w[3] is None)
    low, high = min(max_lines, len(certain)), min(max_lines, len(certain) + uncertain_kept)
    if not low <= len(lines) <= high:
        problems.append(f"grave.dat holds {len(lines)} lines, expected {low}"
                        + (f" to {high}" if high != low else ""))
    position = {id(w): i for i, w in enumerate(kept)}
    for a in kept:
        if a[3] is None:
            continue
        for b in written:
            if b is a or b[2] <= a[3]:
                continue
            # b's Enter went out after a's save was done: b was written later.
            if id(b) not in position:
                if b[3] is not None:
                    problems.append(f"headstone {b[1]!r} written after the kept {a[1]!r} is missing")
            elif position[id(b)] < position[id(a)]:
                problems.append(f"headstone {b[1]!r} stands before the older {a[1]!r}")
    return lines


def check_leftovers(module_dir, host_dir, allowed_host_extra=(), problems=None, allowed_module_extra=()):
    """No ghost copy, marker or other stray file in either directory."""
    module_ok = set(MODULE_FILES) | {"plyrace.dat", "grave.dat", "grave.lck", "kragrace.log"} | \
        set(allowed_module_extra)
    for name in os.listdir(module_dir):
        if name not in module_ok:
            problems.append(f"left behind in the module directory: {name}")
    for name in os.listdir(host_dir):
        if name.startswith(".stderr."):
            continue
        if name in ("PLAYER.DAT", "lognow.txt") or re.fullmatch(r"INFO\.\d+", name) or \
                name in allowed_host_extra:
            continue
        problems.append(f"left behind in the host directory: {name}")


def check_drop_file(host_dir, node, original: bytes, elapsed, problems, rewritten_required=True):
    """The drop file written back: the same 14 lines, with the minutes that are left."""
    data = read_file(os.path.join(host_dir, f"INFO.{node}"))
    if data is None:
        problems.append(f"INFO.{node} is missing")
        return
    if data == original and not rewritten_required:
        return
    want = original.split(b"\r\n")
    got = data.split(b"\r\n")
    if len(got) != 15 or got[-1] != b"":
        problems.append(f"INFO.{node} is not 14 CR LF lines: {data!r}")
        return
    for i in range(14):
        if i == 4:
            continue
        if got[i] != want[i]:
            problems.append(f"INFO.{node} line {i + 1} is {got[i]!r}, was {want[i]!r}")
    minutes = int(want[4])
    try:
        left = int(got[4])
    except ValueError:
        problems.append(f"INFO.{node} minutes line is {got[4]!r}")
        return
    low = minutes - int(elapsed // 60) - 2
    if not low <= left <= minutes:
        problems.append(f"INFO.{node} gives back {left} minutes of {minutes} after {elapsed:.0f} s")


def processes_of(program):
    """The processes (not yet reaped) running the program at this path."""
    found = []
    want = os.fsencode(program)
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/cmdline", "rb") as f:
                words = f.read().split(b"\0")
        except OSError:
            continue
        if words[0] == want:
            found.append(int(name))
    return found


def sanitizer_report(stderr: bytes):
    for mark in (b"ERROR: AddressSanitizer", b"ERROR: LeakSanitizer", b"runtime error:",
                 b"SUMMARY: UndefinedBehaviorSanitizer"):
        if mark in stderr:
            return stderr.decode("latin-1", "replace")[-3000:]
    return None


def pick(rng: random.Random, *choices):
    return rng.choice(choices)
