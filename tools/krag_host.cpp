// krag_host: plays the host game's part for sysops and tests.
//
//   krag_host make DIR [--node N] [--player R] [--com N] [--minutes M] [--fossil]
//                      [--display D] [--players P] [--nodes K] [--force]
//       writes a sample host directory: PLAYER.DAT with a few players (P of them with
//       --players), INFO.<node> for one of them, and lognow.txt. With --nodes K it writes
//       K drop files, INFO.<node> to INFO.<node+K-1>, for players R, R+1, ... in turn.
//   krag_host run DIR [--node N] [--kragrace PATH]
//       starts the module as the host game does (kragrace N DIR, with DIR as the working
//       directory so the rewritten drop file lands there) and returns its exit code.
//   krag_host show DIR [--player R] [--node N] [--all]
//       prints a player's record field by field (and the drop file when --node is given);
//       --all lists every player in one line each.
//   krag_host serve DIR [--nodes N] [--port P | --listen HOST:PORT] [--minutes M]
//                       [--display D] [--fossil] [--wire OPTIONS] [--kragrace PATH]
//       a telnet host for several callers at once (tools/krag_host/serve.cpp).

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "data/player_record.h"
#include "tools/krag_host/host_files.h"

namespace {

// Goes to stderr, and main follows it with exit code 2, so a script can tell a bad command line
// from a command that ran and failed with 1.
void Usage() {
  std::fprintf(stderr,
               "usage: krag_host make DIR [--node N] [--player R] [--com N] [--minutes M]\n"
               "                          [--fossil] [--display D] [--players P] [--nodes K]\n"
               "                          [--force]\n"
               "       krag_host run DIR [--node N] [--kragrace PATH]\n"
               "       krag_host show DIR [--player R] [--node N] [--all]\n"
               "       krag_host serve DIR [--nodes N] [--port P | --listen HOST:PORT]\n"
               "                           [--minutes M] [--display D] [--fossil]\n"
               "                           [--wire OPTIONS] [--kragrace PATH]\n");
}

// Accepts a decimal number only if it fills the whole argument: "12" passes, while "12x" and ""
// are refused. The range test comes before the narrowing cast, and value keeps its old content on
// failure. Negative numbers pass here; limits such as 0 to 255 for --com are left to the command
// that uses the value.
bool ParseNumber(const char* text, int& value) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
  value = int(v);
  return true;
}

// Fills options from the command line and returns false on the first problem, which makes main
// print the usage text. Command and directory are taken by position, so options can only start at
// the third argument. It does not check whether an option suits the command, nor whether the
// command exists. A repeated option overwrites the earlier value.
bool ParseOptions(int argc, char** argv, Options& options) {
  if (argc < 3) return false;
  options.command = argv[1];
  options.dir = argv[2];
  struct NumberOption {
    const char* name;
    // A pointer to member lets one loop store into whichever int field the matching row names, so
    // a new numeric option needs just a field in Options and a row in the table.
    int Options::*field;
  };
  const NumberOption numbers[] = {
      {"--node", &Options::node},       {"--player", &Options::player},
      {"--com", &Options::com},         {"--minutes", &Options::minutes},
      {"--display", &Options::display}, {"--players", &Options::players},
      {"--nodes", &Options::nodes},     {"--port", &Options::port},
  };
  struct TextOption {
    const char* name;
    std::string Options::*field;
  };
  const TextOption texts[] = {
      {"--kragrace", &Options::kragrace},
      {"--listen", &Options::listen},
      {"--wire", &Options::wire},
  };
  for (int i = 3; i < argc; ++i) {
    std::string word = argv[i];
    if (word == "--fossil") {
      options.fossil = true;
      continue;
    }
    if (word == "--force") {
      options.force = true;
      continue;
    }
    if (word == "--all") {
      options.all = true;
      continue;
    }
    bool known = false;
    // The loop runs on after a match, but word is a copy of the option name, so moving i on to the
    // value does not change what the later rows are compared with. The value is taken as it
    // stands: "--wire --force" stores "--force" and does not set the force flag.
    for (const TextOption& t : texts) {
      if (word != t.name) continue;
      if (i + 1 >= argc) {
        std::fprintf(stderr, "krag_host: %s needs a value\n", t.name);
        return false;
      }
      options.*t.field = argv[++i];
      known = true;
    }
    for (const NumberOption& n : numbers) {
      if (word != n.name) continue;
      // The value is parsed straight into the field before i moves past it. The names are compared
      // whole, so --node never matches the --nodes row.
      if (i + 1 >= argc || !ParseNumber(argv[i + 1], options.*n.field)) {
        std::fprintf(stderr, "krag_host: %s needs a number\n", n.name);
        return false;
      }
      // The field alone cannot show whether a number was typed or is the default, so these two
      // options also leave a mark. ShowHostDir prints a drop file only if nodeGiven is set.
      if (word == "--node") options.nodeGiven = true;
      if (word == "--nodes") options.nodesGiven = true;
      ++i;
      known = true;
    }
    if (!known) {
      std::fprintf(stderr, "krag_host: unknown option %s\n", word.c_str());
      return false;
    }
  }
  return true;
}

