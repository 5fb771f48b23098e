// Bytes as the browser's accessibility tree: whatever JSON arrives (deep, cyclic, of
// the wrong types), the page description must end, stay within its budget plus the
// cut note, and never be empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "quor_browser/page.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::uint64_t budget = data[0] * 8u;
  auto tree = nlohmann::json::parse(data + 1, data + size, nullptr, false);
  if (tree.is_discarded()) return 0;
  auto [text, truncated] = quor_browser::page::snapshot_text(tree, budget);
  if (text.empty()) std::abort();
  // Within the budget, or past it by no more than the cut note (119 bytes, so at most
  // 119 characters); the empty note stands alone.
  auto fits = [&](std::uint64_t n) { return quor_browser::page::take_chars(text, n).size() == text.size(); };
  bool empty_note = text.starts_with("(화면에 읽을 글이나");
  if (truncated ? !fits(budget + 119) : !(fits(budget) || empty_note)) std::abort();
  return 0;
}
