#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "data/player_record.h"
#include "tests/support/guarded_child.h"
#include "tests/support/remote_rig.h"

// The ghost's files on the built program: sixteen callers asking the ghost at once on a host
// with 2,000 players, and the private copy of the player file, which must neither be written
// through a name someone planted nor be readable by anyone PLAYER.DAT keeps out.

namespace {

constexpr char kWho[] = "Who?";
constexpr char kPrivateMarker[] = "player.daX";

// The module for node n of the site, its caller on a socket (the module's descriptor 3).
class Node {
 public:
  Node(const RemoteSite& site, int node) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    std::string program = site.program(), number = std::to_string(node), hostDir = site.hostDir(),
                workDir = site.host.path();
    std::string com = "KRAGRACE_COM1=fd:3,nopace", term = "TERM=xterm";
    char* argv[] = {program.data(), number.data(), hostDir.data(), nullptr};
    char* envp[] = {com.data(), term.data(), nullptr};
    pid_ = ForkGuardedChild();
    if (pid_ == 0) {
      const int null = open("/dev/null", O_RDWR);
      const int line = fcntl(pair[1], F_DUPFD, 10);
      for (int fd : {0, 1, 2}) dup2(null, fd);
      dup2(line, 3);
      for (int fd = 4; fd < 1024; ++fd) close(fd);
      if (chdir(workDir.c_str()) != 0) _exit(126);
      execve(program.c_str(), argv, envp);
      _exit(127);
    }
    close(pair[1]);
    caller = std::make_unique<CallerLine>(pair[0]);
  }
  ~Node() {
    if (pid_ > 0 && code_ == kRunning) KillGuardedChild(pid_);
  }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  bool started() const { return pid_ > 0 && caller != nullptr; }
  // The exit code (128 + n after signal n); the module is killed after timeoutMs (-1).
  int Wait(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (code_ == kRunning) {
      int status = 0;
      if (WaitGuardedChild(pid_, &status, WNOHANG) == pid_) {
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else if (std::chrono::steady_clock::now() >= deadline) {
        KillGuardedChild(pid_);
        code_ = -1;
      } else {
        caller->Drain(5);
      }
    }
    return code_;
  }

  std::unique_ptr<CallerLine> caller;

 private:
  static constexpr int kRunning = -2;
  pid_t pid_ = -1;
  int code_ = kRunning;
};

// From the title to the ghost's question "Who?", with the price paid.
bool ReachTheGhost(CallerLine& caller) {
  const auto step = [&](const std::string& prompt, const std::string& keys) {
    if (!caller.Expect(prompt, nullptr, 30000)) return false;
    caller.Type(keys);
    return true;
  };
  return step(kPressAnyKey, " ") && step(kMainMenuPrompt, "g") && step(kGraveyardPrompt, "w") &&
         step(kEpitaphPrompt, "I am a ghost.\r") && step("(Y/N):", "y") &&
         caller.Expect(kWho, nullptr, 30000);
}

// After the ghost's last question: the key at "Press Any Key", and back to town.
bool LeaveTheGhost(CallerLine& caller) {
  const auto step = [&](const std::string& prompt, const std::string& keys) {
    if (!caller.Expect(prompt, nullptr, 30000)) return false;
    caller.Type(keys);
    return true;
  };
  return step("Press Any Key", " ") && step(kGraveyardPrompt, "r") && step(kMainMenuPrompt, "t");
}

// The question about the one player the search text "rennick" matches.
constexpr char kQuestion[] = "Do you mean Rennick Vale? (Y/N): ";

TEST(GhostFiles, SixteenCallersAskTheGhostAtOnce) {
  if (!RemoteProgramsBuilt()) GTEST_SKIP() << "kragrace or the host tool is not built";
  constexpr int kNodes = 16;
  constexpr int kFirstPlayer = 20;  // living players of the host tool's generated ones
  RemoteSite site;
  ASSERT_TRUE(site.ready());
  ASSERT_TRUE(RunHostTool({"make", site.host.path(), "--force", "--players", "2000", "--nodes",
                           std::to_string(kNodes), "--node", "1", "--player",
                           std::to_string(kFirstPlayer), "--com", "1"}));
  std::vector<std::unique_ptr<Node>> nodes;
  for (int n = 1; n <= kNodes; ++n) {
    nodes.push_back(std::make_unique<Node>(site, n));
    ASSERT_TRUE(nodes.back()->started());
  }
  // Every caller types the search text at the same moment.
  std::latch atTheGhost(kNodes);
  std::vector<int> reached(kNodes), answered(kNodes);
  std::vector<std::thread> callers;
  for (int i = 0; i < kNodes; ++i) {
    callers.emplace_back([&, i] {
      CallerLine& caller = *nodes[std::size_t(i)]->caller;
      reached[std::size_t(i)] = ReachTheGhost(caller);
      atTheGhost.arrive_and_wait();
      if (!reached[std::size_t(i)]) return;
      caller.Type("rennick\r");
      if (!caller.Expect(kQuestion, nullptr, 30000)) return;
      caller.Type("n");
      answered[std::size_t(i)] = LeaveTheGhost(caller);
    });
  }
  for (std::thread& t : callers) t.join();
  for (int i = 0; i < kNodes; ++i) {
    SCOPED_TRACE("node " + std::to_string(i + 1));
    EXPECT_TRUE(reached[std::size_t(i)]);
    EXPECT_TRUE(answered[std::size_t(i)]) << nodes[std::size_t(i)]->caller->received().substr(
        nodes[std::size_t(i)]->caller->received().rfind(kWho));
    EXPECT_EQ(nodes[std::size_t(i)]->Wait(20000), 0);
  }
  EXPECT_FALSE(site.host.exists(kPrivateMarker));
  for (int i = 0; i < kNodes; ++i) {
    EXPECT_FALSE(site.module.exists("player." + std::to_string(kFirstPlayer + i)));
  }
}

TEST(GhostFiles, PrivateCopyIsANewFileWithinThePlayerFilesMode) {
  if (!RemoteProgramsBuilt()) GTEST_SKIP() << "kragrace or the host tool is not built";
  const struct {
    const char* name;
    int (*plant)(const char* victim, const char* copy);
  } cases[] = {
      {"nothing planted", [](const char*, const char*) { return 0; }},
      {"a symbolic link planted under the copy's name",
       [](const char* victim, const char* copy) { return symlink(victim, copy); }},
      {"a hard link planted under the copy's name",
       [](const char* victim, const char* copy) { return link(victim, copy); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteSite site;  // the caller is player 0, so the copy is player.0
    ASSERT_TRUE(site.ready());
    ASSERT_EQ(chmod(site.host.file("PLAYER.DAT").c_str(), 0600), 0);
    ScratchDir elsewhere;
    const std::string planted = "someone else's file\n";
    elsewhere.write("victim", planted);
    const std::string copy = site.module.file("player.0");
    ASSERT_EQ(c.plant(elsewhere.file("victim").c_str(), copy.c_str()), 0);

    Node node(site, 1);
    ASSERT_TRUE(node.started());
    CallerLine& caller = *node.caller;
    ASSERT_TRUE(ReachTheGhost(caller)) << caller.received();
    caller.Type("rennick\r");
    ASSERT_TRUE(caller.Expect(kQuestion, nullptr, 30000)) << caller.received();
    // While the caller is asked, the copy is there: a file of its own that only those who
    // may read PLAYER.DAT may read.
    struct stat info {};
    ASSERT_EQ(lstat(copy.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_nlink, 1u);
    EXPECT_EQ(info.st_mode & 0777 & ~0600u, 0u) << "mode " << std::oct << (info.st_mode & 0777);
    EXPECT_EQ(info.st_size, 6 * kPlayerRecordSize);
    caller.Type("n");
    ASSERT_TRUE(LeaveTheGhost(caller)) << caller.received();
    EXPECT_EQ(node.Wait(20000), 0);
    const std::string victim = elsewhere.read("victim");
    EXPECT_TRUE(victim == planted) << "the planted link's file holds " << victim.size() << " bytes";
    EXPECT_FALSE(site.module.exists("player.0"));
    EXPECT_EQ(lstat(copy.c_str(), &info), -1) << "a link is left under the copy's name";
  }
}

}  // namespace