// Tells only that the path can be reached, not that it is a regular file or can be read. A
// dangling symbolic link counts as absent, since access follows links.
bool Exists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

// The sample players: varied levels, gold, horses and skills.
struct SamplePlayer {
  // Null in the entries that PlayerAt builds for extra players; PlayerName is the source of names
  // for every index.
  const char* name;
  int16_t level;
  int32_t gold;
  int32_t bank;
  bool horse;
  // A plain bool here; MakeRecord stores it in the record as 5 or 0, while horse becomes 1 or 0.
  bool dead;
  uint8_t skillInterest;  // 1 Death Knight, 2 The Thieving, 3 The Mystical
  const char* weapon;
  const char* armour;
};
// The position in this table is the record number in PLAYER.DAT and the number --player takes, so
// reordering rows changes which player a test gets. Adding a row also shifts the extra players,
// whose numbering starts at kSampleCount.
constexpr SamplePlayer kSamplePlayers[] = {
    {"Sir Gallop", 5, 12000, 3000, true, false, 1, "Long Sword", "Chain Mail"},
    {"Mara Dustwind", 12, 250, 80000, false, false, 2, "Curved Dagger", "Leather Vest"},
    {"Old Brom", 1, 0, 0, true, false, 3, "Stick", "Coat"},
    {"Ysolde the Grey", 8, 45000, 12500, false, false, 3, "Oak Staff", "Grey Robe"},
    {"Hollow Jack", 2, 900, 0, true, true, 1, "Rusty Axe", "Rags"},
    {"Rennick Vale", 20, 1000000, 250000, true, false, 2, "Twin Blades", "Scale Armour"},
};
constexpr int kSampleCount = int(sizeof(kSamplePlayers) / sizeof(kSamplePlayers[0]));

// Players beyond the samples (--players): names made of a first name and a family name,
// unique for the first 120; levels, gold, horses and skills spread from the index.
constexpr const char* kExtraFirst[] = {"Tamsin", "Orrin",  "Bryony", "Cadmus", "Elsbeth", "Fenwick",
                                       "Gilda",  "Haskel", "Idony",  "Jorund", "Kestrel", "Lorcan"};
constexpr const char* kExtraLast[] = {"Reed", "Moor",  "Flint", "Ashby", "Crane",
                                      "Vale", "Thorn", "Wick",  "Hale",  "Brook"};
// PlayerAt picks from these two lists with the literal moduli 5 and 4, so a change in their length
// has to be matched there.
constexpr const char* kExtraWeapons[] = {"Short Sword", "Mace", "Hand Axe", "Spear", "Flail"};
constexpr const char* kExtraArmour[] = {"Leather", "Ring Mail", "Padded Coat", "Brigandine"};
constexpr int kExtraFirstCount = int(sizeof(kExtraFirst) / sizeof(kExtraFirst[0]));
constexpr int kExtraLastCount = int(sizeof(kExtraLast) / sizeof(kExtraLast[0]));

