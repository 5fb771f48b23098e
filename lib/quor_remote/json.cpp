#include "quor_remote/json.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

namespace quor_remote {

namespace {

using nlohmann::json;

std::unexpected<Error> too_deep() {
  return fail("JSON이 너무 깊게 중첩되어 있습니다(최대 " + std::to_string(kMaxJsonDepth) + "단계).");
}

int hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return -1;
  int v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    char c = text[i];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The text with every lone surrogate escape turned into "\ufffd" (same length, so the
// library's error positions still point into the caller's text), or none when there
// is none to mend. A backslash outside a string stays an error whatever follows it,
// so the scan need not know where strings begin.
std::optional<std::string> mend_surrogates(std::string_view text) {
  std::optional<std::string> out;
  for (auto at = text.find('\\'); at != std::string_view::npos; at = text.find('\\', at)) {
    if (at + 1 >= text.size() || text[at + 1] != 'u') {
      at += 2;  // a one-character escape, "\\" included
      continue;
    }
    int unit = hex4(text, at + 2);
    bool high = unit >= 0xD800 && unit <= 0xDBFF;
    bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (high && at + 12 <= text.size() && text[at + 6] == '\\' && text[at + 7] == 'u') {
      int next = hex4(text, at + 8);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        at += 12;
        continue;
      }
    }
    if (high || low) {
      if (!out) out.emplace(text);
      out->replace(at + 2, 4, "fffd");
    }
    at += 6;
  }
  return out;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// Exactly one number of the JSON grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool json_number(std::string_view t) {
  std::size_t i = 0, n = t.size();
  if (i < n && t[i] == '-') ++i;
  if (i >= n || !digit(t[i])) return false;
  if (t[i++] != '0')
    while (i < n && digit(t[i])) ++i;
  if (i < n && t[i] == '.') {
    if (++i >= n || !digit(t[i])) return false;
    while (i < n && digit(t[i])) ++i;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    if (++i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (i >= n || !digit(t[i])) return false;
    while (i < n && digit(t[i])) ++i;
  }
  return i == n;
}

// Whether a JSON number lies beyond the largest double: the decimal exponent of its
// first significant digit decides, and only when it is near the edge does the exact
// conversion (correctly rounded, as the library's own) have the last word.
bool beyond_double(std::string_view t) {
  std::size_t i = t.starts_with('-') ? 1 : 0;
  long long lead = 0;  // decimal exponent of the first significant digit, before the exponent part
  bool found = false;
  long long place = 0;  // digits of the integer part
  for (; i < t.size() && digit(t[i]); ++i, ++place)
    if (!found && t[i] != '0') found = true, lead = -place;
  lead += place - 1;
  if (i < t.size() && t[i] == '.') {
    for (long long k = 1; ++i < t.size() && digit(t[i]); ++k)
      if (!found && t[i] != '0') found = true, lead = -k;
  }
  if (!found) return false;  // zero, whatever its exponent
  long long exp = 0;
  if (i < t.size()) {  // 'e' or 'E'
    bool minus = t[++i] == '-';
    if (t[i] == '+' || t[i] == '-') ++i;
    for (; i < t.size(); ++i) exp = std::min<long long>(exp * 10 + (t[i] - '0'), 1'000'000'000);
    if (minus) exp = -exp;
  }
  long long magnitude = lead + exp;
  if (magnitude < 308) return false;
  if (magnitude > 308) return true;
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  return ec == std::errc::result_out_of_range;
}

// The text with every number beyond the double range written as the largest double of
// its sign, or none when there is none. The library refuses such a number, and with it
// the whole text, though JSON sets no range; the nearest value a double holds is the
// best the tree can keep. Only whole number tokens outside strings are replaced, so a
// text that is not JSON stays not JSON.
std::optional<std::string> mend_numbers(std::string_view text) {
  static constexpr std::string_view kMax = "1.7976931348623157e308";
  std::optional<std::string> out;
  std::size_t copied = 0;
  auto number_char = [](char c) { return digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; };
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '"') {
      // To the closing quote: one not preceded by an odd run of backslashes.
      std::size_t q = i;
      while ((q = text.find('"', q + 1)) != std::string_view::npos) {
        std::size_t b = q;
        while (b > i + 1 && text[b - 1] == '\\') --b;
        if ((q - b) % 2 == 0) break;
      }
      if (q == std::string_view::npos) break;
      i = q + 1;
      continue;
    }
    if (!number_char(c)) {
      ++i;
      continue;
    }
    std::size_t start = i;
    bool exponent = false;
    for (; i < text.size() && number_char(text[i]); ++i) exponent |= text[i] == 'e' || text[i] == 'E';
    auto token = text.substr(start, i - start);
    // Without an exponent, fewer than 309 digits stay below 1e308.
    if ((!exponent && token.size() < 309) || !json_number(token) || !beyond_double(token)) continue;
    if (!out) out.emplace().reserve(text.size() + kMax.size());
    out->append(text.substr(copied, start - copied));
    if (token.starts_with('-')) out->push_back('-');
    out->append(kMax);
    copied = i;
  }
  if (out) out->append(text.substr(copied));
  return out;
}

// The checks and mends that come before the library sees the text; the text it should
// read. Lone surrogates are mended first, in place (the library's error positions then
// still point into the caller's text as long as no number needed mending).
Result<std::string_view> prepared(std::string_view text, std::optional<std::string>& mended) {
  if (text.find('\0') != std::string_view::npos) return fail("JSON 글 안에 NUL 문자가 있습니다.");
  mended = mend_surrogates(text);
  std::string_view input = mended ? std::string_view(*mended) : text;
  if (auto numbers = mend_numbers(input)) {
    mended = std::move(numbers);
    input = *mended;
  }
  return input;
}

// Builds the value as the events arrive, in one pass: each value goes straight into its
// open container, and a repeated key replaces the value it had.
class Tree : public JsonEvents {
 public:
  json root;

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t& v) override { return put(std::move(v)); }
  bool start_object(std::size_t) override { return open(json::value_t::object); }
  bool key(string_t& k) override {
    member_ = &open_.back()->get_ref<json::object_t&>()[std::move(k)];
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::value_t::array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  template <typename V>
  json* place(V&& v) {
    if (open_.empty()) {
      root = json(std::forward<V>(v));
      return &root;
    }
    json& top = *open_.back();
    if (top.is_array()) {
      auto& items = top.get_ref<json::array_t&>();
      items.emplace_back(std::forward<V>(v));
      return &items.back();
    }
    *member_ = json(std::forward<V>(v));
    return member_;
  }
  template <typename V>
  bool put(V&& v) {
    place(std::forward<V>(v));
    return true;
  }
  // A container's address stays valid while it is open: nothing is added to its
  // parent until it closes.
  bool open(json::value_t kind) {
    open_.push_back(place(kind));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  std::vector<json*> open_;
  json* member_ = nullptr;
};

// Passes every event on to the caller's handler and refuses nesting beyond the bound.
class Bounded : public JsonEvents {
 public:
  explicit Bounded(JsonEvents& inner) : inner_(inner) {}
  bool deep = false;
  bool stopped = false;
  std::string error;

  bool null() override { return pass(inner_.null()); }
  bool boolean(bool v) override { return pass(inner_.boolean(v)); }
  bool number_integer(number_integer_t v) override { return pass(inner_.number_integer(v)); }
  bool number_unsigned(number_unsigned_t v) override { return pass(inner_.number_unsigned(v)); }
  bool number_float(number_float_t v, const string_t& s) override { return pass(inner_.number_float(v, s)); }
  bool string(string_t& v) override { return pass(inner_.string(v)); }
  bool binary(binary_t& v) override { return pass(inner_.binary(v)); }
  bool start_object(std::size_t n) override { return open() && pass(inner_.start_object(n)); }
  bool key(string_t& k) override { return pass(inner_.key(k)); }
  bool end_object() override {
    --depth_;
    return pass(inner_.end_object());
  }
  bool start_array(std::size_t n) override { return open() && pass(inner_.start_array(n)); }
  bool end_array() override {
    --depth_;
    return pass(inner_.end_array());
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  bool open() {
    if (depth_ >= kMaxJsonDepth) {
      deep = true;
      return false;
    }
    ++depth_;
    return true;
  }
  bool pass(bool ok) {
    if (!ok) stopped = true;
    return ok;
  }

  JsonEvents& inner_;
  std::size_t depth_ = 0;
};

}  // namespace

Result<json> parse_json(std::string_view text) {
  Tree tree;
  if (auto read = read_json_events(text, tree); !read) return std::unexpected(std::move(read.error()));
  return std::move(tree.root);
}

Result<void> read_json_events(std::string_view text, JsonEvents& events) {
  std::optional<std::string> mended;
  auto input = prepared(text, mended);
  if (!input) return std::unexpected(std::move(input.error()));
  Bounded bounded(events);
  if (json::sax_parse(input->begin(), input->end(), &bounded)) return {};
  if (bounded.deep) return too_deep();
  if (bounded.stopped) return fail("JSON을 읽다가 멈췄습니다.");
  return fail("JSON을 읽지 못했습니다: " + bounded.error);
}

Result<std::string> dump_json(const json& value) {
  // Depth first with one iterator pair a level: the check itself must not recurse.
  std::vector<std::pair<json::const_iterator, json::const_iterator>> levels;
  auto enter = [&](const json& v) {
    if (!v.is_structured()) return true;
    if (levels.size() >= kMaxJsonDepth) return false;
    levels.emplace_back(v.cbegin(), v.cend());
    return true;
  };
  if (!enter(value)) return too_deep();
  while (!levels.empty()) {
    auto& [at, end] = levels.back();
    if (at == end) {
      levels.pop_back();
      continue;
    }
    const json& child = *at;
    ++at;
    if (!enter(child)) return too_deep();
  }
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<std::int64_t> json_i64(const json& value) {
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace quor_remote
