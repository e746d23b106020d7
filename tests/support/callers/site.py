"""The folders a run of the built module needs, as a sysop sets them up: a module folder (the
built program beside its screen files and kragrace.cfg) and a host folder that the host tool
(tools/krag_host make) fills with players and drop files; scratch folders for them that go
away with the script; and the build folder a test is given. Exit code 77 tells ctest that a
test was skipped."""
import atexit
import os
import shutil
import struct
import subprocess
import sys
import tempfile

from . import child_guard

SKIPPED = 77
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
DIST = os.path.join(SOURCE, "dist")
MODULE_FILES = ("kragrace", "kragrace.cfg", "kragrace.ans", "grave.ans")


def build_dir():
    """The build folder named on the command line; the test is skipped when the module or
    the host tool is not built there."""
    if len(sys.argv) < 2:
        sys.exit("usage: TEST BUILD_DIR")
    path = os.path.abspath(sys.argv[1])
    for program in ("kragrace", "tools/krag_host"):
        if not os.access(os.path.join(path, program), os.X_OK):
            print(f"SKIP: {program} is not built in {path}")
            sys.exit(SKIPPED)
    return path


_scratch = set()  # folders removed when the script ends before it decides to keep them


def scratch_dir(prefix, keep=False, in_memory=True):
    """A new folder for a run's files: below $KRAGRACE_SCRATCH when it is set (a check that
    kills a script removes that folder afterwards), else in memory (/dev/shm) when it exists
    and in_memory is asked for, else in the temporary folder. Unless kept, it is removed
    should the script end early (an exception, SIGINT, SIGTERM)."""
    parent = os.environ.get("KRAGRACE_SCRATCH") or \
        ("/dev/shm" if in_memory and os.path.isdir("/dev/shm") else None)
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


def make_module(build, module, config=None, title_art=None, launch_scripts=False):
    """A module folder: the built program and its files (config replaces kragrace.cfg and
    title_art kragrace.ans when given), with the launch scripts of dist/ when asked."""
    os.makedirs(module, exist_ok=True)
    for name in MODULE_FILES:
        shutil.copy2(os.path.join(build, name), os.path.join(module, name))
    for name, data in (("kragrace.cfg", config), ("kragrace.ans", title_art)):
        if data is not None:
            with open(os.path.join(module, name), "wb") as f:
                f.write(data)
    if launch_scripts:
        for name in os.listdir(DIST):
            if name.endswith(".sh"):
                shutil.copy2(os.path.join(DIST, name), module)


def make_host(build, host, *options):
    """`krag_host make HOST --force OPTIONS`: the sample players and drop files."""
    subprocess.run([os.path.join(build, "tools", "krag_host"), "make", host, "--force", *options],
                   check=True, stdout=subprocess.DEVNULL)


def make_dirs(build_dir, root, players, nodes, fossil_nodes=(), minutes=60, config=None):
    """A module directory with the built program beside its files, and a host directory with
    PLAYER.DAT of `players` players and INFO.1 .. INFO.<nodes> (node n for player n - 1)."""
    module = os.path.join(root, "module")
    host = os.path.join(root, "host")
    os.makedirs(host, exist_ok=True)
    make_module(build_dir, module, config=config)
    common = ["--players", str(players), "--com", "1", "--minutes", str(minutes)]
    make_host(build_dir, host, "--nodes", str(nodes), *common)
    for node in fossil_nodes:
        make_host(build_dir, host, "--node", str(node), "--player", str(node - 1), "--fossil", *common)
    return module, host


class Site:
    """A module folder and a host folder in a scratch folder of their own, for one caller on
    node 1 (host_options go to krag_host make; by default the sample players, the caller
    on COM1)."""

    def __init__(self, build, prefix="kragrace-", host_options=("--com", "1"), in_memory=True,
                 **module):
        """module: make_module's config, title_art and launch_scripts."""
        self.build = build
        self.root = scratch_dir(prefix, in_memory=in_memory)
        self.module = os.path.join(self.root, "module")
        self.host = os.path.join(self.root, "host")
        make_module(build, self.module, **module)
        make_host(build, self.host, *host_options)
        self.program = os.path.join(self.module, "kragrace")
        self.host_tool = os.path.join(build, "tools", "krag_host")

    def script(self, name):
        return os.path.join(self.module, name)

    def drop_file(self, node):
        with open(os.path.join(self.host, f"INFO.{node}"), "rb") as f:
            return f.read().decode("cp437").split("\r\n")[:-1]

    def race_records(self):
        """The module's own records: (naps, grave searches, record number) each."""
        path = os.path.join(self.module, "plyrace.dat")
        if not os.path.exists(path):
            return []
        with open(path, "rb") as f:
            data = f.read()
        return [struct.unpack_from("<BBH", data, i) for i in range(0, len(data) - 3, 4)]

    def headstones(self):
        path = os.path.join(self.module, "grave.dat")
        if not os.path.exists(path):
            return []
        with open(path, "rb") as f:
            return f.read().decode("cp437").split("\r\n")[:-1]

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)
        keep_scratch(self.root)
