#include "platform/host/wire.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <new>
#include <vector>

#include "platform/host/clock.h"
#include "platform/host/telnet.h"
#include "platform/host/utf8.h"

namespace {

// Received bytes held for the device, and encoded bytes held for the endpoint.
constexpr size_t kReceiveRoom = 4096;
constexpr size_t kSendRoom = 4096;
constexpr size_t kReadChunk = 512;
// After an orderly end of file the bytes that came before it are still fed to the device,
// but the carrier drops at the latest this long after the end was seen.
constexpr int64_t kEndGraceUs = 200000;
// A descriptor is read when the idle wait saw it readable or the last read gave data;
// otherwise only this often (a program that never waits still hears its caller).
constexpr int64_t kReadEveryUs = 20000;
// A descriptor that took nothing is tried again when the idle wait saw room, or after this.
constexpr int64_t kWriteRetryUs = 1000;
// Output is gathered into few writes: it leaves once kGatherBytes are waiting, the device
// has nothing more to send (WirePush), or the oldest byte has waited kGatherUs. The age
// decides on a fast line (at 115200 a character takes 87 us, and UTF-8 makes up to three
// bytes of one): a device streaming output is looked at once per gathered write.
constexpr size_t kGatherBytes = 128;
constexpr int64_t kGatherUs = 2000;
// At the close, queued output gets up to kCloseTries looks kCloseWaitMs apart to leave, and
// no more once kCloseStalledTries looks in a row found the endpoint taking nothing.
constexpr int kCloseTries = 100;
constexpr int kCloseStalledTries = 10;
constexpr int kCloseWaitMs = 10;

}  // namespace

struct Wire {
  WireEndpoint endpoint = WireEndpoint::Memory;
  int inFd = -1, outFd = -1;
  bool ownsFds = false;
  int inFlags = -1, outFlags = -1;  // descriptor flags as found, put back at close
  bool inTermiosSaved = false;
  termios inTermios{};

  bool ended = false;      // the connection is over (end of file, error, hang-up)
  bool endAbrupt = false;  // ... without an orderly end of file
  int64_t endSeenUs = 0;
  bool connected = true;

  int64_t lastEmptyReadUs = -kReadEveryUs;
  bool mayRead = true;  // the idle wait saw the descriptor readable, or the last read gave data
  int64_t lastFullWriteUs = -kWriteRetryUs;
  bool mayWrite = true;      // the last write took everything, or the idle wait saw room
  bool pushed = false;       // what is gathered leaves at the next poll
  int64_t gatherFromUs = 0;  // when the oldest waiting byte was queued

  std::deque<uint8_t> received;  // decoded, waiting for the device
  std::vector<uint8_t> sending;  // encoded, waiting for the endpoint
  size_t sendingFrom = 0;

  int holders = 1;
  const void* claimedBy = nullptr;
  uint32_t changes = 0;  // see WireChanges

  bool utf8 = false;
  Utf8Decoder decoder;
  TelnetFilter* telnet = nullptr;
  bool receiving = false;  // the telnet filter is taking the caller's bytes (its sends are answers)

  // The memory endpoint.
  std::string memoryIn;
  std::string memorySent;
  int memoryOutputLimit = -1;
};

