#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/host_files.h"
#include "tests/support/hostile_rig.h"
#include "tests/support/remote_rig.h"

// The built program killed (SIGKILL) at each system call that changes a file, in turn, during
// a visit that saves everything: a horse bought and a nap taken (the host's record), a
// headstone, the module's own record and the drop file. After every kill each file holds its
// old bytes or the bytes the whole visit leaves, never a mixture; the one file a kill may
// leave beside them is a rewrite's unfinished new text, which the next rewrite replaces.

namespace {

constexpr int kPlayer = 3;  // Ysolde the Grey: level 8, 45000 gold, no horse, 130 hit points
constexpr char kUnfinishedSuffix[] = ".new";

std::string Real(const std::string& path) {
  char buffer[PATH_MAX];
  return realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

std::string LinkTarget(const std::string& link) {
  char buffer[PATH_MAX];
  const ssize_t n = readlink(link.c_str(), buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, std::size_t(n)) : std::string();
}

// A NUL-ended string in the traced process.
std::string TraceeString(pid_t pid, uint64_t address) {
  std::string text;
  char chunk[256];
  while (text.size() < PATH_MAX) {
    iovec local{chunk, sizeof chunk};
    iovec remote{reinterpret_cast<void*>(address + text.size()), sizeof chunk};
    const ssize_t n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (chunk[i] == '\0') return text;
      text += chunk[i];
    }
  }
  return text;
}

// A path argument of the traced process, made absolute against its directory argument.
std::string TraceePath(pid_t pid, int64_t dirFd, uint64_t address) {
  const std::string path = TraceeString(pid, address);
  if (!path.empty() && path[0] == '/') return path;
  const std::string base =
      dirFd == AT_FDCWD
          ? LinkTarget("/proc/" + std::to_string(pid) + "/cwd")
          : LinkTarget("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(dirFd));
  return base + "/" + path;
}

std::string TraceeFd(pid_t pid, uint64_t fd) {
  return LinkTarget("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd));
}

enum class Arg : uint8_t { Fd, Path, AtPath, Flags };

// The system calls that change a file, and where the file is named.
struct ChangingCall {
  long nr;
  const char* name;
  std::vector<std::pair<Arg, int>> names;  // (how, argument index); AtPath: dirfd at index - 1
  int flagsArg = -1;                       // when set: only opens that create or empty
};

const std::vector<ChangingCall>& ChangingCalls() {
  static const std::vector<ChangingCall> calls = {
      {SYS_write, "write", {{Arg::Fd, 0}}},
      {SYS_pwrite64, "pwrite64", {{Arg::Fd, 0}}},
      {SYS_writev, "writev", {{Arg::Fd, 0}}},
      {SYS_pwritev, "pwritev", {{Arg::Fd, 0}}},
      {SYS_pwritev2, "pwritev2", {{Arg::Fd, 0}}},
      {SYS_ftruncate, "ftruncate", {{Arg::Fd, 0}}},
      {SYS_fallocate, "fallocate", {{Arg::Fd, 0}}},
      {SYS_fchmod, "fchmod", {{Arg::Fd, 0}}},
      {SYS_fchown, "fchown", {{Arg::Fd, 0}}},
      {SYS_openat, "openat", {{Arg::AtPath, 1}}, 2},
      {SYS_unlinkat, "unlinkat", {{Arg::AtPath, 1}}},
      {SYS_renameat, "renameat", {{Arg::AtPath, 1}, {Arg::AtPath, 3}}},
      {SYS_renameat2, "renameat2", {{Arg::AtPath, 1}, {Arg::AtPath, 3}}},
      {SYS_linkat, "linkat", {{Arg::AtPath, 3}}},
      {SYS_symlinkat, "symlinkat", {{Arg::AtPath, 2}}},
      {SYS_mkdirat, "mkdirat", {{Arg::AtPath, 1}}},
      {SYS_fchmodat, "fchmodat", {{Arg::AtPath, 1}}},
      {SYS_fchownat, "fchownat", {{Arg::AtPath, 1}}},
      {SYS_truncate, "truncate", {{Arg::Path, 0}}},
#ifdef SYS_open
      {SYS_open, "open", {{Arg::Path, 0}}, 1},
      {SYS_creat, "creat", {{Arg::Path, 0}}},
      {SYS_unlink, "unlink", {{Arg::Path, 0}}},
      {SYS_rename, "rename", {{Arg::Path, 0}, {Arg::Path, 1}}},
      {SYS_link, "link", {{Arg::Path, 1}}},
      {SYS_symlink, "symlink", {{Arg::Path, 1}}},
      {SYS_mkdir, "mkdir", {{Arg::Path, 0}}},
      {SYS_rmdir, "rmdir", {{Arg::Path, 0}}},
      {SYS_chmod, "chmod", {{Arg::Path, 0}}},
      {SYS_chown, "chown", {{Arg::Path, 0}}},
#endif
  };
  return calls;
}

// A description of the call ("openat 0/grave.dat": the file grave.dat in dirs[0]) when it
// changes a file in one of dirs.
bool ChangesAFile(pid_t pid, uint64_t nr, const uint64_t* args,
                  const std::vector<std::string>& dirs, std::string& what) {
  for (const ChangingCall& call : ChangingCalls()) {
    if (int64_t(nr) != call.nr) continue;
    if (call.flagsArg >= 0) {
      const uint64_t flags = args[call.flagsArg];
      if ((flags & (O_CREAT | O_TRUNC)) == 0 && (flags & O_TMPFILE) != O_TMPFILE) return false;
    }
    what = call.name;
    bool ours = false;
    for (const auto& [how, index] : call.names) {
      std::string path;
      if (how == Arg::Fd) path = TraceeFd(pid, args[index]);
      if (how == Arg::Path) path = TraceePath(pid, AT_FDCWD, args[index]);
      if (how == Arg::AtPath)
        path = TraceePath(pid, int64_t(int32_t(args[index - 1])), args[index]);
      for (std::size_t i = 0; i < dirs.size(); ++i) {
        if (!path.starts_with(dirs[i] + "/")) continue;
        ours = true;
        path = std::to_string(i) + path.substr(dirs[i].size());
      }
      what += " " + path;
    }
    return ours;
  }
  return false;
}

// The module on a socket (its descriptor 3) under the test's tracer, which SIGKILLs it at the
// entry of its killAt-th file-changing call (never when killAt is 0).
struct TracedModule {
  std::vector<std::string> calls;  // the file-changing calls seen, in order
  int status = 0;
  std::atomic<pid_t> pid{0};
  std::atomic<bool> done{false};
};

// A filter that stops the program for its tracer at the calls that may change a file and lets
// every other call run untraced (the program polls its line and its clock all the time).
std::vector<sock_filter> TraceFilter() {
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  const std::vector<ChangingCall>& calls = ChangingCalls();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // Jump to the RET_TRACE after the last test when equal.
    const auto toTrace = uint8_t(calls.size() - i);
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(calls[i].nr), toTrace, 0));
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE));
  return filter;
}

