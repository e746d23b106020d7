#include "platform/pc/video.h"

#include <cstddef>
#include <cstring>

#include "platform/pc/speaker.h"

namespace {

// The adapter's memory and the CRT routines' state. The cursor is kept in absolute
// coordinates; the window-relative view is computed on the way in and out.
struct VideoState {
  VideoCell cells[kScreenRows][kScreenColumns];
  int left = 1, top = 1, right = kScreenColumns, bottom = kScreenRows;
  int cursorX = 1, cursorY = 1;  // absolute
  uint8_t attr = 0x07;
  uint8_t mode = 3;
  uint8_t cursorStart = 6, cursorEnd = 7;  // the colour adapters' underline cursor
  uint32_t changes = 0;
  uint32_t dirtyRows = 0;
};

VideoState video;

constexpr uint16_t kBellHz = 800;  // the CRT routines' beep: 800 Hz for a short moment

void Changed() {
  ++video.changes;
}

void SetCell(int x, int y, uint8_t ch, uint8_t attr) {
  VideoCell& cell = video.cells[y - 1][x - 1];
  if (cell.ch == ch && cell.attr == attr) return;
  cell.ch = ch;
  cell.attr = attr;
  video.dirtyRows |= 1u << (y - 1);
  Changed();
}

// Blanks columns fromX..toX of row y in attr, the row marked when any cell changes.
void FillRow(int y, int fromX, int toX, uint8_t attr) {
  VideoCell* cell = &video.cells[y - 1][fromX - 1];
  bool changed = false;
  for (int x = fromX; x <= toX; ++x, ++cell) {
    changed |= cell->ch != ' ' || cell->attr != attr;
    cell->ch = ' ';
    cell->attr = attr;
  }
  if (!changed) return;
  video.dirtyRows |= 1u << (y - 1);
  Changed();
}

void MoveCursor(int x, int y) {
  if (x == video.cursorX && y == video.cursorY) return;
  video.cursorX = x;
  video.cursorY = y;
  Changed();
}

// Moves the window's rows up by one, a row's part in the window at a time, and blanks its
// bottom row in fillAttr. A row that comes out as it was is not marked.
void ScrollWindowUp(uint8_t fillAttr) {
  const std::size_t bytes = std::size_t(video.right - video.left + 1) * sizeof(VideoCell);
  bool changed = false;
  for (int y = video.top; y < video.bottom; ++y) {
    VideoCell* row = &video.cells[y - 1][video.left - 1];
    const VideoCell* below = &video.cells[y][video.left - 1];
    if (std::memcmp(row, below, bytes) == 0) continue;
    std::memcpy(row, below, bytes);
    video.dirtyRows |= 1u << (y - 1);
    changed = true;
  }
  if (changed) Changed();
  FillRow(video.bottom, video.left, video.right, fillAttr);
}

void LineFeed(uint8_t fillAttr) {
  if (video.cursorY < video.bottom) {
    MoveCursor(video.cursorX, video.cursorY + 1);
  } else {
    ScrollWindowUp(fillAttr);
  }
}

void Beep() {
  SpeakerTone(kBellHz);
  SpeakerOff();
}

bool OnScreen(int x, int y) {
  return x >= 1 && x <= kScreenColumns && y >= 1 && y <= kScreenRows;
}

}  // namespace

const VideoCell& VideoCellAt(int x, int y) {
  static const VideoCell outside;
  return OnScreen(x, y) ? video.cells[y - 1][x - 1] : outside;
}

void VideoWriteChar(uint8_t ch) {
  switch (ch) {
    case 7:
      Beep();
      return;
    case 8:
      if (video.cursorX > video.left) MoveCursor(video.cursorX - 1, video.cursorY);
      return;
    case 10:
      LineFeed(video.attr);
      return;
    case 13:
      MoveCursor(video.left, video.cursorY);
      return;
    default:
      break;
  }
  SetCell(video.cursorX, video.cursorY, ch, video.attr);
  if (video.cursorX < video.right) {
    MoveCursor(video.cursorX + 1, video.cursorY);
    return;
  }
  MoveCursor(video.left, video.cursorY);  // wrap at once, as the CRT routines do
  LineFeed(video.attr);
}

