/*
 * Runs a live chat between sysop and caller in rows 19 to 24, echoing each key to both sides until
 * either presses Esc. The key loop tracks the unfinished word and its start column, so that a line
 * running past column 75 can carry the word over. Rows are reused in halves, 19 to 21 and 22 to
 * 24.
 */
#include <cstdint>
#include <string>

#include "door/door.h"
#include "platform/pc/video.h"

namespace {

constexpr char kPrompt[] = "\xAF";  // right-pointing double angle
constexpr uint8_t kEscKey = 27;
constexpr uint8_t kCallerColour = 14;  // yellow
constexpr uint8_t kSysopColour = 11;   // light cyan
constexpr int kTitleRow = 19;
constexpr int kFirstChatRow = 20;
constexpr int kSecondHalfRow = 22;
constexpr int kLastChatRow = 24;
constexpr int kWrapColumn = 75;

void ClearRows(int first, int last) {
  for (int row = first; row <= last; ++row) {
    DoorGotoXY(1, uint8_t(row));
    DoorClearToEol();
  }
}

// Moves to a fresh chat line: the area is reused in two halves instead of scrolling.
void ChatNewLine(bool wrapped) {
  if (VideoWhereY() == kLastChatRow) {
    ClearRows(kTitleRow, kSecondHalfRow - 1);
    DoorGotoXY(1, kTitleRow);
    DoorWrite(kPrompt);
  } else if (wrapped) {
    DoorWriteLine("");
  }
  // Reached from row 21: the lower half still holds older text and is cleared first.
  if (VideoWhereY() == kSecondHalfRow) {
    ClearRows(kSecondHalfRow, kLastChatRow);
    DoorGotoXY(1, kSecondHalfRow);
  }
}

}  // namespace

void SysopChat() {
  DoorGotoXY(1, kTitleRow);
  DoorSetColors(0, 11);
  DoorWrite(" With a blinding FLASH! A higher power appears before you!");
  LocalWrite("[ESC] to exit.");
  DoorClearToEol();
  DoorSetColors(7, 0);
  ClearRows(kFirstChatRow, kLastChatRow);
  DoorGotoXY(1, kFirstChatRow);
  DoorWrite(kPrompt);
  DoorSetColor(kSysopColour);

  std::string word;
  int wordStart = 0;
  bool shownRemote = false;
  uint8_t k = 0;
  do {
    DoorReadKey(k);
    // The colour changes only when the typist does; DoorReadKey sets lastKeyRemote.
    if (doorState.lastKeyRemote != shownRemote) {
      DoorSetColor(doorState.lastKeyRemote ? kCallerColour : kSysopColour);
      shownRemote = doorState.lastKeyRemote;
    }
    PutChar(k);  // every key is echoed, control characters included
    if (k == 8) {
      // The echoed backspace only moved the cursor, so the character is blanked here.
      DoorWrite(" \b");
      if (!word.empty()) word.pop_back();
    } else if (k == 13) {
      if (VideoWhereY() >= kLastChatRow) {
        ChatNewLine(false);
      } else {
        // The echoed carriage return already went to column 1.
        DoorWrite("\n");
        if (VideoWhereY() == kSecondHalfRow) ChatNewLine(false);
        DoorWrite(kPrompt);
      }
      wordStart = 0;
      word.clear();
    } else if (k == ' ') {
      wordStart = VideoWhereX();
      word.clear();
    } else {
      word += char(k);
    }
    if (VideoWhereX() > kWrapColumn) {
      // Zero means no space on this line yet, so the word is split. With wordStart 70, a
      // six-letter word reaches column 76, is erased back to 70 and rewritten below.
      if (wordStart == 0) {
        ChatNewLine(true);
      } else {
        // The unfinished word moves to the new line.
        while (VideoWhereX() > wordStart) DoorWrite("\b \b");
        ChatNewLine(true);
        DoorWrite(word);
      }
    }
  } while (k != kEscKey);
  DoorSetColors(7, 0);
  ClearRows(kTitleRow, kLastChatRow);
}
