/*
 * Wraps the default SQLite VFS: the constructor copies it, swaps in an xOpen that counts
 * main-database opens before delegating to the real one, and registers the copy as the default.
 * The counter and the real VFS are file-level globals shared by all instances.
 */
#include "support/sqlite_opens.hpp"

namespace kiv::test {

namespace {

sqlite3_vfs* g_real = nullptr;
int g_opens = 0;

int counting_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  if ((flags & SQLITE_OPEN_MAIN_DB) != 0) ++g_opens;
  return g_real->xOpen(g_real, name, file, flags, out_flags);
}

}  // namespace

CountedOpens::CountedOpens() {
  g_real = sqlite3_vfs_find(nullptr);
  g_opens = 0;
  vfs_ = *g_real;
  vfs_.zName = "kiv-test-counted-opens";
  vfs_.xOpen = &counting_open;
  sqlite3_vfs_register(&vfs_, 1);
}

CountedOpens::~CountedOpens() { sqlite3_vfs_unregister(&vfs_); }

int CountedOpens::count() const { return g_opens; }

}  // namespace kiv::test
