#include "quor_remote/edit.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "quor_remote/unicode.hpp"

namespace quor_remote::edit {
namespace {

using Range = std::pair<std::size_t, std::size_t>;

// The bounds of the exact alignment of one occurrence: the counters kept (32 MiB) and
// the steps taken. Beyond them the matches come from a search in linear memory (see
// Common below), exact while its steps stay under kMaxSearchWork; past that, stretches
// are cut at lines found once in both texts, and each search stops at kCheapDistance.
constexpr std::size_t kMaxHistory = std::size_t{1} << 23;
constexpr std::size_t kMaxTableBytes = kMaxHistory * sizeof(std::int32_t);
constexpr std::uint64_t kMaxWork = std::uint64_t{1} << 28;
constexpr std::uint64_t kMaxSearchWork = std::uint64_t{1} << 27;
constexpr std::int64_t kCheapDistance = 128;
// The most votes cast for the closest lines; a highly repetitive file stops there.
constexpr std::size_t kMaxVotes = std::size_t{1} << 20;
// The closest-lines note shows at most this many lines, each cut at kMaxShown characters.
constexpr std::size_t kMaxWindow = 12;
constexpr std::size_t kMaxShown = 200;

constexpr std::string_view kSame = "바꿀 것이 없습니다: old_string 과 new_string 이 같습니다";
constexpr std::string_view kEmptyOld =
    "old_string 이 비었습니다. 새 파일을 만들거나 통째로 덮어쓰려면 write_file 을 쓰세요";
constexpr std::string_view kNotFound =
    "old_string 을 파일에서 찾지 못했습니다. 공백과 들여쓰기까지 그대로 맞아야 합니다";
constexpr std::string_view kAlreadyApplied =
    "new_string 이 이미 파일에 있습니다. 이 고치기는 이미 적용됐을 수 있습니다";
constexpr std::string_view kClosest = "파일에서 가장 가까운 줄:";
constexpr std::string_view kEndingsAlready = "바꿀 것이 없습니다: 파일의 줄 끝이 이미 그렇습니다";
constexpr std::string_view kUnchanged =
    "바꿀 것이 없습니다: 이 고치기로는 파일이 그대로입니다. 줄 끝은 파일을 따릅니다. "
    "줄 끝을 바꾸려면 old_string 이나 new_string 에 \\r 을 직접 쓰세요";

// Non-overlapping occurrences from left to right. glibc's memmem uses the two-way
// search for long needles, so even a pathological text stays linear.
std::vector<Range> find_all(std::string_view hay, std::string_view needle) {
  std::vector<Range> out;
  if (needle.empty()) return out;
  std::size_t from = 0;
  while (hay.size() - from >= needle.size()) {
    const void* hit = memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
    if (hit == nullptr) break;
    auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - hay.data());
    out.emplace_back(at, at + needle.size());
    from = at + needle.size();
  }
  return out;
}

bool contains(std::string_view hay, std::string_view needle) {
  return memmem(hay.data(), hay.size(), needle.data(), needle.size()) != nullptr;
}

// The ASCII form of a typographic space, dash or quote; 0 for every other character.
char plain_char(char32_t cp) {
  if (cp == 0x00A0 || cp == 0x202F || cp == 0x205F || cp == 0x3000 || (cp >= 0x2002 && cp <= 0x200A)) return ' ';
  if ((cp >= 0x2010 && cp <= 0x2015) || cp == 0x2212) return '-';
  if (cp >= 0x2018 && cp <= 0x201B) return '\'';
  if (cp >= 0x201C && cp <= 0x201F) return '"';
  return 0;
}

std::string plain(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  push_plain_shapes(text, out);
  return out;
}

// "\r\n" pairs become "\n"; `pairs`, when given, receives the offset in the result of
// every "\n" that stood in a pair.
std::string lf_form(std::string_view text, std::vector<std::size_t>* pairs = nullptr) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      if (pairs != nullptr) pairs->push_back(out.size());
      out.push_back('\n');
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string cr_free(std::string_view text) {
  std::string out(text);
  std::erase(out, '\r');
  return out;
}

std::size_t leading_white(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto st = unicode::next(text, i);
    if (!unicode::is_white_space(st.cp)) break;
    i += st.len;
  }
  return i;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) i += unicode::next(text, i).len;
  return n;
}

// The plain form split into runs of non-white characters joined by single spaces.
std::string word_form(std::string_view text) {
  std::string p = plain(text);
  std::string out;
  bool gap = false;
  for (std::size_t i = 0; i < p.size();) {
    auto st = unicode::next(p, i);
    if (unicode::is_white_space(st.cp)) {
      gap = !out.empty();
    } else {
      if (gap) out.push_back(' ');
      gap = false;
      out.append(p, i, st.len);
    }
    i += st.len;
  }
  return out;
}

bool has_alnum(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto st = unicode::next(text, i);
    if (unicode::is_alphanumeric(st.cp)) return true;
    i += st.len;
  }
  return false;
}

