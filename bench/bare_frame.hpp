// The frame write of the bare baseline clients: connect to `addr`, write one
// frame (4-byte big-endian length, then `text`) and wait for the listener's
// close. Plain C calls only, so that the baselines stay as small as a client
// can be. 0 on an orderly close, 1 on any failure.
#pragma once

#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

inline int bare_frame_exchange(const struct sockaddr_in& addr, const char* text) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  if (connect(fd, reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr) != 0) return 1;
  const size_t n = strlen(text);
  char* frame = static_cast<char*>(malloc(4 + n));
  if (frame == nullptr) return 1;
  frame[0] = static_cast<char>(n >> 24);
  frame[1] = static_cast<char>(n >> 16);
  frame[2] = static_cast<char>(n >> 8);
  frame[3] = static_cast<char>(n);
  memcpy(frame + 4, text, n);
  if (send(fd, frame, 4 + n, MSG_NOSIGNAL) != static_cast<ssize_t>(4 + n)) return 1;
  char sink[64];
  ssize_t k;
  while ((k = read(fd, sink, sizeof sink)) > 0) {
  }
  return k == 0 ? 0 : 1;
}
