// The working-copy database reader on arbitrary bytes: every page is read on demand
// from the file, so a file whose pages loop or whose sizes lie must end without a hang,
// a crash or a read outside a page. The same bytes go through the entries-file reader.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quor_runner/svn.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)quor_runner::svn::read_entries(bytes, {"a", "b"});

  quor_sys::Fd fd(::memfd_create("wc.db", MFD_CLOEXEC));
  if (!fd) return 0;
  for (std::string_view rest = bytes; !rest.empty();) {
    auto n = ::write(fd.get(), rest.data(), rest.size());
    if (n <= 0) return 0;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  auto db = quor_runner::svn::Db::open_fd(std::move(fd));
  if (!db) return 0;
  (void)quor_runner::svn::read_db(*db, {"a", "b"});
  return 0;
}
