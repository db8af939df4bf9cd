// Baseline of a send to a listening perch: the least a sender can do. It
// connects to 127.0.0.1:<port>, writes one frame (4-byte big-endian length,
// then the text) and waits for the listener's close. No lookup, no checks,
// no spool. Usage: kiv_frame_client PORT TEXT. Exit 0 on an orderly close.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>

#include "bare_frame.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<unsigned short>(atoi(argv[1])));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return bare_frame_exchange(addr, argv[2]);
}
