#pragma once

// The module's entry: start-up order, credits, main menu, shutdown. Returns only in tests
// (the program otherwise ends through ProgramExit).
int KragRaceMain(int argc, char** argv);

inline constexpr char kModuleTitle[] = "Gorvald Tusk's Dust Mile 2.00 Alpha Build 5";
inline constexpr char kModuleVersion[] = "2.00beta";

// kragrace --help or --version: the answer on standard output, before anything of the
// module starts (no terminal is needed or touched). True when argv asked for one of them.
bool AnswerProgramInfo(int argc, char** argv);

void ShowCredits();
void MainMenu();

// The state of the module's own layers (the game, the data files, the door, the
// transport's port table, the program's exit chain) back to the start of a run: tests run
// the module repeatedly. The machine underneath is reset on its own (MachineReset).
void ModuleStateReset();