// Cut at every "\n"; a final "\n" gives an empty last piece, "" gives one piece.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  out.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  std::size_t start = 0;
  for (;;) {
    auto at = text.find('\n', start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::string_view dominant_ending(std::string_view text, std::string_view fallback) {
  std::size_t crlf = 0, lf = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    if (i > 0 && text[i - 1] == '\r') {
      ++crlf;
    } else {
      ++lf;
    }
  }
  if (crlf > lf) return "\r\n";
  if (lf > crlf) return "\n";
  return fallback;
}

// Small integer ids for texts, so that line sequences compare as numbers. The texts
// stand end to end in one buffer and are found through an open-addressing table of
// their hashes: a large file has hundreds of thousands of lines, and a string and a
// node of their own for each would be most of an edit's work.
class Ids {
 public:
  // Room for `more` further texts of `bytes` in all without the table growing.
  void reserve(std::size_t more, std::size_t bytes) {
    while (2 * (texts_.size() + more) > table_.size()) grow();
    texts_.reserve(texts_.size() + more);
    pool_.reserve(pool_.size() + bytes);
  }
  std::uint32_t id(std::string_view s) {
    // Texts are mostly asked for in the order they came in (the lines an edit keeps):
    // the one after the last answer is tried before the table, whose slots lie
    // anywhere in memory.
    if (next_ < texts_.size()) {
      const auto [at, size] = texts_[next_];
      if (std::string_view(pool_).substr(at, size) == s) return next_++;
    }
    const std::uint64_t h = std::hash<std::string_view>{}(s);
    if (2 * (texts_.size() + 1) > table_.size()) grow();
    Slot& slot = table_[probe(s, h)];
    if (slot.id == 0) {
      texts_.push_back({pool_.size(), s.size()});
      pool_.append(s);
      slot = Slot{static_cast<std::uint32_t>(h >> 32), static_cast<std::uint32_t>(texts_.size())};
    }
    next_ = slot.id;
    return slot.id - 1;
  }
  std::optional<std::uint32_t> find(std::string_view s) const {
    if (table_.empty()) return std::nullopt;
    const Slot& slot = table_[probe(s, std::hash<std::string_view>{}(s))];
    if (slot.id == 0) return std::nullopt;
    return slot.id - 1;
  }
  // The id of a text already given one, tried first after the last answer as id()
  // does; `size()` for any other text, which is added nowhere.
  std::uint32_t known(std::string_view s) {
    if (next_ < texts_.size()) {
      const auto [at, size] = texts_[next_];
      if (std::string_view(pool_).substr(at, size) == s) return next_++;
    }
    auto hit = find(s);
    if (!hit) return size();
    next_ = *hit + 1;
    return *hit;
  }
  std::uint32_t size() const { return static_cast<std::uint32_t>(texts_.size()); }

 private:
  // Part of the text's hash beside its id, so that most probes read the slot alone.
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t id = 0;  // id + 1; 0 for an empty slot
  };
  // The slot that holds the text, or the empty slot where it would go.
  std::size_t probe(std::string_view s, std::uint64_t h) const {
    const std::size_t mask = table_.size() - 1;
    const auto high = static_cast<std::uint32_t>(h >> 32);
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& t = table_[i];
      if (t.id == 0) return i;
      if (t.hash != high) continue;
      const auto [at, size] = texts_[t.id - 1];
      if (std::string_view(pool_).substr(at, size) == s) return i;
    }
  }
  void grow() {
    std::vector<Slot> old = std::move(table_);
    table_.assign(std::max<std::size_t>(64, old.size() * 2), Slot{});
    const std::size_t mask = table_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.id == 0) continue;
      const auto [at, size] = texts_[slot.id - 1];
      std::size_t i = std::hash<std::string_view>{}(std::string_view(pool_).substr(at, size)) & mask;
      while (table_[i].id != 0) i = (i + 1) & mask;
      table_[i] = slot;
    }
  }
  std::string pool_;
  std::vector<std::pair<std::size_t, std::size_t>> texts_;  // place of each id's text in pool_
  std::vector<Slot> table_;
  std::uint32_t next_ = 0;  // the id after the last one given
};

// Start positions of every occurrence (overlapping ones included) of `pattern` in
// `seq`, ascending (Knuth-Morris-Pratt, linear in both lengths).
std::vector<std::size_t> seq_matches(const std::vector<std::uint32_t>& seq, const std::vector<std::uint32_t>& pattern) {
  std::vector<std::size_t> out;
  const std::size_t k = pattern.size();
  if (k == 0 || k > seq.size()) return out;
  std::vector<std::size_t> fail(k, 0);
  for (std::size_t i = 1, q = 0; i < k; ++i) {
    while (q > 0 && pattern[i] != pattern[q]) q = fail[q - 1];
    if (pattern[i] == pattern[q]) ++q;
    fail[i] = q;
  }
  for (std::size_t i = 0, q = 0; i < seq.size(); ++i) {
    while (q > 0 && seq[i] != pattern[q]) q = fail[q - 1];
    if (seq[i] == pattern[q]) ++q;
    if (q == k) {
      out.push_back(i + 1 - k);
      q = fail[q - 1];
    }
  }
  return out;
}

// The line grades: blanks at line ends ignored, and with `indent` also leading blanks.
std::vector<Range> line_grade(std::string_view t, std::string_view o, bool indent) {
  std::string buf;  // one buffer for the compared form of every line
  auto norm = [indent, &buf](std::string_view line) -> std::string_view {
    buf.clear();
    push_plain_shapes(indent ? unicode::trim(line) : unicode::trim_end(line), buf);
    return buf;
  };
  auto old_lines = split_lines(o);
  const bool ends_nl = o.ends_with('\n');
  if (ends_nl) old_lines.pop_back();
  const std::size_t k = old_lines.size();
  if (indent && (k < 2 || unicode::trim(old_lines.front()).empty() || unicode::trim(old_lines.back()).empty()))
    return {};

  auto file = lines(t);
  if (file.size() < k) return {};
  Ids ids;
  std::vector<std::uint32_t> seq;
  seq.reserve(file.size());
  for (const auto& line : file) seq.push_back(ids.id(norm(line.text)));
  std::vector<std::uint32_t> pattern;
  for (auto line : old_lines) {
    auto id = ids.find(norm(line));
    if (!id) return {};
    pattern.push_back(*id);
  }

  const bool keep_indent = indent && !(o.starts_with(' ') || o.starts_with('\t'));
  std::vector<Range> out;
  for (std::size_t i : seq_matches(seq, pattern)) {
    const Line& first = file[i];
    const Line& last = file[i + k - 1];
    if (ends_nl && !last.newline) continue;
    std::size_t start = first.start + (keep_indent ? leading_white(first.text) : 0);
    std::size_t end = ends_nl ? last.end : last.content_end;
    // Starts and ends only grow from one window to the next, so the last range taken
    // is the only one a new window can overlap.
    if (!out.empty() && out.back().second > start && out.back().first < end) continue;
    out.emplace_back(start, end);
  }
  return out;
}

