/*
 * Answers a command line that asks for help or the version, and tells main whether it did, so that
 * main can end before it sets up the host or the machine. Only the first argument counts and it
 * must match exactly; otherwise nothing is written and the normal start goes ahead. The help is
 * joined from a fixed usage part, one entry for each row of the exit code table, and a closing
 * part.
 */
#include <cstdio>
#include <string>

#include "main/main.h"
#include "platform/host/dos_files.h"
#include "platform/host/program.h"

namespace {

// A raw string, so its line breaks and blanks are printed as they stand. It ends just after the
// exit code heading, where HelpText appends the table.
constexpr char kUsage[] = R"(Usage: kragrace <node> <hostdir>
       kragrace --help | --version

Gorvald Tusk's Dust Mile, an in-game module of the KRAG door game. The host
game starts it for one caller on one node, with the host directory as the
working directory (the drop file is written back there).

  <node>     the node number: the drop file INFO.<node> describes the caller
  <hostdir>  the host game's directory, with PLAYER.DAT and INFO.<node>

The drop file names the caller's COM port (1 to 8; 0: a visit at the console).
KRAGRACE_COM<n> says what COM port n is connected to: an endpoint, then
options, separated by commas, for example KRAGRACE_COM1=fd:3,telnet
Endpoints:
  stdio             the caller on standard input and output
  fd:N              an inherited, connected socket or terminal descriptor N
  tcp:HOST:PORT     connect out to a listener
  listen:HOST:PORT  wait for one caller on that address
  pty               open a pseudo-terminal and show its name
Options:
  telnet            telnet option handling (offers WILL ECHO and WILL SGA)
  utf8              code page 437 sent as UTF-8, the caller's UTF-8 read back
  baud=N            the line speed the BBS left the port at
  nopace            no line-speed pacing
  uart=KIND         the UART at the port: 8250b, 16450, 16550, 16550a (default)
  nofossil          no FOSSIL driver on that port
KRAGRACE_LOCAL_BAUD is the pace of a visit at the console: the line speed in
baud (50 to 115200; 38400 when unset) whose caller's pace it is shown at, or
0 or off to draw every screen at once.

Exit codes:
)";

struct ExitCodeLine {
  int code;
  const char* meaning;
};
// A meaning has no final line break, since HelpText adds it. One that spans several lines indents
// the later ones by seven blanks, the column where HelpText starts the text: two blanks plus a
// code field of five.
constexpr ExitCodeLine kExitCodes[] = {
    {0,
     "an orderly end: back to town, a dropped line, the time limit, the\n"
     "       keyboard time-out, the sysop's F10, no kragrace.cfg"},
    {kDosFileNotFound, "a failed file operation: file not found"},
    {kDosPathNotFound, "a failed file operation: path not found"},
    {kDosAccessDenied, "a failed file operation: access denied"},
    {kDosReadError, "a failed file operation: read error"},
    {kDosWriteError, "a failed file operation: write error"},
    {kDosInvalidNumber, "a word in kragrace.cfg that is not a number"},
    {kExitUsage, "fewer than two parameters"},
    {kExitNodeNotANumber, "the node is not a number"},
    {kExitDropFileUnreadable, "the drop file INFO.<node> cannot be read in <hostdir>"},
    {kExitDropFileUnwritable, "the drop file cannot be written back into the current directory"},
    {kExitComPortOutOfRange, "the drop file's COM port (line 9) is not 0 to 8"},
    {kExitComPortUnusable, "the drop file's COM port cannot be opened"},
    {kExitComSettingUnusable, "a KRAGRACE_COM<n> setting cannot be used"},
    {kExitEndpointUnusable, "a setting's connection cannot be made"},
};

// The line break right after the opening bracket is part of the text and leaves a blank line below
// the table.
constexpr char kMore[] = R"(
Each visit adds a line to kragrace.log in the module folder, the folder of the
kragrace executable. More: man kragrace, and the README (installed in
share/doc/kragrace/).
)";

std::string HelpText() {
  std::string text = kUsage;
  for (const ExitCodeLine& line : kExitCodes) {
    std::string code = std::to_string(line.code);
    // Pads the code to five columns: 0 gets four blanks, a three-digit code two. The subtraction
    // is unsigned, so a code must not be longer than five characters.
    text += "  " + code + std::string(5 - code.size(), ' ') + line.meaning + "\n";
  }
  return text + kMore;
}

}  // namespace

bool AnswerProgramInfo(int argc, char** argv) {
  // Must come before argv[1] is read: with no arguments that entry is null, and a string cannot be
  // built from it.
  if (argc < 2) return false;
  const std::string asked = argv[1];
  std::string answer;
  if (asked == "--help") {
    answer = HelpText();
  } else if (asked == "--version") {
    answer = std::string("kragrace ") + kModuleVersion + " (" + kModuleTitle + ")\n";
  } else {
    return false;
  }
  std::fwrite(answer.data(), 1, answer.size(), stdout);
  std::fflush(stdout);
  return true;
}
