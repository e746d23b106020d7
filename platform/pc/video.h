#pragma once
#include <cstdint>

// The PC's text screen: 80 x 25 cells of a CP437 character and an attribute (low nibble
// foreground, high nibble background, bit 7 blink), a text window, a cursor relative to
// the window and a current attribute, as the BIOS and the CRT routines keep them.

constexpr int kScreenColumns = 80;
constexpr int kScreenRows = 25;

struct VideoCell {
  uint8_t ch = ' ';
  uint8_t attr = 0x07;
};

// Cell at absolute column x, row y (1-based); for the renderer and for tests.
const VideoCell& VideoCellAt(int x, int y);

// Teletype write at the cursor: BS moves left (not past column 1), CR to column 1, LF one
// row down (scrolling the window at its bottom), BEL rings the speaker; every other byte
// is shown as its CP437 glyph. Wraps at the window's right edge and scrolls at its bottom.
void VideoWriteChar(uint8_t ch);

// The ANSI screen's text write: ch shown as its glyph (control characters too) at the
// cursor in the current attribute; the cursor moves right but stays in the window's
// right-most column, so the text never wraps and the window never scrolls.
void VideoWriteGlyph(uint8_t ch);

// LF whose row scrolled in at the window's bottom is blank in fillAttr.
void VideoLineFeed(uint8_t fillAttr);

void VideoClearWindow();  // fill the window with blanks in the current attribute, cursor home
void VideoClearEol();     // blank from the cursor to the window's right edge

// Cursor relative to the window; a position outside the window is ignored.
void VideoGotoXY(int x, int y);
int VideoWhereX();
int VideoWhereY();

// Text window in absolute coordinates (1-based, inclusive); the cursor goes to its top left.
void VideoSetWindow(int left, int top, int right, int bottom);
void VideoGetWindow(int& left, int& top, int& right, int& bottom);

uint8_t VideoGetAttr();
void VideoSetAttr(uint8_t attr);
void VideoSetForeground(uint8_t colour);  // 0..15; bit 4 of the argument sets blink
void VideoSetBackground(uint8_t colour);  // 0..7

// Direct write of one cell (absolute position), without touching the cursor or window.
void VideoPokeCell(int x, int y, uint8_t ch, uint8_t attr);

// BIOS video mode (2, 3 or 7) and cursor shape (start and end scan lines).
uint8_t VideoGetMode();
void VideoSetMode(uint8_t mode);
void VideoSetCursorShape(uint8_t startLine, uint8_t endLine);
void VideoGetCursorShape(uint8_t& startLine, uint8_t& endLine);

// Renderer support: a counter raised by every change, and the rows changed since the
// renderer last looked (bit y-1 for row y).
uint32_t VideoChangeCount();
uint32_t VideoTakeDirtyRows();

// Back to the power-on state (mode 3, whole-screen window, attribute 07h, blank screen).
void VideoReset();