// Grade 2: the plain form of `t` searched for that of `o`. A map from every byte of
// the plain form to the offset of its character in `t` turns the finds back into
// ranges of `t` (32-bit offsets halve it for every text of less than 4 GiB).
template <class Offset>
std::vector<Range> shape_search(std::string_view t, std::string_view o) {
  std::string pt;
  std::vector<Offset> map;
  pt.reserve(t.size());
  map.reserve(t.size() + 1);
  for (std::size_t i = 0; i < t.size();) {
    if (static_cast<unsigned char>(t[i]) < 0x80) {
      pt.push_back(t[i]);
      map.push_back(static_cast<Offset>(i++));
      continue;
    }
    auto st = unicode::next(t, i);
    if (char c = plain_char(st.cp)) {
      pt.push_back(c);
      map.push_back(static_cast<Offset>(i));
    } else {
      pt.append(t, i, st.len);
      map.insert(map.end(), st.len, static_cast<Offset>(i));
    }
    i += st.len;
  }
  map.push_back(static_cast<Offset>(t.size()));
  auto ranges = find_all(pt, plain(o));
  for (auto& [s, e] : ranges) s = map[s], e = map[e];
  return ranges;
}

struct Found {
  std::vector<Range> ranges;  // in `text`
  std::string_view how;
};

// Grades 1 to 4 over the LF forms; ranges moved back to `text`.
Found graded_search(std::string_view t, const std::vector<std::size_t>& pairs, std::string_view o) {
  Found found;
  found.ranges = find_all(t, o);
  found.how = kExact;
  if (found.ranges.empty()) {
    found.ranges = t.size() < UINT32_MAX ? shape_search<std::uint32_t>(t, o) : shape_search<std::size_t>(t, o);
    found.how = kShapes;
  }
  if (found.ranges.empty()) {
    found.ranges = line_grade(t, o, false);
    found.how = kLineEnds;
  }
  if (found.ranges.empty()) {
    found.ranges = line_grade(t, o, true);
    found.how = kIndent;
  }
  auto back = [&pairs](std::size_t x) {
    return x + static_cast<std::size_t>(std::lower_bound(pairs.begin(), pairs.end(), x) - pairs.begin());
  };
  for (auto& [s, e] : found.ranges) s = back(s), e = back(e);
  return found;
}

using Match = std::pair<std::size_t, std::size_t>;

// The lines two id sequences share, for alignments too large for the exact walk, in
// memory linear in their lengths: a longest common subsequence by Myers' divide and
// conquer over the middle snake. Lines found in one sequence only can never match and
// are left out before the search. When the steps run past kMaxSearchWork the rest is
// no longer exact: each open stretch is first cut at the lines that occur exactly once
// in both of its halves (the longest run of them in the same order), and the searches
// between stop at kCheapDistance and cut at the point they reached furthest. Matches
// never cross one another, so no line is ever paired across a match.
class Common {
 public:
  Common(std::span<const std::uint32_t> r, std::span<const std::uint32_t> n) {
    std::uint32_t top = 0;
    for (auto id : r) top = std::max(top, id);
    for (auto id : n) top = std::max(top, id);
    count_a_.assign(top + std::size_t{1}, 0);
    count_b_.assign(top + std::size_t{1}, 0);
    for (auto id : r) ++count_a_[id];
    for (auto id : n) ++count_b_[id];
    for (std::size_t i = 0; i < r.size(); ++i)
      if (count_b_[r[i]] > 0) a_.push_back(r[i]), a_at_.push_back(i);
    for (std::size_t j = 0; j < n.size(); ++j)
      if (count_a_[n[j]] > 0) b_.push_back(n[j]), b_at_.push_back(j);
    std::fill(count_a_.begin(), count_a_.end(), 0);
    std::fill(count_b_.begin(), count_b_.end(), 0);
  }

  // The matches in ascending order, as positions in the sequences given.
  std::vector<Match> run() {
    std::vector<Match> out;
    const auto p = static_cast<std::int64_t>(a_.size()), q = static_cast<std::int64_t>(b_.size());
    if (p == 0 || q == 0 || p + q >= INT32_MAX) return out;
    std::vector<Box> open = {{0, p, 0, q, true}};
    while (!open.empty()) {
      Box box = open.back();
      open.pop_back();
      strip(box, out);
      if (box.x0 == box.x1 || box.y0 == box.y1) continue;
      if (!exact_ && box.anchors) {
        if (cut_at_unique(box, open, out)) continue;
      }
      auto cut = middle(box, out);
      if (!cut) {
        // The step budget ran out inside this search: the stretch starts over on the
        // cheap road.
        box.anchors = true;
        open.push_back(box);
        continue;
      }
      const bool anchors = exact_;
      open.push_back({cut->x1, box.x1, cut->y1, box.y1, anchors});
      open.push_back({box.x0, cut->x0, box.y0, cut->y0, anchors});
    }
    std::sort(out.begin(), out.end());
    for (auto& [i, j] : out) i = a_at_[i], j = b_at_[j];
    return out;
  }

 private:
  // A stretch of both sequences: a_ from x0 to x1 and b_ from y0 to y1. `anchors`:
  // whether the cheap road first cuts it at its unique lines.
  struct Box {
    std::int64_t x0, x1, y0, y1;
    bool anchors;
  };
  // Where a search cuts a stretch: the lines from (x0, y0) up to (x1, y1) match one to
  // one (none when the two points are equal).
  struct Cut {
    std::int64_t x0, y0, x1, y1;
  };

  // Matches the common head and tail of a stretch and leaves the rest.
  void strip(Box& box, std::vector<Match>& out) {
    const std::size_t before = out.size();
    while (box.x0 < box.x1 && box.y0 < box.y1 &&
           a_[static_cast<std::size_t>(box.x0)] == b_[static_cast<std::size_t>(box.y0)])
      out.emplace_back(box.x0++, box.y0++);
    while (box.x0 < box.x1 && box.y0 < box.y1 &&
           a_[static_cast<std::size_t>(box.x1 - 1)] == b_[static_cast<std::size_t>(box.y1 - 1)])
      out.emplace_back(--box.x1, --box.y1);
    work_ += out.size() - before + 1;
  }

