// Two contents (split at the first NUL byte) into the line diff: the script must
// consume every old and new line exactly once, keep Equal steps on equal lines,
// agree with the counts, and the patch must render without fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quor_snapshot/diff.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quor_snapshot::diff;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t cut = in.find('\0');
  std::string_view a = in.substr(0, cut);
  std::string_view b = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  auto la = lines(a);
  auto lb = lines(b);
  std::size_t x = 0, y = 0;
  std::uint64_t adds = 0, dels = 0;
  for (Op op : ops(la, lb)) {
    if (op == Op::Equal) {
      if (x >= la.size() || y >= lb.size() || la[x] != lb[y]) std::abort();
      ++x, ++y;
    } else if (op == Op::Delete) {
      if (x >= la.size()) std::abort();
      ++x, ++dels;
    } else {
      if (y >= lb.size()) std::abort();
      ++y, ++adds;
    }
  }
  if (x != la.size() || y != lb.size()) std::abort();
  if (counts(a, b) != std::make_pair(adds, dels)) std::abort();
  (void)render("f", a, b);
  return 0;
}