namespace {

void MarkEnded(Wire* w, bool abrupt) {
  if (w->ended) return;
  ++w->changes;
  w->ended = true;
  w->endAbrupt = abrupt;
  w->endSeenUs = ClockMonotonicUs();
}

void UpdateConnected(Wire* w) {
  if (!w->ended || !w->connected) return;
  if (w->endAbrupt || w->received.empty() || ClockMonotonicUs() - w->endSeenUs >= kEndGraceUs) {
    ++w->changes;
    w->connected = false;
    w->received.clear();
  }
}

// Decoded input arrives here, from the telnet filter or straight from a read.
void AcceptInput(Wire* w, const uint8_t* bytes, size_t size) {
  ++w->changes;
  for (size_t i = 0; i < size; ++i) {
    uint8_t out;
    if (!w->utf8) {
      w->received.push_back(bytes[i]);
    } else if (Utf8DecodeByte(w->decoder, bytes[i], out)) {
      w->received.push_back(out);
    }
  }
}

void QueueEncoded(Wire* w, const uint8_t* bytes, size_t size) {
  ++w->changes;
  if (w->sendingFrom == w->sending.size()) w->gatherFromUs = ClockMonotonicUs();
  w->sending.insert(w->sending.end(), bytes, bytes + size);
}

void TelnetToDoor(void* context, const uint8_t* bytes, size_t size) {
  AcceptInput(static_cast<Wire*>(context), bytes, size);
}

// Answers to the caller's negotiation are dropped while a send room's worth of output is
// waiting: a client that floods commands and reads nothing would otherwise make the queue
// grow as fast as it can send. The module's own output is held back by WireCanSend.
void TelnetToCaller(void* context, const uint8_t* bytes, size_t size) {
  auto* w = static_cast<Wire*>(context);
  if (w->receiving && w->sending.size() - w->sendingFrom >= kSendRoom) return;
  QueueEncoded(w, bytes, size);
  if (w->receiving) w->pushed = true;  // answers go out at once
}

void ReceiveRaw(Wire* w, const uint8_t* bytes, size_t size) {
  if (w->telnet) {
    w->receiving = true;
    TelnetReceive(w->telnet, bytes, size);
    w->receiving = false;
  } else {
    AcceptInput(w, bytes, size);
  }
}

bool IsLineGone(int error) {
  return error == EPIPE || error == ECONNRESET || error == EIO || error == ENOTCONN ||
         error == ETIMEDOUT || error == EBADF || error == ENXIO;
}

void ReadEndpoint(Wire* w, int64_t now) {
  while (!w->ended && w->received.size() + kReadChunk <= kReceiveRoom) {
    uint8_t buffer[kReadChunk];
    size_t got = 0;
    if (w->endpoint == WireEndpoint::Memory) {
      got = std::min(w->memoryIn.size(), sizeof buffer);
      if (got == 0) return;
      std::copy_n(w->memoryIn.begin(), got, buffer);
      w->memoryIn.erase(0, got);
    } else {
      if (!w->mayRead && now - w->lastEmptyReadUs < kReadEveryUs && now >= w->lastEmptyReadUs)
        return;
      const ssize_t n = read(w->inFd, buffer, sizeof buffer);
      w->mayRead = n > 0;
      if (n < 0) w->lastEmptyReadUs = now;
      if (n == 0) {
        MarkEnded(w, false);
        return;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        if (IsLineGone(errno)) MarkEnded(w, true);
        return;
      }
      got = size_t(n);
    }
    ++w->changes;  // bytes came, even those the telnet filter kept
    ReceiveRaw(w, buffer, got);
  }
}

// True while gathered output may wait for more.
bool Gathering(const Wire* w, int64_t now) {
  return !w->pushed && w->sending.size() - w->sendingFrom < kGatherBytes &&
         now - w->gatherFromUs < kGatherUs && now >= w->gatherFromUs;
}

// A descriptor that had no room is tried again once the idle wait saw it writable, or after
// a while: the machine pumps far more often than a full connection drains.
void WriteEndpoint(Wire* w, int64_t now) {
  if (w->endpoint != WireEndpoint::Memory &&
      ((!w->mayWrite && now - w->lastFullWriteUs < kWriteRetryUs && now >= w->lastFullWriteUs) ||
       Gathering(w, now)))
    return;
  const size_t sentFrom = w->sendingFrom;
  while (w->sendingFrom < w->sending.size() && !(w->ended && w->endAbrupt)) {
    const size_t left = w->sending.size() - w->sendingFrom;
    if (w->endpoint == WireEndpoint::Memory) {
      size_t n = left;
      if (w->memoryOutputLimit >= 0) n = std::min(n, size_t(w->memoryOutputLimit));
      if (n == 0) break;
      w->memorySent.append(reinterpret_cast<const char*>(w->sending.data() + w->sendingFrom), n);
      if (w->memoryOutputLimit >= 0) w->memoryOutputLimit -= int(n);
      w->sendingFrom += n;
      continue;
    }
    const ssize_t n = write(w->outFd, w->sending.data() + w->sendingFrom, left);
    w->mayWrite = n == ssize_t(left);
    if (!w->mayWrite) w->lastFullWriteUs = now;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (IsLineGone(errno)) MarkEnded(w, true);
      break;
    }
    w->sendingFrom += size_t(n);
    if (!w->mayWrite) break;
  }
  if (w->sendingFrom != sentFrom) ++w->changes;  // room on the wire
  if (w->sendingFrom == w->sending.size()) {
    w->pushed = false;
    w->sending.clear();
    w->sendingFrom = 0;
  } else if (w->sendingFrom > kSendRoom) {
    w->sending.erase(w->sending.begin(), w->sending.begin() + long(w->sendingFrom));
    w->sendingFrom = 0;
  }
  if (w->ended && w->endAbrupt) {
    w->sending.clear();
    w->sendingFrom = 0;
  }
}

void MakeNonBlocking(int fd, int& savedFlags) {
  savedFlags = fcntl(fd, F_GETFL);
  if (savedFlags >= 0) fcntl(fd, F_SETFL, savedFlags | O_NONBLOCK);
}