  // Matches the lines that occur exactly once in each half of the stretch, as many of
  // them as stand in the same order (patience sorting), and leaves the gaps between
  // them open. False when there is no such line.
  bool cut_at_unique(const Box& box, std::vector<Box>& open, std::vector<Match>& out) {
    last_b_.resize(count_b_.size());
    for (auto x = box.x0; x < box.x1; ++x) ++count_a_[a_[static_cast<std::size_t>(x)]];
    for (auto y = box.y0; y < box.y1; ++y) {
      const auto id = b_[static_cast<std::size_t>(y)];
      ++count_b_[id];
      last_b_[id] = y;
    }
    std::vector<Match> pairs;
    for (auto x = box.x0; x < box.x1; ++x) {
      const auto id = a_[static_cast<std::size_t>(x)];
      if (count_a_[id] == 1 && count_b_[id] == 1)
        pairs.emplace_back(static_cast<std::size_t>(x), static_cast<std::size_t>(last_b_[id]));
    }
    for (auto x = box.x0; x < box.x1; ++x) count_a_[a_[static_cast<std::size_t>(x)]] = 0;
    for (auto y = box.y0; y < box.y1; ++y) count_b_[b_[static_cast<std::size_t>(y)]] = 0;
    if (pairs.empty()) return false;

    // Longest run of pairs ascending in both: the smallest last element of a run of
    // each length, with a link back to the pair before it.
    std::vector<std::size_t> tails, back(pairs.size());
    for (std::size_t q = 0; q < pairs.size(); ++q) {
      auto at = std::lower_bound(tails.begin(), tails.end(), pairs[q].second,
                                 [&pairs](std::size_t t, std::size_t y) { return pairs[t].second < y; });
      back[q] = at == tails.begin() ? SIZE_MAX : *(at - 1);
      if (at == tails.end())
        tails.push_back(q);
      else
        *at = q;
    }
    std::int64_t x1 = box.x1, y1 = box.y1;
    for (std::size_t q = tails.back(); q != SIZE_MAX; q = back[q]) {
      const auto [x, y] = pairs[q];
      out.emplace_back(x, y);
      open.push_back({static_cast<std::int64_t>(x) + 1, x1, static_cast<std::int64_t>(y) + 1, y1, false});
      x1 = static_cast<std::int64_t>(x), y1 = static_cast<std::int64_t>(y);
    }
    open.push_back({box.x0, x1, box.y0, y1, false});
    work_ += static_cast<std::uint64_t>(box.x1 - box.x0 + box.y1 - box.y0);
    return true;
  }

  // The diagonals k = x - y of round d of a search over halves of lengths p and q: from
  // lo to hi in steps of two (none for d < 0).
  struct Span {
    std::int64_t lo = 1, hi = 0;
  };
  static Span diagonals(std::int64_t d, std::int64_t p, std::int64_t q) {
    if (d < 0) return {};
    const std::int64_t lo = std::max(-d, -q), hi = std::min(d, p);
    return {lo + ((lo + d) & 1), hi - ((hi + d) & 1)};
  }

  // Where one diagonal of a round ended: its snake ran from x = start to x = end.
  struct Reach {
    std::int64_t k, start, end;
  };

  // Round d of the greedy search over a (length p) and b (length q): v[k] becomes the
  // furthest x on diagonal k reachable with d edits (-1: none). A point reachable with
  // d edits stays so for every point before it on its diagonal, so a neighbour's
  // furthest point is drawn back into the stretch before the step. When `other` (the
  // search from the other end, diagonals `in`) reaches the same diagonal as far, the
  // two meet there: that diagonal.
  std::optional<Reach> round(std::int32_t* v, const std::uint32_t* a, const std::uint32_t* b, std::int64_t p,
                             std::int64_t q, std::int64_t d, const std::int32_t* other, Span in, std::int64_t delta) {
    const Span now = diagonals(d, p, q), one = diagonals(d - 1, p, q), two = diagonals(d - 2, p, q);
    std::uint64_t steps = 0;
    for (std::int64_t k = now.lo; k <= now.hi; k += 2) {
      std::int64_t x = d == 0 ? 0 : -1;
      if (k >= two.lo && k <= two.hi) x = v[k];
      if (k + 1 >= one.lo && k + 1 <= one.hi) {  // a step down from diagonal k+1
        const std::int64_t from = std::min<std::int64_t>(v[k + 1], q + k);
        if (from >= std::max<std::int64_t>(0, k + 1) && from > x) x = from;
      }
      if (k - 1 >= one.lo && k - 1 <= one.hi) {  // a step right from diagonal k-1
        const std::int64_t from = std::min<std::int64_t>(v[k - 1], p - 1);
        if (from >= std::max<std::int64_t>(0, k - 1) && from + 1 > x) x = from + 1;
      }
      const std::int64_t start = x;
      if (x >= 0) {
        while (x < p && x - k < q && a[x] == b[x - k]) ++x;
        steps += static_cast<std::uint64_t>(x - start);
      }
      v[k] = static_cast<std::int32_t>(x);
      if (other != nullptr && x >= 0) {
        const std::int64_t kk = delta - k;
        if (kk >= in.lo && kk <= in.hi && other[kk] >= 0 && x + other[kk] >= p) {
          work_ += steps + static_cast<std::uint64_t>(k - now.lo) / 2 + 1;
          return Reach{k, start, x};
        }
      }
    }
    work_ += steps + static_cast<std::uint64_t>(now.hi - now.lo) / 2 + 1;
    return std::nullopt;
  }

