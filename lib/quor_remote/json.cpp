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

// A number token beyond the double range: which number of the text it is (counted from
// zero) and where it begins.
struct BigNumber {
  std::size_t ordinal;
  std::size_t at;
};

bool number_char(char c) { return digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// Writes each number beyond the double range as a zero of the same length into
// `mended` (a copy of `text` made on the first need; `text` may be that copy) and notes
// it in `big`. The library refuses such a number, and with it the whole text, though
// JSON sets no range; the reader hands on the nearest value a double holds instead of
// the zero. Only whole number tokens outside strings are replaced, so a text that is
// not JSON stays not JSON, and the length stays, so the library's error positions
// point into the caller's text. In a text that is JSON every number token is one such
// run and the library reports its numbers in text order, so the count of runs before
// a token is the count of number events before its own.
void mend_numbers(std::string_view text, std::optional<std::string>& mended, std::vector<BigNumber>& big) {
  std::size_t ordinal = 0;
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
    if (!json_number(token)) continue;
    std::size_t number = ordinal++;
    // Without an exponent, fewer than 309 digits stay below 1e308.
    if ((!exponent && token.size() < 309) || !beyond_double(token)) continue;
    if (!mended) mended.emplace(text);
    // At least five characters ("2e308", "-2e308"): room for "0e000" or "-0e000".
    std::size_t sign = token.starts_with('-') ? 1 : 0;
    mended->replace(start + sign, 2, "0e");
    std::fill_n(mended->begin() + static_cast<std::ptrdiff_t>(start + sign + 2), token.size() - sign - 2, '0');
    big.push_back({number, start});
  }
}

// The checks and mends that come before the library sees the text; the text it should
// read, of the caller's length.
Result<std::string_view> prepared(std::string_view text, std::optional<std::string>& mended,
                                  std::vector<BigNumber>& big) {
  if (text.find('\0') != std::string_view::npos) return fail("JSON 글 안에 NUL 문자가 있습니다.");
  mended = mend_surrogates(text);
  mend_numbers(mended ? std::string_view(*mended) : text, mended, big);
  return mended ? std::string_view(*mended) : text;
}

// Builds the value as the events arrive, in one pass: each value goes straight into its
// open container, and a repeated key replaces the value it had.
class Tree : public TakeJsonEvents<> {
 public:
  json root;

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool start_object(std::size_t) override { return open(json::value_t::object); }
  bool key(string_t& k) override {
    member_ = &open_.back()->get_ref<json::object_t&>()[std::move(k)];
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::value_t::array); }
  bool end_array() override { return close(); }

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

