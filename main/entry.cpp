#include "main/main.h"

int main(int argc, char** argv) {
  if (AnswerProgramInfo(argc, argv)) return 0;
  return KragRaceMain(argc, argv);
}