void RunTraced(const RemoteSite& site, int socketFd, int killAt, TracedModule& out) {
  std::string program = site.program(), node = "1", hostDir = site.hostDir();
  // A sanitizer build's leak check stops the program's threads with ptrace, which a traced
  // program cannot; it is left out.
  std::vector<std::string> environment = {"KRAGRACE_COM1=fd:3,nopace", "TERM=xterm",
                                          "PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=0"};
  std::vector<char*> argv = {program.data(), node.data(), hostDir.data(), nullptr};
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string workDir = site.host.path();
  const std::vector<std::string> dirs = {Real(site.module.path()), Real(site.host.path())};
  std::vector<sock_filter> filter = TraceFilter();
  const sock_fprog program_filter{uint16_t(filter.size()), filter.data()};

  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    const int line = fcntl(socketFd, F_DUPFD, 10);
    for (int fd : {0, 1, 2}) dup2(null, fd);
    dup2(line, 3);
    for (int fd = 4; fd < 1024; ++fd) close(fd);
    if (chdir(workDir.c_str()) != 0) _exit(126);
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    raise(SIGSTOP);
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program_filter) != 0)
      _exit(125);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(socketFd);  // the line ends when the module does
  if (pid < 0) {
    out.done = true;
    return;
  }
  out.pid = pid;
  int status = 0;
  waitpid(pid, &status, 0);
  ptrace(PTRACE_SETOPTIONS, pid, nullptr,
         PTRACE_O_TRACESECCOMP | PTRACE_O_EXITKILL | PTRACE_O_TRACEEXEC);
  ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  for (;;) {
    if (waitpid(pid, &status, __WALL) != pid) break;
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    int signal = 0;
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_SECCOMP << 8))) {
      __ptrace_syscall_info info{};
      ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info);
      std::string what;
      if (info.op == PTRACE_SYSCALL_INFO_SECCOMP &&
          ChangesAFile(pid, info.seccomp.nr, info.seccomp.args, dirs, what)) {
        out.calls.push_back(what);
        if (int(out.calls.size()) == killAt) kill(pid, SIGKILL);
      }
    } else if (status >> 8 != (SIGTRAP | (PTRACE_EVENT_EXEC << 8))) {
      signal = WSTOPSIG(status);  // the program's own signal goes on to it
    }
    ptrace(PTRACE_CONT, pid, nullptr, signal);
  }
  out.status = status;
  out.done = true;
}