// How the library shows the text it read last in an error: control characters as <U+XXXX>.
std::string shown(std::string_view raw) {
  std::string out;
  for (char c : raw) {
    auto u = static_cast<unsigned char>(c);
    if (u > 0x1F) {
      out += c;
      continue;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += "<U+00";
    out += kHex[u >> 4];
    out += kHex[u & 15];
    out += '>';
  }
  return out;
}

// Where the text the library last read, shown as `last`, lies in `read`: it ends where
// the error is (or at the end of the text, when the error is that the text ended).
std::optional<std::size_t> last_read_start(std::string_view read, std::size_t position, std::string_view last) {
  std::size_t at = std::min(position, read.size());
  std::size_t left = last.size();
  while (left > 0) {
    if (at == 0) return std::nullopt;
    auto one = read.substr(at - 1, 1);
    bool plain = static_cast<unsigned char>(one[0]) > 0x1F;
    std::size_t width = plain ? 1 : 8;
    if (left < width || (plain ? last[left - 1] != one[0] : last.substr(left - width) != shown(one)))
      return std::nullopt;
    left -= width;
    --at;
  }
  return at;
}

// Passes every event on to the caller's handler, numbers beyond the double range as
// the largest double of their sign, and refuses nesting beyond the bound.
class Bounded : public JsonEvents {
 public:
  Bounded(JsonEvents& inner, std::string_view text, const std::vector<BigNumber>& big)
      : inner_(inner), text_(text), big_(big) {}
  bool deep = false;
  bool stopped = false;
  std::string error;
  std::size_t error_at = 0;
  std::string last_read;

  bool null() override { return pass(inner_.null()); }
  bool boolean(bool v) override { return pass(inner_.boolean(v)); }
  bool number_integer(number_integer_t v) override { return mended() ? big() : pass(inner_.number_integer(v)); }
  bool number_unsigned(number_unsigned_t v) override { return mended() ? big() : pass(inner_.number_unsigned(v)); }
  bool number_float(number_float_t v, const string_t& s) override {
    return mended() ? big() : pass(inner_.number_float(v, s));
  }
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
  bool parse_error(std::size_t position, const std::string& last, const nlohmann::detail::exception& e) override {
    error = e.what();
    error_at = position;
    last_read = last;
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
  // Whether the number now read is one that was written as a zero for the library.
  bool mended() {
    bool hit = next_big_ < big_.size() && big_[next_big_].ordinal == numbers_;
    ++numbers_;
    return hit;
  }
  bool big() {
    std::size_t at = big_[next_big_++].at;
    std::size_t end = at;
    while (end < text_.size() && number_char(text_[end])) ++end;
    string_t token(text_.substr(at, end - at));
    double max = std::numeric_limits<double>::max();
    return pass(inner_.number_float(token.starts_with('-') ? -max : max, token));
  }

  JsonEvents& inner_;
  std::string_view text_;
  const std::vector<BigNumber>& big_;
  std::size_t depth_ = 0;
  std::size_t numbers_ = 0;
  std::size_t next_big_ = 0;
};

// Writes the text again from its events as dump_json writes the value, leaving out the
// members whose key `drop_` picks. An array is written where it stands; an object's
// members are written one after another into a buffer of its level, with their keys
// beside them, and only when it closes are they put in key order, a repeated key
// keeping its last member, and the object written into its parent.
class Rewriter : public TakeJsonEvents<> {
 public:
  // `size`: of the text; what is written is rarely longer.
  Rewriter(bool (*drop)(std::string_view), std::size_t size)
      : drop_(drop), size_(size), writer_(nlohmann::detail::output_adapter<char>(piece_), ' ', json::error_handler_t::replace) {}
  std::string out;

  bool null() override { return scalar(json(nullptr)); }
  bool boolean(bool v) override { return scalar(json(v)); }
  bool number_integer(number_integer_t v) override { return scalar(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(json(v)); }
  bool string(string_t& v) override {
    if (skipping()) return true;
    separate();
    write_string(v);
    return true;
  }
  bool start_object(std::size_t) override { return open(true); }
  bool key(string_t& k) override {
    if (skip_ > 0) return true;
    if (drop_(k)) {
      skip_ = 1;  // the member's value, whatever it holds
      return true;
    }
    Level& level = levels_[depth_ - 1];
    if (!level.members.empty()) {
      std::string_view before = std::string_view(level.keys).substr(level.members.back().key_at);
      if (!(before < std::string_view(k))) level.in_order = false;
      level.text += ',';
    }
    level.members.push_back({level.keys.size(), level.text.size()});
    level.keys += k;
    write_string(k);
    level.text += ':';
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }

 private:
  struct Member {
    std::size_t key_at;   // in `keys`
    std::size_t text_at;  // in `text`: the key as written, a colon and the value
  };
  struct Level {
    bool object = false;
    bool first = true;  // an array that has no item yet
    bool in_order = true;
    std::string text;  // an object's "{" and members as written, with commas between
    std::string keys;  // its keys as read, one after another
    std::vector<Member> members;
    std::string* sink = nullptr;  // where values inside it are written
  };

  // Inside a dropped member: its value, one event or one container, is passed over.
  bool skipping() {
    if (skip_ == 0) return false;
    if (skip_ == 1) skip_ = 0;
    return true;
  }
  // Where a value is written now: the innermost open object's buffer, or the output.
  std::string& sink() { return depth_ == 0 ? out : *levels_[depth_ - 1].sink; }
  // An array's items have commas between them; an object's members got theirs with the key.
  void separate() {
    if (depth_ == 0) return;
    Level& level = levels_[depth_ - 1];
    if (level.object) return;
    if (!level.first) sink() += ',';
    level.first = false;
  }
  bool scalar(const json& v) {
    if (skipping()) return true;
    separate();
    piece_.clear();
    writer_.dump(v, false, false, 0);
    sink() += piece_;
    return true;
  }
  void write_string(string_t& s) {
    // The string goes into the held value and back, so that writing it copies nothing.
    auto& held = scratch_.get_ref<std::string&>();
    held.swap(s);
    piece_.clear();
    writer_.dump(scratch_, false, false, 0);
    held.swap(s);
    sink() += piece_;
  }
  bool open(bool object) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    separate();
    // Reserved for the deepest nesting the reader passes: a level's address stays.
    if (levels_.empty()) levels_.reserve(kMaxJsonDepth);
    if (depth_ == levels_.size()) levels_.emplace_back();
    std::string& outer = sink();
    Level& level = levels_[depth_++];
    level.object = object;
    level.first = true;
    level.in_order = true;
    level.sink = object ? &level.text : &outer;
    std::string& to = *level.sink;
    if (depth_ == 1) to.reserve(size_);
    to += object ? '{' : '[';
    return true;
  }
  bool close() {
    if (skip_ > 0) {
      if (--skip_ == 1) skip_ = 0;
      return true;
    }
    Level& level = levels_[--depth_];
    std::string& to = sink();
    if (!level.object) {
      to += ']';
      return true;
    }
    if (!level.in_order) {
      write_in_key_order(level, to);
    } else if (&to == &out && out.empty()) {
      level.text += '}';
      out.swap(level.text);
    } else {
      to += level.text;
      to += '}';
    }
    // A level keeps its buffers for the next container at its depth, unless they grew
    // large: one deep chain of objects must not leave a copy of its text at every level.
    constexpr std::size_t kKeep = 4096;
    if (level.text.capacity() > kKeep || level.keys.capacity() > kKeep ||
        level.members.capacity() > kKeep / sizeof(Member)) {
      std::string().swap(level.text);
      std::string().swap(level.keys);
      std::vector<Member>().swap(level.members);
    } else {
      level.text.clear();
      level.keys.clear();
      level.members.clear();
    }
    return true;
  }
  void write_in_key_order(const Level& level, std::string& to) {
    const auto& m = level.members;
    auto key = [&](std::size_t i) {
      std::size_t end = i + 1 < m.size() ? m[i + 1].key_at : level.keys.size();
      return std::string_view(level.keys).substr(m[i].key_at, end - m[i].key_at);
    };
    auto text = [&](std::size_t i) {
      // Up to the next member's comma.
      std::size_t end = i + 1 < m.size() ? m[i + 1].text_at - 1 : level.text.size();
      return std::string_view(level.text).substr(m[i].text_at, end - m[i].text_at);
    };
    std::vector<std::size_t> order(m.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // By key, and a repeated key in text order.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      auto ka = key(a), kb = key(b);
      return ka < kb || (ka == kb && a < b);
    });
    if (&to == &out && out.empty()) out.reserve(level.text.size() + 1);
    to += '{';
    bool first = true;
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (i + 1 < order.size() && key(order[i]) == key(order[i + 1])) continue;  // a later repeat holds
      if (!first) to += ',';
      first = false;
      to += text(order[i]);
    }
    to += '}';
  }

  bool (*drop_)(std::string_view);
  std::size_t size_;
  std::string piece_;
  json scratch_ = json::value_t::string;
  nlohmann::detail::serializer<json> writer_;
  std::vector<Level> levels_;
  std::size_t depth_ = 0;
  std::size_t skip_ = 0;  // 0: writing; else 1 + the containers open inside a dropped member
};

