#include "quor_remote/wire_read.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "quor_remote/unicode.hpp"

namespace quor_remote::wire {

namespace {

using Type = Json::value_t;

std::string integer_text(const Json& value) {
  if (value.type() == Type::number_unsigned) return std::to_string(value.get<std::uint64_t>());
  return std::to_string(value.get<std::int64_t>());
}

// "integer `5`".
std::string integer_kind(const Json& value) { return "integer `" + integer_text(value) + "`"; }

}  // namespace

// The shortest digits that read back to the same double. Between 0.0001 and 10^16
// they are written positionally, with ".0" added when no point was written; outside
// that range with an exponent ("1.5e-300", "1e16"), so no value takes hundreds of
// characters.
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  if (d != 0 && (exponent < -4 || exponent >= 16)) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(exponent);
    return out;
  }
  // digits d1 d2 ... stand for d1.d2... x 10^exponent: the point goes after
  // exponent + 1 digits.
  long point = static_cast<long>(exponent) + 1;
  long count = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

namespace {

void append_hex(std::string& out, std::uint32_t v) {
  char buf[16];
  auto res = std::to_chars(buf, buf + sizeof buf, v, 16);
  out.append(buf, res.ptr);
}

// The text in double quotes with the quote, the backslash and control characters
// escaped; bytes that are not UTF-8 are shown as \x.. escapes.
std::string debug_quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    auto st = unicode::next(s, i);
    if (st.cp == unicode::kReplacement && s.substr(i, st.len) != "\xEF\xBF\xBD") {
      for (std::size_t k = 0; k < st.len; ++k) {
        out += "\\x";
        auto b = static_cast<unsigned char>(s[i + k]);
        out += "0123456789abcdef"[b >> 4];
        out += "0123456789abcdef"[b & 15];
      }
      i += st.len;
      continue;
    }
    switch (st.cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (unicode::is_control(st.cp)) {
          out += "\\u{";
          append_hex(out, static_cast<std::uint32_t>(st.cp));
          out += '}';
        } else {
          out.append(s.substr(i, st.len));
        }
    }
    i += st.len;
  }
  out += '"';
  return out;
}

// The position of the kind `name` among `names`, or the unknown-variant error.
Result<std::size_t> variant_at(std::string_view name, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::unexpected(unknown_variant(name, names));
}

bool is_non_negative_integer(const Json& v) {
  return v.type() == Type::number_unsigned || (v.type() == Type::number_integer && v.get<std::int64_t>() >= 0);
}

// The tag's value: a kind name, or (when allowed) its position.
Result<std::size_t> tag_value(const Json& value, const Tags& tags) {
  if (value.is_string()) return variant_at(value.get_ref<const std::string&>(), tags.names);
  if (tags.positions && is_non_negative_integer(value)) {
    auto i = value.get<std::uint64_t>();
    if (i < tags.names.size()) return static_cast<std::size_t>(i);
    return std::unexpected(
        invalid_value(integer_kind(value), "variant index 0 <= i < " + std::to_string(tags.names.size())));
  }
  return std::unexpected(invalid_type(value, "variant identifier"));
}

// Checks the integer rules shared by u64, usize and u32.
Result<std::uint64_t> unsigned64(const Json& value, std::string_view name) {
  if (value.type() == Type::number_unsigned) return value.get<std::uint64_t>();
  if (value.type() == Type::number_integer) {
    auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
    return std::unexpected(invalid_value(integer_kind(value), name));
  }
  return std::unexpected(invalid_type(value, name));
}

}  // namespace

// ---------------------------------------------------------------------------

std::string kind(const Json& value) {
  switch (value.type()) {
    case Type::null: return "null";
    case Type::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Type::number_unsigned:
    case Type::number_integer: return integer_kind(value);
    case Type::number_float: return "floating point `" + float_text(value.get<double>()) + "`";
    case Type::string: return "string " + debug_quoted(value.get_ref<const std::string&>());
    case Type::array: return "sequence";
    case Type::object: return "map";
    case Type::binary: return "byte array";
    case Type::discarded: return "null";
  }
  return "null";
}

std::string one_of(std::span<const std::string_view> names) {
  auto tick = [](std::string& out, std::string_view n) {
    out += '`';
    out += n;
    out += '`';
  };
  std::string out;
  switch (names.size()) {
    case 0: return "there are no variants";
    case 1: tick(out, names[0]); return out;
    case 2:
      tick(out, names[0]);
      out += " or ";
      tick(out, names[1]);
      return out;
    default: break;
  }
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    tick(out, names[i]);
  }
  return out;
}

Error invalid_type(const Json& value, std::string_view expected) {
  return Error("invalid type: " + kind(value) + ", expected " + std::string(expected));
}

Error invalid_value(std::string_view unexpected, std::string_view expected) {
  return Error("invalid value: " + std::string(unexpected) + ", expected " + std::string(expected));
}

Error invalid_length(std::size_t n, std::string_view expected) {
  return Error("invalid length " + std::to_string(n) + ", expected " + std::string(expected));
}

Error missing_field(std::string_view name) { return Error("missing field `" + std::string(name) + "`"); }

Error unknown_variant(std::string_view given, std::span<const std::string_view> names) {
  return Error("unknown variant `" + std::string(given) + "`, expected " + one_of(names));
}

std::string elements_in_sequence(std::size_t n) {
  return n == 1 ? "1 element in sequence" : std::to_string(n) + " elements in sequence";
}

// ---------------------------------------------------------------------------