// The first name changes fastest and the family name moves on after each full round of 12. Index 6
// gives n = 0, "Tamsin Reed"; index 18 gives n = 12, "Tamsin Moor". From n = 120 the pairs repeat,
// so the index is added: index 126 is "Tamsin Reed 126".
std::string PlayerName(int index) {
  if (index < kSampleCount) return kSamplePlayers[index].name;
  const int n = index - kSampleCount;
  std::string name = std::string(kExtraFirst[n % kExtraFirstCount]) + " " +
                     kExtraLast[(n / kExtraFirstCount) % kExtraLastCount];
  if (n >= kExtraFirstCount * kExtraLastCount) name += " " + std::to_string(index);
  return name;
}

// Depends on the index alone, so the same index gives the same player on each run. Levels step by
// 7 modulo 18 and stay within 1 to 18: n = 0, 1, 2, 3 gives 1, 8, 15, 4. Gold stays within 50 to
// 40049. The name is left null for players beyond the samples.
SamplePlayer PlayerAt(int index) {
  if (index < kSampleCount) return kSamplePlayers[index];
  const int n = index - kSampleCount;
  SamplePlayer p{};
  p.level = int16_t(1 + (n * 7) % 18);
  p.gold = int32_t((n * 3797) % 40000 + 50);
  p.bank = int32_t((n * 1201) % 9000);
  p.horse = n % 3 != 0;
  p.dead = false;
  p.skillInterest = uint8_t(n % 3 + 1);
  p.weapon = kExtraWeapons[n % 5];
  p.armour = kExtraArmour[n % 4];
  return p;
}

// Builds one complete record in memory; MakeHostDir appends its raw bytes to PLAYER.DAT.
// Strengths, hit points and experience follow from the level, so a level 5 player has hitMax 85,
// attack 35, defence 22 and experience 6250.
PlayerRecord MakeRecord(int index) {
  const SamplePlayer p = PlayerAt(index);
  PlayerRecord r;
  // The host's own bytes get a pattern of their own, so that a visit that changes them
  // shows up in a comparison.
  auto* bytes = reinterpret_cast<uint8_t*>(&r);
  // Has to come before the field assignments, which then overwrite their own bytes. The sum wraps
  // at 256 and differs between neighbouring records: byte 10 is 70 in record 0 and 101 in record
  // 1.
  for (std::size_t i = 0; i < sizeof(r); ++i) bytes[i] = uint8_t(i * 7 + index * 31);
  SetText(r.name, kNameCapacity, PlayerName(index));
  SetText(r.armour, kArmourCapacity, p.armour);
  SetText(r.weapon, kWeaponCapacity, p.weapon);
  r.level = p.level;
  r.hitMax = int16_t(p.level * 15 + 10);
  r.hitPoints = p.dead ? 0 : r.hitMax;
  r.forestFights = 15;
  r.playerFights = 3;
  r.gold = p.gold;
  r.bank = p.bank;
  r.attackStrength = int16_t(p.level * 6 + 5);
  r.defensiveStrength = int16_t(p.level * 4 + 2);
  r.charm = int16_t(p.level + 3);
  // The dead flag is 5 for yes and 0 for no, the coding YesNo expects when the record is shown.
  r.dead = p.dead ? 5 : 0;
  r.sleepsAtInn = 0;
  r.gems = int16_t(index * 2);
  r.experience = int32_t(p.level) * p.level * 250;
  r.strangeFlag = 0;
  r.laid = int16_t(index);
  r.clearOnAbortFlag = 5;
  r.skillInterest = p.skillInterest;
  r.hasHorse = p.horse ? 1 : 0;
  r.kids = int16_t(index % 3);
  r.wyvernKills = int16_t(p.level / 5);
  // Only the skill named by skillInterest gets points, equal to the level; the other two stay 0.
  // The uses below are read from these fields, so they must be set afterwards, and give one use
  // for the skill that has points.
  r.deathKnightSkill = int8_t(p.skillInterest == 1 ? p.level : 0);
  r.thievingSkill = int8_t(p.skillInterest == 2 ? p.level : 0);
  r.mysticalSkill = int8_t(p.skillInterest == 3 ? p.level : 0);
  r.deathKnightUses = int8_t(r.deathKnightSkill ? 1 : 0);
  r.thievingUses = int8_t(r.thievingSkill ? 1 : 0);
  r.mysticalUses = int8_t(r.mysticalSkill ? 1 : 0);
  return r;
}

