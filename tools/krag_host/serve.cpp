// krag_host serve: a small telnet host for trying the module with several callers at once.
// It listens (127.0.0.1:2323 by default), gives each connection the lowest free node, asks
// for a player of PLAYER.DAT by name, writes that node's drop file and runs the module with
// the connection as its COM1 (fd:N,telnet). One process, one poll loop: the listener, the
// callers at the name prompt, and the signals (a child ending, a stop) through a signalfd.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "data/player_record.h"
#include "platform/host/endpoints.h"
#include "tools/krag_host/host_files.h"
#include "tools/krag_host/name_prompt.h"

extern char** environ;

namespace {

constexpr int kDefaultPort = 2323;
constexpr int kDefaultNodes = 4;
constexpr int kMostNodes = 255;
constexpr int kNameTries = 3;
constexpr int kListenQueue = 16;
constexpr int kListedPlayers = 10;
constexpr double kNameSeconds = 120;  // a caller who names no player by then is let go
constexpr double kLineEndWait = 0.2;  // for the LF or NUL after an accepted name's CR
constexpr double kStopSeconds = 10;   // visits still running then are killed
constexpr const char* kAsk = "Your name: ";

enum class NodeUse : uint8_t { Free, Naming, Playing };

struct Node {
  NodeUse use = NodeUse::Free;
  int fd = -1;
  pid_t pid = -1;
  int player = -1;
  int tries = 0;
  std::string name;  // the player's name as PLAYER.DAT has it
  std::string peer;
  double since = 0;  // when the caller connected, then when the visit started
  NamePrompt prompt;
};

struct Host {
  Options o;
  std::string hostDir;
  std::string playerFile;
  std::string program;
  int listener = -1;
  int signals = -1;
  std::vector<Node> nodes;  // node k is nodes[k - 1]
  bool stopping = false;
  double stopBy = 0;
};

double Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// One line on standard error in one write, so that lines never mix.
void Log(const std::string& line) {
  const std::string text = "krag_host: " + line + "\n";
  ssize_t ignored = write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
}

void Say(int fd, const std::string& text) {
  send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

int NodeNumber(const Host& h, const Node& n) {
  return int(&n - h.nodes.data()) + 1;
}

std::vector<std::string> ReadPlayerNames(const std::string& path) {
  std::vector<std::string> names;
  std::ifstream in(path, std::ios::binary);
  PlayerRecord r;
  while (in.read(reinterpret_cast<char*>(&r), sizeof r)) {
    names.push_back(Text(r.name, kNameCapacity));
  }
  return names;
}

std::string Trim(const std::string& text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// --listen HOST:PORT (HOST may be [v6]), or 127.0.0.1 with --port or the default port.
bool ListenAddress(const Options& o, std::string& host, std::string& port) {
  if (o.listen.empty()) {
    host = "127.0.0.1";
    port = std::to_string(o.port < 0 ? kDefaultPort : o.port);
    return o.port >= -1 && o.port <= 65535;
  }
  const std::size_t colon = o.listen.rfind(':');
  if (o.port != -1 || colon == std::string::npos || colon + 1 == o.listen.size()) return false;
  host = o.listen.substr(0, colon);
  port = o.listen.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return true;
}

// Children ending and the stop signals arrive as readable data instead of interrupting.
int OpenSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

void EndNode(Node& n) {
  if (n.fd >= 0) close(n.fd);
  n = Node{};
}

std::string Greeting(const Host& h, const Node& n) {
  std::string text = NamePromptOffer() + "\r\nKragRace trial host, node " +
                     std::to_string(NodeNumber(h, n)) + " of " + std::to_string(h.nodes.size()) +
                     ".\r\nPlayers here:";
  const std::vector<std::string> names = ReadPlayerNames(h.playerFile);
  for (std::size_t i = 0; i < names.size() && i < std::size_t(kListedPlayers); ++i) {
    text += (i == 0 ? " " : ", ") + names[i];
  }
  if (names.size() > std::size_t(kListedPlayers)) text += " and more";
  return text + ".\r\n" + kAsk;
}

void Accept(Host& h) {
  int fd = accept4(h.listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  // The caller's descriptor must not be one of the three the module gets /dev/null on.
  if (fd <= STDERR_FILENO) {
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    if (moved < 0) return;
    fd = moved;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string peer = SocketAddressText(fd, true);
  for (Node& n : h.nodes) {
    if (n.use != NodeUse::Free) continue;
    n.use = NodeUse::Naming;
    n.fd = fd;
    n.peer = peer;
    n.since = Now();
    Say(fd, Greeting(h, n));
    return;
  }
  const std::string count = std::to_string(h.nodes.size());
  Say(fd, "\r\nAll " + count + " nodes are busy; please call again later.\r\n");
  close(fd);
  Log(peer + " turned away: all " + count + " nodes are busy");
}

void StartVisit(Host& h, Node& n) {
  const std::string node = std::to_string(NodeNumber(h, n));
  Options drop = h.o;
  drop.com = 1;
  const std::string dropFile = FindFile(h.hostDir, "INFO." + node);
  if (!WriteFile(dropFile, DosLines(DropLines(drop, n.player, n.name)))) {
    Say(n.fd, "The host cannot write its drop file; goodbye.\r\n");
    Log("node " + node + ": cannot write " + dropFile);
    EndNode(n);
    return;
  }
  // Everything the child needs is made before the fork.
  std::string wire = "KRAGRACE_COM1=fd:" + std::to_string(n.fd) + ",telnet";
  if (!h.o.wire.empty()) wire += "," + h.o.wire;
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "KRAGRACE_COM", 12) != 0) env.push_back(*e);
  }
  env.push_back(wire.data());
  env.push_back(nullptr);
  std::string hostArgument = h.hostDir + "/";
  char* argv[] = {h.program.data(), const_cast<char*>(node.c_str()), hostArgument.data(), nullptr};
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) {
    Say(n.fd, "The host cannot start the module; goodbye.\r\n");
    Log("node " + node + ": fork: " + std::strerror(errno));
    EndNode(n);
    return;
  }
  if (child == 0) {
    // The visit ends with the host, even when the host is killed.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    // Its own process group: a Ctrl-C at the host's terminal reaches the host alone, which
    // then ends the visits in order.
    setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    // The host's terminal is not the module's console: N modules would draw on it at once.
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    if (null > STDERR_FILENO) close(null);
    fcntl(n.fd, F_SETFD, 0);
    if (chdir(h.hostDir.c_str()) == 0) execve(argv[0], argv, env.data());
    const std::string failed =
        "krag_host: cannot start " + h.program + ": " + std::strerror(errno) + "\n";
    ssize_t ignored = write(STDERR_FILENO, failed.data(), failed.size());
    (void)ignored;
    _exit(127);
  }
  n.use = NodeUse::Playing;
  n.pid = child;
  n.since = Now();
}

enum class Answer : uint8_t { Accepted, Again, Ended };

// A line the caller typed at the prompt: a player's name starts the visit; anything else is
// asked again, a few times.
Answer AnswerName(Host& h, Node& n, std::string& reply) {
  const std::string typed = Trim(n.prompt.line);
  n.prompt.line.clear();
  if (typed.empty()) {
    reply += kAsk;
    return Answer::Again;
  }
  const std::vector<std::string> names = ReadPlayerNames(h.playerFile);
  int player = -1;
  for (std::size_t i = 0; i < names.size() && player < 0; ++i) {
    if (strcasecmp(Trim(names[i]).c_str(), typed.c_str()) == 0) player = int(i);
  }
  const Node* busy = nullptr;
  for (const Node& other : h.nodes) {
    if (player >= 0 && other.use == NodeUse::Playing && other.player == player) busy = &other;
  }
  if (player >= 0 && busy == nullptr) {
    n.player = player;
    n.name = names[std::size_t(player)];
    return Answer::Accepted;
  }
  if (busy != nullptr) {
    reply += names[std::size_t(player)] + " is playing on node " +
             std::to_string(NodeNumber(h, *busy)) + " already.\r\n";
  } else {
    reply += "There is no player of that name here.\r\n";
  }
  if (++n.tries < kNameTries) {
    reply += kAsk;
    return Answer::Again;
  }
  Say(n.fd, reply + "Goodbye.\r\n");
  Log("node " + std::to_string(NodeNumber(h, n)) + ": " + n.peer + " named no player");
  EndNode(n);
  return Answer::Ended;
}

// Reads what the caller at the prompt sent. Keys typed after an accepted name, before the
// module has opened its line, are lost, as they are with any door that is starting.
void ReadName(Host& h, Node& n) {
  uint8_t bytes[512];
  const ssize_t got = recv(n.fd, bytes, sizeof bytes, MSG_DONTWAIT);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (got <= 0) {
    Log("node " + std::to_string(NodeNumber(h, n)) + ": " + n.peer + " left at the name prompt");
    EndNode(n);
    return;
  }
  std::size_t used = 0;
  std::string reply;
  while (used < std::size_t(got)) {
    const PromptStep step = NamePromptFeed(n.prompt, bytes + used, std::size_t(got) - used);
    used += step.used;
    reply += step.reply;
    if (!step.lineDone) continue;
    const Answer answer = AnswerName(h, n, reply);
    if (answer == Answer::Ended) return;
    if (answer == Answer::Accepted) break;
  }
  Say(n.fd, reply);
  if (n.player >= 0) StartVisit(h, n);
}

std::string Duration(double seconds) {
  const long s = long(seconds);
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
}

void Reap(Host& h) {
  int status = 0;
  pid_t pid;
  while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
    for (Node& n : h.nodes) {
      if (n.use != NodeUse::Playing || n.pid != pid) continue;
      const std::string node = std::to_string(NodeNumber(h, n));
      const std::string end = WIFEXITED(status)
                                  ? "exit code " + std::to_string(WEXITSTATUS(status))
                                  : "killed by signal " + std::to_string(WTERMSIG(status));
      Log("node " + node + ": " + n.name + " (record " + std::to_string(n.player) + ") from " +
          n.peer + ", " + Duration(Now() - n.since) + ", " + end);
      Say(n.fd, "\r\nGoodbye from node " + node + ".\r\n");
      EndNode(n);
    }
  }
}