// A terminal on the caller's side is put in raw mode: the door does its own echo.
void MakeRaw(Wire* w) {
  if (!isatty(w->inFd) || tcgetattr(w->inFd, &w->inTermios) != 0) return;
  w->inTermiosSaved = true;
  termios raw = w->inTermios;
  cfmakeraw(&raw);
  tcsetattr(w->inFd, TCSANOW, &raw);
}

Wire* Register(Wire* w) {
  HostWires().open.push_back(w);
  return w;
}

}  // namespace

Wire* WireOpenMemory() {
  Wire* w = new (std::nothrow) Wire{};
  return w == nullptr ? nullptr : Register(w);
}

Wire* WireOpenDescriptors(WireEndpoint endpoint, int inFd, int outFd, bool ownsFds) {
  Wire* w = new (std::nothrow) Wire{};
  if (w == nullptr) {
    if (ownsFds) {
      close(inFd);
      if (outFd != inFd) close(outFd);
    }
    return nullptr;
  }
  w->endpoint = endpoint;
  w->inFd = inFd;
  w->outFd = outFd;
  w->ownsFds = ownsFds;
  MakeRaw(w);
  MakeNonBlocking(inFd, w->inFlags);
  if (outFd != inFd) MakeNonBlocking(outFd, w->outFlags);
  return Register(w);
}

Wire* WireRetain(Wire* w) {
  if (w != nullptr) ++w->holders;
  return w;
}

void WireClaim(Wire* w, const void* user) {
  if (w->claimedBy != user) ++w->changes;
  w->claimedBy = user;
}

bool WireIsClaimedBy(const Wire* w, const void* user) {
  return w->claimedBy == user;
}

void WireClose(Wire* w) {
  if (w == nullptr || --w->holders > 0) return;
  HostWires().open.erase(std::remove(HostWires().open.begin(), HostWires().open.end(), w),
                         HostWires().open.end());
  if (w->endpoint != WireEndpoint::Memory) {
    // What is still queued gets a short chance to leave (the caller should see the last
    // words of the module); a caller who has stopped reading does not hold the end.
    int stalled = 0;
    for (int tries = 0; tries < kCloseTries && stalled < kCloseStalledTries &&
                        w->sendingFrom < w->sending.size() && !w->ended;
         ++tries) {
      const int before = WirePendingOutput(w);
      w->mayWrite = w->pushed = true;
      WriteEndpoint(w, ClockMonotonicUs());
      stalled = WirePendingOutput(w) < before ? 0 : stalled + 1;
      if (w->sendingFrom < w->sending.size()) {
        pollfd room{w->outFd, POLLOUT, 0};
        poll(&room, 1, kCloseWaitMs);
      }
    }
    if (w->inTermiosSaved) tcsetattr(w->inFd, TCSANOW, &w->inTermios);
    if (w->inFd >= 0 && w->inFlags >= 0) fcntl(w->inFd, F_SETFL, w->inFlags);
    if (w->outFd >= 0 && w->outFd != w->inFd && w->outFlags >= 0)
      fcntl(w->outFd, F_SETFL, w->outFlags);
    if (w->ownsFds) {
      if (w->inFd >= 0) close(w->inFd);
      if (w->outFd >= 0 && w->outFd != w->inFd) close(w->outFd);
    }
  }
  TelnetEnd(w->telnet);
  delete w;
}

void WireSetTelnet(Wire* w, bool on) {
  if (!on || w->telnet) return;
  w->telnet = TelnetStart(TelnetSink{w, TelnetToDoor, TelnetToCaller});
}

void WireSetUtf8(Wire* w, bool on) {
  w->utf8 = on;
}

void WirePoll(Wire* w, int64_t nowUs) {
  if (!w->connected) return;
  if (w->endpoint == WireEndpoint::Memory || w->inFd >= 0) ReadEndpoint(w, nowUs);
  WriteEndpoint(w, nowUs);
  UpdateConnected(w);
}

bool WireConnected(const Wire* w) {
  return w->connected;
}

int WireAvailable(const Wire* w) {
  return w->connected ? int(w->received.size()) : 0;
}

uint8_t WireTake(Wire* w) {
  if (w->received.empty()) return 0;
  const uint8_t b = w->received.front();
  w->received.pop_front();
  return b;
}

bool WireCanSend(const Wire* w) {
  return !w->connected || w->sending.size() - w->sendingFrom < kSendRoom;
}

