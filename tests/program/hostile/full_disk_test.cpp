#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "data/player_record.h"
#include "platform/host/dos_files.h"
#include "platform/host/program.h"
#include "tests/support/harness.h"
#include "tests/support/host_files.h"
#include "tests/support/hostile_rig.h"

// Every save of a visit meeting a full disk, as a file-size limit and as a tmpfs with no room
// left: each file is left with its old bytes or with the bytes the same visit leaves when
// nothing stops it, never a mixture, and the program ends with the write error (or, when
// the drop file cannot be written, with its message and a code of its own).

namespace {

struct DiskCase {
  const char* name;
  std::function<void(LocalVisit&)> setup;
  // Changes files on disk once the module has loaded its records (at the first wait), so
  // that what it writes back differs from what the disk holds.
  std::function<void(const LocalVisit&)> meanwhile;
  std::vector<std::string> keys;
  long limit;  // the largest file size the run may make; 0 for a full tmpfs
  int exitCode;
  bool workDirFull = false;  // on a full tmpfs: the working directory too, not only the others
};

constexpr int kNoTmpfs = 77;

std::vector<std::string> Dirs(const LocalVisit& visit) {
  return {visit.module.path(), visit.host.path(), visit.work.path()};
}

// The files as the save finds them: set up, and changed as during the visit.
FileSet FilesAtSave(const DiskCase& c) {
  LocalVisit visit;
  c.setup(visit);
  if (c.meanwhile) c.meanwhile(visit);
  return FilesIn(Dirs(visit));
}

struct Outcome {
  int code = 0;
  FileSet files;
};

std::vector<HostileStep> Steps(const DiskCase& c) {
  std::vector<HostileStep> steps;
  for (const std::string& keys : c.keys) steps.push_back({keys, nullptr});
  return steps;
}

// The visit, under the file-size limit when one is given.
Outcome Visit(const DiskCase& c, long limit) {
  LocalVisit visit;
  c.setup(visit);
  Outcome out;
  out.code = RunInChild([&] {
    std::vector<HostileStep> steps = Steps(c);
    bool limited = limit <= 0;
    const auto limitNow = [&] { limited = LimitFileSize(limit) || limited; };
    // The limit comes after the test's own changes, before the first save.
    if (steps.empty()) {
      if (limit > 0) limitNow();
    } else {
      steps[0].before = [&] {
        if (c.meanwhile) c.meanwhile(visit);
        if (limit > 0) limitNow();
      };
    }
    ScriptKeysPastPrompts(steps);
    const int code = visit.Run();
    return limited ? code : 99;
  });
  out.files = FilesIn(Dirs(visit));
  return out;
}

void CopyFiles(const std::string& from, const std::string& to) {
  for (const auto& [key, bytes] : FilesIn({from})) {
    std::ofstream(to + "/" + key.substr(2), std::ios::binary) << bytes;
  }
}

// The visit with its module and host directories (and the working directory, when the case
// says so) on a tmpfs that is full before the module starts: the files are copied there first
// and back afterwards.
Outcome VisitOnFullDisk(const DiskCase& c) {
  LocalVisit visit;
  c.setup(visit);
  ScratchDir mountPoint;
  Outcome out;
  out.code = RunInChild([&] {
    if (!MountTinyTmpfs(mountPoint.path(), 64 * 1024)) return kNoTmpfs;
    std::vector<std::string> dirs = Dirs(visit);
    const std::string work = dirs[2];
    if (!c.workDirFull) dirs.pop_back();
    std::vector<std::string> onTmpfs;
    for (std::size_t i = 0; i < dirs.size(); ++i) {
      onTmpfs.push_back(mountPoint.file(std::to_string(i)));
      mkdir(onTmpfs[i].c_str(), 0755);
      CopyFiles(dirs[i], onTmpfs[i]);
    }
    FillFileSystem(mountPoint.path());
    if (chdir(c.workDirFull ? onTmpfs[2].c_str() : work.c_str()) != 0) return 98;
    ScriptKeysPastPrompts(Steps(c));
    const int code = RunModule(onTmpfs[0], {"1", onTmpfs[1] + "/"});
    for (std::size_t i = 0; i < dirs.size(); ++i) {
      std::error_code ignored;
      for (const auto& entry : std::filesystem::directory_iterator(dirs[i], ignored))
        std::filesystem::remove(entry.path(), ignored);
      CopyFiles(onTmpfs[i], dirs[i]);
    }
    return code;
  });
  out.files = FilesIn(Dirs(visit));
  return out;
}

void ExpectOldOrNew(const FileSet& old, const FileSet& fresh, const FileSet& got) {
  FileSet names = old;
  names.insert(fresh.begin(), fresh.end());
  names.insert(got.begin(), got.end());
  for (const auto& [name, ignored] : names) {
    if (name == "0/kragrace.log") continue;  // a line for each visit (CheckCases)
    const auto value = [&name](const FileSet& set) {
      auto it = set.find(name);
      return it == set.end() ? std::string("(absent)") : "(" + it->second + ")";
    };
    const std::string now = value(got);
    EXPECT_TRUE(now == value(old) || now == value(fresh))
        << name << " is neither its old nor its new contents (" << now.size() - 2 << " bytes)";
  }
}

void CheckCases(const std::vector<DiskCase>& cases) {
  for (const DiskCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome fresh = Visit(c, 0);
    ASSERT_EQ(fresh.code, 0) << "the visit itself must succeed with room on the disk";
    const Outcome full = c.limit > 0 ? Visit(c, c.limit) : VisitOnFullDisk(c);
    if (full.code == kNoTmpfs) GTEST_SKIP() << "this system does not let the test mount a tmpfs";
    EXPECT_EQ(full.code, c.exitCode);
    ExpectOldOrNew(FilesAtSave(c), fresh.files, full.files);
    // The visit's line tells the code; a full disk may leave no room for it, a size limit does.
    const auto log = full.files.find("0/kragrace.log");
    const std::string line = log == full.files.end() ? "" : log->second;
    if (c.limit > 0 || !line.empty()) {
      EXPECT_TRUE(line.ends_with("\terror " + std::to_string(c.exitCode) + "\n")) << line;
    }
  }
}

std::string RaceRecords(int count, int callerAt) {
  std::vector<RaceRecord> records;
  for (int i = 0; i < count; ++i)
    records.push_back({uint8_t(i % 3), 0, uint16_t(i == callerAt ? 1 : 1000 + i)});
  return RaceFileBytes(records);
}

std::string Overwritten(std::string bytes, std::size_t from, std::size_t n, char with) {
  for (std::size_t i = from; i < from + n && i < bytes.size(); ++i) bytes[i] = with;
  return bytes;
}

const std::vector<std::string> kToTown = {" ", "T"};

TEST(FullDisk, EverySaveUnderAFileSizeLimitLeavesOldOrNewBytes) {
  CheckCases({
      {"host record in place (record 1 at byte 236, limit 300)", [](LocalVisit&) {},
       [](const LocalVisit& v) {
         v.host.write("PLAYER.DAT", Overwritten(v.host.read("PLAYER.DAT"), kPlayerRecordSize,
                                                kPlayerRecordSize, '\xEE'));
       },
       kToTown, 300, 101},
      {"module record appended after 200 others",
       [](LocalVisit& v) { v.module.write("plyrace.dat", RaceRecords(200, -1)); }, nullptr, kToTown,
       802, 101},
      {"module record in place at record 150",
       [](LocalVisit& v) { v.module.write("plyrace.dat", RaceRecords(200, 150)); },
       [](const LocalVisit& v) {
         v.module.write("plyrace.dat", Overwritten(v.module.read("plyrace.dat"), 600, 4, '\x09'));
       },
       kToTown, 602, 101},
      {"headstones rewritten",
       [](LocalVisit& v) {
         std::vector<std::string> lines;
         for (int i = 0; i < 11; ++i) lines.push_back(Repeated("stone " + std::to_string(i), 60));
         v.module.write("grave.dat", DosText(lines));
       },
       nullptr,
       {" ", "G", "W", "Here lies the limit\r", "R", "T"},
       500,
       101},
      {"drop file rewritten in the working directory",
       [](LocalVisit& v) {
         std::vector<std::string> drop = LocalDropLines(0);
         drop[5] = Repeated("pass ", 255);
         drop[12] = Repeated("status ", 255);
         v.host.write("INFO.1", DosText(drop));
         v.work.write("INFO.1", DosText(LocalDropLines(0, 5)));
       },
       nullptr, kToTown, 300, kExitDropFileUnwritable},
      {"alarm log appended",
       [](LocalVisit& v) {
         unlink(v.module.file("kragrace.cfg").c_str());
         v.host.write("lognow.txt", Repeated("an old log line\r\n", 1000));
       },
       nullptr,
       {},
       1010,
       101},
  });
}

// Only what needs room the disk does not have fails: new files, files growing into a new
// page, and files rewritten whole, whose new text is written beside the old. The drop file's
// failure ends the run with its own message and code.
TEST(FullDisk, EverySaveOnAFullTmpfsLeavesOldOrNewBytes) {
  const std::string oldDrop = DosText(LocalDropLines(1, 5)) + Repeated(" ", 200);
  CheckCases({
      {"first visit: the module's file is new",
       [&](LocalVisit& v) { v.work.write("INFO.1", oldDrop); }, nullptr, kToTown, 0, 101},
      {"first headstone ever",
       [&](LocalVisit& v) { v.work.write("INFO.1", oldDrop); },
       nullptr,
       {" ", "G", "W", "First of all\r", "R", "T"},
       0,
       101},
      {"module file growing into a new page",
       [&](LocalVisit& v) {
         v.module.write("plyrace.dat", RaceRecords(1024, -1));
         v.work.write("INFO.1", oldDrop);
       },
       nullptr, kToTown, 0, 101},
      {"alarm log growing into a new page",
       [&](LocalVisit& v) {
         unlink(v.module.file("kragrace.cfg").c_str());
         v.host.write("lognow.txt", Repeated("log\r\n", 4090));
         v.work.write("INFO.1", oldDrop);
       },
       nullptr,
       {},
       0,
       101},
      {"drop file longer than its new text, on the full disk too",
       [&](LocalVisit& v) { v.work.write("INFO.1", oldDrop); }, nullptr, kToTown, 0,
       kExitDropFileUnwritable, true},
      {"headstones rewritten shorter",
       [&](LocalVisit& v) {
         v.module.write("grave.dat", DosText({Repeated("a long old stone ", 80), "b", "c", "d", "e",
                                              "f", "g", "h", "i", "j", "k"}));
         v.module.write("plyrace.dat", RaceRecords(3, 1));
       },
       nullptr,
       {" ", "G", "W", "Short\r", "R", "T"},
       0,
       101},
  });
}

// The file services themselves on a full tmpfs: a write that gets part of the way (into the
// file's last page, which it has) before the disk is full takes back what it wrote.
TEST(FullDisk, AWriteThatRunsOutOfRoomPartWayTakesItselfBack) {
  struct Case {
    const char* name;
    int (*write)(const std::string& path);
  };
  const Case cases[] = {
      {"record over the end of the last page",
       [](const std::string& path) {
         DosFile file;
         const std::string record(kPlayerRecordSize, 'R');
         int error = DosOpen(path, DosOpenMode::ReadWrite, file);
         if (error == 0) error = DosWriteAt(file, 3990, record.data(), record.size());
         DosClose(file);
         return error;
       }},
      {"line appended over the end of the last page",
       [](const std::string& path) {
         DosFile file;
         int error = DosOpenAppend(path, file);
         if (error == 0) error = DosWriteLine(file, Repeated("appended ", 300));
         DosClose(file);
         return error;
       }},
      {"whole file rewritten longer",
       [](const std::string& path) { return DosRewrite(path, Repeated("new ", 6000)); }},
  };
  const std::string old = Repeated("old bytes ", 4000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir mountPoint;
    const std::string path = mountPoint.file("records.dat");
    std::string after;
    const int code = RunInChild([&] {
      if (!MountTinyTmpfs(mountPoint.path(), 64 * 1024)) return kNoTmpfs;
      std::ofstream(path, std::ios::binary) << old;
      FillFileSystem(mountPoint.path());
      const int error = c.write(path);
      // Brought out of the private mount for the test to look at.
      std::ofstream(mountPoint.path() + ".after", std::ios::binary)
          << FilesIn({mountPoint.path()})["0/records.dat"];
      return error;
    });
    if (code == kNoTmpfs) GTEST_SKIP() << "this system does not let the test mount a tmpfs";
    EXPECT_EQ(code, kDosWriteError);
    std::ifstream in(mountPoint.path() + ".after", std::ios::binary);
    after.assign(std::istreambuf_iterator<char>(in), {});
    std::remove((mountPoint.path() + ".after").c_str());
    EXPECT_EQ(after.size(), old.size());
    EXPECT_TRUE(after == old) << "the file changed";
  }
}

}  // namespace
