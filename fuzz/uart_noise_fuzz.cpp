// The UART driver on a noisy line: bytes arrive through the UART model at line speed, some
// with parity, framing or break errors, some lost to overruns while interrupts are off or
// to a full buffer, while the program reads, writes, flushes and changes the line. The
// driver delivers what it received in order and never more, keeps its buffers consistent,
// reports only its own result codes, and gives the interrupt vector back and masks its IRQ at the
// end.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/host/clock.h"
#include "platform/host/wire.h"
#include "platform/pc/machine.h"
#include "tests/support/drivers_rig.h"
#include "tests/support/machine_rig.h"
#include "transport/port.h"
#include "transport/uart_driver.h"

namespace {

constexpr uint16_t kCom1 = 0x3F8;
constexpr uint16_t kHidden = 0x6F8;  // the UART itself, reached through the noisy probe
constexpr uint8_t kCom1Vector = 0x0C;

constexpr UartVariant kVariants[] = {UartVariant::Uart8250B, UartVariant::Uart16450,
                                     UartVariant::Uart16550, UartVariant::Uart16550A};
constexpr int32_t kBauds[] = {2400, 9600, 19200, 38400, 57600, 115200, 300, 50};
constexpr uint16_t kSizes[] = {10, 11, 16, 33, 64, 200, 2048, 9};

// The fuzz input read as a stream of bytes; 0 once it is used up.
struct Input {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool more() const { return at < size; }
  uint8_t next() { return at < size ? data[at++] : 0; }
};

// True when every byte of part occurs in whole in the same order.
bool InOrder(const std::string& part, const std::string& whole) {
  size_t at = 0;
  for (char c : part) {
    at = whole.find(c, at);
    if (at == std::string::npos) return false;
    ++at;
  }
  return true;
}

bool BuffersConsistent(const ComPort* p) {
  const auto inside = [](const uint8_t* q, const uint8_t* start, const uint8_t* end) {
    return q >= start && q < end;
  };
  return p->inCount <= p->inSize && p->outCount <= p->outSize &&
         p->inEnd == p->inStart + p->inSize && p->outEnd == p->outStart + p->outSize &&
         inside(p->inRead, p->inStart, p->inEnd) && inside(p->inWrite, p->inStart, p->inEnd) &&
         inside(p->outRead, p->outStart, p->outEnd) && inside(p->outWrite, p->outStart, p->outEnd);
}

bool ReceiveResult(uint16_t code) {
  return code == kPortOk || code == kPortOverrun || code == kPortParityError ||
         code == kPortFramingError || code == kPortOverflow;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  DriversRigStart();
  SelectUartDriver();
  Wire* wire = DriversRigUart(kHidden, 4, kVariants[in.next() % 4], kBauds[in.next() % 6]);
  DriversRigProbe(kCom1, kHidden);

  ComPort* port = nullptr;
  const uint16_t inSize = kSizes[in.next() % 8], outSize = kSizes[in.next() % 8];
  PortOpenKeep(port, 0, inSize, outSize);
  if (inSize < 10 || outSize < 10) {
    FuzzRequire(port == nullptr && PortResult == kPortBadArgument, "a bad size is refused");
    MachineReset();
    return 0;
  }
  FuzzRequire(port != nullptr, "the port opens");

  std::string fed, received, accepted, sent;
  while (in.more()) {
    const uint8_t op = in.next();
    const uint8_t arg = in.next();
    switch (op % 8) {
      case 0: {  // the caller sends some bytes
        std::string bytes;
        for (int i = 0; i <= arg % 32 && in.more(); ++i) bytes += char(in.next());
        WireMemoryFeed(wire, bytes);
        fed += bytes;
        break;
      }
      case 1:  // the next frame arrives damaged
        DriversRigInjectLineErrors(uint8_t(arg & 0x1E));
        break;
      case 2:
        MachineRigRun(arg % 20);
        break;
      case 3: {  // a program that keeps interrupts off too long
        const bool previous = DisableInterrupts();
        MachineRigRun(arg % 20);
        RestoreInterrupts(previous);
        break;
      }
      case 4:
        for (int i = 0; i < arg % 64 && PortCharReady(port); ++i) {
          uint8_t ch = 0;
          PortGetChar(port, ch);
          FuzzRequire(ReceiveResult(PortResult), "a fetch reports a line condition or nothing");
          received += char(ch);
        }
        break;
      case 5:
        for (int i = 0; i < arg % 32; ++i) {
          PortPutChar(port, uint8_t(arg + i));
          FuzzRequire(PortResult == kPortOk || PortResult == kPortOverflow,
                      "a character is queued or refused as an overflow");
          if (PortResult == kPortOk) accepted += char(arg + i);
        }
        break;
      case 6:
        PortFlush(port, arg & 1, arg & 2);
        break;
      case 7:
        PortSetLine(port, kBauds[arg % 8], uint8_t(arg / 8 % 5), uint8_t(5 + arg / 40 % 4),
                    uint8_t(1 + arg / 160 % 2));
        FuzzRequire(PortResult == kPortOk || PortResult == kPortBadBaudUart,
                    "a line setting is taken or its speed refused");
        break;
    }
    FuzzRequire(BuffersConsistent(port), "the port's buffers stay consistent");
    sent += WireMemoryTakeSent(wire);
    FuzzRequire(InOrder(received, fed), "received bytes are the caller's, in order");
    FuzzRequire(InOrder(sent, accepted), "sent bytes are the program's, in order");
  }

  PortClose(port);
  FuzzRequire(port == nullptr && PortTable[1] == nullptr, "the port is closed");
  FuzzRequire(GetInterruptVector(kCom1Vector) == nullptr, "the interrupt vector is given back");
  FuzzRequire((Inp(0x21) & 0x10) != 0, "the port's IRQ is masked again");
  MachineReset();  // the UART and its wire go with the machine
  return 0;
}
