// The server's list of knowledge items: the reader must stay total, and an item it
// takes and does not refuse makes local files at distinct relative paths that no
// empty piece or absolute name collapsed into the folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quor_runner/filesync.hpp"
#include "quor_runner/filesync_detail.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fsync = quor_runner::filesync;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto listing = fsync::detail::read_listing(text, "application/json");
  if (!listing) {
    if (listing.error().text().empty()) std::abort();
    return 0;
  }
  for (const auto& element : *listing) {
    if (!element.is_object()) std::abort();
    auto entry = fsync::read_item(element, fsync::Record::kEntry);
    if (!entry) continue;
    const auto& item = *entry;
    if (fsync::detail::unheld(element, item, "/synced")) continue;
    if (item.name.starts_with('/') || item.rev < 0) std::abort();
    std::set<std::string> paths;
    for (const auto& f : fsync::item_files(item))
      if (f.part.starts_with('/') || !paths.insert(f.path).second) std::abort();
  }
  return 0;
}
