#include "main/main.h"

int main(int argc, char** argv) { return KragRaceMain(argc, argv); }