// The caller's side: buys a horse, naps (answering whatever the stall asks), writes a
// headstone and goes back to town. False when the line ended or a prompt did not come.
bool PlayFullSave(CallerLine& caller) {
  const auto step = [&](const std::string& prompt, const std::string& keys) {
    if (!caller.Expect(prompt, nullptr, 20000)) return false;
    caller.Type(keys);
    return true;
  };
  if (!step(kPressAnyKey, " ") || !step(kMainMenuPrompt, "s") || !step(kStablesPrompt, "b") ||
      !step("Do you agree the Tall Man's terms? (Y/N): ", "y") || !step(kPressAnyKey, " ") ||
      !step(kStablesPrompt, "n")) {
    return false;
  }
  const std::vector<std::string> stall = {kStablesPrompt,  kPressAnyKey,
                                          "Press Any Key", "What's Your Answer?",
                                          " in gold? (",   "So, What are you going to do? :"};
  const char* answers[] = {"d", " ", " ", "t", "y", "l"};
  for (int index = -1; index != 0;) {
    index = caller.Expect(stall, nullptr, 20000);
    if (index < 0) return false;
    caller.Type(answers[index]);
  }
  return step(kMainMenuPrompt, "g") && step(kGraveyardPrompt, "w") &&
         step(kEpitaphPrompt, "Rest easy\r") && step(kGraveyardPrompt, "r") &&
         step(kMainMenuPrompt, "t");
}

struct Metadata {
  mode_t mode;
  uid_t uid;
  gid_t gid;
};

bool MetadataOf(const std::string& path, Metadata& m) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return false;
  m = {mode_t(info.st_mode & 07777), info.st_uid, info.st_gid};
  return true;
}

struct Visit {
  FileSet files;
  std::vector<std::string> calls;  // the file-changing calls the module made
  int status = 0;                  // as waitpid gives it
  bool playedThrough = false;
  std::vector<Metadata> kept;  // owner and mode of the case's files after the visit
};

// The visit log is appended to, not rewritten: after a kill it holds the visit's whole line
// or nothing (it starts out absent). It is then left out of the files compared.
void TakeOutVisitLog(FileSet& files, int killAt) {
  const auto log = files.find("0/kragrace.log");
  if (log == files.end()) return;
  const std::string& text = log->second;
  EXPECT_TRUE(text.empty() || (text.find('\n') == text.size() - 1 &&
                               std::count(text.begin(), text.end(), '\t') == 3))
      << "killed at call " << killAt << ": the visit log holds " << text;
  files.erase(log);
}

