#pragma once
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

// Helpers for visits through files that other programs wrote badly and for runs under a
// file-size limit, a full disk or another user.

// Keys for a local visit: at every wait that follows a page prompt (the "<More>" of a long
// listing, the "[C]ontinue" question of a screen file) just before the cursor, the prompt is
// answered with a space or C at once; every other wait first runs the step's action (when it has
// one), then types its keys. When the steps are used up, the next wait ends the run (code -1).
struct HostileStep {
  std::string keys;
  std::function<void()> before;  // runs just before the keys are typed
  // When set, the step waits until the screen shows this text; waits before that are
  // answered with the filler keys (prompts that noise on the screen has hidden).
  std::string waitFor;
  std::string filler = " ";
};
void ScriptKeysPastPrompts(const std::vector<HostileStep>& steps);
std::size_t PromptsAnswered();
std::size_t HostileStepsTaken();
// The local screen at each wait, page prompts included.
const std::vector<std::string>& HostileScreens();

// Runs body in a child process and gives its exit code (128 + the signal when it died of
// one). The child ends with _exit, so nothing of the test's state is torn down twice.
int RunInChild(const std::function<int()>& body);

// The child's largest file size (RLIMIT_FSIZE); writes beyond it fail as on a full disk.
bool LimitFileSize(long bytes);

// Makes a private mount namespace and mounts a tmpfs of `bytes` on dir (an existing,
// empty directory); false when this system does not allow it. Child processes only: the
// mount goes away with the child.
bool MountTinyTmpfs(const std::string& dir, long bytes);

// Fills the file system holding dir until no byte more fits.
void FillFileSystem(const std::string& dir);

// Turns the child into an ordinary user (not root), so file permissions apply to it;
// the directories it needs must be open to that user. False when it cannot.
bool BecomeOrdinaryUser();
constexpr unsigned kOrdinaryUid = 65534, kOrdinaryGid = 65534;

// Gives a directory tree to the ordinary user, so that permissions decide what it may do.
void GiveToOrdinaryUser(const std::string& dir);

// A text of n bytes that repeats pattern.
std::string Repeated(const std::string& pattern, std::size_t n);

// Every file of the directories, keyed "<index of the directory>/<name>".
using FileSet = std::map<std::string, std::string>;
FileSet FilesIn(const std::vector<std::string>& dirs);
