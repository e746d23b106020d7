/*
 * Keeps an 80 x 25 text screen in a VideoState that the caller passes to every function. Text
 * writes, clears and scrolls end in SetCell, FillRow or ScrollWindowUp, which compare before they
 * store, so output that leaves the cells as they were marks no row dirty. MoveCursor raises the
 * change count without marking a row. A renderer can therefore poll VideoChangeCount and then
 * collect the touched rows with VideoTakeDirtyRows. Cell and cursor coordinates are absolute and
 * 1-based, and the text routines rely on the cursor staying inside the window.
 */
#include "platform/pc/video.h"

#include <cstddef>
#include <cstring>

namespace {

constexpr uint16_t kBellHz = 800;          // the CRT routines' beep: 800 Hz for a short moment
constexpr uint16_t kCharacterHeight = 16;  // VGA text font

void Changed(VideoState& video) {
  ++video.changes;
}

// Does no range check: x must be 1..80 and y 1..25, which callers ensure through the cursor's
// limits or OnScreen. Row 25 is stored at index 24 and marks bit 24.
void SetCell(VideoState& video, int x, int y, uint8_t ch, uint8_t attr) {
  VideoCell& cell = video.cells[y - 1][x - 1];
  if (cell.ch == ch && cell.attr == attr) return;
  cell.ch = ch;
  cell.attr = attr;
  video.dirtyRows |= 1u << (y - 1);
  Changed(video);
}

// Blanks columns fromX..toX of row y in attr, the row marked when any cell changes.
void FillRow(VideoState& video, int y, int fromX, int toX, uint8_t attr) {
  VideoCell* cell = &video.cells[y - 1][fromX - 1];
  bool changed = false;
  for (int x = fromX; x <= toX; ++x, ++cell) {
    changed |= cell->ch != ' ' || cell->attr != attr;
    cell->ch = ' ';
    cell->attr = attr;
  }
  if (!changed) return;
  video.dirtyRows |= 1u << (y - 1);
  Changed(video);
}

void MoveCursor(VideoState& video, int x, int y) {
  if (x == video.cursorX && y == video.cursorY) return;
  video.cursorX = x;
  video.cursorY = y;
  Changed(video);
}

// Moves the window's rows up by one, a row's part in the window at a time, and blanks its
// bottom row in fillAttr. A row that comes out as it was is not marked.
void ScrollWindowUp(VideoState& video, uint8_t fillAttr) {
  // For a full-width window this is 80 cells of two bytes, 160 in all. VideoCell has no padding,
  // so comparing and copying raw bytes is exact.
  const std::size_t bytes = std::size_t(video.right - video.left + 1) * sizeof(VideoCell);
  bool changed = false;
  for (int y = video.top; y < video.bottom; ++y) {
    VideoCell* row = &video.cells[y - 1][video.left - 1];
    // Index y is row y + 1, because the array counts from 0. Going from top to bottom, each row is
    // read before it is overwritten. A one-row window skips the loop and is only blanked.
    const VideoCell* below = &video.cells[y][video.left - 1];
    if (std::memcmp(row, below, bytes) == 0) continue;
    std::memcpy(row, below, bytes);
    video.dirtyRows |= 1u << (y - 1);
    changed = true;
  }
  if (changed) Changed(video);
  FillRow(video, video.bottom, video.left, video.right, fillAttr);
}

// Keeps the column; only a CR or a wrap returns the cursor to the window's left edge.
void LineFeed(VideoState& video, uint8_t fillAttr) {
  if (video.cursorY < video.bottom) {
    MoveCursor(video, video.cursorX, video.cursorY + 1);
  } else {
    ScrollWindowUp(video, fillAttr);
  }
}

void Beep(VideoState& video) {
  if (video.bell != nullptr) video.bell(video.bellContext, kBellHz);
}

bool OnScreen(int x, int y) {
  return x >= 1 && x <= kScreenColumns && y >= 1 && y <= kScreenRows;
}

}  // namespace

