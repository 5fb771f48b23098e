// A file text, an old and a new string (split at NUL bytes; the first byte's low bit
// asks for every occurrence) into the tolerant replacement. A success must carry a
// known grade, at least one replacement (exactly one unless all were asked for), a
// text that differs from the file, and the new string in it: line endings may follow
// the file, so the comparison drops every "\r".
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quor_remote/edit.hpp"

namespace {

std::string cr_free(std::string_view s) {
  std::string out(s);
  std::erase(out, '\r');
  return out;
}

std::string_view take(std::string_view& in) {
  auto cut = in.find('\0');
  auto piece = in.substr(0, cut);
  in = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  return piece;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quor_remote::edit;
  if (size == 0) return 0;
  const bool all = (data[0] & 1) != 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto text = take(in);
  auto old = take(in);
  auto repl = in;
  auto got = apply(text, old, repl, all);
  if (!got) {
    if (got.error().empty()) std::abort();
    return 0;
  }
  const std::string_view grades[] = {kExact, kShapes, kLineEnds, kIndent, kEndingsOnly};
  if (std::find(std::begin(grades), std::end(grades), got->how) == std::end(grades)) std::abort();
  if (got->count == 0 || (!all && got->count != 1)) std::abort();
  if (got->text == text) std::abort();
  if (cr_free(got->text).find(cr_free(repl)) == std::string::npos) std::abort();
  auto again = apply(text, old, repl, all);
  if (!again || *again != *got) std::abort();
  return 0;
}
