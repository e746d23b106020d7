"""Scripted visits of the built module: a visit script that reads the caller's screens and
answers them (line.Caller), and a ledger of what each screen announced, from which the
caller's record is predicted and checked afterwards.

Used by bench/stress_bench.py (many nodes at once), bench/soak_bench.py (visit after visit)
and the tests in tests/program/stress/.
"""
import re
import threading
import time

from .checks import open_fds
from .line import Caller, LineClosed, ScriptError
from .records import record_fields, record_name, with_fields

GHOST_WORDS = "I am a ghost."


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
