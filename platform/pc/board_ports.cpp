#include <new>

#include "platform/host/wire.h"
#include "platform/pc/fossil_functions.h"
#include "platform/pc/machine.h"

// The board's serial ports: a UART plugged in for a port, or the resident FOSSIL driver
// loaded for it, each put on the bus as a device, with its interrupt wired to the PICs and
// the FOSSIL driver connected to the board's memory, keyboard buffer and screen.

namespace {

// Only the model holding the wire watches it (a port's UART and its FOSSIL driver share
// one).
int LineIdleFds(const SerialLine& line, IdleWatch* watches, int room) {
  return SerialHoldsWire(line) ? WireIdleFds(line.wire, watches, room) : 0;
}

// A model's own changes and its wire's (a byte arrived, the caller went).
uint32_t LineChanges(uint32_t own, const SerialLine& line) {
  return own + (line.wire != nullptr ? WireChanges(line.wire) : 0);
}

// --- A UART on the bus ------------------------------------------------------------------------

Uart16550& UartOf(void* context) {
  return *static_cast<Uart16550*>(context);
}

uint8_t UartDeviceRead(void* context, uint16_t offset) {
  return UartRead(UartOf(context), offset);
}
void UartDeviceWrite(void* context, uint16_t offset, uint8_t value) {
  UartWrite(UartOf(context), offset, value);
}
void UartDeviceAdvance(void* context, int64_t nowUs) {
  UartAdvance(UartOf(context), nowUs);
}
int UartDeviceIdleFds(void* context, IdleWatch* watches, int room) {
  return LineIdleFds(UartOf(context).line, watches, room);
}
int64_t UartDeviceNextEventUs(void* context, int64_t nowUs) {
  return UartNextEventUs(UartOf(context), nowUs);
}
uint32_t UartDeviceChanges(void* context) {
  const Uart16550& u = UartOf(context);
  return LineChanges(u.changes, u.line);
}
void UartDeviceRelease(void* context) {
  UartPowerOff(UartOf(context));
}

// --- The FOSSIL driver on the bus -------------------------------------------------------------

FossilPort& PortOf(void* context) {
  return *static_cast<FossilPort*>(context);
}

void FossilDeviceAdvance(void* context, int64_t nowUs) {
  FossilAdvance(PortOf(context), nowUs);
}
int FossilDeviceIdleFds(void* context, IdleWatch* watches, int room) {
  return LineIdleFds(PortOf(context).line, watches, room);
}
int64_t FossilDeviceNextEventUs(void* context, int64_t nowUs) {
  return FossilNextEventUs(PortOf(context), nowUs);
}
uint32_t FossilDeviceChanges(void* context) {
  const FossilPort& p = PortOf(context);
  return LineChanges(p.changes, p.line);
}
void FossilDeviceRelease(void* context) {
  FossilUnload(PortOf(context));
}

// The driver's calls run on the board the program runs on (interrupt 14h comes through
// Intr), so the waits and the memory are the program's view of it.
Machine& BoardOf(void* context) {
  return *static_cast<Machine*>(context);
}

uint8_t FossilPeek(void*, uint16_t segment, uint16_t offset) {
  return PeekByte(segment, offset);
}
void FossilPoke(void*, uint16_t segment, uint16_t offset, uint8_t value) {
  PokeByte(segment, offset, value);
}
bool FossilKeyPressed(void*) {
  return KeyPressed();
}
uint8_t FossilReadKey(void* context) {
  return KeyboardTake(BoardOf(context).keyboard);
}
void FossilWriteChar(void* context, uint8_t ch) {
  VideoWriteChar(BoardOf(context).video, ch);
}
// The screen coordinates the driver uses, from 0,0 at the top left, against the window
// the video routines keep the cursor in (1-based, relative to its top left).
void FossilSetCursor(void* context, int column, int row) {
  VideoState& video = BoardOf(context).video;
  int left, top, right, bottom;
  VideoGetWindow(video, left, top, right, bottom);
  VideoGotoXY(video, column + 2 - left, row + 2 - top);
}
void FossilGetCursor(void* context, int& column, int& row) {
  const VideoState& video = BoardOf(context).video;
  int left, top, right, bottom;
  VideoGetWindow(video, left, top, right, bottom);
  column = VideoWhereX(video) + left - 2;
  row = VideoWhereY(video) + top - 2;
}
void FossilPump(void*) {
  MachinePump();
}
void FossilWaitForEvent(void*, int64_t maxUs) {
  MachineWaitForEvent(maxUs);
}
void FossilIdleWait(void*, int maxMs) {
  IdleWait(maxMs);
}

FossilBoard FossilBoardOf(Machine& m) {
  FossilBoard board;
  board.context = &m;
  board.peek = FossilPeek;
  board.poke = FossilPoke;
  board.keyPressed = FossilKeyPressed;
  board.readKey = FossilReadKey;
  board.writeChar = FossilWriteChar;
  board.setCursor = FossilSetCursor;
  board.getCursor = FossilGetCursor;
  board.screenColumns = kScreenColumns;
  board.screenRows = kScreenRows;
  board.pump = FossilPump;
  board.waitForEvent = FossilWaitForEvent;
  board.idleWait = FossilIdleWait;
  return board;
}

ServiceCall FossilOnBoard(Registers& regs) {
  return FossilService(MachineCurrent().fossil, regs);
}

}  // namespace

Uart16550* UartAttach(const UartConfig& config, Wire* wire) {
  Machine& m = MachineCurrent();
  std::unique_ptr<Uart16550> uart(new (std::nothrow) Uart16550{});
  if (uart == nullptr) return nullptr;
  UartPowerOn(*uart, config, wire, MachineIrqLine(config.irq & 15), MachineNowUs());
  MachineDevice device;
  device.context = uart.get();
  device.firstPort = config.base;
  device.portCount = kUartRegisterCount;
  device.read = UartDeviceRead;
  device.write = UartDeviceWrite;
  device.advance = UartDeviceAdvance;
  device.idleFds = UartDeviceIdleFds;
  device.nextEventUs = UartDeviceNextEventUs;
  device.changes = UartDeviceChanges;
  device.release = UartDeviceRelease;
  m.devices.push_back(device);
  m.uarts.push_back(std::move(uart));
  return m.uarts.back().get();
}

bool FossilAttach(const FossilConfig& config, Wire* wire) {
  Machine& m = MachineCurrent();
  m.fossil.board = FossilBoardOf(m);
  FossilPort* port = FossilLoad(m.fossil, config, wire, MachineNowUs());
  if (port == nullptr) return false;
  m.services[kFossilInterrupt] = FossilOnBoard;
  MachineDevice device;
  device.context = port;
  device.advance = FossilDeviceAdvance;
  device.idleFds = FossilDeviceIdleFds;
  device.nextEventUs = FossilDeviceNextEventUs;
  device.changes = FossilDeviceChanges;
  device.release = FossilDeviceRelease;
  m.devices.push_back(device);
  return true;
}
