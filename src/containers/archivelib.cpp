// libarchive, loaded on its first use rather than when the program starts.
// Few runs read a tar or zip, and libarchive brings eight more libraries
// (libxml2 and ICU among them) whose loading and relocation every run paid
// before its first line, about a fifth of the time `ravo --help` took. The
// library is still the system's shared libarchive.so.13, so its security
// updates reach the program as before. Each function below stands in for the
// library's own under the same name and hands the call on; a library or
// function that cannot be found stops the program, as the dynamic loader
// did at start-up.
#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char* kLibrary = "libarchive.so.13";

[[noreturn]] void cannotLoad(const char* what) {
  const char* why = ::dlerror();
  std::fprintf(stderr, "ravo: cannot load %s: %s\n", what, why ? why : "not found");
  std::fflush(stderr);
  std::_Exit(2);
}

void* library() {
  static void* const handle = [] {
    void* h = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) cannotLoad(kLibrary);
    return h;
  }();
  return handle;
}

template <class F>
F bind(const char* name) {
  void* p = ::dlsym(library(), name);
  if (p == nullptr) cannotLoad(name);
  return reinterpret_cast<F>(p);
}

}  // namespace

// One stand-in: ret name(params), handing args on to the library's function.
#define RAVO_LIBARCHIVE(ret, name, params, args)                   \
  extern "C" ret name params {                                     \
    static const auto fn = bind<decltype(&::name)>(#name);         \
    return fn args;                                                \
  }

using archive_entry_ptr = struct archive_entry*;

RAVO_LIBARCHIVE(struct archive*, archive_read_new, (void), ())
RAVO_LIBARCHIVE(int, archive_read_free, (struct archive* a), (a))
RAVO_LIBARCHIVE(int, archive_read_support_format_tar, (struct archive* a), (a))
RAVO_LIBARCHIVE(int, archive_read_support_format_zip_seekable, (struct archive* a), (a))
RAVO_LIBARCHIVE(int, archive_read_support_format_empty, (struct archive* a), (a))
RAVO_LIBARCHIVE(int, archive_read_set_read_callback, (struct archive* a, archive_read_callback* cb), (a, cb))
RAVO_LIBARCHIVE(int, archive_read_set_skip_callback, (struct archive* a, archive_skip_callback* cb), (a, cb))
RAVO_LIBARCHIVE(int, archive_read_set_seek_callback, (struct archive* a, archive_seek_callback* cb), (a, cb))
RAVO_LIBARCHIVE(int, archive_read_set_callback_data, (struct archive* a, void* data), (a, data))
RAVO_LIBARCHIVE(int, archive_read_open1, (struct archive* a), (a))
RAVO_LIBARCHIVE(int, archive_read_open,
                (struct archive* a, void* data, archive_open_callback* open, archive_read_callback* read,
                 archive_close_callback* close),
                (a, data, open, read, close))
RAVO_LIBARCHIVE(int, archive_read_open_fd, (struct archive* a, int fd, size_t block), (a, fd, block))
RAVO_LIBARCHIVE(int, archive_read_next_header, (struct archive* a, archive_entry_ptr* entry), (a, entry))
RAVO_LIBARCHIVE(la_ssize_t, archive_read_data, (struct archive* a, void* buf, size_t n), (a, buf, n))
RAVO_LIBARCHIVE(int, archive_read_data_block,
                (struct archive* a, const void** buf, size_t* n, la_int64_t* off), (a, buf, n, off))
RAVO_LIBARCHIVE(la_int64_t, archive_read_header_position, (struct archive* a), (a))
RAVO_LIBARCHIVE(la_int64_t, archive_filter_bytes, (struct archive* a, int n), (a, n))
RAVO_LIBARCHIVE(const char*, archive_error_string, (struct archive* a), (a))
RAVO_LIBARCHIVE(__LA_MODE_T, archive_entry_filetype, (archive_entry_ptr e), (e))
RAVO_LIBARCHIVE(__LA_MODE_T, archive_entry_mode, (archive_entry_ptr e), (e))
RAVO_LIBARCHIVE(la_int64_t, archive_entry_size, (archive_entry_ptr e), (e))
RAVO_LIBARCHIVE(int, archive_entry_size_is_set, (archive_entry_ptr e), (e))
RAVO_LIBARCHIVE(const char*, archive_entry_pathname, (archive_entry_ptr e), (e))
RAVO_LIBARCHIVE(const char*, archive_entry_pathname_utf8, (archive_entry_ptr e), (e))
RAVO_LIBARCHIVE(const char*, archive_entry_hardlink, (archive_entry_ptr e), (e))
RAVO_LIBARCHIVE(const char*, archive_entry_symlink, (archive_entry_ptr e), (e))
RAVO_LIBARCHIVE(int, archive_entry_sparse_count, (archive_entry_ptr e), (e))
RAVO_LIBARCHIVE(int, archive_entry_is_encrypted, (archive_entry_ptr e), (e))

// Variadic: formatted here, handed on as one string.
extern "C" void archive_set_error(struct archive* a, int err, const char* fmt, ...) {
  static const auto fn = bind<decltype(&::archive_set_error)>("archive_set_error");
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  fn(a, err, "%s", text);
}