// Routes each member of the top-level object: a kept member's events to the value being
// built, the written member's to a writer of its own, the others nowhere.
class Members : public TakeJsonEvents<> {
 public:
  Members(bool (*keep)(std::string_view), std::string_view as_text, std::size_t size)
      : keep_(keep), as_text_(as_text), size_(size) {}
  Tree tree;
  std::optional<std::string> written;

  bool null() override {
    return item([](JsonEvents& e) { return e.null(); });
  }
  bool boolean(bool v) override {
    return item([&](JsonEvents& e) { return e.boolean(v); });
  }
  bool number_integer(number_integer_t v) override {
    return item([&](JsonEvents& e) { return e.number_integer(v); });
  }
  bool number_unsigned(number_unsigned_t v) override {
    return item([&](JsonEvents& e) { return e.number_unsigned(v); });
  }
  bool number_float(number_float_t v, const string_t& s) override {
    return item([&](JsonEvents& e) { return e.number_float(v, s); });
  }
  bool string(string_t& v) override {
    return item([&](JsonEvents& e) { return e.string(v); });
  }
  bool start_object(std::size_t n) override {
    if (level_++ == 0) {
      object_ = true;
      return tree.start_object(n);
    }
    return pass([&](JsonEvents& e) { return e.start_object(n); });
  }
  bool start_array(std::size_t n) override {
    if (level_++ == 0) return true;
    return pass([&](JsonEvents& e) { return e.start_array(n); });
  }
  bool key(string_t& k) override {
    if (level_ != 1) return pass([&](JsonEvents& e) { return e.key(k); });
    if (!object_) return true;
    if (k == as_text_) {
      writer_.emplace([](std::string_view) { return false; }, size_);
      to_ = &*writer_;
      return true;
    }
    to_ = keep_(k) ? &tree : nullptr;
    return to_ == nullptr || tree.key(k);
  }
  bool end_object() override { return end([](JsonEvents& e) { return e.end_object(); }); }
  bool end_array() override { return end([](JsonEvents& e) { return e.end_array(); }); }

