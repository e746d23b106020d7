// The pieces of krag_host that every command shares: its options, the host's DOS-named
// files and the drop file's lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct Options {
  std::string command;
  std::string dir;
  int node = 1;
  int player = 0;
  int com = 0;
  int minutes = 60;
  int display = 3;
  int players = 6;
  int nodes = 1;
  int port = -1;  // serve: -1 for the default port
  bool fossil = false;
  bool force = false;
  bool nodeGiven = false;
  bool nodesGiven = false;
  bool all = false;
  std::string kragrace;
  std::string listen;  // serve: HOST:PORT
  std::string wire;    // serve: more KRAGRACE_COM1 options
};

// The host's files are DOS names: found in the directory without regard to case.
std::string FindFile(const std::string& dir, const std::string& name);
bool WriteFile(const std::string& path, const std::string& bytes);
std::string AbsolutePath(const std::string& path);
// The module beside this tool, or one directory up (the build puts tools in a folder).
std::string DefaultKragrace();

// A length-prefixed text field of a record.
std::string Text(const uint8_t* field, std::size_t capacity);
void SetText(uint8_t* field, std::size_t capacity, const std::string& text);

// Lines joined with CR LF, as DOS text files have them.
std::string DosLines(const std::vector<std::string>& lines);
// The fourteen lines of the drop file for the player with that record number and name.
std::vector<std::string> DropLines(const Options& o, int player, const std::string& name);

int ServeHostDir(const Options& o);