RawJson::RawJson() : value_(std::make_unique<Json>()) {}
RawJson::RawJson(const Json& value) : value_(std::make_unique<Json>(value)) {}
RawJson::RawJson(Json&& value) : value_(std::make_unique<Json>(std::move(value))) {}
RawJson::RawJson(const RawJson& other) : value_(std::make_unique<Json>(*other.value_)) {}
// A moved-from RawJson holds null again rather than nothing.
RawJson::RawJson(RawJson&& other) noexcept : value_(std::make_unique<Json>()) { value_.swap(other.value_); }
RawJson& RawJson::operator=(const RawJson& other) {
  if (this != &other) *value_ = *other.value_;
  return *this;
}
RawJson& RawJson::operator=(RawJson&& other) noexcept {
  value_.swap(other.value_);
  return *this;
}
RawJson::~RawJson() = default;
bool operator==(const RawJson& a, const RawJson& b) { return *a.value_ == *b.value_; }

// ---------------------------------------------------------------------------

Result<std::string> text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::unexpected(invalid_type(value, "a string"));
}

Result<bool> boolean(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  return std::unexpected(invalid_type(value, "a boolean"));
}

Result<std::uint64_t> u64(const Json& value) { return unsigned64(value, "u64"); }

Result<std::uint64_t> usize(const Json& value) { return unsigned64(value, "usize"); }

Result<std::uint32_t> u32(const Json& value) {
  auto v = unsigned64(value, "u32");
  if (!v) return std::unexpected(std::move(v.error()));
  if (*v > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(invalid_value(integer_kind(value), "u32"));
  return static_cast<std::uint32_t>(*v);
}

Result<std::int64_t> i64(const Json& value) {
  if (value.type() == Type::number_integer) return value.get<std::int64_t>();
  if (value.type() == Type::number_unsigned) {
    auto v = value.get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(v);
    return std::unexpected(invalid_value(integer_kind(value), "i64"));
  }
  return std::unexpected(invalid_type(value, "i64"));
}

Result<double> f64(const Json& value) {
  if (value.is_number()) return value.get<double>();
  return std::unexpected(invalid_type(value, "f64"));
}

Result<RawJson> raw(const Json& value) { return RawJson(value); }

Result<std::size_t> choice(const Json& value, std::span<const std::string_view> names) {
  if (value.is_string()) return variant_at(value.get_ref<const std::string&>(), names);
  if (value.is_object()) {
    if (value.size() != 1) return std::unexpected(invalid_value("map", "map with a single key"));
    auto it = value.begin();
    auto i = variant_at(it.key(), names);
    if (!i) return i;
    const Json& inner = it.value();
    if (inner.is_null() || (inner.is_object() && inner.empty())) return *i;
    return std::unexpected(invalid_type(inner, "unit"));
  }
  return std::unexpected(invalid_type(value, "string or map"));
}

// ---------------------------------------------------------------------------

bool Fields::is_object() const { return value_->is_object(); }
bool Fields::is_array() const { return value_->is_array(); }

std::size_t Fields::size() const {
  std::size_t n = value_->is_array() ? value_->size() : 0;
  return n > first_ ? n - first_ : 0;
}

const Json& Fields::at(std::size_t i) const { return (*value_)[first_ + i]; }

std::string Shape::expecting() const { return (variant ? "struct variant " : "struct ") + std::string(name); }

std::string Shape::with_elements(std::size_t n) const {
  return expecting() + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

Result<void> unit(const Fields& fields) {
  if (fields.is_array() && fields.size() != 0) {
    return std::unexpected(invalid_length(fields.size(), elements_in_sequence(0)));
  }
  return {};
}

namespace detail {

bool is_null(const Json& value) { return value.is_null(); }
bool is_array(const Json& value) { return value.is_array(); }
std::size_t array_size(const Json& value) { return value.size(); }
const Json& array_at(const Json& value, std::size_t i) { return value[i]; }

Error not_a_record(const Fields& fields, const Shape& shape) { return invalid_type(fields.value(), shape.expecting()); }

Error too_many(std::size_t given, std::size_t fields, const Shape& shape) {
  if (shape.excess == Shape::Excess::Array) return invalid_length(given, "fewer elements in array");
  return invalid_length(given, elements_in_sequence(fields));
}

Result<void> each_member(const Json& object, std::string_view skip, MemberFn fn, void* ctx) {
  const auto& members = object.get_ref<const Json::object_t&>();
  for (const auto& [key, value] : members) {
    if (!skip.empty() && key == skip) continue;
    auto r = fn(ctx, key, value);
    if (!r) return r;
  }
  return {};
}

}  // namespace detail

// ---------------------------------------------------------------------------

Result<Tagged> tagged_object(const Json& object, const Tags& tags) {
  if (!object.is_object()) return std::unexpected(invalid_type(object, "internally tagged enum " + std::string(tags.type)));
  auto it = object.find(tags.key);
  if (it == object.end()) return std::unexpected(missing_field(tags.key));
  auto k = tag_value(*it, tags);
  if (!k) return std::unexpected(std::move(k.error()));
  return Tagged{*k, Fields::object(object, tags.key)};
}

Result<Tagged> tagged(const Json& value, const Tags& tags) {
  if (value.is_array()) {
    if (value.empty()) return std::unexpected(missing_field(tags.key));
    auto k = tag_value(value[0], tags);
    if (!k) return std::unexpected(std::move(k.error()));
    return Tagged{*k, Fields::array(value, 1)};
  }
  // An object, or a value of the wrong kind, which is refused there.
  return tagged_object(value, tags);
}

}  // namespace quor_remote::wire
