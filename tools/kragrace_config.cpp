// kragrace-config: writes the module's configuration file kragrace.cfg.
//
//   kragrace-config [--dir DIR] [--lanes N] [--nap-limit N] [--sales on|off]
//
// The file is read with the module's own reader, so what it keeps is what the module sees;
// each number is followed by a comment that reader skips. The new file replaces the old one
// in one step.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/file_exists.h"
#include "data/config.h"
#include "data/decimal_text.h"
#include "platform/host/dos_files.h"
#include "platform/host/host.h"
#include "platform/host/program.h"

namespace {

constexpr int kExitRefused = 1;  // a value the module would not accept, or a usage error
constexpr int kExitFile = 2;     // the folder or the file could not be read or written

constexpr char kUsage[] =
    "usage: kragrace-config [--dir DIR] [--lanes N] [--nap-limit N] [--sales on|off]\n"
    "       kragrace-config --help\n"
    "\n"
    "Writes kragrace.cfg, the configuration of the KragRace module, keeping every setting\n"
    "that is not given (a new file starts from 8 lanes, nap limit 1, sales on).\n"
    "\n"
    "  --dir DIR       the module folder that holds kragrace.cfg; default: the folder this\n"
    "                  program lives in, which is the installed module's folder\n"
    "  --lanes N       lanes in a race, 1 to 8\n"
    "  --nap-limit N   0 to 255: a player may nap in the stall this many times and once\n"
    "                  more (255: the naps never run out)\n"
    "  --sales on|off  whether the stables sell horses\n"
    "  --help          this text\n"
    "\n"
    "Without --lanes, --nap-limit and --sales, at a terminal, it asks for each setting with\n"
    "the current value as the default (Enter keeps it); without a terminal it writes the\n"
    "file with the current values. kragrace.cfg is replaced in one step, so the module\n"
    "always reads either the old file or the new one.\n"
    "\n"
    "Exit codes: 0 written (or --help); 1 a value the module would not accept or a usage\n"
    "error, nothing written; 2 the folder or the file could not be read or written.\n"
    "See kragrace-config(1) and kragrace(1).\n";

struct Request {
  std::string dir;
  bool help = false;
  bool lanesGiven = false;
  bool napLimitGiven = false;
  bool salesGiven = false;
  int32_t lanes = 0;
  int32_t napLimit = 0;
  bool sales = true;
};

int Refuse(const std::string& message) {
  std::fprintf(stderr, "kragrace-config: %s\n", message.c_str());
  return kExitRefused;
}

int FileFailure(const std::string& message) {
  std::fprintf(stderr, "kragrace-config: %s\n", message.c_str());
  return kExitFile;
}

// The checks of each setting; an empty text when the module accepts the value.
std::string LanesProblem(int32_t lanes) {
  if (lanes >= 1 && lanes <= 8) return std::string();
  return "a race has 1 to 8 lanes, not " + std::to_string(lanes);
}

std::string NapLimitProblem(int32_t napLimit) {
  if (napLimit >= 0 && napLimit <= 255) return std::string();
  return "the nap limit is 0 to 255, not " + std::to_string(napLimit);
}

bool ParseSales(const std::string& text, bool& sales) {
  if (text != "on" && text != "off") return false;
  sales = text == "on";
  return true;
}

// 0 when the command line is understood and every value given is one the module accepts.
// An option's value follows it as the next word or after an equals sign.
int ParseRequest(int argc, char** argv, Request& request) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      request.help = true;
      continue;
    }
    const std::size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    if (name != "--dir" && name != "--lanes" && name != "--nap-limit" && name != "--sales") {
      return Refuse("unknown option " + arg + " (see --help)");
    }
    std::string value;
    if (equals != std::string::npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return Refuse(name + " needs a value (see --help)");
    }
    const std::string given = name + " " + value + ": ";
    if (name == "--dir") {
      request.dir = value;
    } else if (name == "--sales") {
      if (!ParseSales(value, request.sales)) return Refuse(given + "say on or off");
      request.salesGiven = true;
    } else {
      const bool lanes = name == "--lanes";
      int32_t& number = lanes ? request.lanes : request.napLimit;
      if (!ParseDecimal(value, number)) return Refuse(given + "not a number");
      const std::string problem = lanes ? LanesProblem(number) : NapLimitProblem(number);
      if (!problem.empty()) return Refuse(given + problem);
      (lanes ? request.lanesGiven : request.napLimitGiven) = true;
    }
  }
  return 0;
}

