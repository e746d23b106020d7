#pragma once
#include <cstdint>

#include "platform/pc/registers.h"

// The PC's text screen: 80 x 25 cells of a CP437 character and an attribute (low nibble
// foreground, high nibble background, bit 7 blink), a text window, a cursor relative to
// the window and a current attribute, as the BIOS and the CRT routines keep them; and the
// video BIOS (interrupt 10h) in the adapter's ROM.

constexpr int kScreenColumns = 80;
constexpr int kScreenRows = 25;

struct VideoCell {
  uint8_t ch = ' ';
  uint8_t attr = 0x07;
};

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
  // Where BEL goes: a short beep of hz (the board connects the speaker).
  using Bell = void (*)(void* context, uint16_t hz);
  Bell bell = nullptr;
  void* bellContext = nullptr;
};

// Cell at absolute column x, row y (1-based); for the renderer and for tests.
const VideoCell& VideoCellAt(const VideoState& video, int x, int y);

// Teletype write at the cursor: BS moves left (not past column 1), CR to column 1, LF one
// row down (scrolling the window at its bottom), BEL beeps; every other byte is shown as
// its CP437 glyph. Wraps at the window's right edge and scrolls at its bottom.
void VideoWriteChar(VideoState& video, uint8_t ch);

// The ANSI screen's text write: ch shown as its glyph (control characters too) at the
// cursor in the current attribute; the cursor moves right but stays in the window's
// right-most column, so the text never wraps and the window never scrolls.
void VideoWriteGlyph(VideoState& video, uint8_t ch);

// LF whose row scrolled in at the window's bottom is blank in fillAttr.
void VideoLineFeed(VideoState& video, uint8_t fillAttr);

// Fill the window with blanks in the current attribute, cursor home.
void VideoClearWindow(VideoState& video);
// Blank from the cursor to the window's right edge.
void VideoClearEol(VideoState& video);

// Cursor relative to the window; a position outside the window is ignored.
void VideoGotoXY(VideoState& video, int x, int y);
int VideoWhereX(const VideoState& video);
int VideoWhereY(const VideoState& video);

// Text window in absolute coordinates (1-based, inclusive); the cursor goes to its top left.
void VideoSetWindow(VideoState& video, int left, int top, int right, int bottom);
void VideoGetWindow(const VideoState& video, int& left, int& top, int& right, int& bottom);

uint8_t VideoGetAttr(const VideoState& video);
void VideoSetAttr(VideoState& video, uint8_t attr);
void VideoSetForeground(VideoState& video, uint8_t colour);  // 0..15; bit 4 sets blink
void VideoSetBackground(VideoState& video, uint8_t colour);  // 0..7

// Direct write of one cell (absolute position), without touching the cursor or window.
void VideoPokeCell(VideoState& video, int x, int y, uint8_t ch, uint8_t attr);

// BIOS video mode (2, 3 or 7) and cursor shape (start and end scan lines).
uint8_t VideoGetMode(const VideoState& video);
void VideoSetMode(VideoState& video, uint8_t mode);
void VideoSetCursorShape(VideoState& video, uint8_t startLine, uint8_t endLine);
void VideoGetCursorShape(const VideoState& video, uint8_t& startLine, uint8_t& endLine);

// Renderer support: a counter raised by every change, and the rows changed since the
// renderer last looked (bit y-1 for row y).
uint32_t VideoChangeCount(const VideoState& video);
uint32_t VideoTakeDirtyRows(VideoState& video);

// Back to the power-on state (mode 3, whole-screen window, attribute 07h, blank screen);
// the bell stays connected.
void VideoReset(VideoState& video);

// Interrupt 10h: set mode (00h), cursor shape (01h), get mode (0Fh), EGA/VGA information
// (12h BL=10h), font information (11h AL=30h).
void VideoBiosService(VideoState& video, Registers& regs);

// --- On the board the program runs on ----------------------------------------------------
// The same on the video memory of the board the program runs on.
const VideoCell& VideoCellAt(int x, int y);
void VideoWriteChar(uint8_t ch);
void VideoWriteGlyph(uint8_t ch);
void VideoLineFeed(uint8_t fillAttr);
void VideoClearWindow();
void VideoClearEol();
void VideoGotoXY(int x, int y);
int VideoWhereX();
int VideoWhereY();
void VideoSetWindow(int left, int top, int right, int bottom);
void VideoGetWindow(int& left, int& top, int& right, int& bottom);
uint8_t VideoGetAttr();
void VideoSetAttr(uint8_t attr);
void VideoSetForeground(uint8_t colour);
void VideoSetBackground(uint8_t colour);
void VideoPokeCell(int x, int y, uint8_t ch, uint8_t attr);
uint8_t VideoGetMode();
void VideoSetMode(uint8_t mode);
void VideoSetCursorShape(uint8_t startLine, uint8_t endLine);
void VideoGetCursorShape(uint8_t& startLine, uint8_t& endLine);
uint32_t VideoChangeCount();
uint32_t VideoTakeDirtyRows();
void VideoReset();