  // The greedy search from both ends of a stretch whose first and last lines differ
  // in both halves: fwd_ from the start, bwd_ from the end over both halves read
  // backwards (diagonal k there is diagonal delta - k here). The searches meet on the
  // middle snake of a shortest edit script, which cuts the stretch into two with about
  // half its edits each. Past the step budget: nothing; on the cheap road past
  // kCheapDistance: a cut at the point either search has carried furthest.
  std::optional<Cut> middle(const Box& box, std::vector<Match>& out) {
    if (fwd_.empty()) {
      // Most large edits share their lines in the same order and never get here.
      fwd_.resize(a_.size() + b_.size() + 1);
      bwd_.resize(a_.size() + b_.size() + 1);
      ra_.assign(a_.rbegin(), a_.rend());
      rb_.assign(b_.rbegin(), b_.rend());
    }
    const std::int64_t p = box.x1 - box.x0, q = box.y1 - box.y0, delta = p - q;
    const std::uint32_t* fa = a_.data() + box.x0;
    const std::uint32_t* fb = b_.data() + box.y0;
    const std::uint32_t* ra = ra_.data() + (static_cast<std::int64_t>(a_.size()) - box.x1);
    const std::uint32_t* rb = rb_.data() + (static_cast<std::int64_t>(b_.size()) - box.y1);
    std::int32_t* f = fwd_.data() + q;
    std::int32_t* b = bwd_.data() + q;
    auto found = [&](std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
      for (std::int64_t x = x0, y = y0; x < x1; ++x, ++y) out.emplace_back(box.x0 + x, box.y0 + y);
      return Cut{box.x0 + x0, box.y0 + y0, box.x0 + x1, box.y0 + y1};
    };
    const std::uint64_t work_at_start = work_;
    const std::uint64_t budget = exact_ && work_ < kMaxSearchWork ? kMaxSearchWork - work_ : 0;
    const bool odd = (delta & 1) != 0;
    for (std::int64_t d = 0;; ++d) {
      // An odd delta meets on a forward round, against the backward round before it;
      // an even one on a backward round, against the forward round just done.
      if (auto r = round(f, fa, fb, p, q, d, odd ? b : nullptr, diagonals(d - 1, p, q), delta))
        return found(r->start, r->start - r->k, r->end, r->end - r->k);
      if (auto r = round(b, ra, rb, p, q, d, odd ? nullptr : f, diagonals(d, p, q), delta)) {
        const std::int64_t k = delta - r->k;
        return found(p - r->end, p - r->end - k, p - r->start, p - r->start - k);
      }
      if (exact_) {
        if (work_ - work_at_start > budget) {
          exact_ = false;
          return std::nullopt;
        }
        continue;
      }
      if (d < kCheapDistance) continue;
      // The cheap road: cut at the furthest point either search has reached.
      const Span now = diagonals(d, p, q);
      std::int64_t best = -1, bx = 0, by = 0;
      for (std::int64_t k = now.lo; k <= now.hi; k += 2) {
        if (f[k] >= 0 && 2 * f[k] - k > best) best = 2 * f[k] - k, bx = f[k], by = f[k] - k;
        if (b[k] >= 0 && 2 * b[k] - k > best) best = 2 * b[k] - k, bx = p - b[k], by = q - (b[k] - k);
      }
      // Both searches have moved by then, so the cut leaves two smaller stretches; the
      // middle of the stretch keeps that true whatever happens.
      if (bx + by == 0 || (bx == p && by == q)) bx = p / 2, by = q / 2;
      return Cut{box.x0 + bx, box.y0 + by, box.x0 + bx, box.y0 + by};
    }
  }

  std::vector<std::uint32_t> a_, b_;      // the lines found on both sides, as ids
  std::vector<std::uint32_t> ra_, rb_;    // the same read backwards
  std::vector<std::size_t> a_at_, b_at_;  // their positions in the sequences given
  std::vector<std::uint32_t> count_a_, count_b_;
  std::vector<std::int64_t> last_b_;
  std::vector<std::int32_t> fwd_, bwd_;
  std::uint64_t work_ = 0;
  bool exact_ = true;
};

// `replacement` (already in LF form, split into lines) rebuilt with the line endings of
// the region it replaces: each new line takes the ending of the region line it is
// aligned with, others the region's dominant ending.
class Rebuild {
 public:
  Rebuild(std::string_view replacement, std::string_view file_ending)
      : lf_(lf_form(replacement)), file_ending_(file_ending) {
    lines_ = split_lines(lf_);
    ids_.reserve(lines_.size(), lf_.size());
    new_ids_.reserve(lines_.size());
    for (auto line : lines_) new_ids_.push_back(ids_.id(compared(line)));
  }
  // lines_ points into lf_.
  Rebuild(const Rebuild&) = delete;
  Rebuild& operator=(const Rebuild&) = delete;

