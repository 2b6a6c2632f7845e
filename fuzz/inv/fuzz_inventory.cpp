// Untrusted reader of the records: an inventory file, as the second run and
// the history's integrity checks load it. Whatever decodes must encode and
// decode again to the same inventory, and the batch reader used on record
// files must give what the whole-text decoder gives: the same inventory or
// the same error, and so must it read brief, once the detail is filled in.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_file.h"
#include "inv/inventory.h"
#include "inv/loadopen.h"
#include "util/file.h"

namespace {

bool same(const ravo::inv::Inventory& a, const ravo::inv::Inventory& b) {
  return a.Entries == b.Entries && a.Dirs == b.Dirs && a.Step == b.Step && a.Root == b.Root &&
         a.JournalID == b.JournalID && a.JournalNext == b.JournalNext;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto inv = ravo::inv::Decode(in, "fuzz");

  const std::string path = ravo::fuzz::scratchFolder("inventory") + "/record.json";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size) || ::close(fd) != 0) std::abort();
  auto f = ravo::File::OpenFollow(path);
  if (!f) std::abort();
  auto loaded = ravo::inv::LoadOpen(*f, "fuzz", -1);
  if (inv.ok() != loaded.ok()) std::abort();
  if (!inv) {
    if (std::string(inv.error().what()) != loaded.error().what()) std::abort();
    ravo::inv::Brief brief;
    auto lean = ravo::inv::LoadOpen(*f, "fuzz", -1, &brief);
    if (lean || std::string(lean.error().what()) != loaded.error().what()) std::abort();
    return 0;
  }
  if (!same(*inv, *loaded)) std::abort();
  // Read brief, then with the detail filled in from the same file: the same.
  ravo::inv::Brief brief;
  auto lean = ravo::inv::LoadOpen(*f, "fuzz", -1, &brief);
  if (!lean || !ravo::inv::FillDetail(*f, "fuzz", brief, &*lean) || !same(*lean, *inv)) std::abort();

  auto again = ravo::inv::Decode(inv->Encode(), "again");
  if (!again || !same(*again, *inv)) std::abort();
  return 0;
}
