"""The host's and the module's records as the files hold them. The layout of a PLAYER.DAT
record is read from the module's own declaration of it (data/player_record.h), so that a
script and the module can never disagree about where a field is."""
import os
import re
import struct

from .site import SOURCE

PLAYER_HEADER = os.path.join(SOURCE, "data", "player_record.h")
RACE_RECORD_SIZE = 4
_FORMATS = {"uint8_t": "<B", "int8_t": "<b", "int16_t": "<h", "uint16_t": "<H", "int32_t": "<i",
            "uint32_t": "<I"}


def _player_layout():
    """{field: (offset, struct format)} of the record's single-valued fields and its size,
    from the packed struct PlayerRecord (arrays are counted, not listed)."""
    with open(PLAYER_HEADER) as f:
        text = f.read()
    constants = {name: int(value) for name, value in
                 re.findall(r"constexpr std::size_t (k\w+) = (\d+);", text)}
    body = re.search(r"struct PlayerRecord \{(.*?)\n\};", text, re.S).group(1)
    fields, offset = {}, 0
    for kind, name, count in re.findall(r"^\s*(\w+) (\w+)(?:\[([^\]]+)\])?;", body, re.M):
        size = struct.calcsize(_FORMATS[kind])
        if count:
            offset += size * sum(int(t) if t.strip().isdigit() else constants[t.strip()]
                                 for t in count.split("+"))
        else:
            fields[name] = (offset, _FORMATS[kind])
            offset += size
    declared = constants["kPlayerRecordSize"]
    if offset != declared:
        raise RuntimeError(f"{PLAYER_HEADER}: the fields add up to {offset} bytes, not {declared}")
    return fields, offset


PLAYER_FIELDS, RECORD_SIZE = _player_layout()

# The fields of the host record a visit may change.
VISIT_FIELDS = ("hitPoints", "hitMax", "forestFights", "playerFights", "gold", "bank", "level",
                "dead", "sleepsAtInn", "experience", "strangeFlag", "clearOnAbortFlag", "hasHorse",
                "deathKnightSkill", "mysticalSkill", "thievingSkill", "deathKnightUses",
                "mysticalUses", "thievingUses")
FIELDS = {name: PLAYER_FIELDS[name] for name in VISIT_FIELDS}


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


def field(record: bytes, name):
    """One field of a record, any the module declares."""
    off, fmt = PLAYER_FIELDS[name]
    return struct.unpack_from(fmt, record, off)[0]


def read_players(host_dir):
    with open(os.path.join(host_dir, "PLAYER.DAT"), "rb") as f:
        data = f.read()
    return [data[i:i + RECORD_SIZE] for i in range(0, len(data), RECORD_SIZE)]


def read_race_records(module_dir):
    path = os.path.join(module_dir, "plyrace.dat")
    if not os.path.exists(path):
        return b"", []
    with open(path, "rb") as f:
        data = f.read()
    return data, [struct.unpack_from("<BBH", data, i) for i in range(0, len(data) - 3, 4)]


def field_diff(want: bytes, got: bytes):
    """The differing bytes of two records, named by field where one covers them."""
    names = []
    for i in range(RECORD_SIZE):
        if want[i] != got[i]:
            name = next((n for n, (off, fmt) in FIELDS.items()
                         if off <= i < off + struct.calcsize(fmt)), f"byte {i}")
            if name not in names:
                names.append(name)
    w, g = record_fields(want), record_fields(got)
    return ", ".join(f"{n}: want {w[n]} got {g[n]}" if n in w else n for n in names)
