#pragma once
#include <vterm.h>

#include <cstdint>
#include <functional>
#include <string>

// The sysop's screen of a module run at a pseudo-terminal, read by a terminal emulator
// (libvterm) from what the module's console sent. Only tests that link libvterm include this.

class SysopScreen {
 public:
  SysopScreen() : vt_(vterm_new(25, 80)) {
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_reset(screen_, 1);
  }
  ~SysopScreen() { vterm_free(vt_); }
  SysopScreen(const SysopScreen&) = delete;
  SysopScreen& operator=(const SysopScreen&) = delete;

  void Feed(const std::string& bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }

  // Row y (1..25) as UTF-8, trailing blanks removed.
  std::string Row(int y) const {
    std::string line;
    for (int col = 0; col < 80; ++col) {
      VTermScreenCell cell{};
      vterm_screen_get_cell(screen_, VTermPos{y - 1, col}, &cell);
      AppendUtf8(line, cell.chars[0] ? cell.chars[0] : ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
  }
  std::string Text() const {
    std::string text;
    for (int y = 1; y <= 25; ++y) text += Row(y) + "\n";
    return text;
  }

 private:
  static void AppendUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  VTerm* vt_;
  VTermScreen* screen_;
};

// True when the screen showed text at some moment while output was drawn on it (the module
// clears its screen at the end, so the last picture alone does not tell). The screen is
// looked at every few bytes: a short frame and the clearing frame after it may lie within
// a few hundred bytes of each other. A step never ends inside a UTF-8 character: the
// emulator takes the halves of one fed apart as two broken characters.
inline bool SysopScreenShowed(const std::string& output, const std::string& text) {
  SysopScreen screen;
  constexpr std::size_t kStep = 16;
  std::size_t at = 0;
  while (at < output.size()) {
    std::size_t end = at + kStep < output.size() ? at + kStep : output.size();
    while (end < output.size() && (uint8_t(output[end]) & 0xC0) == 0x80) ++end;
    screen.Feed(output.substr(at, end - at));
    at = end;
    if (screen.Text().find(text) != std::string::npos) return true;
  }
  return false;
}

// The screen as it stands after all of output.
inline std::string SysopScreenText(const std::string& output) {
  SysopScreen screen;
  screen.Feed(output);
  return screen.Text();
}

// A test of a terminal's whole output (TerminalProgram::WaitOutput): the screen showed text.
inline std::function<bool(const std::string&)> ScreenShowed(const std::string& text) {
  return [text](const std::string& output) { return SysopScreenShowed(output, text); };
}