  void append(std::string_view region, std::string& out) {
    const std::string_view ending = dominant_ending(region, file_ending_);
    auto region_lines = split_lines(region);
    std::vector<std::string_view> terms;
    // A region line that no new line equals can never be matched, so all of them
    // share one id past the new lines' ids: the ids of every region stay within those
    // of the new text, however many regions a replacement of every occurrence visits.
    std::vector<std::uint32_t> region_ids;
    for (auto line : region_lines) {
      if (line.ends_with('\r')) line.remove_suffix(1);
      region_ids.push_back(ids_.known(compared(line)));
    }
    for (std::size_t i = 0; i < region.size(); ++i)
      if (region[i] == '\n') terms.push_back(i > 0 && region[i - 1] == '\r' ? "\r\n" : "\n");

    // The occurrences of a replacement of every occurrence mostly compare alike, and
    // the alignment depends on nothing else: the last one is kept for the next.
    if (!aligned_ || region_ids != last_ids_) {
      partner_ = align(region_ids);
      last_ids_ = std::move(region_ids);
      aligned_ = true;
    }
    for (std::size_t j = 0; j < lines_.size(); ++j) {
      out += lines_[j];
      if (j + 1 == lines_.size()) break;
      out += partner_[j] < terms.size() ? terms[partner_[j]] : ending;
    }
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // For each new line, the region line it is paired with, or kNone. The lines that the
  // alignment matches are partners; the lines between two matches (and after the
  // last) are paired in order, the first unmatched new line with the first unmatched
  // region line, and so on.
  std::vector<std::size_t> align(const std::vector<std::uint32_t>& r) const {
    const std::vector<std::uint32_t>& n = new_ids_;
    std::vector<std::size_t> partner(n.size(), kNone);
    // A common head pairs line by line, exactly as the walk would.
    std::size_t h = 0;
    while (h < r.size() && h < n.size() && r[h] == n[h]) partner[h] = h, ++h;
    std::vector<std::pair<std::size_t, std::size_t>> matches;
    // Too large for the exact walk: the lines both texts share still match each other,
    // so that none takes the ending of a neighbour.
    const auto rest_r = std::span(r).subspan(h), rest_n = std::span(n).subspan(h);
    // The walk over distances is cheap when the edit changes little; where it runs long
    // the table is made instead, at about a 64th of a step a cell and a step a line.
    // The walk's steps are bounded by what the table would cost, never by a fixed
    // floor: a replacement of every occurrence aligns each region on its own.
    const std::uint64_t cells = std::uint64_t{rest_r.size()} * rest_n.size();
    const std::uint64_t walk_work =
        std::min<std::uint64_t>(kMaxWork, std::max<std::uint64_t>(cells / 16, rest_r.size() + rest_n.size()));
    if (!walk_matches(rest_r, rest_n, walk_work, matches)) {
      matches.clear();
      if (!table_matches(rest_r, rest_n, matches)) matches = Common(rest_r, rest_n).run();
    }
    std::size_t i = h, j = h;
    auto settle = [&](std::size_t to_i, std::size_t to_j) {
      for (; i < to_i && j < to_j; ++i, ++j) partner[j] = i;
      i = to_i, j = to_j;
    };
    for (auto [mi, mj] : matches) {
      settle(h + mi, h + mj);
      partner[j++] = i++;
    }
    settle(r.size(), n.size());
    return partner;
  }

  // The matches of the walk over the longest-common-subsequence table L of region
  // lines r and new lines n, where L[i][j] is the length of a longest common
  // subsequence of r[i..] and n[j..]: from (0, 0), equal lines match; otherwise the
  // walk skips the new line when L[i+1][j] < L[i][j+1], else the region line.
  //
  // The table itself takes (|r| + 1) x (|n| + 1) counters, too many for large edits,
  // so the walk asks instead for the edit distance of what is left: skipping the
  // region line keeps the longest common subsequence exactly when the distance from
  // (i+1, j) to the end is one less than from (i, j). Those distances come from a
  // greedy diff (Myers) run from the ends of both texts backwards, which keeps for each
  // distance d and diagonal the furthest point reachable with d steps; that costs
  // O((|r| + |n|) * D) time and D^2 / 2 counters for a distance D, and stays small
  // when the edit changes little of a large text. False when D is too large for the
  // bounds.
  static bool walk_matches(std::span<const std::uint32_t> r, std::span<const std::uint32_t> n, std::uint64_t max_work,
                           std::vector<std::pair<std::size_t, std::size_t>>& matches) {
    const auto a = static_cast<std::int64_t>(r.size()), c = static_cast<std::int64_t>(n.size());
    if (a == 0 || c == 0) return true;
    if (a > INT32_MAX / 2 || c > INT32_MAX / 2) return false;
    {
      // No common subsequence is longer than the lines the two texts share, counted
      // with repeats; that bounds the distance from below, and a distance past the
      // bounds is known before any work. Ids are dense.
      const std::uint32_t top = std::max(*std::max_element(r.begin(), r.end()), *std::max_element(n.begin(), n.end()));
      std::vector<std::int64_t> have(top + std::size_t{1}, 0);
      for (auto id : r) ++have[id];
      std::int64_t shared = 0;
      for (auto id : n)
        if (have[id] > 0) --have[id], ++shared;
      // Nothing in common: no match at all, every line paired in order.
      if (shared == 0) return true;
      const std::int64_t least = a + c - 2 * shared;
      if (static_cast<std::uint64_t>(least) * static_cast<std::uint64_t>(least) / 2 > kMaxHistory) return false;
    }
    // The texts read from their ends: R[x] = r[a-1-x], N[y] = n[c-1-y]. Point (x, y)
    // of the reversed texts is (a-x, c-y) of the forward ones; its diagonal is x - y.
    auto same = [&](std::int64_t x, std::int64_t y) {
      return r[static_cast<std::size_t>(a - 1 - x)] == n[static_cast<std::size_t>(c - 1 - y)];
    };
    // far[d] holds, for the diagonals k of d's parity from lo[d] to hi[d], the largest
    // x on k whose distance from the reversed start is at most d.
    std::vector<std::int32_t> far;
    std::vector<std::size_t> at;
    std::vector<std::int64_t> lo, hi;
    auto get = [&](std::int64_t d, std::int64_t k) -> std::int64_t {
      if (d < 0 || k < lo[d] || k > hi[d] || ((k - lo[d]) & 1) != 0) return -1;
      return far[at[d] + static_cast<std::size_t>((k - lo[d]) / 2)];
    };
    std::uint64_t work = 0;
    std::int64_t total = -1;
    for (std::int64_t d = 0; total < 0; ++d) {
      std::int64_t k_lo = std::max(-d, -c), k_hi = std::min(d, a);
      if (((k_lo + d) & 1) != 0) ++k_lo;
      if (((k_hi + d) & 1) != 0) --k_hi;
      const auto count = static_cast<std::size_t>((k_hi - k_lo) / 2 + 1);
      if (far.size() + count > kMaxHistory) return false;
      at.push_back(far.size());
      lo.push_back(k_lo);
      hi.push_back(k_hi);
      far.resize(far.size() + count);
      for (std::int64_t k = k_lo; k <= k_hi; k += 2) {
        std::int64_t x = -1;
        if (d == 0) x = 0;
        // The same diagonal two steps earlier, a step right from k-1, a step down from k+1.
        x = std::max(x, get(d - 2, k));
        if (std::int64_t f = get(d - 1, k - 1); f >= 0) {
          std::int64_t from = std::min(f, a - 1);
          if (from >= std::max<std::int64_t>(0, k - 1)) x = std::max(x, from + 1);
        }
        if (std::int64_t f = get(d - 1, k + 1); f >= 0) {
          std::int64_t from = std::min(f, c + k);
          if (from >= std::max<std::int64_t>(0, k + 1)) x = std::max(x, from);
        }
        const std::int64_t start = x;
        while (x < a && x - k < c && same(x, x - k)) ++x;
        work += static_cast<std::uint64_t>(x - start) + 1;
        far[at[d] + static_cast<std::size_t>((k - k_lo) / 2)] = static_cast<std::int32_t>(x);
        if (k == a - c && x == a) total = d;
      }
      if (work > max_work) return false;
    }

    // The walk forward; s is the edit distance from (i, j) to the end.
    std::int64_t i = 0, j = 0, s = total;
    while (i < a && j < c) {
      if (r[static_cast<std::size_t>(i)] == n[static_cast<std::size_t>(j)]) {
        matches.emplace_back(static_cast<std::size_t>(i), static_cast<std::size_t>(j));
        ++i, ++j;
        continue;
      }
      // (i+1, j) is (a-i-1, c-j) reversed.
      const std::int64_t x = a - i - 1, k = x - (c - j);
      if (get(s - 1, k) >= x)
        ++i;
      else
        ++j;
      --s;
    }
    return true;
  }

  // The same walk over the table itself, when it fits the bound of the counters: an
  // edit that changes much of a text of a few thousand lines is past the distances the
  // walk above keeps, not past its table. The table is kept a bit a cell: read from
  // the ends, row k of the table over the last k region lines and the last m new lines
  // grows by 0 or 1 from m to m + 1, and those steps are computed 64 at a time
  // (bit-parallel, V' = (V + (V & M)) | (V & ~M), a zero bit where the row grows).
  // False when the rows and the match masks do not fit the bound.
  static bool table_matches(std::span<const std::uint32_t> r, std::span<const std::uint32_t> n,
                            std::vector<std::pair<std::size_t, std::size_t>>& matches) {
    const std::size_t a = r.size(), c = n.size(), words = c / 64 + 1;
    if (a == 0 || c == 0) return true;
    const std::uint32_t top = std::max(*std::max_element(r.begin(), r.end()), *std::max_element(n.begin(), n.end()));
    constexpr std::uint32_t kNoMask = UINT32_MAX;
    std::vector<std::uint32_t> slot(top + std::size_t{1}, kNoMask);
    std::vector<char> in_r(top + std::size_t{1}, 0);
    for (auto id : r) in_r[id] = 1;
    std::size_t masked = 0;
    for (auto id : n)
      if (in_r[id] && slot[id] == kNoMask) slot[id] = static_cast<std::uint32_t>(masked++);
    if ((a + 1 + masked) > kMaxTableBytes / sizeof(std::uint64_t) / words) return false;
    // Bit m of a mask: new line c-1-m (the new lines read from their end) is that line.
    std::vector<std::uint64_t> masks(masked * words, 0);
    for (std::size_t m = 0; m < c; ++m) {
      const std::uint32_t at = slot[n[c - 1 - m]];
      if (at != kNoMask) masks[at * words + m / 64] |= std::uint64_t{1} << (m % 64);
    }
    std::vector<std::uint64_t> rows((a + 1) * words, ~std::uint64_t{0});
    for (std::size_t k = 0; k < a; ++k) {
      const std::uint64_t* v = &rows[k * words];
      std::uint64_t* out = &rows[(k + 1) * words];
      const std::uint32_t at = slot[r[a - 1 - k]];
      if (at == kNoMask) {
        std::copy(v, v + words, out);
        continue;
      }
      const std::uint64_t* mask = &masks[at * words];
      unsigned carry = 0;
      for (std::size_t w = 0; w < words; ++w) {
        const std::uint64_t u = v[w] & mask[w];
        const std::uint64_t sum = v[w] + u + carry;
        carry = sum < v[w] || (carry != 0 && sum == v[w]) ? 1 : 0;
        out[w] = sum | (v[w] & ~mask[w]);
      }
    }
    // The table at (region lines from i, new lines from j): the zero bits of row a - i
    // below c - j.
    auto table = [&](std::size_t i, std::size_t j) {
      const std::uint64_t* v = &rows[(a - i) * words];
      const std::size_t m = c - j;
      std::size_t zeros = 0;
      for (std::size_t w = 0; w < m / 64; ++w) zeros += 64 - static_cast<std::size_t>(std::popcount(v[w]));
      if (m % 64 != 0) {
        const std::uint64_t low = (std::uint64_t{1} << (m % 64)) - 1;
        zeros += m % 64 - static_cast<std::size_t>(std::popcount(v[m / 64] & low));
      }
      return zeros;
    };
    // Whether bit m of row k is a zero (the row grows there).
    auto grows = [&](std::size_t k, std::size_t m) -> std::size_t {
      return ((rows[k * words + m / 64] >> (m % 64)) & 1) == 0 ? 1 : 0;
    };
    // The two cells the walk compares, below = table(i + 1, j) and right = table(i,
    // j + 1), are counted afresh only after a step to the next region line (at most a
    // of them, matches included); a step to the next new line drops one bit from
    // each, so a small region against a long new text costs no more than its table.
    std::size_t i = 0, j = 0, below = 0, right = 0;
    bool counted = false;
    while (i < a && j < c) {
      if (r[i] == n[j]) {
        matches.emplace_back(i++, j++);
        counted = false;
        continue;
      }
      if (!counted) below = table(i + 1, j), right = table(i, j + 1), counted = true;
      if (below < right) {
        ++j;
        if (j < c) below -= grows(a - i - 1, c - j), right -= grows(a - i, c - j - 1);
      } else {
        ++i;
        counted = false;
      }
    }
    return true;
  }

  // The form in which lines are compared, in one buffer reused for every line.
  std::string_view compared(std::string_view line) {
    buf_.clear();
    push_plain_shapes(unicode::trim_end(line), buf_);
    return buf_;
  }

  std::string lf_;
  std::string_view file_ending_;
  std::vector<std::string_view> lines_;
  std::string buf_;
  Ids ids_;
  std::vector<std::uint32_t> new_ids_;
  bool aligned_ = false;
  std::vector<std::uint32_t> last_ids_;
  std::vector<std::size_t> partner_;
};

std::string cut_line(std::string_view line) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < kMaxShown && i < line.size(); ++n) i += unicode::next(line, i).len;
  if (i >= line.size()) return std::string(line);
  return std::string(line.substr(0, i)) + "\u2026";
}

