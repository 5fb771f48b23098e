// The tree record format: a canonical writer (its bytes are hashed into the record's
// id) and a tolerant reader that still refuses duplicated and missing members.
#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quor_remote/json.hpp"
#include "quor_remote/unicode.hpp"
#include "quor_remote/wire_read.hpp"
#include "quor_snapshot/marks.hpp"

namespace quor_snapshot::marks {

namespace {

constexpr std::string_view kWhyWords[] = {"secret", "big",        "quota",   "time",   "many",
                                          "unreadable", "ignored", "folder", "repo", "name"};
constexpr std::string_view kKindWords[] = {"file", "link", "dir", "skip", "opaque"};

// ---- writing ----

void put_string(std::string& out, std::string_view text) {
  static constexpr char digits[] = "0123456789abcdef";
  // Plain ASCII without quotes, backslashes or control characters goes out as it is;
  // that is nearly every name and every id.
  bool plain = true;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out.push_back('"');
    out.append(text);
    out.push_back('"');
    return;
  }
  std::string fixed;
  if (!quor_remote::unicode::valid_utf8(text)) {
    // Callers pass text; a stray invalid name would make the record unreadable.
    fixed = quor_remote::unicode::lossy(text);
    text = fixed;
  }
  out.push_back('"');
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 8: out += "\\b"; break;
      case 9: out += "\\t"; break;
      case 10: out += "\\n"; break;
      case 12: out += "\\f"; break;
      case 13: out += "\\r"; break;
      default:
        if (c < 32) {
          out += "\\u00";
          out.push_back(digits[c >> 4]);
          out.push_back(digits[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void put_key(std::string& out, std::string_view key) {
  put_string(out, key);
  out.push_back(':');
}

void put_number(std::string& out, std::uint64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void put_entry(std::string& out, const Entry& e) {
  out += "{\"k\":";
  put_string(out, kind_word(e.k));
  switch (e.k) {
    case Kind::file:
      out += ",\"h\":";
      put_string(out, e.h);
      out += ",\"s\":";
      put_number(out, e.s);
      out += ",\"t\":";
      put_number(out, e.t);
      out += ",\"c\":";
      put_number(out, e.c);
      out += ",\"m\":";
      put_number(out, e.m);
      break;
    case Kind::link:
      out += ",\"to\":";
      put_string(out, e.to);
      break;
    case Kind::dir:
      break;
    case Kind::skip:
      out += ",\"w\":";
      put_string(out, why_word(e.w));
      out += ",\"s\":";
      put_number(out, e.s);
      out += ",\"t\":";
      put_number(out, e.t);
      break;
    case Kind::opaque:
      out += ",\"w\":";
      put_string(out, why_word(e.w));
      break;
  }
  out.push_back('}');
}

// ---- reading ----

// A JSON value that keeps repeated object keys, so that duplicates can be refused.
struct Value {
  enum class T { null, boolean, integer, unsigned_, floating, string, array, object } t = T::null;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  std::string s;
  std::vector<Value> a;
  // Object members in text order, repeats kept (two vectors: Value is incomplete here).
  std::vector<std::string> keys;
  std::vector<Value> vals;
  // The node's entries: each member is read into an entry as soon as it is complete,
  // in place of its value (beside its key), so that a wide folder's record is never
  // held as a whole tree of generic values, each several times an entry's size.
  bool holds_entries = false;
  std::vector<Result<Entry>> entries;
};

Result<Entry> read_entry(const Value& v);

class Builder : public quor_remote::JsonEvents {
 public:
  using json = nlohmann::json;
  Value root;
  std::string error;

  bool null() override { return put(Value{}); }
  bool boolean(bool v) override {
    Value x;
    x.t = Value::T::boolean;
    x.b = v;
    return put(std::move(x));
  }
  bool number_integer(json::number_integer_t v) override {
    Value x;
    x.t = Value::T::integer;
    x.i = v;
    return put(std::move(x));
  }
  bool number_unsigned(json::number_unsigned_t v) override {
    Value x;
    x.t = Value::T::unsigned_;
    x.u = v;
    return put(std::move(x));
  }
  bool number_float(json::number_float_t v, const json::string_t&) override {
    Value x;
    x.t = Value::T::floating;
    x.f = v;
    return put(std::move(x));
  }
  bool string(json::string_t& v) override {
    Value x;
    x.t = Value::T::string;
    x.s = std::move(v);
    return put(std::move(x));
  }
  bool binary(json::binary_t&) override { return fail_with("binary values are not JSON"); }
  bool start_object(std::size_t) override { return open(Value::T::object); }
  bool key(json::string_t& k) override {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::T::array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    return fail_with(ex.what());
  }

 private:
  std::vector<Value*> stack_;
  std::string pending_key_;
  bool have_root_ = false;

  bool fail_with(std::string text) {
    if (error.empty()) error = std::move(text);
    return false;
  }
  Value* place(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      have_root_ = true;
      return &root;
    }
    Value* top = stack_.back();
    if (top->t == Value::T::array) {
      top->a.push_back(std::move(v));
      return &top->a.back();
    }
    top->keys.push_back(std::move(pending_key_));
    if (top->holds_entries && v.t != Value::T::object && v.t != Value::T::array) {
      top->entries.push_back(read_entry(v));
      return nullptr;
    }
    top->vals.push_back(std::move(v));
    return &top->vals.back();
  }
  bool put(Value v) {
    place(std::move(v));
    return true;
  }
  bool open(Value::T t) {
    Value v;
    v.t = t;
    // The member "e" of the node (or its third element, when the node is written as
    // a sequence) holds the entries.
    if (t == Value::T::object && stack_.size() == 1) {
      const Value* node = stack_.front();
      v.holds_entries = node->t == Value::T::object ? pending_key_ == "e" : node->a.size() == 2;
    }
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    const Value* done = stack_.back();
    stack_.pop_back();
    if (!stack_.empty() && stack_.back()->holds_entries) {
      Value* entries = stack_.back();
      entries->entries.push_back(read_entry(*done));
      entries->vals.pop_back();  // `done`, the only value it holds at a time
    }
    return true;
  }
};

std::string describe(const Value& v) {
  switch (v.t) {
    case Value::T::null: return "null";
    case Value::T::boolean: return std::string("boolean `") + (v.b ? "true" : "false") + "`";
    case Value::T::integer: return "integer `" + std::to_string(v.i) + "`";
    case Value::T::unsigned_: return "integer `" + std::to_string(v.u) + "`";
    case Value::T::floating: return "floating point `" + quor_remote::wire::float_text(v.f) + "`";
    case Value::T::string: return "string \"" + v.s + "\"";
    case Value::T::array: return "sequence";
    case Value::T::object: return "map";
  }
  return "value";
}

std::unexpected<quor_remote::Error> invalid_type(const Value& v, std::string_view expected) {
  return quor_remote::fail("invalid type: " + describe(v) + ", expected " + std::string(expected));
}
std::unexpected<quor_remote::Error> missing(std::string_view field) {
  return quor_remote::fail("missing field `" + std::string(field) + "`");
}
std::unexpected<quor_remote::Error> duplicate(std::string_view field) {
  return quor_remote::fail("duplicate field `" + std::string(field) + "`");
}

Result<std::uint64_t> read_u64(const Value& v, std::uint64_t max) {
  std::uint64_t n = 0;
  if (v.t == Value::T::unsigned_) {
    n = v.u;
  } else if (v.t == Value::T::integer && v.i >= 0) {
    n = static_cast<std::uint64_t>(v.i);
  } else if (v.t == Value::T::integer) {
    return quor_remote::fail("invalid value: " + describe(v) + ", expected an unsigned integer");
  } else {
    return invalid_type(v, max == std::numeric_limits<std::uint64_t>::max() ? "u64" : "u32");
  }
  if (n > max) return quor_remote::fail("invalid value: " + describe(v) + ", expected u32");
  return n;
}

Result<std::string> read_string(const Value& v, std::string_view expected) {
  if (v.t != Value::T::string) return invalid_type(v, expected);
  return v.s;
}

Result<Why> read_why(const Value& v) {
  if (v.t == Value::T::string) {
    for (std::size_t i = 0; i < std::size(kWhyWords); ++i) {
      if (kWhyWords[i] == v.s) return static_cast<Why>(i);
    }
    return quor_remote::fail("unknown variant `" + v.s +
                             "`, expected one of `secret`, `big`, `quota`, `time`, `many`, `unreadable`, "
                             "`ignored`, `folder`, `repo`, `name`");
  }
  if ((v.t == Value::T::unsigned_ && v.u < std::size(kWhyWords)) ||
      (v.t == Value::T::integer && v.i >= 0 && static_cast<std::uint64_t>(v.i) < std::size(kWhyWords))) {
    return static_cast<Why>(v.t == Value::T::unsigned_ ? v.u : static_cast<std::uint64_t>(v.i));
  }
  if (v.t == Value::T::unsigned_ || v.t == Value::T::integer) {
    return quor_remote::fail("invalid value: " + describe(v) + ", expected variant index 0 <= i < 10");
  }
  return invalid_type(v, "variant identifier");
}

// The members of each kind, in their written order. Constant tables without
// destructors: background expiry threads may still read records while the process
// exits.
constexpr std::string_view kFileMembers[] = {"h", "s", "t", "c", "m"};
constexpr std::string_view kLinkMembers[] = {"to"};
constexpr std::string_view kSkipMembers[] = {"w", "s", "t"};
constexpr std::string_view kOpaqueMembers[] = {"w"};

std::span<const std::string_view> members_of(Kind k) {
  switch (k) {
    case Kind::file: return kFileMembers;
    case Kind::link: return kLinkMembers;
    case Kind::dir: return {};
    case Kind::skip: return kSkipMembers;
    case Kind::opaque: return kOpaqueMembers;
  }
  return {};
}

std::string_view variant_name(Kind k) {
  switch (k) {
    case Kind::file: return "struct variant Entry::File";
    case Kind::link: return "struct variant Entry::Link";
    case Kind::dir: return "unit variant Entry::Dir";
    case Kind::skip: return "struct variant Entry::Skip";
    case Kind::opaque: return "struct variant Entry::Opaque";
  }
  return "";
}

Result<Kind> read_kind(const Value& v) {
  if (v.t != Value::T::string) return invalid_type(v, "variant identifier");
  for (std::size_t i = 0; i < std::size(kKindWords); ++i) {
    if (kKindWords[i] == v.s) return static_cast<Kind>(i);
  }
  return quor_remote::fail("unknown variant `" + v.s + "`, expected one of `file`, `link`, `dir`, `skip`, `opaque`");
}

Result<void> set_member(Entry& e, std::string_view name, const Value& v) {
  if (name == "h") {
    auto r = read_string(v, "a string");
    if (!r) return std::unexpected(r.error());
    e.h = std::move(*r);
  } else if (name == "to") {
    auto r = read_string(v, "a string");
    if (!r) return std::unexpected(r.error());
    e.to = std::move(*r);
  } else if (name == "w") {
    auto r = read_why(v);
    if (!r) return std::unexpected(r.error());
    e.w = *r;
  } else if (name == "m") {
    auto r = read_u64(v, std::numeric_limits<std::uint32_t>::max());
    if (!r) return std::unexpected(r.error());
    e.m = static_cast<std::uint32_t>(*r);
  } else {
    auto r = read_u64(v, std::numeric_limits<std::uint64_t>::max());
    if (!r) return std::unexpected(r.error());
    (name == "s" ? e.s : name == "t" ? e.t : e.c) = *r;
  }
  return {};
}

Result<Entry> read_entry(const Value& v) {
  Entry e;
  if (v.t == Value::T::array) {
    if (v.a.empty()) return missing("k");
    auto k = read_kind(v.a[0]);
    if (!k) return std::unexpected(k.error());
    e.k = *k;
    const auto names = members_of(e.k);
    if (v.a.size() - 1 != names.size()) {
      return quor_remote::fail("invalid length " + std::to_string(v.a.size() - 1) + ", expected " +
                               std::string(variant_name(e.k)) + " with " + std::to_string(names.size()) +
                               " elements");
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto r = set_member(e, names[i], v.a[i + 1]);
      if (!r) return std::unexpected(r.error());
    }
    return e;
  }
  if (v.t != Value::T::object) return invalid_type(v, "internally tagged enum Entry");
  const Value* kind = nullptr;
  for (std::size_t i = 0; i < v.keys.size(); ++i) {
    if (v.keys[i] != "k") continue;
    if (kind != nullptr) return duplicate("k");
    kind = &v.vals[i];
  }
  if (kind == nullptr) return missing("k");
  auto k = read_kind(*kind);
  if (!k) return std::unexpected(k.error());
  e.k = *k;
  const auto names = members_of(e.k);
  std::vector<bool> seen(names.size(), false);
  for (std::size_t m = 0; m < v.keys.size(); ++m) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (v.keys[m] != names[i]) continue;
      if (seen[i]) return duplicate(names[i]);
      seen[i] = true;
      auto r = set_member(e, names[i], v.vals[m]);
      if (!r) return std::unexpected(r.error());
    }
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!seen[i]) return missing(names[i]);
  }
  return e;
}

Result<std::map<std::string, Entry>> read_entries(Value& v) {
  if (v.t != Value::T::object) return invalid_type(v, "a map");
  std::map<std::string, Entry> out;
  for (std::size_t i = 0; i < v.keys.size(); ++i) {
    Result<Entry> e = v.holds_entries ? std::move(v.entries[i]) : read_entry(v.vals[i]);
    if (!e) return std::unexpected(e.error());
    // Names come in byte order in every record written here: each goes at the end.
    out.insert_or_assign(out.end(), std::move(v.keys[i]), std::move(*e));
  }
  return out;
}

Result<std::map<std::string, std::string>> read_children(const Value& v) {
  if (v.t != Value::T::object) return invalid_type(v, "a map");
  std::map<std::string, std::string> out;
  for (std::size_t i = 0; i < v.keys.size(); ++i) {
    auto s = read_string(v.vals[i], "a string");
    if (!s) return std::unexpected(s.error());
    out.insert_or_assign(v.keys[i], std::move(*s));
  }
  return out;
}

Result<void> set_node_member(Node& n, int which, Value& v) {
  switch (which) {
    case 0:
      if (v.t == Value::T::null) {
        n.git.reset();
      } else {
        auto s = read_string(v, "a string");
        if (!s) return std::unexpected(s.error());
        n.git = std::move(*s);
      }
      return {};
    case 1: {
      auto s = read_string(v, "a string");
      if (!s) return std::unexpected(s.error());
      n.worktree = std::move(*s);
      return {};
    }
    case 2: {
      auto e = read_entries(v);
      if (!e) return std::unexpected(e.error());
      n.e = std::move(*e);
      return {};
    }
    default: {
      auto d = read_children(v);
      if (!d) return std::unexpected(d.error());
      n.d = std::move(*d);
      return {};
    }
  }
}

}  // namespace

std::string_view why_word(Why why) { return kWhyWords[static_cast<std::size_t>(why)]; }
std::string_view kind_word(Kind kind) { return kKindWords[static_cast<std::size_t>(kind)]; }

Entry Entry::file(std::string h, std::uint64_t s, std::uint64_t t, std::uint64_t c, std::uint32_t m) {
  Entry e;
  e.k = Kind::file;
  e.h = std::move(h);
  e.s = s;
  e.t = t;
  e.c = c;
  e.m = m;
  return e;
}
Entry Entry::link(std::string to) {
  Entry e;
  e.k = Kind::link;
  e.to = std::move(to);
  return e;
}
Entry Entry::dir() { return Entry{}; }
Entry Entry::skip(Why w, std::uint64_t s, std::uint64_t t) {
  Entry e;
  e.k = Kind::skip;
  e.w = w;
  e.s = s;
  e.t = t;
  return e;
}
Entry Entry::opaque(Why w) {
  Entry e;
  e.k = Kind::opaque;
  e.w = w;
  return e;
}

void write_node_to(std::string& out, const std::optional<std::string>& git, std::string_view worktree,
                   const std::vector<std::pair<std::string_view, const Entry*>>& e,
                   const std::map<std::string, std::string>& d) {
  out.push_back('{');
  bool first = true;
  auto sep = [&] {
    if (!first) out.push_back(',');
    first = false;
  };
  if (git) {
    sep();
    put_key(out, "git");
    put_string(out, *git);
  }
  if (!worktree.empty()) {
    sep();
    put_key(out, "worktree");
    put_string(out, worktree);
  }
  if (!e.empty()) {
    sep();
    put_key(out, "e");
    out.push_back('{');
    bool inner = true;
    for (const auto& [name, entry] : e) {
      if (!inner) out.push_back(',');
      inner = false;
      put_key(out, name);
      put_entry(out, *entry);
    }
    out.push_back('}');
  }
  if (!d.empty()) {
    sep();
    put_key(out, "d");
    out.push_back('{');
    bool inner = true;
    for (const auto& [name, id] : d) {
      if (!inner) out.push_back(',');
      inner = false;
      put_key(out, name);
      put_string(out, id);
    }
    out.push_back('}');
  }
  out.push_back('}');
}

std::string write_node(const Node& node) {
  std::vector<std::pair<std::string_view, const Entry*>> e;
  e.reserve(node.e.size());
  for (const auto& [name, entry] : node.e) e.emplace_back(name, &entry);
  std::string out;
  write_node_to(out, node.git, node.worktree, e, node.d);
  return out;
}

Result<Node> read_node(std::string_view text) {
  Builder b;
  if (auto read = quor_remote::read_json_events(text, b); !read)
    return b.error.empty() ? std::unexpected(std::move(read.error())) : quor_remote::fail(b.error);
  Value& v = b.root;
  Node n;
  static constexpr std::string_view names[] = {"git", "worktree", "e", "d"};
  if (v.t == Value::T::array) {
    if (v.a.size() > 4) {
      return quor_remote::fail("invalid length " + std::to_string(v.a.size()) + ", expected struct Node with 4 elements");
    }
    for (std::size_t i = 0; i < v.a.size(); ++i) {
      auto r = set_node_member(n, static_cast<int>(i), v.a[i]);
      if (!r) return std::unexpected(r.error());
    }
    return n;
  }
  if (v.t != Value::T::object) return invalid_type(v, "struct Node");
  bool seen[4] = {false, false, false, false};
  for (std::size_t m = 0; m < v.keys.size(); ++m) {
    for (int i = 0; i < 4; ++i) {
      if (v.keys[m] != names[i]) continue;
      if (seen[i]) return duplicate(names[i]);
      seen[i] = true;
      auto r = set_node_member(n, i, v.vals[m]);
      if (!r) return std::unexpected(r.error());
    }
  }
  return n;
}

}  // namespace quor_snapshot::marks
