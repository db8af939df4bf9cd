// Baseline of a send to a listening perch: the least a send through the
// agents registry can do. It opens the registry read-only, looks up the
// perch's address, closes the registry, connects, writes one frame (4-byte
// big-endian length, then the text) and waits for the listener's close.
// Plain C apart from the casts. Usage: kiv_lookup_frame_client REGISTRY ID
// TEXT. Exit 0 on an orderly close.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>

#include "bare_frame.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return 1;
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT address FROM agents WHERE id = ?1", -1, &st, nullptr) != SQLITE_OK) return 1;
  sqlite3_bind_text(st, 1, argv[2], -1, SQLITE_STATIC);
  if (sqlite3_step(st) != SQLITE_ROW) return 1;
  char address[64];
  const char* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  if (text == nullptr || strlen(text) >= sizeof address) return 1;
  strcpy(address, text);
  sqlite3_finalize(st);
  sqlite3_close(db);

  char* colon = strrchr(address, ':');
  if (colon == nullptr) return 1;
  *colon = '\0';
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<unsigned short>(atoi(colon + 1)));
  if (inet_pton(AF_INET, address, &addr.sin_addr) != 1) return 1;
  return bare_frame_exchange(addr, argv[3]);
}