// The file lines that most of the old lines' words point at, as numbered rows.
std::optional<std::string> closest_lines(std::string_view t, std::string_view o) {
  auto file = split_lines(t);
  auto old_lines = split_lines(o);
  std::vector<std::string> old_words;
  std::unordered_set<std::string_view> wanted;
  for (auto line : old_lines) old_words.push_back(word_form(line));
  for (const auto& w : old_words)
    if (has_alnum(w)) wanted.insert(w);
  if (wanted.empty()) return std::nullopt;

  // Only file lines that some old line could vote for are indexed.
  std::unordered_map<std::string_view, std::vector<std::size_t>> index;
  for (std::size_t t_at = 0; t_at < file.size(); ++t_at) {
    auto w = word_form(file[t_at]);
    if (auto it = wanted.find(w); it != wanted.end()) index[*it].push_back(t_at);
  }

  std::size_t m = 0, cast = 0;
  std::vector<std::pair<std::ptrdiff_t, std::size_t>> shifts;  // in the order of their first vote
  std::unordered_map<std::ptrdiff_t, std::size_t> slot;
  for (std::size_t j = 0; j < old_words.size(); ++j) {
    if (!has_alnum(old_words[j])) continue;
    ++m;
    auto it = index.find(old_words[j]);
    if (it == index.end()) continue;
    for (std::size_t t_at : it->second) {
      if (cast == kMaxVotes) break;
      ++cast;
      auto shift = static_cast<std::ptrdiff_t>(t_at) - static_cast<std::ptrdiff_t>(j);
      auto [s, added] = slot.try_emplace(shift, shifts.size());
      if (added) shifts.emplace_back(shift, 0);
      ++shifts[s->second].second;
    }
  }
  if (shifts.empty()) return std::nullopt;
  auto best = shifts.front();
  for (const auto& s : shifts)
    if (s.second > best.second) best = s;
  if (2 * best.second < m) return std::nullopt;

  std::optional<std::size_t> first, last;
  for (std::size_t j = 0; j < old_words.size(); ++j) {
    if (old_words[j].empty()) continue;
    auto t_at = static_cast<std::ptrdiff_t>(j) + best.first;
    if (t_at < 0 || static_cast<std::size_t>(t_at) >= file.size()) continue;
    if (word_form(file[static_cast<std::size_t>(t_at)]) != old_words[j]) continue;
    if (!first) first = static_cast<std::size_t>(t_at);
    last = static_cast<std::size_t>(t_at);
  }
  if (!first) return std::nullopt;

  std::string note(kClosest);
  for (std::size_t x = *first; x < std::min(*last + 1, *first + kMaxWindow); ++x) {
    std::string num = std::to_string(x + 1);
    note += '\n';
    if (num.size() < 5) note.append(5 - num.size(), ' ');
    note += num;
    note += '\t';
    note += cut_line(file[x]);
  }
  return note;
}