void SignalVisits(Host& h, int sig) {
  for (const Node& n : h.nodes) {
    if (n.use == NodeUse::Playing) kill(n.pid, sig);
  }
}

// The host stops: no new callers, the ones at the prompt are let go, every visit is ended
// as the sysop's kick-off ends it (SIGTERM) and killed if it has not ended in time.
void BeginStop(Host& h) {
  h.stopping = true;
  h.stopBy = Now() + kStopSeconds;
  close(h.listener);
  h.listener = -1;
  for (Node& n : h.nodes) {
    if (n.use != NodeUse::Naming) continue;
    Say(n.fd, "\r\nThe host is closing; goodbye.\r\n");
    Log("node " + std::to_string(NodeNumber(h, n)) + ": " + n.peer +
        " let go at the name prompt: the host is closing");
    EndNode(n);
  }
  SignalVisits(h, SIGTERM);
}

void HandleSignals(Host& h) {
  signalfd_siginfo info{};
  while (read(h.signals, &info, sizeof info) == ssize_t(sizeof info)) {
    if (info.ssi_signo == SIGCHLD) continue;
    if (h.stopping) {
      SignalVisits(h, SIGKILL);  // a second stop signal does not wait
    } else {
      BeginStop(h);
    }
  }
  Reap(h);
}