// The module folder: the folder of this program's executable file, links resolved, which is
// where an installed kragrace lives beside it.
std::string DefaultDir() {
  const std::string path = ProgramPath();
  const std::size_t cut = path.find_last_of('/');
  return cut == std::string::npos ? std::string(".") : path.substr(0, cut);
}

std::string DosErrorText(int error) {
  switch (error) {
    case kDosFileNotFound:
      return "file not found";
    case kDosPathNotFound:
      return "path not found";
    case kDosAccessDenied:
      return "access denied";
    case kDosReadError:
      return "read error";
    case kDosInvalidNumber:
      return "a line holds a word that is not a decimal number, which the module refuses"
             " too; correct or delete the file";
    default:
      return "DOS error " + std::to_string(error);
  }
}

// The file's text: each value first on its line, then a comment the module skips (it reads
// the first word of each of the four lines and nothing after the fourth).
std::string ConfigText(const ConfigFileValues& values) {
  const ModuleConfig& c = values.config;
  return std::to_string(c.laneCount) + " ; lanes in a race, 1 to 8\r\n" +
         std::to_string(c.napLimit) +
         " ; nap limit, 0 to 255: a player may nap this many times and once more"
         " (255: no end)\r\n" +
         std::to_string(values.unusedNumber) + " ; read by the module and not used\r\n" +
         (c.horseSalesEnabled ? "E" : "D") +
         " ; E: the stables sell horses, D: they do not\r\n"
         "; Written by kragrace-config; the module reads only the first word of each line"
         " above.\r\n";
}

// Writes bytes to path in one step: a new file beside it (with the old file's mode and
// group), flushed to the disk, then renamed over the old one, and the folder flushed.
bool ReplaceFile(const std::string& path, const std::string& bytes, std::string& failure) {
  const std::size_t cut = path.find_last_of('/');
  const std::string folder = cut == std::string::npos ? std::string(".") : path.substr(0, cut);
  std::string temp = path + ".new-XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) {
    failure = "cannot write in " + folder + ": " + std::strerror(errno);
    return false;
  }
  struct stat old;
  if (stat(path.c_str(), &old) == 0) {
    fchmod(fd, old.st_mode & 07777);
    // A writer who is not in the old file's group leaves the new file in the folder's.
    if (fchown(fd, uid_t(-1), old.st_gid) != 0) {
    }
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
  }
  bool ok = write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
  ok = ok && fsync(fd) == 0;
  int err = errno;
  ok = close(fd) == 0 && ok;
  if (ok && rename(temp.c_str(), path.c_str()) != 0) {
    err = errno;
    ok = false;
  }
  if (!ok) {
    unlink(temp.c_str());
    failure = "cannot write " + path + ": " + std::strerror(err);
    return false;
  }
  const int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    fsync(dirFd);
    close(dirFd);
  }
  return true;
}

// One line typed at the terminal, without its line end; false at the end of the input.
bool AskLine(const std::string& prompt, std::string& answer) {
  std::fputs(prompt.c_str(), stdout);
  std::fflush(stdout);
  answer.clear();
  for (int c; (c = std::getchar()) != '\n';) {
    if (c == EOF) return false;
    answer += char(c);
  }
  while (!answer.empty() && (answer.back() == '\r' || answer.back() == ' ')) answer.pop_back();
  while (!answer.empty() && answer.front() == ' ') answer.erase(0, 1);
  return true;
}