// Checks all numbers first, then looks for files in the way, and only then writes. Returns 2 for a
// number out of range and 1 for existing files or a failed write.
int MakeHostDir(const Options& o) {
  if (o.players < 1 || o.players > 65535) {
    std::fprintf(stderr, "krag_host: --players must be 1 to 65535\n");
    return 2;
  }
  // Checked after --players, because the upper limit depends on it: with 3 players the valid
  // numbers are 0 to 2.
  if (o.player < 0 || o.player >= o.players) {
    std::fprintf(stderr, "krag_host: --player must be 0 to %d\n", o.players - 1);
    return 2;
  }
  if (o.com < 0 || o.com > 255 || o.node < 0 || o.display < 0 || o.display > 255 || o.nodes < 1 ||
      o.nodes > 1000) {
    std::fprintf(stderr, "krag_host: --com, --node, --nodes or --display out of range\n");
    return 2;
  }
  // The result is not looked at, since the directory may well exist already. Only the last part of
  // the path is created, not missing parents.
  mkdir(o.dir.c_str(), 0755);
  std::string playerFile = FindFile(o.dir, "PLAYER.DAT");
  std::string logFile = FindFile(o.dir, "lognow.txt");
  std::vector<std::string> dropFiles;
  for (int i = 0; i < o.nodes; ++i) {
    dropFiles.push_back(FindFile(o.dir, "INFO." + std::to_string(o.node + i)));
  }
  // Every target is tested before the first write, so a refusal leaves the directory's files as
  // they were instead of replacing some of them.
  if (!o.force) {
    std::vector<std::string> made = dropFiles;
    made.push_back(playerFile);
    made.push_back(logFile);
    for (const std::string& path : made) {
      if (Exists(path)) {
        std::fprintf(stderr, "krag_host: %s exists (use --force to replace it)\n", path.c_str());
        return 1;
      }
    }
  }
  // The records lie end to end with no header, so record i starts at i * sizeof(PlayerRecord),
  // which is where ReadRecord looks for it.
  std::string players;
  for (int i = 0; i < o.players; ++i) {
    PlayerRecord r = MakeRecord(i);
    players.append(reinterpret_cast<const char*>(&r), sizeof(r));
  }
  bool written = WriteFile(playerFile, players) && WriteFile(logFile, DosLines({"Host game log"}));
  for (int i = 0; written && i < o.nodes; ++i) {
    // Wraps round when there are more nodes than players left: with 3 players, --player 2 and
    // --nodes 3, the drop files are for players 2, 0 and 1. The loop stops at the first failed
    // write.
    const int player = (o.player + i) % o.players;
    written =
        WriteFile(dropFiles[std::size_t(i)], DosLines(DropLines(o, player, PlayerName(player))));
  }
  if (!written) {
    std::fprintf(stderr, "krag_host: cannot write into %s\n", o.dir.c_str());
    return 1;
  }
  std::printf("Host directory %s: PLAYER.DAT (%d players), %s for player %d (%s)", o.dir.c_str(),
              o.players, dropFiles[0].substr(o.dir.size() + 1).c_str(), o.player,
              PlayerName(o.player).c_str());
  if (o.nodes > 1) std::printf(" and %d more drop files", o.nodes - 1);
  std::printf(", lognow.txt\n");
  return 0;
}

