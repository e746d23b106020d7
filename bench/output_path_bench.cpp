// The local output path: every character of a screen file through PutChar, the ANSI
// emulator and video memory (console rendering off), beside the same bytes fed to libvterm.
// Measured on two workloads: the shared ANSI corpus (every art file in
// ../shared/testdata/ansi, one after another) and its 1 MB file; without the shared folder,
// on the module's own kragrace.ans, saying so. The door's bells ring with their wait passed
// on the virtual clock (BellOnVirtualClock).
//
//   output_path_bench [benchmark flags]        characters per second, door and libvterm
//                                              side by side on each workload (the median
//                                              with --benchmark_repetitions=N)
//   output_path_bench --pass door|vterm WORKLOAD [--bytes N]
//                                              one pass of one path over one workload (its
//                                              first N bytes), for callgrind
//   output_path_bench --workloads              the names of the workloads measured
// bench/run_benchmarks.sh runs them all and reports instructions per character.

#include <benchmark/benchmark.h>
#include <unistd.h>
#include <vterm.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "door/door.h"
#include "main/main.h"
#include "platform/host/clock.h"
#include "platform/host/console.h"
#include "platform/host/host.h"
#include "platform/pc/machine.h"
#include "platform/pc/video.h"
#include "transport/ansi_screen.h"
#include "transport/port.h"
#include "transport/timers.h"

namespace {

const char kCorpusDir[] = KRAGRACE_SHARED_DIR "/testdata/ansi";
const char kMegabyteFile[] = "JD-CH01.ANS";
const char kOwnScreenFile[] = KRAGRACE_BINARY_DIR "/kragrace.ans";

struct Workload {
  std::string name;                // one word, for the command line and the benchmark names
  std::string what;                // what it holds, for the figures
  std::vector<std::string> files;  // its files' bytes, each shown on its own
  size_t size = 0;
};

bool ReadWhole(const std::string& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  bytes = all.str();
  return true;
}

// The corpus's art files by name: every regular file but its README.
std::vector<std::string> CorpusFiles() {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(kCorpusDir, error), end; !error && it != end;
       it.increment(error)) {
    if (!it->is_regular_file(error) || it->path().filename() == "README.md") continue;
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The workloads there are, each told on standard output; what cannot be measured is named.
std::vector<Workload> LoadWorkloads(bool tell) {
  std::vector<Workload> loads;
  Workload corpus{"corpus", "", {}, 0};
  std::vector<std::string> names = CorpusFiles();
  for (const std::string& name : names) {
    std::string bytes;
    if (!ReadWhole(std::string(kCorpusDir) + "/" + name, bytes)) continue;
    corpus.size += bytes.size();
    corpus.files.push_back(bytes);
  }
  if (!corpus.files.empty()) {
    corpus.what = "shared ANSI corpus, " + std::to_string(names.size()) + " files of " +
                  kCorpusDir + " one after another";
    loads.push_back(corpus);
  } else if (tell) {
    std::printf("skipped: the shared ANSI corpus (%s) is absent\n", kCorpusDir);
  }
  Workload megabyte{"1mb", std::string("the 1 MB file ") + kMegabyteFile, {""}, 0};
  if (ReadWhole(std::string(kCorpusDir) + "/" + kMegabyteFile, megabyte.files[0])) {
    megabyte.size = megabyte.files[0].size();
    loads.push_back(megabyte);
  } else if (tell) {
    std::printf("skipped: the 1 MB file %s/%s is absent\n", kCorpusDir, kMegabyteFile);
  }
  if (loads.empty()) {
    Workload own{"own", std::string("the module's screen file ") + kOwnScreenFile, {""}, 0};
    if (ReadWhole(kOwnScreenFile, own.files[0])) {
      own.size = own.files[0].size();
      loads.push_back(own);
      if (tell) std::printf("measuring the module's own screen file instead\n");
    } else if (tell) {
      std::printf("skipped: no screen file at all (%s is absent too)\n", kOwnScreenFile);
    }
  }
  if (tell) {
    for (const Workload& w : loads)
      std::printf("workload %s: %s (%zu bytes)\n", w.name.c_str(), w.what.c_str(), w.size);
    std::fflush(stdout);
  }
  return loads;
}

// The door's own bell (a tone, its 200 ms wait, the tone off), rung with the wait passed on
// the virtual clock. The wait is idle time, no work of the path; and on a shared machine a
// process that really sleeps runs the next tens of milliseconds of any work markedly slower
// (the same bytes through libvterm after such a sleep too), which would be counted against
// the path. In a visit the door waits the 200 ms as ever.
AnsiHook doorBell = nullptr;

void BellOnVirtualClock() {
  UseVirtualClock(ClockMsOfDay());
  doorBell();
  UseRealClock();
}

// The door as a local visit leaves it: local only, display mode 3, window rows 1..24.
void PrepareDoor() {
  static Machine board;  // the PC of every pass
  MachineUse(&board);
  MachineReset(board);
  ModuleStateReset();
  ConsoleSetHeadless();
  TransportStartup();
  doorBell = ansiScreen.bellHook;
  ansiScreen.bellHook = BellOnVirtualClock;
  doorState.localOnly = true;
  doorState.displayMode = 3;
  doorState.colourEnabled = true;
  VideoSetWindow(1, 1, 80, 24);
  TimerStartSeconds(doorState.timeLimitTimer, 86400);
  TimerStartSeconds(doorState.timeLeftTimer, 86400);
  TimerStartSeconds(doorState.inactivityTimer, 180);
}

[[gnu::noinline]] void RunDoorPass(const std::vector<std::string>& files) {
  for (const std::string& bytes : files)
    for (char c : bytes) PutChar(uint8_t(c));
}

// Each file on a screen reset before it: Debian's libvterm 0.3 crashes on the corpus
// written in one piece (in a file after blocktronics_acid_trip.ans), file by file it does not.
[[gnu::noinline]] void RunVtermPass(VTerm* vt, const std::vector<std::string>& files) {
  for (const std::string& bytes : files) {
    vterm_screen_reset(vterm_obtain_screen(vt), 1);
    vterm_input_write(vt, bytes.data(), bytes.size());
  }
}

VTerm* NewVterm() {
  VTerm* vt = vterm_new(25, 80);
  vterm_set_utf8(vt, 0);
  VTermScreen* screen = vterm_obtain_screen(vt);
  vterm_screen_reset(screen, 1);
  return vt;
}

void DoorPutChar(benchmark::State& state, const Workload* w) {
  PrepareDoor();
  for (auto _ : state) RunDoorPass(w->files);
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(w->size));
}

void Libvterm(benchmark::State& state, const Workload* w) {
  VTerm* vt = NewVterm();
  for (auto _ : state) RunVtermPass(vt, w->files);
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(w->size));
  vterm_free(vt);
}

