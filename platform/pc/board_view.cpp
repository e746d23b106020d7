/*
 * Forwards each call to the matching chip function, passing it the video, keyboard or speaker
 * state of the machine that MachineCurrent returns at that moment. The wrappers keep no state of
 * their own, so switching the current machine redirects the next call. Most share their name with
 * the chip function and differ only in lacking the state argument, which is how overload
 * resolution picks the chip's version instead of recursing.
 */
#include "platform/pc/machine.h"

// The program's view of the board's video memory, keyboard buffer and speaker: each chip's
// functions on the board the program runs on (KeyPressed and SpeakerTone, which involve the
// bus and the console, are with the bus in machine.cpp).

namespace {

// Looked up afresh on each call; a cached reference would go on pointing at the earlier board once
// another becomes current.
VideoState& Video() {
  return MachineCurrent().video;
}

}  // namespace

const VideoCell& VideoCellAt(int x, int y) {
  return VideoCellAt(Video(), x, y);
}
void VideoWriteChar(uint8_t ch) {
  VideoWriteChar(Video(), ch);
}
void VideoWriteGlyph(uint8_t ch) {
  VideoWriteGlyph(Video(), ch);
}
void VideoLineFeed(uint8_t fillAttr) {
  VideoLineFeed(Video(), fillAttr);
}
void VideoClearWindow() {
  VideoClearWindow(Video());
}
void VideoClearEol() {
  VideoClearEol(Video());
}
void VideoGotoXY(int x, int y) {
  VideoGotoXY(Video(), x, y);
}
int VideoWhereX() {
  return VideoWhereX(Video());
}
int VideoWhereY() {
  return VideoWhereY(Video());
}
void VideoSetWindow(int left, int top, int right, int bottom) {
  VideoSetWindow(Video(), left, top, right, bottom);
}
void VideoGetWindow(int& left, int& top, int& right, int& bottom) {
  VideoGetWindow(Video(), left, top, right, bottom);
}
uint8_t VideoGetAttr() {
  return VideoGetAttr(Video());
}
void VideoSetAttr(uint8_t attr) {
  VideoSetAttr(Video(), attr);
}
void VideoSetForeground(uint8_t colour) {
  VideoSetForeground(Video(), colour);
}
void VideoSetBackground(uint8_t colour) {
  VideoSetBackground(Video(), colour);
}
void VideoPokeCell(int x, int y, uint8_t ch, uint8_t attr) {
  VideoPokeCell(Video(), x, y, ch, attr);
}
uint8_t VideoGetMode() {
  return VideoGetMode(Video());
}
void VideoSetMode(uint8_t mode) {
  VideoSetMode(Video(), mode);
}
void VideoSetCursorShape(uint8_t startLine, uint8_t endLine) {
  VideoSetCursorShape(Video(), startLine, endLine);
}
void VideoGetCursorShape(uint8_t& startLine, uint8_t& endLine) {
  VideoGetCursorShape(Video(), startLine, endLine);
}
uint32_t VideoChangeCount() {
  return VideoChangeCount(Video());
}
uint32_t VideoTakeDirtyRows() {
  return VideoTakeDirtyRows(Video());
}
void VideoReset() {
  VideoReset(Video());
}

// Goes straight to the buffer: no machine pump or idle wait happens here.
uint8_t ReadKey() {
  return KeyboardTake(MachineCurrent().keyboard);
}
void KeyboardPush(uint8_t key) {
  KeyboardPush(MachineCurrent().keyboard, key);
}
void KeyboardPushExtended(uint8_t scanCode) {
  KeyboardPushExtended(MachineCurrent().keyboard, scanCode);
}
// Replaces the whole keyboard state, not just the waiting keys.
void KeyboardClear() {
  MachineCurrent().keyboard = Keyboard{};
}
int KeyboardPending() {
  return KeyboardPending(MachineCurrent().keyboard);
}

// Tone 0 stands for silence and goes through SpeakerStart like other tones.
void SpeakerOff() {
  SpeakerStart(MachineCurrent().speaker, 0);
}
uint16_t SpeakerCurrentTone() {
  return MachineCurrent().speaker.tone;
}
uint32_t SpeakerToneCount() {
  return MachineCurrent().speaker.toneCount;
}
// Unlike SpeakerOff, this bypasses SpeakerStart and also puts toneCount back to its initial value.
void SpeakerReset() {
  MachineCurrent().speaker = Speaker{};
}