// Asks for a number until the answer (or the default, on Enter) is one the module accepts.
bool AskNumber(const std::string& question, int32_t& value, std::string (*problemOf)(int32_t)) {
  for (;;) {
    std::string answer;
    if (!AskLine(question + " [" + std::to_string(value) + "]: ", answer)) return false;
    int32_t typed = value;
    if (!answer.empty() && !ParseDecimal(answer, typed)) {
      std::printf("  %s is not a number.\n", answer.c_str());
      continue;
    }
    std::string problem = problemOf(typed);
    if (problem.empty()) {
      value = typed;
      return true;
    }
    std::printf("  The module would not accept that: %s.\n", problem.c_str());
  }
}

bool AskSales(bool& sales) {
  for (;;) {
    std::string answer;
    if (!AskLine(
            std::string("Sell horses at the stables, on or off [") + (sales ? "on" : "off") + "]: ",
            answer)) {
      return false;
    }
    if (answer.empty() || ParseSales(answer, sales)) return true;
    std::printf("  Say on or off.\n");
  }
}

bool AskSettings(ConfigFileValues& values) {
  int32_t lanes = values.config.laneCount;
  int32_t napLimit = values.config.napLimit;
  bool sales = values.config.horseSalesEnabled;
  if (!AskNumber("Lanes in a race, 1 to 8", lanes, LanesProblem) ||
      !AskNumber("Nap limit, 0 to 255 (naps a player may take, less one; 255: no end)", napLimit,
                 NapLimitProblem) ||
      !AskSales(sales)) {
    return false;
  }
  values.config.laneCount = uint8_t(lanes);
  values.config.napLimit = uint8_t(napLimit);
  values.config.horseSalesEnabled = sales;
  return true;
}

int Run(int argc, char** argv) {
  Request request;
  int refused = ParseRequest(argc, argv, request);
  if (refused != 0) return refused;
  if (request.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (request.dir.empty()) request.dir = DefaultDir();
  while (request.dir.size() > 1 && request.dir.back() == '/') request.dir.pop_back();
  struct stat info;
  if (stat(request.dir.c_str(), &info) != 0) {
    return FileFailure(request.dir + ": " +
                       (errno == ENOENT ? "no such folder" : std::strerror(errno)));
  }
  if (!S_ISDIR(info.st_mode)) return FileFailure(request.dir + ": not a folder");

  const std::string path = ResolveDosPath(request.dir + "/" + kModuleConfigName);
  // A file that is there but cannot be read is reported, not replaced by the defaults.
  ConfigFileValues values;
  if (stat(path.c_str(), &info) == 0) {
    int error = ReadConfigFile(path, values);
    if (error != 0) return FileFailure(path + ": " + DosErrorText(error));
  }

  const bool anySetting = request.lanesGiven || request.napLimitGiven || request.salesGiven;
  if (!anySetting && isatty(STDIN_FILENO)) {
    std::printf("KragRace configuration in %s\n", path.c_str());
    if (!AskSettings(values)) {
      std::printf("\n");
      return Refuse("input ended; nothing written");
    }
  }
  if (request.lanesGiven) values.config.laneCount = uint8_t(request.lanes);
  if (request.napLimitGiven) values.config.napLimit = uint8_t(request.napLimit);
  if (request.salesGiven) values.config.horseSalesEnabled = request.sales;

  // A setting kept from the file is refused like a given one.
  std::string problem = LanesProblem(values.config.laneCount);
  if (!problem.empty()) return Refuse(path + ": " + problem + " (give --lanes)");

  std::string failure;
  if (!ReplaceFile(path, ConfigText(values), failure)) return FileFailure(failure);
  std::printf("Wrote %s: %d lanes, nap limit %d, horse sales %s\n", path.c_str(),
              int(values.config.laneCount), int(values.config.napLimit),
              values.config.horseSalesEnabled ? "on" : "off");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Host host;  // the program's path and its end
  HostUse(&host);
  return Run(argc, argv);
}