const VideoCell& VideoCellAt(const VideoState& video, int x, int y) {
  // Static so that the returned reference stays valid; a position off the screen reads as a blank
  // in attribute 07h.
  static const VideoCell outside;
  return OnScreen(x, y) ? video.cells[y - 1][x - 1] : outside;
}

void VideoWriteChar(VideoState& video, uint8_t ch) {
  switch (ch) {
    case 7:
      Beep(video);
      return;
    case 8:
      // Backspace only moves the cursor and leaves the character there; at the window's left edge
      // it does nothing.
      if (video.cursorX > video.left) MoveCursor(video, video.cursorX - 1, video.cursorY);
      return;
    case 10:
      LineFeed(video, video.attr);
      return;
    case 13:
      MoveCursor(video, video.left, video.cursorY);
      return;
    default:
      break;
  }
  SetCell(video, video.cursorX, video.cursorY, ch, video.attr);
  if (video.cursorX < video.right) {
    MoveCursor(video, video.cursorX + 1, video.cursorY);
    return;
  }
  // Filling the bottom right cell scrolls immediately: in a full-screen window, a character
  // written at column 80 of row 25 ends up on row 24.
  MoveCursor(video, video.left, video.cursorY);  // wrap at once, as the CRT routines do
  LineFeed(video, video.attr);
}

void VideoWriteGlyph(VideoState& video, uint8_t ch) {
  SetCell(video, video.cursorX, video.cursorY, ch, video.attr);
  // The next glyph then overwrites this same cell.
  if (video.cursorX == video.right) return;
  ++video.cursorX;
  Changed(video);
}

void VideoLineFeed(VideoState& video, uint8_t fillAttr) {
  LineFeed(video, fillAttr);
}

void VideoClearWindow(VideoState& video) {
  for (int y = video.top; y <= video.bottom; ++y)
    FillRow(video, y, video.left, video.right, video.attr);
  MoveCursor(video, video.left, video.top);
}

void VideoClearEol(VideoState& video) {
  FillRow(video, video.cursorY, video.cursorX, video.right, video.attr);
}

void VideoGotoXY(VideoState& video, int x, int y) {
  // With a window spanning columns 10 to 20, x = 11 gives column 20 and is accepted, while x = 12
  // gives 21 and leaves the cursor where it was.
  int absX = video.left + x - 1;
  int absY = video.top + y - 1;
  if (x < 1 || y < 1 || absX > video.right || absY > video.bottom) return;
  MoveCursor(video, absX, absY);
}

int VideoWhereX(const VideoState& video) {
  return video.cursorX - video.left + 1;
}
int VideoWhereY(const VideoState& video) {
  return video.cursorY - video.top + 1;
}

// These checks keep the window on the screen and at least one cell in size, which the unchecked
// cell indexing elsewhere depends on. A rejected call changes neither window nor cursor.
void VideoSetWindow(VideoState& video, int left, int top, int right, int bottom) {
  if (left < 1 || top < 1 || right > kScreenColumns || bottom > kScreenRows || left > right ||
      top > bottom)
    return;  // the CRT routines ignore an impossible window
  video.left = left;
  video.top = top;
  video.right = right;
  video.bottom = bottom;
  MoveCursor(video, left, top);
}

void VideoGetWindow(const VideoState& video, int& left, int& top, int& right, int& bottom) {
  left = video.left;
  top = video.top;
  right = video.right;
  bottom = video.bottom;
}

uint8_t VideoGetAttr(const VideoState& video) {
  return video.attr;
}
void VideoSetAttr(VideoState& video, uint8_t attr) {
  video.attr = attr;
}

void VideoSetForeground(VideoState& video, uint8_t colour) {
  // Any colour above 15 blinks and any other clears blink. Attribute 17h with colour 20 becomes
  // 94h: background 1 kept, foreground 4, blink on.
  uint8_t blink = colour > 15 ? 0x80 : 0x00;
  video.attr = uint8_t((video.attr & 0x70) | (colour & 0x0F) | blink);
}

