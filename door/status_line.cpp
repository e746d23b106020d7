#include <cstdint>
#include <cstring>
#include <string>

#include "common/text.h"
#include "door/door.h"
#include "platform/pc/video.h"
#include "transport/timers.h"

namespace {

constexpr uint8_t kStatusForeground = 11;  // light cyan
constexpr uint8_t kStatusBackground = 5;   // magenta
constexpr uint8_t kNameColour = 15;
constexpr uint8_t kTimeAttribute = 0x5E;  // yellow on magenta
constexpr int kStatusRow = 25;
constexpr int kTimeColumn = 70;
constexpr std::size_t kTimeLength = 9;
constexpr uint16_t kTimeSkipCount = 10;
constexpr uint16_t kUpkeepPeriod = 1000;
constexpr char kSep = char(0x10);

// Screen-file extension per display mode, as shown in the function-key reminder.
constexpr const char* kModeExtensions[] = {"", ".ASC", ".ANS", ".ANS"};

// Writes status text on row 25; the last column is filled directly, because writing
// there would wrap and scroll the whole screen. Text beyond it is dropped.
struct StatusWriter {
  bool full = false;
  void Write(const std::string& text) {
    for (char c : text) {
      if (full) return;
      if (VideoWhereX() >= kScreenColumns) {
        VideoPokeCell(kScreenColumns, kStatusRow, uint8_t(c), VideoGetAttr());
        full = true;
      } else {
        VideoWriteChar(uint8_t(c));
      }
    }
  }
};

void DrawOnlineLine(StatusWriter& out) {
  const DoorState& d = doorState;
  VideoSetForeground(kNameColour);
  std::string names = dropInfo.firstName;
  names += ' ';
  names += dropInfo.lastName;
  out.Write(names);
  VideoSetForeground(kStatusForeground);
  std::string line = " ";
  line += kSep;
  line += d.moduleTitle;
  line += ' ';
  line += d.moduleVersion;
  line += ' ';
  line += kSep;
  line += "Node ";
  line += IntToStr(d.node == 0 ? 1 : d.node);
  if (d.localOnly) {
    line += " Local";
  } else {
    line += ' ';
    line += IntToStr(dropInfo.baudRate);
  }
  out.Write(line);
}

void DrawKeysLine(StatusWriter& out) {
  const DoorState& d = doorState;
  VideoSetForeground(kStatusForeground);
  std::string line;
  for (const char* key : {"F1 Help ", "F2 Chat ", "F7 +2 ", "F8 -2 "}) {
    line += key;
    line += kSep;
  }
  line += "F10 Kick Off";
  if (d.desqviewFound) (line += kSep) += "DV ";
  if (d.os2Found) (line += kSep) += "OS/2 ";
  if (d.windowsFound) (line += kSep) += "WIN ";
  uint8_t mode = d.displayMode > 3 ? 3 : d.displayMode;
  line += kSep;
  line += kModeExtensions[mode];
  line += ' ';
  line += kSep;
  line += d.commName;
  line += ' ';
  out.Write(line);
}

void DrawStatusLine() {
  VideoSetWindow(1, 1, kScreenColumns, kScreenRows);
  VideoGotoXY(1, kStatusRow);
  VideoClearEol();
  StatusWriter out;
  if (doorState.statusMode == 2) {
    DrawKeysLine(out);
  } else {
    DrawOnlineLine(out);
  }
}

// Minutes right-aligned in six places, a colon, two-digit seconds.
void FormatTimeLeft(int32_t seconds, char (&text)[kTimeLength]) {
  int32_t minutes = seconds / 60;
  int32_t rest = seconds % 60;
  if (minutes > 999999) minutes = 999999;
  for (int i = 5; i >= 0; --i) {
    bool blank = minutes == 0 && i < 5;
    text[i] = blank ? ' ' : char('0' + minutes % 10);
    minutes /= 10;
  }
  text[6] = ':';
  text[7] = char('0' + rest / 10);
  text[8] = char('0' + rest % 10);
}

}  // namespace

void StatusTick() {
  DoorTestTimeLimit();
  DoorTestCarrier();
  StatusUpkeep();
}

void StatusUpkeep() {
  DoorState& d = doorState;
  // Every kUpkeepPeriod + 1 calls, at the count's 1; the counts from 2 to kUpkeepPeriod,
  // nearly every call, are told apart by one comparison.
  const uint16_t count = ++d.pollCount;
  if (uint16_t(count - 2) < kUpkeepPeriod - 1) return;
  if (count != 1) {
    if (count > kUpkeepPeriod) d.pollCount = 0;
    return;
  }

  int x = VideoWhereX();
  int y = VideoWhereY();
  int16_t foreground = d.curForeground;
  int16_t background = d.curBackground;
  // The local attribute may hold what an ANSI screen set; it is put back exactly.
  uint8_t attribute = VideoGetAttr();
  VideoSetForeground(kStatusForeground);
  VideoSetBackground(kStatusBackground);
  d.curForeground = kStatusForeground;
  d.curBackground = kStatusBackground;
  if (d.statusRedraw) {
    d.statusRedraw = false;
    DrawStatusLine();
  }
  d.curForeground = foreground;
  d.curBackground = background;
  VideoSetAttr(attribute);
  VideoSetWindow(1, 1, kScreenColumns, kScreenRows - 1);
  VideoGotoXY(x, y);
}

void ShowTimeLeft() {
  ShowTimeLeftAt(TimerNowStanding());
}

void ShowTimeLeftAt(int32_t now) {
  DoorState& d = doorState;
  // After a change the next calls skip the look, unless the next second is already due (an
  // idle wait between two calls may be a quarter of a second long).
  if (d.timeShowCountdown > 0 && now < d.timeDueTick) {
    --d.timeShowCountdown;
    return;
  }
  // The seconds left move only with the tick count or a new time limit: one look a tick.
  const TickTimer& limit = d.timeLimitTimer;
  if (now == d.timeLookTick && std::memcmp(&limit, &d.timeLookLimit, sizeof limit) == 0) return;
  d.timeLookTick = now;
  d.timeLookLimit = limit;
  d.timeDueTick = TimerWatchSecondsLeft(limit, now);
  // The same count of seconds gives the same text: nothing to format or compare.
  int32_t seconds = TimerSecondsLeftAt(limit, now);
  if (seconds == d.lastSecondsShown) return;
  d.lastSecondsShown = seconds;
  char text[kTimeLength];
  FormatTimeLeft(seconds, text);
  if (d.lastTimeShown.size() == kTimeLength &&
      d.lastTimeShown.compare(0, kTimeLength, text, kTimeLength) == 0)
    return;
  for (std::size_t i = 0; i < kTimeLength; ++i)
    VideoPokeCell(kTimeColumn + int(i), kStatusRow, uint8_t(text[i]), kTimeAttribute);
  d.timeShowCountdown = kTimeSkipCount;
  d.lastTimeShown.assign(text, kTimeLength);
}