bool AnyPlaying(const Host& h) {
  for (const Node& n : h.nodes) {
    if (n.use == NodeUse::Playing) return true;
  }
  return false;
}

// Lets go the callers at the prompt who have not named a player in time.
void CheckPrompts(Host& h, double now) {
  for (Node& n : h.nodes) {
    if (n.use != NodeUse::Naming || now < n.since + kNameSeconds) continue;
    Say(n.fd, "\r\nNo name in time; goodbye.\r\n");
    Log("node " + std::to_string(NodeNumber(h, n)) + ": " + n.peer + " gave no name in time");
    EndNode(n);
  }
}

// The host folder's players and the module; 0, or the exit code of the failure.
int Prepare(Host& h) {
  const Options& o = h.o;
  const int nodes = o.nodesGiven ? o.nodes : kDefaultNodes;
  if (nodes < 1 || nodes > kMostNodes || o.display < 0 || o.display > 255) {
    Log("--nodes must be 1 to " + std::to_string(kMostNodes) + " and --display 0 to 255");
    return 2;
  }
  h.nodes.resize(std::size_t(nodes));
  h.hostDir = AbsolutePath(o.dir);
  h.playerFile = FindFile(h.hostDir, "PLAYER.DAT");
  if (ReadPlayerNames(h.playerFile).empty()) {
    Log(h.playerFile + " holds no player (krag_host make " + o.dir + " writes a host folder)");
    return 1;
  }
  h.program = o.kragrace.empty() ? DefaultKragrace() : AbsolutePath(o.kragrace);
  if (access(h.program.c_str(), X_OK) != 0) {
    Log("cannot run " + h.program + " (--kragrace PATH names the module)");
    return 1;
  }
  return 0;
}

}  // namespace