std::string not_found(std::string_view t, std::string_view o, std::string_view replacement) {
  std::string message(kNotFound);
  std::string lf_new = lf_form(replacement);
  std::optional<std::string> note;
  if (char_count(unicode::trim(lf_new)) >= 20 && contains(plain(t), plain(lf_new))) {
    note = std::string(kAlreadyApplied);
  } else {
    note = closest_lines(t, o);
  }
  if (note) message += "\n\n" + *note;
  return message;
}

}  // namespace

std::vector<Line> lines(std::string_view text) {
  std::vector<Line> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto at = text.find('\n', start);
    Line line;
    line.start = start;
    line.newline = at != std::string_view::npos;
    std::size_t stop = line.newline ? at : text.size();
    line.text = text.substr(start, stop - start);
    line.end = line.newline ? at + 1 : text.size();
    line.content_end = stop > start && text[stop - 1] == '\r' ? stop - 1 : stop;
    out.push_back(line);
    start = line.end;
  }
  return out;
}

void push_plain_shapes(std::string_view text, std::string& out) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out.push_back(text[i++]);
      continue;
    }
    auto st = unicode::next(text, i);
    if (char c = plain_char(st.cp)) {
      out.push_back(c);
    } else {
      out.append(text, i, st.len);
    }
    i += st.len;
  }
}

std::expected<Applied, std::string> apply(std::string_view text, std::string_view old, std::string_view replacement,
                                          bool all) {
  if (old == replacement) return std::unexpected(std::string(kSame));
  if (old.empty()) return std::unexpected(std::string(kEmptyOld));

  const bool endings_only = cr_free(old) == cr_free(replacement);
  std::vector<std::size_t> pairs;
  const std::string t = lf_form(text, &pairs);
  const std::string o = lf_form(old);
  Found found;
  if (endings_only) {
    found = {find_all(text, old), kEndingsOnly};
  } else {
    found = graded_search(t, pairs, o);
  }

  if (found.ranges.empty()) return std::unexpected(not_found(t, o, replacement));
  if (found.ranges.size() > 1 && !all)
    return std::unexpected("old_string 이 " + std::to_string(found.ranges.size()) +
                           "곳에 맞습니다. 한 곳이어야 합니다. 앞뒤 줄을 더 넣어 한 곳만 맞게 하거나, "
                           "모두 바꾸려면 replace_all=true 로 부르세요");

  std::string out;
  out.reserve(text.size() + replacement.size() * found.ranges.size());
  std::optional<Rebuild> rebuild;
  if (!endings_only) rebuild.emplace(replacement, dominant_ending(text, "\n"));
  std::size_t done = 0;
  for (auto [s, e] : found.ranges) {
    out.append(text.substr(done, s - done));
    if (rebuild) {
      rebuild->append(text.substr(s, e - s), out);
    } else {
      out.append(replacement);
    }
    done = e;
  }
  out.append(text.substr(done));

  if (out == text) return std::unexpected(std::string(endings_only ? kEndingsAlready : kUnchanged));
  return Applied{std::move(out), found.how, found.ranges.size()};
}

}  // namespace quor_remote::edit
