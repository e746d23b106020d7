/*
 * Plays a local visit from a key script and puts a process under hard conditions: a file-size
 * limit, a full disk, an unprivileged user. ScriptKeysPastPrompts stores the script and installs
 * FeedPastPrompts as the idle hook; at each wait the hook reads the screen and pushes the keys the
 * script or a page prompt calls for. The script, its position and the kept screens are shared by
 * the whole process, so one script runs at a time. The limits change the calling process for good
 * and belong in a body given to RunInChild.
 */
#include "tests/support/hostile_rig.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/host/program.h"
#include "platform/pc/keyboard.h"
#include "platform/pc/machine.h"
#include "platform/pc/video.h"
#include "tests/support/guarded_child.h"
#include "tests/support/harness.h"
#include "tests/support/machine_rig.h"

namespace {

std::vector<HostileStep> steps;
std::size_t nextStep = 0;
std::size_t prompts = 0;
std::vector<std::string> screens;

// What was written just before the cursor: the row above it and its own row up to it, as
// one text without trailing blanks (a prompt may have wrapped onto the cursor's row).
std::string TextBeforeCursor() {
  int left, top, right, bottom;
  VideoGetWindow(left, top, right, bottom);
  // The cursor is counted from 1 inside the window, hence the - 1: with top 5 and a WhereY of 3
  // the screen row is 7.
  const int row = top + VideoWhereY() - 1;
  const int column = left + VideoWhereX() - 1;
  std::string text;
  for (int y = row - 1; y <= row; ++y) {
    if (y < 1) continue;
    // The row above is taken in full, the cursor's own row only as far as the cell left of the
    // cursor.
    const int last = y == row ? column - 1 : kScreenColumns;
    for (int x = 1; x <= last; ++x) text += char(VideoCellAt(x, y).ch);
  }
  const std::size_t end = text.find_last_not_of(' ');
  return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

bool PromptBeforeCursor(const std::string& prompt) {
  const std::string text = TextBeforeCursor();
  return text.size() >= prompt.size() &&
         text.compare(text.size() - prompt.size(), prompt.size(), prompt) == 0;
}

void FeedPastPrompts() {
  // Keys not yet taken mean the last answer is still being read; more would run ahead of the
  // screen they were meant for.
  if (KeyboardPending() > 0) return;
  screens.push_back(ScreenText());
  if (PromptBeforeCursor("<More>")) {
    ++prompts;
    KeyboardPush(' ');
    return;
  }
  if (PromptBeforeCursor("<N>on-Stop ?")) {
    ++prompts;
    KeyboardPush('C');
    return;
  }
  // Tested after the page prompts, so a listing that pages after the last step is still answered
  // before the run ends.
  if (nextStep >= steps.size()) ProgramExit(-1);
  if (!steps[nextStep].waitFor.empty() &&
      ScreenText().find(steps[nextStep].waitFor) == std::string::npos) {
    // nextStep stays put, so the same step is tried again at the next wait; these waits count as
    // prompts too.
    ++prompts;
    for (char c : steps[nextStep].filler) KeyboardPush(uint8_t(c));
    return;
  }
  // The step counts as taken before its action runs. The reference points into steps, so the
  // action must not start a new script.
  const HostileStep& step = steps[nextStep++];
  if (step.before) step.before();
  for (std::size_t i = 0; i < step.keys.size(); ++i) {
    // A zero byte and the one after it make one extended key: "\0H" pushes extended code 72. A
    // zero at the very end is pushed as a plain key.
    if (step.keys[i] == '\0' && i + 1 < step.keys.size()) {
      KeyboardPushExtended(uint8_t(step.keys[++i]));
    } else {
      KeyboardPush(uint8_t(step.keys[i]));
    }
  }
}

}  // namespace

void ScriptKeysPastPrompts(const std::vector<HostileStep>& script) {
  steps = script;
  nextStep = 0;
  prompts = 0;
  screens.clear();
  TestBoard();  // the idle hook is set on the test binary's board
  SetIdleHook(FeedPastPrompts);
}

std::size_t PromptsAnswered() {
  return prompts;
}

std::size_t HostileStepsTaken() {
  return nextStep;
}

const std::vector<std::string>& HostileScreens() {
  return screens;
}

int RunInChild(const std::function<int()>& body) {
  const pid_t pid = ForkGuardedChild();
  if (pid < 0) return -1;
  // Only the low eight bits reach the parent: a body returning -1 is seen as 255, which keeps it
  // apart from the -1 of a failed fork.
  if (pid == 0) _exit(body() & 0xFF);
  int status = 0;
  if (WaitGuardedChild(pid, &status) != pid) return -1;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

bool LimitFileSize(long bytes) {
  rlimit limit{};
  limit.rlim_cur = rlim_t(bytes);
  limit.rlim_max = rlim_t(bytes);
  return setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

bool MountTinyTmpfs(const std::string& dir, long bytes) {
  if (unshare(CLONE_NEWNS) != 0) return false;
  // Nothing mounted here may reach the test's own namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  const std::string options = "size=" + std::to_string(bytes);
  return mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

void FillFileSystem(const std::string& dir) {
  const std::string path = dir + "/filler";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string block(4096, 'F');
  // Sizes go 4096, 2048, ... 1; each is written until it no longer fits whole, so big blocks do
  // most of the work and small ones close the gap.
  for (std::size_t size = block.size(); size > 0; size /= 2) {
    while (write(fd, block.data(), size) == ssize_t(size)) {
    }
  }
  while (write(fd, "F", 1) == 1) {
  }
  close(fd);
}

bool BecomeOrdinaryUser() {
  // The groups and the group ID go first: after setuid the process has lost the right to change
  // them.
  return setgroups(0, nullptr) == 0 && setgid(kOrdinaryGid) == 0 && setuid(kOrdinaryUid) == 0 &&
         geteuid() == kOrdinaryUid;
}

void GiveToOrdinaryUser(const std::string& dir) {
  std::error_code ignored;
  if (chown(dir.c_str(), kOrdinaryUid, kOrdinaryGid) != 0) return;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ignored)) {
    if (chown(entry.path().c_str(), kOrdinaryUid, kOrdinaryGid) != 0) return;
  }
}

// Whole patterns are added, then the excess is cut: "ab" with n 5 grows to "ababab" and ends as
// "ababa". The pattern must not be empty unless n is 0, or the loop never ends.
std::string Repeated(const std::string& pattern, std::size_t n) {
  std::string text;
  while (text.size() < n) text += pattern;
  text.resize(n);
  return text;
}

FileSet FilesIn(const std::vector<std::string>& dirs) {
  FileSet files;
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(dirs[i], ignored)) {
      if (!entry.is_regular_file()) continue;
      std::string bytes;
      const int fd = open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
      char buffer[65536];
      for (ssize_t n; fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0;)
        bytes.append(buffer, std::size_t(n));
      if (fd >= 0) close(fd);
      // The index keeps equal names in two directories apart, as "0/A" and "1/A". A file that
      // cannot be opened is still listed, with empty contents.
      files[std::to_string(i) + "/" + entry.path().filename().string()] = bytes;
    }
  }
  return files;
}