void VideoSetBackground(VideoState& video, uint8_t colour) {
  // The mask 8Fh keeps blink and foreground, and only three bits of colour count, so colour 9 on
  // attribute 07h gives 17h.
  video.attr = uint8_t((video.attr & 0x8F) | ((colour & 0x07) << 4));
}

void VideoPokeCell(VideoState& video, int x, int y, uint8_t ch, uint8_t attr) {
  if (OnScreen(x, y)) SetCell(video, x, y, ch, attr);
}

uint8_t VideoGetMode(const VideoState& video) {
  return video.mode;
}

void VideoSetMode(VideoState& video, uint8_t mode) {
  // Setting a text mode clears the screen; the window, attribute and cursor start afresh.
  video.mode = mode;
  video.attr = 0x07;
  video.left = video.top = 1;
  video.right = kScreenColumns;
  video.bottom = kScreenRows;
  for (int y = 1; y <= kScreenRows; ++y) FillRow(video, y, 1, kScreenColumns, 0x07);
  MoveCursor(video, 1, 1);
  // Counted unconditionally, so a mode set is noticed even when the screen was already blank with
  // the cursor at home.
  Changed(video);
}

void VideoSetCursorShape(VideoState& video, uint8_t startLine, uint8_t endLine) {
  if (startLine == video.cursorStart && endLine == video.cursorEnd) return;
  video.cursorStart = startLine;
  video.cursorEnd = endLine;
  Changed(video);
}

void VideoGetCursorShape(const VideoState& video, uint8_t& startLine, uint8_t& endLine) {
  startLine = video.cursorStart;
  endLine = video.cursorEnd;
}

uint32_t VideoChangeCount(const VideoState& video) {
  return video.changes;
}

uint32_t VideoTakeDirtyRows(VideoState& video) {
  // Reading also clears: a second call returns 0 until another cell changes. The change count is
  // left alone.
  uint32_t rows = video.dirtyRows;
  video.dirtyRows = 0;
  return rows;
}

void VideoReset(VideoState& video) {
  // Saved first because the assignment below replaces the whole state, including the counter and
  // the bell connection.
  const uint32_t changes = video.changes;
  const VideoState::Bell bell = video.bell;
  void* const bellContext = video.bellContext;
  video = VideoState{};
  video.changes = changes + 1;                // the counter never runs backwards
  // Sets bits 0 to 24, one per row; a fresh state has none set, although the cells may just have
  // changed.
  video.dirtyRows = (1u << kScreenRows) - 1;  // the renderer redraws everything
  video.bell = bell;
  video.bellContext = bellContext;
}

// Dispatches on AH; a function or subfunction not handled here leaves the registers and the screen
// untouched.
void VideoBiosService(VideoState& video, Registers& r) {
  switch (r.ah()) {
    case 0x00:
      // Bit 7 of AL is dropped, so 83h sets mode 3 and blanks the screen just as 03h does.
      VideoSetMode(video, r.al() & 0x7F);
      break;
    case 0x01:
      VideoSetCursorShape(video, uint8_t(r.cx >> 8), uint8_t(r.cx & 0xFF));
      break;
    case 0x0F:
      r.setAl(VideoGetMode(video));
      r.setAh(kScreenColumns);
      r.setBh(0);  // page 0
      break;
    case 0x12:
      if (r.bl() == 0x10) {  // EGA/VGA information: colour, 256 KB
        r.setBh(0);
        r.setBl(3);
      }
      break;
    case 0x11:
      if (r.al() == 0x30 && r.bh() == 0) {  // font information
        r.cx = kCharacterHeight;
        // DL receives the last row's number counted from 0, 24 here, while DH is preserved.
        r.dx = uint16_t((r.dx & 0xFF00) | (kScreenRows - 1));
      }
      break;
    default:
      break;
  }
}
