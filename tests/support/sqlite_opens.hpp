// Counts the database files that SQLite opens in this process, for tests
// that show a reader to leave a database closed.
#pragma once

#include <sqlite3.h>

namespace kiv::test {

// While it lives, the default SQLite VFS is a copy of the one before it
// whose every open of a main database file is counted.
class CountedOpens {
 public:
  CountedOpens();
  ~CountedOpens();
  CountedOpens(const CountedOpens&) = delete;
  CountedOpens& operator=(const CountedOpens&) = delete;

  // Main database files opened since this object was made.
  int count() const;

 private:
  sqlite3_vfs vfs_{};
};

}  // namespace kiv::test