// One visit on a copy of the files; the module is killed at its killAt-th changing call.
Visit RunVisit(const RemoteSite& site, int killAt) {
  Visit visit;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return visit;
  TracedModule module;
  std::thread tracer(RunTraced, std::cref(site), pair[1], killAt, std::ref(module));
  {
    CallerLine caller(pair[0]);
    visit.playedThrough = PlayFullSave(caller);
    for (int waited = 0; !module.done && waited < 30000; waited += 10) caller.Drain(10);
    if (!module.done && module.pid > 0) kill(module.pid, SIGKILL);
  }
  tracer.join();
  visit.calls = module.calls;
  visit.status = module.status;
  visit.files = FilesIn({site.module.path(), site.host.path()});
  TakeOutVisitLog(visit.files, killAt);
  return visit;
}

// Every file is its old or its new self; an extra file is only a rewrite's unfinished text.
void ExpectOldOrNew(const FileSet& before, const FileSet& after, const FileSet& now,
                    const std::string& where) {
  FileSet all = before;
  all.insert(after.begin(), after.end());
  all.insert(now.begin(), now.end());
  for (const auto& [name, ignored] : all) {
    const auto state = [&](const FileSet& set) {
      auto found = set.find(name);
      return found == set.end() ? std::string("(none)") : "bytes: " + found->second;
    };
    const std::string got = state(now);
    if (got == state(before) || got == state(after)) continue;
    if (before.count(name) == 0 && after.count(name) == 0 && name.ends_with(kUnfinishedSuffix))
      continue;
    ADD_FAILURE() << where << ": " << name << " is neither old nor new: " << got;
  }
}

std::vector<Metadata> MetadataOf(const RemoteSite& site, const std::vector<std::string>& names) {
  std::vector<Metadata> all(names.size(), Metadata{0, uid_t(-1), gid_t(-1)});
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string dir = names[i][0] == '0' ? site.module.path() : site.host.path();
    MetadataOf(dir + "/" + names[i].substr(2), all[i]);
  }
  return all;
}

void ExpectMetadataKept(const std::vector<std::string>& names, const std::vector<Metadata>& want,
                        const std::vector<Metadata>& got, const std::string& where) {
  ASSERT_EQ(got.size(), names.size()) << where;
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(got[i].mode, want[i].mode) << where << ": " << names[i];
    EXPECT_EQ(got[i].uid, want[i].uid) << where << ": " << names[i];
    EXPECT_EQ(got[i].gid, want[i].gid) << where << ": " << names[i];
  }
}

// The site's files back as they were before the first visit, owners and modes included.
void Restore(const RemoteSite& site, const FileSet& before, const std::vector<std::string>& kept,
             const std::vector<Metadata>& metadata) {
  const auto pathOf = [&](const std::string& name) {
    return (name[0] == '0' ? site.module.path() : site.host.path()) + "/" + name.substr(2);
  };
  const FileSet now = FilesIn({site.module.path(), site.host.path()});
  for (const auto& [name, bytes] : now)
    if (before.count(name) == 0) unlink(pathOf(name).c_str());
  for (const auto& [name, bytes] : before) {
    auto found = now.find(name);
    if (found == now.end() || found->second != bytes)
      (name[0] == '0' ? site.module : site.host).write(name.substr(2), bytes);
  }
  for (std::size_t i = 0; i < kept.size(); ++i) {
    chown(pathOf(kept[i]).c_str(), metadata[i].uid, metadata[i].gid);
    chmod(pathOf(kept[i]).c_str(), metadata[i].mode);
  }
}

struct SaveCase {
  const char* name;
  // Sets the files up in a fresh site, as the host and earlier visits left them.
  std::function<void(const RemoteSite&)> setup;
  std::vector<std::string> kept;  // "<dir index>/<name>" of files given an owner and a mode
};

const std::vector<std::string> kOldStones = {
    std::string(80, 'a'), "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"};
const Metadata kKept[] = {{0604, kOrdinaryUid, kOrdinaryGid}, {0640, 0, kOrdinaryGid}};

// A site set up for the case, with its files as the visits start from.
struct CaseSite {
  std::unique_ptr<RemoteSite> site =
      std::make_unique<RemoteSite>(RemoteSiteOptions{.player = kPlayer});
  std::vector<Metadata> metadata;
  FileSet before;

  explicit CaseSite(const SaveCase& c) : metadata(kKept, kKept + c.kept.size()) {
    if (!site->ready()) return;
    c.setup(*site);
    Restore(*site, FilesIn({site->module.path(), site->host.path()}), c.kept, metadata);
    before = FilesIn({site->module.path(), site->host.path()});
  }
};

