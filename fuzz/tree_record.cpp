// Arbitrary bytes into the tree record reader: it must give a record or an error, and
// a record it gives must survive writing and reading back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quor_snapshot/marks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto node = quor_snapshot::marks::read_node(text);
  if (!node) return 0;
  std::string written = quor_snapshot::marks::write_node(*node);
  auto again = quor_snapshot::marks::read_node(written);
  if (!again || !(*again == *node) || quor_snapshot::marks::write_node(*again) != written) std::abort();
  return 0;
}
