#include "quor_snapshot/diff.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor_remote/unicode.hpp"

namespace quor_snapshot::diff {
namespace {

using std::size_t;
using std::string_view;

// Lines of the middle parts become small integers, equal exactly when the lines
// are equal, so the search compares numbers instead of bytes. An open-addressing
// table keyed by the line's hash; lines stay views into the caller's contents.
class Interner {
 public:
  explicit Interner(size_t expected) {
    size_t cap = 16;
    while (cap < expected * 2) cap *= 2;
    slots_.assign(cap, 0);
    mask_ = cap - 1;
    reps_.reserve(expected);
    hashes_.reserve(expected);
  }

  std::uint32_t id(string_view line) {
    const size_t h = std::hash<string_view>{}(line);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      std::uint32_t slot = slots_[i];
      if (slot == 0) {
        reps_.push_back(line);
        hashes_.push_back(h);
        slots_[i] = static_cast<std::uint32_t>(reps_.size());
        return slots_[i] - 1;
      }
      if (hashes_[slot - 1] == h && reps_[slot - 1] == line) return slot - 1;
    }
  }

 private:
  std::vector<std::uint32_t> slots_;  // id + 1, or 0 when free
  std::vector<string_view> reps_;
  std::vector<size_t> hashes_;
  size_t mask_ = 0;
};

struct Middle {
  size_t prefix = 0;
  size_t suffix = 0;
  std::vector<std::uint32_t> a;  // ids of the old middle lines
  std::vector<std::uint32_t> b;  // ids of the new middle lines
};

Middle middle(std::span<const string_view> a, std::span<const string_view> b) {
  Middle mid;
  const size_t n = a.size();
  const size_t m = b.size();
  while (mid.prefix < std::min(n, m) && a[mid.prefix] == b[mid.prefix]) ++mid.prefix;
  while (mid.suffix < std::min(n, m) - mid.prefix && a[n - 1 - mid.suffix] == b[m - 1 - mid.suffix]) ++mid.suffix;
  const size_t an = n - mid.prefix - mid.suffix;
  const size_t bm = m - mid.prefix - mid.suffix;
  Interner ids(an + bm);
  mid.a.reserve(an);
  mid.b.reserve(bm);
  for (size_t i = 0; i < an; ++i) mid.a.push_back(ids.id(a[mid.prefix + i]));
  for (size_t i = 0; i < bm; ++i) mid.b.push_back(ids.id(b[mid.prefix + i]));
  return mid;
}

// The forward greedy search over the middle parts, with its trace when the script
// is wanted. Returns the number of edits of the script it found, or nothing when
// none within the cap exists. Positions are of type I: 32-bit keeps the trace (one
// copy of 2d + 3 entries per pass d, so up to about nine million entries at the
// cap) half the size for every content of fewer than two billion lines.
template <class I>
std::optional<size_t> search(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b,
                             std::vector<I>* trace) {
  const I n = static_cast<I>(a.size());
  const I m = static_cast<I>(b.size());
  const I cap = static_cast<I>(std::min<size_t>(a.size() + b.size(), kEditCap));
  std::vector<I> v(2 * static_cast<size_t>(cap) + 3, 0);
  I* vk = v.data() + cap + 1;  // vk[k] is V at diagonal k
  const std::uint32_t* pa = a.data();
  const std::uint32_t* pb = b.data();
  for (I d = 0; d <= cap; ++d) {
    if (trace != nullptr) trace->insert(trace->end(), vk - d - 1, vk + d + 2);
    for (I k = -d; k <= d; k += 2) {
      I x = (k == -d || (k != d && vk[k - 1] < vk[k + 1])) ? vk[k + 1] : vk[k - 1] + 1;
      I y = x - k;
      while (x < n && y < m && pa[x] == pb[y]) {
        ++x;
        ++y;
      }
      vk[k] = x;
      if (x >= n && y >= m) return static_cast<size_t>(d);
    }
  }
  return std::nullopt;
}

// The middle script: the walk back from the end through the trace.
template <class I>
void middle_script(const Middle& mid, std::vector<Op>& out) {
  const size_t n = mid.a.size();
  const size_t m = mid.b.size();
  std::vector<I> trace;
  std::optional<size_t> found = search<I>(mid.a, mid.b, &trace);
  if (!found) {
    out.insert(out.end(), n, Op::Delete);
    out.insert(out.end(), m, Op::Insert);
    return;
  }
  std::vector<Op> back;
  back.reserve(std::max(n, m) + 1);
  I x = static_cast<I>(n);
  I y = static_cast<I>(m);
  for (I d = static_cast<I>(*found);; --d) {
    if (d == 0) {
      while (x > 0 && y > 0) {
        back.push_back(Op::Equal);
        --x;
        --y;
      }
      break;
    }
    // The copy saved before pass d starts at d^2 + 2d and holds diagonals -d-1..d+1.
    const I* vd = trace.data() + static_cast<size_t>(d) * static_cast<size_t>(d) + 2 * static_cast<size_t>(d) + d + 1;
    const I k = x - y;
    const bool down = k == -d || (k != d && vd[k - 1] < vd[k + 1]);
    const I prev = down ? k + 1 : k - 1;
    const I px = vd[prev];
    const I py = px - prev;
    while (x > px && y > py) {
      back.push_back(Op::Equal);
      --x;
      --y;
    }
    back.push_back(down ? Op::Insert : Op::Delete);
    x = px;
    y = py;
  }
  out.insert(out.end(), back.rbegin(), back.rend());
}

bool small_positions(const Middle& mid) {
  return mid.a.size() + mid.b.size() + kEditCap + 2 < static_cast<size_t>(std::numeric_limits<std::int32_t>::max());
}

}  // namespace

