// The local output path: every character of a screen file through PutChar, the ANSI
// emulator and video memory (console rendering off), beside the same bytes fed to libvterm.
//
//   output_path_bench                 Google Benchmark figures (characters per second)
//   output_path_bench --pass door     one pass of the door path, for callgrind
//   output_path_bench --pass vterm    one pass of libvterm, for callgrind
// bench/run_benchmarks.sh runs both and reports instructions per character.

#include <benchmark/benchmark.h>
#include <vterm.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "door/door.h"
#include "main/main.h"
#include "platform/console.h"
#include "platform/video.h"
#include "transport/port.h"
#include "transport/timers.h"

namespace {

std::string LoadScreenFile() {
  const char* candidates[] = {
      KRAGRACE_SHARED_DIR "/testdata/ansi/JD-CH01.ANS",
      KRAGRACE_SHARED_DIR "/testdata/ansi/blocktronics_acid_trip.ans",
      KRAGRACE_BINARY_DIR "/kragrace.ans",
  };
  for (const char* path : candidates) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::ostringstream all;
    all << in.rdbuf();
    std::fprintf(stderr, "screen file: %s (%zu bytes)\n", path, all.str().size());
    return all.str();
  }
  std::fprintf(stderr, "no screen file found\n");
  return std::string();
}

const std::string& ScreenFile() {
  static const std::string bytes = LoadScreenFile();
  return bytes;
}

// The door as a local visit leaves it: local only, display mode 3, window rows 1..24.
void PrepareDoor() {
  ModuleReset();
  ConsoleSetHeadless();
  TransportStartup();
  doorState.localOnly = true;
  doorState.displayMode = 3;
  doorState.colourEnabled = true;
  VideoSetWindow(1, 1, 80, 24);
  TimerStartSeconds(doorState.timeLimitTimer, 86400);
  TimerStartSeconds(doorState.timeLeftTimer, 86400);
  TimerStartSeconds(doorState.inactivityTimer, 180);
}

[[gnu::noinline]] void RunDoorPass(const std::string& bytes) {
  for (char c : bytes) PutChar(uint8_t(c));
}

[[gnu::noinline]] void RunVtermPass(VTerm* vt, const std::string& bytes) {
  vterm_input_write(vt, bytes.data(), bytes.size());
}

VTerm* NewVterm() {
  VTerm* vt = vterm_new(25, 80);
  vterm_set_utf8(vt, 0);
  VTermScreen* screen = vterm_obtain_screen(vt);
  vterm_screen_reset(screen, 1);
  return vt;
}

void BM_DoorPutChar(benchmark::State& state) {
  PrepareDoor();
  const std::string& bytes = ScreenFile();
  for (auto _ : state) RunDoorPass(bytes);
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_DoorPutChar)->Unit(benchmark::kMillisecond);

void BM_Libvterm(benchmark::State& state) {
  VTerm* vt = NewVterm();
  const std::string& bytes = ScreenFile();
  for (auto _ : state) RunVtermPass(vt, bytes);
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
  vterm_free(vt);
}
BENCHMARK(BM_Libvterm)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--pass") == 0) {
    const std::string& bytes = ScreenFile();
    if (std::strcmp(argv[2], "door") == 0) {
      PrepareDoor();
      RunDoorPass(bytes);
    } else {
      VTerm* vt = NewVterm();
      RunVtermPass(vt, bytes);
      vterm_free(vt);
    }
    std::printf("%zu characters\n", bytes.size());
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
