#pragma once

// The module's entry: start-up order, credits, main menu, shutdown. Returns only in tests
// (the program otherwise ends through ProgramExit).
int KragRaceMain(int argc, char** argv);

void ShowCredits();
void MainMenu();

// Every module-wide state back to the start of a run (tests run the module repeatedly).
void ModuleReset();