// The usual table, then the two paths' characters a second side by side per workload.
class SideBySide : public benchmark::ConsoleReporter {
 public:
  SideBySide() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  // With --benchmark_repetitions the median of the repetitions is the figure (the machine
  // may be shared); a single run stands for itself.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (!single && !median) continue;
      auto rate = run.counters.find("items_per_second");
      if (rate != run.counters.end()) perSecond[run.run_name.function_name] = rate->second.value;
    }
  }

  void PrintSideBySide(const std::vector<Workload>& loads) {
    for (const Workload& w : loads) {
      double door = perSecond["door/" + w.name], vterm = perSecond["libvterm/" + w.name];
      if (door <= 0 || vterm <= 0) continue;
      std::printf(
          "%s: door %.1f M characters a second, libvterm %.1f M: %.2fx libvterm's "
          "(goal >= 1.5x)\n",
          w.name.c_str(), door / 1e6, vterm / 1e6, door / vterm);
    }
  }

 private:
  std::map<std::string, double> perSecond;
};

int OnePass(const char* path, const char* name, long limit) {
  std::vector<Workload> loads = LoadWorkloads(false);
  auto w =
      std::find_if(loads.begin(), loads.end(), [&](const Workload& l) { return l.name == name; });
  if (w == loads.end()) {
    std::fprintf(stderr, "no workload %s\n", name);
    return 1;
  }
  std::vector<std::string> files;  // the first `limit` bytes of the workload
  size_t size = 0;
  for (const std::string& bytes : w->files) {
    if (limit > 0 && size >= size_t(limit)) break;
    files.push_back(limit > 0 ? bytes.substr(0, size_t(limit) - size) : bytes);
    size += files.back().size();
  }
  if (std::strcmp(path, "door") == 0) {
    PrepareDoor();
    RunDoorPass(files);
  } else {
    VTerm* vt = NewVterm();
    RunVtermPass(vt, files);
    vterm_free(vt);
  }
  std::printf("%zu characters\n", size);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Host host;  // the host side of the benchmark's process
  HostUse(&host);
  if (argc == 2 && std::strcmp(argv[1], "--workloads") == 0) {
    for (const Workload& w : LoadWorkloads(false)) std::printf("%s\n", w.name.c_str());
    return 0;
  }
  if ((argc == 4 || argc == 6) && std::strcmp(argv[1], "--pass") == 0) {
    long limit = argc == 6 && std::strcmp(argv[4], "--bytes") == 0 ? std::atol(argv[5]) : 0;
    return OnePass(argv[2], argv[3], limit);
  }
  static const std::vector<Workload> loads = LoadWorkloads(true);
  if (loads.empty()) return 0;
  for (const Workload& w : loads) {
    benchmark::RegisterBenchmark(("door/" + w.name).c_str(), DoorPutChar, &w)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("libvterm/" + w.name).c_str(), Libvterm, &w)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  SideBySide reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::fflush(stdout);
  reporter.PrintSideBySide(loads);
  benchmark::Shutdown();
  return 0;
}
