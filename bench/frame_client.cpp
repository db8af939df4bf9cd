// Baseline of a send to a listening perch: the least a sender can do. It
// connects to 127.0.0.1:<port>, writes one frame (4-byte big-endian length,
// then the text) and waits for the listener's close. No lookup, no checks,
// no spool. Usage: kiv_frame_client PORT TEXT. Exit 0 on an orderly close.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<unsigned short>(atoi(argv[1])));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) return 1;
  const size_t n = strlen(argv[2]);
  char* frame = static_cast<char*>(malloc(4 + n));
  frame[0] = static_cast<char>(n >> 24);
  frame[1] = static_cast<char>(n >> 16);
  frame[2] = static_cast<char>(n >> 8);
  frame[3] = static_cast<char>(n);
  memcpy(frame + 4, argv[2], n);
  if (send(fd, frame, 4 + n, MSG_NOSIGNAL) != static_cast<ssize_t>(4 + n)) return 1;
  char sink[64];
  ssize_t k;
  while ((k = read(fd, sink, sizeof sink)) > 0) {
  }
  return k == 0 ? 0 : 1;
}