int ServeHostDir(const Options& o) {
  Host h;
  h.o = o;
  std::string host, port;
  if (!ListenAddress(o, host, port)) {
    Log("--port must be 0 to 65535, --listen HOST:PORT, and not both");
    return 2;
  }
  if (const int failed = Prepare(h)) return failed;
  std::string bound, error;
  h.listener = SocketListen(host, port, kListenQueue, bound, error);
  if (h.listener < 0) {
    Log(error);
    return 1;
  }
  h.signals = OpenSignals();
  if (h.signals < 0) return 1;
  Log("serving " + h.hostDir + " on " + bound + " with nodes 1 to " +
      std::to_string(h.nodes.size()));

  while (!h.stopping || AnyPlaying(h)) {
    double wake = h.stopping ? h.stopBy : Now() + 3600;
    std::vector<pollfd> fds = {{h.signals, POLLIN, 0}};
    const bool listening = h.listener >= 0;
    if (listening) fds.push_back({h.listener, POLLIN, 0});
    const std::size_t firstPrompt = fds.size();
    std::vector<Node*> prompts;
    for (Node& n : h.nodes) {
      if (n.use != NodeUse::Naming) continue;
      fds.push_back({n.fd, POLLIN, 0});
      prompts.push_back(&n);
      if (n.since + kNameSeconds < wake) wake = n.since + kNameSeconds;
    }
    const double left = wake - Now();
    const int timeout = left <= 0 ? 0 : int(left * 1000) + 1;
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      Log(std::string("poll: ") + std::strerror(errno));
      SignalVisits(h, SIGKILL);
      return 1;
    }
    if (fds[0].revents & POLLIN) HandleSignals(h);
    if (listening && h.listener >= 0 && (fds[1].revents & POLLIN)) Accept(h);
    for (std::size_t i = 0; i < prompts.size(); ++i) {
      Node& n = *prompts[i];
      const pollfd& p = fds[firstPrompt + i];
      if (n.use == NodeUse::Naming && n.fd == p.fd && p.revents != 0) ReadName(h, n);
    }
    const double now = Now();
    CheckPrompts(h, now);
    if (h.stopping && now >= h.stopBy) {
      SignalVisits(h, SIGKILL);
      h.stopBy = now + 3600;
    }
  }
  Log("stopped");
  return 0;
}
