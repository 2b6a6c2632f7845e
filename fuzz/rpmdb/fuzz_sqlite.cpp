// The SQLite reader: the header, the schema walk, then every table the
// schema names, each row also read as an rpm package header.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "rpmdb/rpmdb.h"
#include "rpmdb/sqlite.h"

// Puts the input in a per-process temporary file, opens it as a database and reads it in two
// passes: page 1 yields table root pages, then each root's rows are tried as packages.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ravo::rpmdb;
  static const std::string path = [] {
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(dir) + "/ravo-fuzz-" + std::to_string(getpid()) + ".sqlite";
  }();
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return 0;
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  auto db = openSQLite(path);
  // Removed before the result is checked, so a refused database leaves no file either.
  unlink(path.c_str());
  if (!db) return 0;
  std::vector<int64_t> roots;
  (void)db->eachRow(1, [&](const SqliteRow& row) -> ravo::Status {
    // Schema rows run type, name, tbl_name, rootpage, sql, hence column 3. Roots are unchecked
    // input and may repeat; 16 caps the walks.
    if (row.size() >= 4 && row[0].text() == "table" && roots.size() < 16) roots.push_back(row[3].Int());
    return ravo::Ok();
  });
  (void)db->rootPage("Packages");
  for (int64_t root : roots) {
    (void)db->eachRow(root, [](const SqliteRow& row) -> ravo::Status {
      (void)packageOfRow(row);
      return ravo::Ok();
    });
  }
  (void)db->Close();
  return 0;
}