 private:
  // Inside a member of the top-level object: to where that member goes.
  template <class F>
  bool pass(F f) {
    return !object_ || to_ == nullptr || f(*to_);
  }
  // A value that holds no other: at the top of a member it is the member's whole value.
  template <class F>
  bool item(F f) {
    bool ok = pass(f);
    if (level_ == 1) done();
    return ok;
  }
  template <class F>
  bool end(F f) {
    if (--level_ == 0) return !object_ || tree.end_object();
    bool ok = pass(f);
    if (level_ == 1) done();
    return ok;
  }
  // The member's value has ended.
  void done() {
    if (!object_) return;
    if (writer_ && to_ == &*writer_) written = std::move(writer_->out);
    to_ = nullptr;
  }

  bool (*keep_)(std::string_view);
  std::string_view as_text_;
  std::size_t size_;
  std::optional<Rewriter> writer_;
  JsonEvents* to_ = nullptr;
  std::size_t level_ = 0;  // containers open
  bool object_ = false;    // the top level is an object
};

}  // namespace

Result<json> parse_json(std::string_view text) {
  Tree tree;
  if (auto read = read_json_events(text, tree); !read) return std::unexpected(std::move(read.error()));
  return std::move(tree.root);
}

Result<void> read_json_events(std::string_view text, JsonEvents& events) {
  std::optional<std::string> mended;
  std::vector<BigNumber> big;
  auto input = prepared(text, mended, big);
  if (!input) return std::unexpected(std::move(input.error()));
  Bounded bounded(events, text, big);
  if (json::sax_parse(input->begin(), input->end(), &bounded)) return {};
  if (bounded.deep) return too_deep();
  if (bounded.stopped) return fail("JSON을 읽다가 멈췄습니다.");
  // The library quotes what it read of the mended text; the caller wrote something else.
  if (mended && !bounded.last_read.empty()) {
    auto start = last_read_start(*input, bounded.error_at, bounded.last_read);
    std::string quoted = "last read: '" + bounded.last_read + "'";
    auto at = bounded.error.rfind(quoted);
    if (start && at != std::string::npos) {
      auto end = std::min(bounded.error_at, text.size());
      bounded.error.replace(at, quoted.size(), "last read: '" + shown(text.substr(*start, end - *start)) + "'");
    }
  }
  return fail("JSON을 읽지 못했습니다: " + bounded.error);
}

Result<std::string> rewrite_json(std::string_view text, bool (*drop)(std::string_view key)) {
  Rewriter rewriter(drop, text.size());
  if (auto read = read_json_events(text, rewriter); !read) return std::unexpected(std::move(read.error()));
  return std::move(rewriter.out);
}

Result<json> read_json_members(std::string_view text, bool (*keep)(std::string_view key), std::string_view as_text,
                               std::optional<std::string>& written) {
  Members members(keep, as_text, text.size());
  if (auto read = read_json_events(text, members); !read) return std::unexpected(std::move(read.error()));
  written = std::move(members.written);
  return std::move(members.tree.root);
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