constexpr std::size_t kWorkers = 6;  // visits killed at once, each on a site of its own

TEST(KillAtSave, EveryFileIsOldOrNewAfterAKillAtAnyCall) {
  if (!RemoteProgramsBuilt()) GTEST_SKIP() << "kragrace or the host tool is not built";
  const SaveCase cases[] = {
      {"a first visit: no headstones and no module records yet", [](const RemoteSite&) {}, {}},
      {"eleven headstones, other callers' records, upper-case names, a padded drop file",
       [](const RemoteSite& site) {
         site.module.write("GRAVE.DAT", DosText(kOldStones));
         site.module.write("PLYRACE.DAT", RaceFileBytes({{1, 0, 0}, {0, 1, 4}}));
         std::vector<std::string> drop = DosLines(site.host.read("INFO.1"));
         for (std::string& line : drop) {
           if (!line.empty() && line[0] >= '0' && line[0] <= '9') line = "   " + line;
         }
         drop.push_back("a line the host added");
         site.host.write("INFO.1", DosText(drop));
       },
       {"0/GRAVE.DAT", "1/INFO.1"}},
  };
  for (const SaveCase& c : cases) {
    SCOPED_TRACE(c.name);
    CaseSite first(c);
    ASSERT_TRUE(first.site->ready());
    const RemoteSite& site = *first.site;
    const FileSet& before = first.before;

    const Visit whole = RunVisit(site, 0);
    ASSERT_TRUE(whole.playedThrough);
    ASSERT_TRUE(WIFEXITED(whole.status) && WEXITSTATUS(whole.status) == 0);
    const FileSet after = whole.files;
    for (const char* changed : {"1/PLAYER.DAT", "1/INFO.1"})
      ASSERT_NE(after.at(changed), before.at(changed)) << changed;
    ExpectMetadataKept(c.kept, first.metadata, MetadataOf(site, c.kept), "the whole visit");
    const std::vector<std::string>& calls = whole.calls;

    // Kill point k (1 to the number of calls) on worker k mod kWorkers.
    std::vector<Visit> killed(calls.size() + 1);
    std::vector<std::thread> workers;
    for (std::size_t w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&, w] {
        CaseSite own(c);
        if (!own.site->ready() || own.before != before) return;
        for (std::size_t killAt = w + 1; killAt <= calls.size(); killAt += kWorkers) {
          Restore(*own.site, before, c.kept, own.metadata);
          killed[killAt] = RunVisit(*own.site, int(killAt));
          killed[killAt].kept = MetadataOf(*own.site, c.kept);
        }
      });
    }
    for (std::thread& t : workers) t.join();

    FileSet unfinished;  // each unfinished text a kill left, as it was left
    for (std::size_t killAt = 1; killAt <= calls.size(); ++killAt) {
      const Visit& visit = killed[killAt];
      const std::string where = "killed at " + calls[killAt - 1];
      EXPECT_TRUE(WIFSIGNALED(visit.status)) << where;
      EXPECT_EQ(visit.calls, std::vector<std::string>(calls.begin(), calls.begin() + long(killAt)))
          << where << ": the visit went another way";
      ExpectOldOrNew(before, after, visit.files, where);
      ExpectMetadataKept(c.kept, first.metadata, visit.kept, where);
      for (const auto& [name, bytes] : visit.files)
        if (name.ends_with(kUnfinishedSuffix)) unfinished.insert({name, bytes});
    }
    for (const auto& [name, bytes] : unfinished) {
      // The next visit replaces the unfinished text and leaves what a visit always leaves.
      SCOPED_TRACE("a visit after a kill that left " + name);
      Restore(site, before, c.kept, first.metadata);
      (name[0] == '0' ? site.module : site.host).write(name.substr(2), bytes);
      const Visit next = RunVisit(site, 0);
      EXPECT_TRUE(WIFEXITED(next.status) && WEXITSTATUS(next.status) == 0);
      EXPECT_EQ(next.files, after);
    }
  }
}

}  // namespace