// Forks, starts the module in the child and waits for it, then passes its result on as this
// program's exit code.
int RunModule(const Options& o) {
  // Both paths are made absolute before the fork because the child changes directory, after which
  // a relative path would point somewhere else.
  std::string program = o.kragrace.empty() ? DefaultKragrace() : AbsolutePath(o.kragrace);
  std::string hostDir = AbsolutePath(o.dir);
  std::string node = std::to_string(o.node);
  // While the module has the terminal, keys reach it and not this process.
  struct sigaction ignore {
  }, oldInt{}, oldQuit{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ignore, &oldInt);
  sigaction(SIGQUIT, &ignore, &oldQuit);
  pid_t child = fork();
  if (child < 0) {
    std::perror("krag_host: fork");
    return 1;
  }
  if (child == 0) {
    // An ignored signal stays ignored across exec, so without putting the old actions back the
    // module would start deaf to both keys.
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGQUIT, &oldQuit, nullptr);
    if (chdir(hostDir.c_str()) != 0) {
      std::perror("krag_host: chdir");
      // _exit and not exit: the child holds a copy of the parent's stdio buffers and must not
      // flush them a second time or run the parent's exit handlers. The code 127 is what shells
      // use for a command that could not be started.
      _exit(127);
    }
    // Returns only on failure, so the lines after it are the error path. The cast is needed
    // because a variadic call must end with a null of pointer type.
    execl(program.c_str(), program.c_str(), node.c_str(), hostDir.c_str(), (char*)nullptr);
    std::fprintf(stderr, "krag_host: cannot start %s: %s\n", program.c_str(), std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  // A signal handled by the parent can interrupt the wait, which does not mean that the child has
  // ended, so only EINTR leads to another try.
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGQUIT, &oldQuit, nullptr);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // The shell's convention for death by signal: a segmentation fault, signal 11 on Linux, comes
  // back as 139.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

// Returns true only if a whole record was read. A missing file, a negative index, a position past
// the end and a cut-off last record all end in a short count and false; r must not be used then.
// The file is opened anew on each call, so no stream state carries over from one index to the
// next.
bool ReadRecord(const std::string& path, int index, PlayerRecord& r) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(std::streamoff(index) * std::streamoff(sizeof(r)));
  in.read(reinterpret_cast<char*>(&r), sizeof(r));
  return in.gcount() == std::streamsize(sizeof(r));
}

// For flags coded 5 and 0. Other values, such as the filler pattern or damage, show as "?" and not
// as a yes or no.
const char* YesNo(uint8_t flag) {
  return flag == 5 ? "yes (5)" : flag == 0 ? "no (0)" : "?";
}

// The parameter is unsigned, so the upper bound is the only test needed before indexing the four
// names.
const char* SkillName(uint8_t skill) {
  constexpr const char* names[] = {"none", "Death Knight", "The Thieving", "The Mystical"};
  return skill < 4 ? names[skill] : "?";
}

