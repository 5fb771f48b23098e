// The HTML reader, the character-reference decoder and the charset sniff.
//
// One pass over the text with an explicit stack of open elements: no recursion, so any
// nesting is safe, and the stack never holds more than MAX_OPEN elements. The stack
// scans of implied and explicit end tags are skipped when no element they could close
// is open (a count per open name), so stray end tags cost a lookup, not a scan.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

#include "quor_remote/unicode.hpp"
#include "quor_web/html.hpp"
#include "quor_web/html_detail.hpp"

namespace quor_web::html {
namespace {

constexpr bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Tab, line feed, form feed, carriage return, space: white space inside tags.
constexpr bool is_tag_ws(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
constexpr bool is_tag_name_char(char c) { return is_ascii_alpha(c) || is_ascii_digit(c) || c == ':' || c == '-'; }

template <std::size_t N>
bool member(const std::array<std::string_view, N>& set, std::string_view name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

// First occurrence of `needle` (already lower case) in `hay` compared without regard
// to ASCII case, or npos. Needles here are short tag names.
std::size_t find_icase(std::string_view hay, std::string_view needle, std::size_t from) {
  if (needle.empty() || hay.size() < needle.size()) return std::string_view::npos;
  const std::size_t last = hay.size() - needle.size();
  for (std::size_t i = from; i <= last;) {
    const void* hit = std::memchr(hay.data() + i, needle[0], last - i + 1);
    if (hit == nullptr) return std::string_view::npos;
    i = static_cast<std::size_t>(static_cast<const char*>(hit) - hay.data());
    std::size_t k = 1;
    while (k < needle.size() && lower(hay[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return i;
    ++i;
  }
  return std::string_view::npos;
}

// Which open elements a new start tag closes implicitly, and which stop the search.
struct Implied {
  std::initializer_list<std::string_view> closes;
  std::initializer_list<std::string_view> bounds;
};

const Implied* implied_for(std::string_view name) {
  static const Implied li{{"li"}, {"ul", "ol", "menu"}};
  static const Implied dtdd{{"dt", "dd"}, {"dl"}};
  static const Implied tr{{"tr"}, {"table"}};
  static const Implied cell{{"td", "th"}, {"tr", "table"}};
  static const Implied section{{"thead", "tbody", "tfoot"}, {"table"}};
  static const Implied option{{"option"}, {"select"}};
  static const Implied para{{"p"}, {"li", "td", "th", "div", "body", "section", "article", "blockquote"}};
  if (name == "li") return &li;
  if (name == "dt" || name == "dd") return &dtdd;
  if (name == "tr") return &tr;
  if (name == "td" || name == "th") return &cell;
  if (name == "thead" || name == "tbody" || name == "tfoot") return &section;
  if (name == "option") return &option;
  if (member(P_CLOSERS, name)) return &para;
  return nullptr;
}

bool in(std::initializer_list<std::string_view> set, std::string_view name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

class Parser {
 public:
  explicit Parser(std::string_view s, detail::Meter* meter = nullptr) : s_(s), meter_(meter) {}

  std::vector<Node> run() {
    const std::size_t n = s_.size();
    std::size_t i = 0;
    while (i < n) {
      if (late(i)) return end_all();
      const void* hit = std::memchr(s_.data() + i, '<', n - i);
      if (hit == nullptr) break;
      const std::size_t lt = static_cast<std::size_t>(static_cast<const char*>(hit) - s_.data());
      const std::string_view at = s_.substr(lt);
      if (at.starts_with("<!--")) {
        flush(lt);
        const std::size_t end = s_.find("-->", lt + 4);
        if (end == std::string_view::npos) return end_all();  // the rest is dropped
        i = pending_ = end + 3;
        continue;
      }
      if (at.starts_with("<!") || at.starts_with("<?")) {
        flush(lt);
        const std::size_t gt = s_.find('>', lt);
        if (gt == std::string_view::npos) return end_all();
        i = pending_ = gt + 1;
        continue;
      }
      const bool end_tag = at.size() > 1 && at[1] == '/';
      const std::size_t name_at = lt + (end_tag ? 2 : 1);
      if (name_at >= n || !is_ascii_alpha(s_[name_at])) {
        i = lt + 1;  // an ordinary "<", still part of the pending text
        continue;
      }
      std::size_t p = name_at;
      while (p < n && is_tag_name_char(s_[p])) ++p;
      flush(lt);
      std::string name = quor_remote::unicode::ascii_lower(s_.substr(name_at, p - name_at));
      El el;
      el.name = std::move(name);
      bool self_closing = false;
      p = read_attrs(p, end_tag ? nullptr : &el.attrs, self_closing);
      i = pending_ = p;
      if (end_tag) {
        end_element(el.name);
        continue;
      }
      if (auto next = start_element(std::move(el), self_closing, p)) {
        i = pending_ = *next;
      } else {
        return end_all();
      }
    }
    if (late(n)) return end_all();
    flush(n);
    return end_all();
  }

 private:
  // Reads attributes from `p` up to and past the closing ">" (or to the end); gives the
  // position after the tag. `attrs` null drops them (end tags).
  std::size_t read_attrs(std::size_t p, std::vector<std::pair<std::string, std::string>>* attrs, bool& self_closing) {
    const std::size_t n = s_.size();
    while (p < n) {
      while (p < n && is_tag_ws(s_[p])) ++p;
      if (p >= n) break;
      const char c = s_[p];
      if (c == '/') {
        self_closing = true;
        ++p;
        continue;
      }
      if (c == '>') return p + 1;
      const std::size_t name_at = p;
      while (p < n && !is_tag_ws(s_[p]) && s_[p] != '/' && s_[p] != '=' && s_[p] != '>') ++p;
      const std::string_view attr_name = s_.substr(name_at, p - name_at);
      while (p < n && is_tag_ws(s_[p])) ++p;
      std::string_view value;
      if (p < n && s_[p] == '=') {
        ++p;
        while (p < n && is_tag_ws(s_[p])) ++p;
        if (p < n && (s_[p] == '"' || s_[p] == '\'')) {
          const char q = s_[p++];
          const std::size_t close = s_.find(q, p);
          const std::size_t stop = close == std::string_view::npos ? n : close;
          value = s_.substr(p, stop - p);
          p = close == std::string_view::npos ? n : close + 1;
        } else {
          const std::size_t v = p;
          while (p < n && !is_tag_ws(s_[p]) && s_[p] != '>') ++p;
          value = s_.substr(v, p - v);
        }
      }
      self_closing = false;
      if (attrs != nullptr && !attr_name.empty()) keep_attr(*attrs, attr_name, value);
      // One tag may be most of the page.
      if (late(p)) return n;
    }
    return n;
  }

  // A conversion keeps only what it looks up; parse() keeps every pair.
  void keep_attr(std::vector<std::pair<std::string, std::string>>& attrs, std::string_view raw_name,
                 std::string_view value) const {
    std::string name = quor_remote::unicode::ascii_lower(raw_name);
    if (meter_ != nullptr &&
        (!member(detail::RENDERED_ATTRS, name) ||
         std::ranges::any_of(attrs, [&](const auto& a) { return a.first == name; })))
      return;
    attrs.emplace_back(std::move(name), decode_entities(value));
  }

  // Places a start tag; gives where scanning goes on, or nothing when the input ends.
  std::optional<std::size_t> start_element(El el, bool self_closing, std::size_t after) {
    if (const Implied* rule = implied_for(el.name)) close_implied(*rule);
    if (member(VOID_TAGS, el.name)) {
      attach(std::move(el));
      return after;
    }
    if (member(RAW_TAGS, el.name) && !self_closing) {
      const std::string needle = "</" + el.name;
      const std::size_t close = find_icase(s_, needle, after);
      const std::size_t stop = close == std::string_view::npos ? s_.size() : close;
      const std::string_view content = s_.substr(std::min(after, stop), stop - std::min(after, stop));
      if (!content.empty()) {
        const bool decoded = el.name == "title" || el.name == "textarea";
        el.children.emplace_back(decoded ? decode_entities(content) : std::string(content));
      }
      attach(std::move(el));
      if (close == std::string_view::npos) return std::nullopt;
      const std::size_t gt = s_.find('>', close);
      if (gt == std::string_view::npos) return std::nullopt;
      return gt + 1;
    }
    if (self_closing || stack_.size() >= MAX_OPEN) {
      attach(std::move(el));
      return after;
    }
    ++open_[el.name];
    stack_.push_back(std::move(el));
    return after;
  }

  void end_element(const std::string& name) {
    if (open_count(name) == 0) return;
    for (std::size_t k = stack_.size(); k-- > 0;) {
      if (stack_[k].name == name) {
        close_at(k);
        return;
      }
    }
  }

  void close_implied(const Implied& rule) {
    std::size_t closable = 0;
    for (auto c : rule.closes) closable += open_count(c);
    if (closable == 0) return;
    for (std::size_t k = stack_.size(); k-- > 0;) {
      const std::string& name = stack_[k].name;
      if (in(rule.closes, name)) {
        close_at(k);
        return;
      }
      if (in(rule.bounds, name)) return;
    }
  }

  std::size_t open_count(std::string_view name) const {
    const auto it = open_.find(std::string(name));
    return it == open_.end() ? 0 : it->second;
  }

  // Pops everything above position k and k itself, each into the one below it.
  void close_at(std::size_t k) {
    while (stack_.size() > k) {
      El top = std::move(stack_.back());
      stack_.pop_back();
      --open_[top.name];
      attach(std::move(top));
    }
  }

  void attach(Node node) {
    if (stack_.empty())
      out_.push_back(std::move(node));
    else
      stack_.back().children.push_back(std::move(node));
  }

  // The text between the end of the last construct and `upto` becomes a text node.
  void flush(std::size_t upto) {
    if (upto > pending_) attach(decode_entities(s_.substr(pending_, upto - pending_)));
    pending_ = upto;
  }

  std::vector<Node> end_all() {
    close_at(0);
    return std::move(out_);
  }

  // Counts the text read up to `at` and one construct; true once the deadline has passed.
  bool late(std::size_t at) {
    if (meter_ == nullptr) return false;
    const std::size_t bytes = at > counted_ ? at - counted_ : 0;
    counted_ = std::max(counted_, at);
    return meter_->spend(bytes + detail::Meter::kNode);
  }

  std::string_view s_;
  detail::Meter* meter_;
  std::size_t counted_ = 0;
  std::size_t pending_ = 0;
  std::vector<El> stack_;
  std::unordered_map<std::string, std::size_t> open_;
  std::vector<Node> out_;
};

// A numeric reference without its "#": decimal, or hexadecimal after "x"/"X".
std::optional<char32_t> numeric(std::string_view digits) {
  unsigned base = 10;
  if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
    base = 16;
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    unsigned d;
    if (is_ascii_digit(c))
      d = static_cast<unsigned>(c - '0');
    else if (base == 16 && lower(c) >= 'a' && lower(c) <= 'f')
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    else
      return std::nullopt;
    v = v * base + d;
    if (v > 0xFFFFFFFFu) return std::nullopt;
  }
  if (v == 0 || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) return quor_remote::unicode::kReplacement;
  return static_cast<char32_t>(v);
}

// Writes the value of a recognised reference name; false when the name is not one.
bool write_reference(std::string& out, std::string_view name) {
  if (name.starts_with('#')) {
    auto cp = numeric(name.substr(1));
    if (!cp) return false;
    quor_remote::unicode::append(out, *cp);
    return true;
  }
  auto v = entity(name);
  if (!v) return false;
  out += *v;
  return true;
}

constexpr bool is_ref_char(char c) { return is_ascii_alpha(c) || is_ascii_digit(c) || c == '#'; }
constexpr std::size_t kRefWindow = 32;

}  // namespace

std::vector<Node> parse(std::string_view html) { return Parser(html).run(); }

std::vector<Node> detail::parse(std::string_view html, Meter& meter) { return Parser(html, &meter).run(); }

std::optional<std::string_view> entity(std::string_view name) {
  // Never destroyed: a fetch on a job thread may still read it while the process exits.
  static const auto& table = *new std::unordered_map<std::string_view, std::string_view>{
      {"lt", "<"},          {"gt", ">"},          {"amp", "&"},         {"quot", "\""},       {"apos", "'"},
      {"nbsp", "\u00A0"},   {"copy", "\u00A9"},   {"reg", "\u00AE"},    {"trade", "\u2122"},  {"hellip", "\u2026"},
      {"mdash", "\u2014"},  {"ndash", "\u2013"},  {"lsquo", "\u2018"},  {"rsquo", "\u2019"},  {"ldquo", "\u201C"},
      {"rdquo", "\u201D"},  {"laquo", "\u00AB"},  {"raquo", "\u00BB"},  {"bull", "\u2022"},   {"middot", "\u00B7"},
      {"times", "\u00D7"},  {"divide", "\u00F7"}, {"plusmn", "\u00B1"}, {"deg", "\u00B0"},    {"cent", "\u00A2"},
      {"pound", "\u00A3"},  {"yen", "\u00A5"},    {"euro", "\u20AC"},   {"larr", "\u2190"},   {"rarr", "\u2192"},
      {"uarr", "\u2191"},   {"darr", "\u2193"},   {"sect", "\u00A7"},   {"para", "\u00B6"},   {"ensp", " "},
      {"emsp", " "},        {"thinsp", " "},      {"shy", ""},          {"zwj", ""},          {"zwnj", ""},
      {"lrm", ""},          {"rlm", ""},
  };
  const auto it = table.find(name);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

std::string decode_entities(std::string_view text) {
  std::size_t amp = text.find('&');
  if (amp == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (amp != std::string_view::npos) {
    out.append(text.substr(i, amp - i));
    const std::size_t start = amp + 1;
    const std::size_t window = std::min(kRefWindow, text.size() - start);
    std::size_t k = 0;
    while (k < window && is_ref_char(text[start + k])) ++k;
    if (k < window) {
      // The name ends at a character that cannot belong to it.
      if (write_reference(out, text.substr(start, k))) {
        i = start + k;
        if (text[i] == ';') ++i;
      } else {
        out += '&';
        i = start;
      }
    } else {
      // The text ends inside the window, or the window is all name characters: the
      // name is the rest of the text, and only a short rest can be a reference.
      const std::string_view rest = text.substr(start);
      if (rest.size() <= kRefWindow && write_reference(out, rest)) return out;
      out += '&';
      i = start;
    }
    amp = text.find('&', i);
  }
  out.append(text.substr(i));
  return out;
}

std::optional<std::string> meta_charset(std::string_view text) {
  const std::string low = quor_remote::unicode::ascii_lower(text);
  std::size_t p = low.find("charset=");
  if (p == std::string::npos) return std::nullopt;
  p += 8;
  const std::size_t open = p;
  while (p < low.size() && (low[p] == '"' || low[p] == '\'')) ++p;
  // Inside quotes the label may stand between blanks, which a label loses anyway, as
  // one in a header does; an unquoted value still ends at its first blank.
  if (p > open)
    while (p < low.size() && is_tag_ws(low[p])) ++p;
  const std::size_t start = p;
  while (p < low.size() && (is_ascii_alpha(low[p]) || is_ascii_digit(low[p]) || low[p] == '-' || low[p] == '_')) ++p;
  if (p == start) return std::nullopt;
  return low.substr(start, p - start);
}

}  // namespace quor_web::html