std::vector<string_view> lines(string_view content) {
  std::vector<string_view> out;
  size_t at = 0;
  while (at < content.size()) {
    const void* nl = std::memchr(content.data() + at, '\n', content.size() - at);
    size_t end = nl == nullptr ? content.size() : static_cast<size_t>(static_cast<const char*>(nl) - content.data()) + 1;
    out.push_back(content.substr(at, end - at));
    at = end;
  }
  return out;
}

std::vector<Op> ops(std::span<const string_view> old_lines, std::span<const string_view> new_lines) {
  Middle mid = middle(old_lines, new_lines);
  std::vector<Op> out;
  out.reserve(old_lines.size() + new_lines.size() - mid.prefix - mid.suffix);
  out.insert(out.end(), mid.prefix, Op::Equal);
  if (small_positions(mid)) {
    middle_script<std::int32_t>(mid, out);
  } else {
    middle_script<std::int64_t>(mid, out);
  }
  out.insert(out.end(), mid.suffix, Op::Equal);
  return out;
}

std::pair<std::uint64_t, std::uint64_t> counts(string_view old_bytes, string_view new_bytes) {
  const auto a = lines(old_bytes);
  const auto b = lines(new_bytes);
  Middle mid = middle(a, b);
  // The script found has exactly d edits, and its insertions minus its deletions
  // are m - n; so the counts need the search alone, not its trace.
  const std::optional<size_t> d = small_positions(mid) ? search<std::int32_t>(mid.a, mid.b, nullptr)
                                                       : search<std::int64_t>(mid.a, mid.b, nullptr);
  const std::uint64_t n = mid.a.size();
  const std::uint64_t m = mid.b.size();
  if (!d) return {m, n};
  // d + m - n and d - m + n are even and non-negative for any script of d edits.
  return {(*d + m - n) / 2, (*d + n - m) / 2};
}