// Every value is turned into a string first, so one format prints numbers and text alike in an
// aligned column.
void ShowRecord(const PlayerRecord& r, int index) {
  struct Row {
    const char* label;
    std::string value;
  };
  const Row rows[] = {
      {"record", std::to_string(index)},
      {"name", Text(r.name, kNameCapacity)},
      {"level", std::to_string(r.level)},
      {"gold", std::to_string(r.gold)},
      {"bank", std::to_string(r.bank)},
      {"experience", std::to_string(r.experience)},
      {"hitPoints / hitMax", std::to_string(r.hitPoints) + " / " + std::to_string(r.hitMax)},
      {"forestFights", std::to_string(r.forestFights)},
      {"playerFights", std::to_string(r.playerFights)},
      {"attackStrength", std::to_string(r.attackStrength)},
      {"defensiveStrength", std::to_string(r.defensiveStrength)},
      {"charm", std::to_string(r.charm)},
      {"gems", std::to_string(r.gems)},
      {"weapon", Text(r.weapon, kWeaponCapacity)},
      {"armour", Text(r.armour, kArmourCapacity)},
      {"hasHorse", r.hasHorse == 1   ? "yes (1)"
                   : r.hasHorse == 0 ? "no (0)"
                                     : std::to_string(r.hasHorse)},
      {"dead", YesNo(r.dead)},
      {"sleepsAtInn", YesNo(r.sleepsAtInn)},
      {"clearOnAbortFlag", std::to_string(r.clearOnAbortFlag)},
      {"strangeFlag", std::to_string(r.strangeFlag)},
      {"laid", std::to_string(r.laid)},
      {"kids", std::to_string(r.kids)},
      {"wyvernKills", std::to_string(r.wyvernKills)},
      {"skillInterest", SkillName(r.skillInterest)},
      {"skills DK / Myst / Thief", std::to_string(r.deathKnightSkill) + " / " +
                                       std::to_string(r.mysticalSkill) + " / " +
                                       std::to_string(r.thievingSkill)},
      {"uses DK / Myst / Thief", std::to_string(r.deathKnightUses) + " / " +
                                     std::to_string(r.mysticalUses) + " / " +
                                     std::to_string(r.thievingUses)},
  };
  for (const Row& row : rows) std::printf("  %-26s %s\n", row.label, row.value.c_str());
}

// With --all it lists the players and returns, so --player and --node have no effect there.
// Otherwise it prints one record and, if --node was given, the drop file after it.
int ShowHostDir(const Options& o) {
  std::string playerFile = FindFile(o.dir, "PLAYER.DAT");
  if (o.all) {
    std::printf("  %-4s %-24s %5s %10s %5s %4s\n", "rec", "name", "level", "gold", "horse", "dead");
    PlayerRecord r;
    // The failed read past the last record ends the loop, so no player count is needed.
    for (int i = 0; ReadRecord(playerFile, i, r); ++i) {
      std::printf("  %-4d %-24s %5d %10d %5s %4s\n", i, Text(r.name, kNameCapacity).c_str(),
                  r.level, r.gold, r.hasHorse == 1 ? "yes" : "no", r.dead == 5 ? "yes" : "no");
    }
    return 0;
  }
  PlayerRecord r;
  if (!ReadRecord(playerFile, o.player, r)) {
    std::fprintf(stderr, "krag_host: %s has no record %d\n", playerFile.c_str(), o.player);
    return 1;
  }
  std::printf("Player record %d in %s:\n", o.player, playerFile.c_str());
  ShowRecord(r, o.player);
  if (o.nodeGiven) {
    std::string dropFile = FindFile(o.dir, "INFO." + std::to_string(o.node));
    std::ifstream in(dropFile, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "krag_host: no drop file %s\n", dropFile.c_str());
      return 1;
    }
    std::printf("Drop file %s:\n", dropFile.c_str());
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
      // The file is opened in binary and getline removes only the line feed, so the carriage
      // return of a DOS line is still there and would send the terminal's cursor back to the left.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::printf("  %2d  %s\n", n, line.c_str());
    }
  }
  return 0;
}

}  // namespace

// Options are parsed before the command name is looked up, so a bad option is reported even if the
// command is unknown as well. Both cases end in the usage text and exit code 2.
int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    Usage();
    return 2;
  }
  struct Command {
    const char* name;
    int (*run)(const Options&);
  };
  // All commands share one signature, so adding one takes a function and a row here. What the
  // function returns becomes the exit code unchanged; for run that is the module's own code.
  constexpr Command commands[] = {
      {"make", MakeHostDir},
      {"run", RunModule},
      {"show", ShowHostDir},
      {"serve", ServeHostDir},
  };
  for (const Command& c : commands) {
    if (options.command == c.name) return c.run(options);
  }
  Usage();
  return 2;
}
