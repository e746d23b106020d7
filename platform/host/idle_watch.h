#pragma once

// A descriptor for an idle wait's poll() and the events (POLLIN, POLLOUT) wanted on it.
struct IdleWatch {
  int fd = -1;
  short events = 0;
};