void VideoWriteGlyph(uint8_t ch) {
  SetCell(video.cursorX, video.cursorY, ch, video.attr);
  if (video.cursorX == video.right) return;
  ++video.cursorX;
  Changed();
}

void VideoLineFeed(uint8_t fillAttr) {
  LineFeed(fillAttr);
}

void VideoClearWindow() {
  for (int y = video.top; y <= video.bottom; ++y) FillRow(y, video.left, video.right, video.attr);
  MoveCursor(video.left, video.top);
}

void VideoClearEol() {
  FillRow(video.cursorY, video.cursorX, video.right, video.attr);
}

void VideoGotoXY(int x, int y) {
  int absX = video.left + x - 1;
  int absY = video.top + y - 1;
  if (x < 1 || y < 1 || absX > video.right || absY > video.bottom) return;
  MoveCursor(absX, absY);
}

int VideoWhereX() {
  return video.cursorX - video.left + 1;
}
int VideoWhereY() {
  return video.cursorY - video.top + 1;
}

void VideoSetWindow(int left, int top, int right, int bottom) {
  if (left < 1 || top < 1 || right > kScreenColumns || bottom > kScreenRows || left > right ||
      top > bottom)
    return;  // the CRT routines ignore an impossible window
  video.left = left;
  video.top = top;
  video.right = right;
  video.bottom = bottom;
  MoveCursor(left, top);
}

void VideoGetWindow(int& left, int& top, int& right, int& bottom) {
  left = video.left;
  top = video.top;
  right = video.right;
  bottom = video.bottom;
}

uint8_t VideoGetAttr() {
  return video.attr;
}
void VideoSetAttr(uint8_t attr) {
  video.attr = attr;
}

void VideoSetForeground(uint8_t colour) {
  uint8_t blink = colour > 15 ? 0x80 : 0x00;
  video.attr = uint8_t((video.attr & 0x70) | (colour & 0x0F) | blink);
}

void VideoSetBackground(uint8_t colour) {
  video.attr = uint8_t((video.attr & 0x8F) | ((colour & 0x07) << 4));
}

void VideoPokeCell(int x, int y, uint8_t ch, uint8_t attr) {
  if (OnScreen(x, y)) SetCell(x, y, ch, attr);
}

uint8_t VideoGetMode() {
  return video.mode;
}

void VideoSetMode(uint8_t mode) {
  // Setting a text mode clears the screen; the window, attribute and cursor start afresh.
  video.mode = mode;
  video.attr = 0x07;
  video.left = video.top = 1;
  video.right = kScreenColumns;
  video.bottom = kScreenRows;
  for (int y = 1; y <= kScreenRows; ++y) FillRow(y, 1, kScreenColumns, 0x07);
  MoveCursor(1, 1);
  Changed();
}

void VideoSetCursorShape(uint8_t startLine, uint8_t endLine) {
  if (startLine == video.cursorStart && endLine == video.cursorEnd) return;
  video.cursorStart = startLine;
  video.cursorEnd = endLine;
  Changed();
}

void VideoGetCursorShape(uint8_t& startLine, uint8_t& endLine) {
  startLine = video.cursorStart;
  endLine = video.cursorEnd;
}

uint32_t VideoChangeCount() {
  return video.changes;
}

uint32_t VideoTakeDirtyRows() {
  uint32_t rows = video.dirtyRows;
  video.dirtyRows = 0;
  return rows;
}

void VideoReset() {
  uint32_t changes = video.changes;
  video = VideoState{};
  video.changes = changes + 1;                // the counter never runs backwards
  video.dirtyRows = (1u << kScreenRows) - 1;  // the renderer redraws everything
}