void WireSend(Wire* w, uint8_t byte) {
  if (!w->connected) return;  // nobody is listening any more
  uint8_t encoded[4];
  size_t size = 1;
  encoded[0] = byte;
  if (w->utf8 && byte >= 0x80) {
    std::string text;
    WireEncodeUtf8(byte, text);
    size = std::min(text.size(), sizeof encoded);  // a code point is at most four bytes
    std::memcpy(encoded, text.data(), size);
  }
  if (w->telnet)
    TelnetTransmit(w->telnet, encoded, size);
  else
    QueueEncoded(w, encoded, size);
}

int WirePendingOutput(const Wire* w) {
  return int(w->sending.size() - w->sendingFrom);
}

int WireIdleFds(const Wire* w, IdleWatch* watches, int room) {
  if (!w->connected || w->endpoint == WireEndpoint::Memory || w->inFd < 0) return 0;
  int count = 0;
  auto watch = [&](int fd, short events) {
    for (int i = 0; i < count; ++i) {
      if (watches[i].fd == fd) {
        watches[i].events = short(watches[i].events | events);
        return;
      }
    }
    if (count < room) watches[count++] = {fd, events};
  };
  if (!w->ended && w->received.size() + kReadChunk <= kReceiveRoom) watch(w->inFd, POLLIN);
  if (WireOutputWatched(w)) watch(w->outFd, POLLOUT);
  return count;
}

bool WireOutputWatched(const Wire* w) {
  return w->connected && w->endpoint != WireEndpoint::Memory && w->outFd >= 0 &&
         w->sendingFrom < w->sending.size() && !w->mayWrite;
}

void WirePush(Wire* w) {
  if (w->sendingFrom == w->sending.size() || w->pushed) return;
  w->pushed = true;
  ++w->changes;
}

int64_t WireNextWriteUs(const Wire* w, int64_t nowUs) {
  if (!w->connected || w->sendingFrom == w->sending.size()) return -1;
  if (WireOutputWatched(w)) return -1;
  if (!w->mayWrite) return std::max<int64_t>(0, w->lastFullWriteUs + kWriteRetryUs - nowUs);
  if (!Gathering(w, nowUs)) return 0;
  return std::max<int64_t>(0, w->gatherFromUs + kGatherUs - nowUs);
}

int64_t WireNextEndUs(const Wire* w, int64_t nowUs) {
  if (!w->ended || !w->connected || w->endAbrupt || w->received.empty()) return -1;
  return std::max<int64_t>(0, w->endSeenUs + kEndGraceUs - nowUs);
}

void WireHangUp(Wire* w) {
  if (!w->ownsFds || !w->connected) return;
  MarkEnded(w, true);
  ++w->changes;
  w->connected = false;
  w->received.clear();
  w->sending.clear();
  w->sendingFrom = 0;
  if (w->inFd >= 0) close(w->inFd);
  if (w->outFd >= 0 && w->outFd != w->inFd) close(w->outFd);
  w->inFd = w->outFd = -1;
}

uint32_t WireChanges(const Wire* w) {
  return w->changes;
}

bool WireOwnsConnection(const Wire* w) {
  return w->ownsFds;
}

void WireNoteReady(const pollfd* fds, int count) {
  for (int i = 0; i < count; ++i) {
    if (fds[i].revents == 0) continue;
    for (Wire* w : HostWires().open) {
      if (fds[i].fd == w->inFd && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        w->mayRead = true;
        ++w->changes;
      }
      if (fds[i].fd == w->outFd && (fds[i].revents & (POLLOUT | POLLHUP | POLLERR))) {
        w->mayWrite = true;
        ++w->changes;
      }
    }
  }
}

void WireNoteQuiet(const pollfd* fds, int count, int64_t nowUs) {
  for (int i = 0; i < count; ++i) {
    if (!(fds[i].events & POLLIN)) continue;
    for (Wire* w : HostWires().open)
      if (fds[i].fd == w->inFd && !w->mayRead) w->lastEmptyReadUs = nowUs;
  }
}

void WireHangUpAll() {
  for (Wire* w : HostWires().open) {
    MarkEnded(w, true);
    UpdateConnected(w);
  }
}

void WireMemoryFeed(Wire* w, const std::string& bytes) {
  ++w->changes;
  w->memoryIn += bytes;
}

std::string WireMemoryTakeSent(Wire* w) {
  WriteEndpoint(w, ClockMonotonicUs());
  std::string sent;
  sent.swap(w->memorySent);
  return sent;
}

void WireMemoryDisconnect(Wire* w) {
  MarkEnded(w, true);
}

void WireMemoryLimitOutput(Wire* w, int n) {
  ++w->changes;
  w->memoryOutputLimit = n;
}