std::string render(string_view path, string_view old_bytes, string_view new_bytes) {
  std::string out;
  out.append("diff --git a/").append(path).append(" b/").append(path).append("\n");
  out.append("--- a/").append(path).append("\n");
  out.append("+++ b/").append(path).append("\n");

  const auto a = lines(old_bytes);
  const auto b = lines(new_bytes);
  const std::vector<Op> script = ops(a, b);

  // Positions before each step, and one past the end.
  std::vector<std::pair<size_t, size_t>> pos(script.size() + 1);
  for (size_t i = 0; i < script.size(); ++i) {
    pos[i + 1] = pos[i];
    if (script[i] != Op::Insert) ++pos[i + 1].first;
    if (script[i] != Op::Delete) ++pos[i + 1].second;
  }

  // Changes with at most 2 * kContext unchanged lines between them share a hunk.
  std::vector<std::pair<size_t, size_t>> hunks;
  for (size_t c = 0; c < script.size(); ++c) {
    if (script[c] == Op::Equal) continue;
    size_t start = c < kContext ? 0 : c - kContext;
    size_t end = std::min(c + kContext + 1, script.size());
    if (!hunks.empty() && start <= hunks.back().second) {
      hunks.back().second = end;
    } else {
      hunks.emplace_back(start, end);
    }
  }

  for (auto [start, end] : hunks) {
    size_t old_count = 0;
    size_t new_count = 0;
    for (size_t i = start; i < end; ++i) {
      old_count += script[i] != Op::Insert;
      new_count += script[i] != Op::Delete;
    }
    const size_t old_start = pos[start].first + (old_count != 0 ? 1 : 0);
    const size_t new_start = pos[start].second + (new_count != 0 ? 1 : 0);
    out.append("@@ -")
        .append(std::to_string(old_start))
        .append(",")
        .append(std::to_string(old_count))
        .append(" +")
        .append(std::to_string(new_start))
        .append(",")
        .append(std::to_string(new_count))
        .append(" @@\n");
    for (size_t i = start; i < end; ++i) {
      string_view line;
      char mark = ' ';
      switch (script[i]) {
        case Op::Equal:
          line = a[pos[i].first];
          break;
        case Op::Delete:
          line = a[pos[i].first];
          mark = '-';
          break;
        case Op::Insert:
          line = b[pos[i].second];
          mark = '+';
          break;
      }
      string_view body = line;
      while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
      out.push_back(mark);
      out.append(local::readable(body));
      out.push_back('\n');
      if (line.empty() || line.back() != '\n') out.append("\\ No newline at end of file\n");
    }
  }
  return out;
}

}  // namespace quor_snapshot::diff

namespace quor_snapshot::local {
namespace {

struct ConverterClose {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// One converter per thread: opening one costs more than decoding a line, and a
// converter keeps state between calls so it cannot be shared.
UConverter* korean_converter() {
  thread_local std::unique_ptr<UConverter, ConverterClose> conv = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterClose> c(ucnv_open("windows-949", &status));
    if (U_FAILURE(status)) return std::unique_ptr<UConverter, ConverterClose>();
    ucnv_setToUCallBack(c.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status)) return std::unique_ptr<UConverter, ConverterClose>();
    return c;
  }();
  return conv.get();
}

// EUC-KR as the WHATWG Encoding Standard decodes it, or nothing at the first
// malformed sequence. The standard's table is the Windows code page 949 table
// without its user-defined areas; ICU's converter for that code page also maps the
// single bytes 0x80 and 0xFF and the user-defined areas (to private-use code
// points), so those are refused here before and after the conversion.
std::optional<std::string> euc_kr(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) continue;
    if (lead == 0x80 || lead == 0xFF || i + 1 == bytes.size()) return std::nullopt;
    auto trail = static_cast<unsigned char>(bytes[i + 1]);
    if (trail < 0x41 || trail == 0xFF) return std::nullopt;
    ++i;
  }
  UConverter* conv = korean_converter();
  if (conv == nullptr) return std::nullopt;
  ucnv_resetToUnicode(conv);
  std::u16string units(bytes.size() + 1, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t len = ucnv_toUChars(conv, reinterpret_cast<UChar*>(units.data()), static_cast<int32_t>(units.size()),
                              bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out;
  out.reserve(bytes.size() * 3 / 2);
  for (int32_t i = 0; i < len;) {
    UChar32 cp;
    U16_NEXT(units.data(), i, len, cp);
    if (cp >= 0xE000 && cp <= 0xF8FF) return std::nullopt;  // a user-defined area
    quor_remote::unicode::append(out, static_cast<char32_t>(cp));
  }
  return out;
}

}  // namespace

std::string readable(std::string_view bytes) {
  if (quor_remote::unicode::valid_utf8(bytes)) return std::string(bytes);
  if (auto text = euc_kr(bytes)) return *std::move(text);
  return quor_remote::unicode::lossy(bytes);
}

}  // namespace quor_snapshot::local
