/*
 * Puts a serial driver test on a simulated PC whose UART or FOSSIL sits on an in-memory wire.
 * DriversRigStart comes first, since it replaces the machine and clears the probe state that the
 * other calls build on. The probe is a second window of eight I/O ports: accesses made there are
 * forwarded to the real UART base, with writes logged and injected errors mixed into reads.
 */
#include "tests/support/drivers_rig.h"

#include "platform/host/wire.h"
#include "platform/pc/bios.h"
#include "platform/pc/fossil.h"
#include "tests/support/machine_rig.h"
#include "transport/port.h"
#include "transport/uart_driver.h"

namespace {

struct Probe {
  uint16_t uartBase = 0;
  uint8_t injected = 0;
  std::vector<std::pair<uint8_t, uint8_t>> writes;
};
Probe probe;

constexpr uint16_t kIer = 1, kIir = 2, kLsr = 5;

uint8_t ProbeRead(void*, uint16_t offset) {
  uint8_t value = Inp(uint16_t(probe.uartBase + offset));
  // Keeps the chip's top two bits and sets the rest to 06h, a line status interrupt, so C1h reads
  // as C6h. IER bit 2 gates it, as on real hardware.
  if (offset == kIir && probe.injected != 0 && (Inp(probe.uartBase + kIer) & 0x04))
    value = uint8_t((value & 0xC0) | 0x06);
  if (offset == kLsr) {
    // Clearing after the merge makes the errors show once; the next IIR read passes through
    // unchanged.
    value |= probe.injected;
    probe.injected = 0;
  }
  return value;
}

void ProbeWrite(void*, uint16_t offset, uint8_t value) {
  probe.writes.emplace_back(uint8_t(offset), value);
  Outp(uint16_t(probe.uartBase + offset), value);
}

}  // namespace

void DriversRigStart() {
  // Slots count from 1. Ports close while the old machine still exists.
  for (int slot = 1; slot <= kPortTableSlots; ++slot) {
    ComPort*& port = PortTable[slot];
    if (port != nullptr && port->closeRoutine != nullptr) port->closeRoutine(port);
    port = nullptr;
  }
  static std::unique_ptr<MachineRig> rig;
  rig.reset();  // the last test's board and its devices go first
  rig = std::make_unique<MachineRig>();
  BiosSetModel(0xFC, 1);
  UartResetEntries();
  UartResetAddressTable();
  probe = Probe{};
  PortResult = 0;
}

Wire* DriversRigUart(uint16_t base, uint8_t irq, UartVariant variant, int32_t baud, bool nopace) {
  Wire* wire = WireOpenMemory();
  UartConfig config;
  config.base = base;
  config.irq = irq;
  config.variant = variant;
  config.baud = baud;
  config.nopace = nopace;
  UartAttach(config, wire);
  return wire;
}

Wire* DriversRigFossil(uint8_t port, int32_t baud, bool nopace) {
  Wire* wire = WireOpenMemory();
  FossilConfig config;
  config.port = port;
  config.baud = baud;
  config.nopace = nopace;
  FossilAttach(config, wire);
  return wire;
}

void DriversRigProbe(uint16_t probeBase, uint16_t uartBase) {
  probe.uartBase = uartBase;
  MachineDevice device;
  device.firstPort = probeBase;
  device.portCount = 8;
  device.read = ProbeRead;
  device.write = ProbeWrite;
  MachineAddDevice(device);
}

void DriversRigInjectLineErrors(uint8_t lsrBits) {
  probe.injected |= lsrBits;
}

std::vector<std::pair<uint8_t, uint8_t>> DriversRigProbeWrites() {
  return probe.writes;
}

void DriversRigClearProbeWrites() {
  probe.writes.clear();
}
