#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

struct winsize;

// Children of a test process that never outlive it, however the test ends. A guarded child
// leads a process group of its own, so whatever it starts goes with it. The kernel sends it
// SIGKILL when the thread that forked it ends, so a test process that is killed outright
// (SIGKILL, ctest's time-out) or crashes takes its children along; and the test process
// kills every guarded child's group when it exits, dies of a fatal signal or is told to end
// (SIGTERM, SIGINT, SIGHUP, SIGQUIT). Fork from a thread that lives as long as the child
// (a test's own thread): the child also ends when that thread ends.

// fork() for a guarded child: 0 in the child, the child's pid (or -1) in the parent.
pid_t ForkGuardedChild();
// forkpty() for a guarded child; the child's session on the terminal is its process group.
pid_t ForkPtyGuardedChild(int* master, const winsize* size);

// waitpid() for a guarded child: once the child has ended, whatever is left in its process
// group is killed, then the child is reaped. Gives the pid once reaped, 0 while the child
// runs (options WNOHANG), -1 on an error.
pid_t WaitGuardedChild(pid_t pid, int* status, int options = 0);
// Kills the child's process group and reaps the child.
void KillGuardedChild(pid_t pid);

// A test run is marked by an environment variable that every process it starts inherits;
// a check can then find what a run left behind by the mark.
inline constexpr char kRunMarkVariable[] = "KRAGRACE_TEST_RUN";
// Processes other than this one (and not yet reaped) whose environment holds
// KRAGRACE_TEST_RUN=mark.
std::vector<pid_t> ProcessesMarked(const std::string& mark);
