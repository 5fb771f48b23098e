#pragma once
// Reading protocol records from an already parsed JSON value.
//
// Every record the runner reads (a job and its tool call, snapshot sub-actions,
// browser actions, rules, permission sets, releases) follows one set of rules, and
// the server relies on the exact error texts, so they live here once:
//
//   - An object is walked in its key order (ascending bytes; a key repeated in the
//     text has already been reduced to its last value by the parser). A key naming
//     a field is read at once and its failure ends the read; other keys are skipped
//     unlooked. Afterwards the first missing required field, in declared order, is
//     reported as "missing field `x`".
//   - A record may instead come as an array of its fields in declared order.
//   - Errors are Error values whose message is one of
//       "missing field `{}`", "unknown variant `{}`, expected {}",
//       "invalid type: {}, expected {}", "invalid value: {}, expected {}",
//       "invalid length {}, expected {}".
//
// A record reader is a short declarative function over its fields:
//
//   Result<Rule> read_rule(const nlohmann::json& value) {
//     return wire::record<Rule>(value, wire::structure("Rule"),
//                               wire::req("tokens", &Rule::tokens, wire::list(wire::text)),
//                               wire::req("prefix", &Rule::prefix, wire::boolean));
//   }
//
// and a tagged record reads its tag first, then the chosen kind's fields:
//
//   auto t = wire::tagged(value, kSnapActTags);   // kind index + where the fields are
//   if (!t) return std::unexpected(t.error());
//   switch (t->kind) {
//     case 0: if (auto u = wire::unit(t->fields); !u) return std::unexpected(u.error());
//             return SnapAct{SnapAct::Track{}};
//     case 1: ... wire::record<SnapAct::Files>(t->fields, wire::variant("SnapAct::Files"), ...)
//   }
//
// A "rule" is anything callable as `Result<T> rule(const nlohmann::json&)`: the
// value rules below, the combinators list/pair/optional/choice_of, and every record
// reader of the protocol (so records nest by naming their reader as a rule).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "quor_remote/error.hpp"

namespace quor_remote::wire {

using Json = nlohmann::json;

// ---------------------------------------------------------------------------
// Value kinds and error texts.

// How error texts name a value: "null", "boolean `true`", "integer `5`",
// "integer `-5`", "floating point `1.5`" (as `float_text` writes it),
// "string \"a\\\"b\"" (quote, backslash and control characters escaped),
// "sequence", "map".
std::string kind(const Json& value);

// A number as error texts show it: the shortest digits that read back to the same
// value, positional from 0.0001 up to below 10^16 with ".0" added to whole numbers
// ("1.5", "10.0"), with an exponent outside that range ("1.5e-300", "1e16").
std::string float_text(double value);

// The list after "expected " in an unknown-variant text: "`a`", "`a` or `b`",
// "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

// "invalid type: <kind of value>, expected <expected>".
Error invalid_type(const Json& value, std::string_view expected);
// "invalid value: <unexpected>, expected <expected>", e.g. unexpected "integer `-1`".
Error invalid_value(std::string_view unexpected, std::string_view expected);
// "invalid length <n>, expected <expected>".
Error invalid_length(std::size_t n, std::string_view expected);
// "missing field `<name>`".
Error missing_field(std::string_view name);
// "unknown variant `<given>`, expected <one_of(names)>"; `given` as it came, unescaped.
Error unknown_variant(std::string_view given, std::span<const std::string_view> names);
// "1 element in sequence", "<n> elements in sequence".
std::string elements_in_sequence(std::size_t n);

// ---------------------------------------------------------------------------
// A JSON value carried unread for a later reader (the browser action). A value
// type, so records holding one stay plain; default is null.
class RawJson {
 public:
  RawJson();
  explicit RawJson(const Json& value);
  explicit RawJson(Json&& value);
  RawJson(const RawJson& other);
  RawJson(RawJson&& other) noexcept;
  RawJson& operator=(const RawJson& other);
  RawJson& operator=(RawJson&& other) noexcept;
  ~RawJson();

  const Json& get() const { return *value_; }
  const Json& operator*() const { return *value_; }
  const Json* operator->() const { return value_.get(); }

  friend bool operator==(const RawJson& a, const RawJson& b);

 private:
  std::unique_ptr<Json> value_;
};

// ---------------------------------------------------------------------------
// Value rules. Integers count as such only within the 64-bit ranges and only when
// written without fraction or exponent (2.0 is a floating point here).

// A string; else "invalid type: {}, expected a string" (null included).
Result<std::string> text(const Json& value);
// true or false; else "..., expected a boolean".
Result<bool> boolean(const Json& value);
// 0 .. 2^64-1. Negative: "invalid value: integer `-1`, expected u64"; else invalid type.
Result<std::uint64_t> u64(const Json& value);
// As u64, a count or length: the texts name "usize".
Result<std::uint64_t> usize(const Json& value);
// 0 .. 4294967295; a larger or negative integer is an invalid value.
Result<std::uint32_t> u32(const Json& value);
// -2^63 .. 2^63-1; a larger integer is an invalid value.
Result<std::int64_t> i64(const Json& value);
// Any number, integers taken as the equal fractional value; else "expected f64".
Result<double> f64(const Json& value);
// Any value at all, kept as it is.
Result<RawJson> raw(const Json& value);

// A plain choice among `names` (declared order), giving the chosen position:
// a string naming one, or an object with exactly one key naming one whose value is
// null or {}. Texts: "unknown variant `x`, expected ...", "invalid value: map,
// expected map with a single key", "invalid type: {}, expected unit" (bad one-key
// value), "invalid type: {}, expected string or map" (anything else).
Result<std::size_t> choice(const Json& value, std::span<const std::string_view> names);

// A JSON array, each element read by `rule`; anything else (null, a lone element)
// is "invalid type: {}, expected a sequence".
template <class Rule>
auto list(Rule rule);
// An array of exactly two elements read by `first` and `second`. Non-array:
// "..., expected a tuple of size 2"; fewer: "invalid length {}, expected a tuple of
// size 2"; more: "invalid length {}, expected 2 elements in sequence".
template <class First, class Second>
auto pair(First first, Second second);
// null gives none, anything else is read by `rule`.
template <class Rule>
auto optional(Rule rule);
// The plain choice as an enumeration: E(static_cast<E::Value or E>(position)).
// Works for plain enums and for the protocol's {enum Value; Value value;} wrappers.
template <class E>
auto choice_of(std::span<const std::string_view> names);

// ---------------------------------------------------------------------------
// Where a record's fields are: a whole value (object, array, or something of the
// wrong kind), an object whose tag key is to be passed over, or the elements of an
// array after its tag.
class Fields {
 public:
  // The whole value: an object is read in object form, an array in array form,
  // anything else is refused as the wrong kind ("expected struct Name").
  Fields(const Json& value) : value_(&value) {}  // NOLINT(google-explicit-constructor)
  // An object whose key `tag` belongs to the enclosing tagged record.
  static Fields object(const Json& object, std::string_view tag) {
    Fields f(object);
    f.skip_ = tag;
    return f;
  }
  // The elements of `array` from index `first` on.
  static Fields array(const Json& array, std::size_t first) {
    Fields f(array);
    f.first_ = first;
    return f;
  }

  const Json& value() const { return *value_; }
  // The key that is not a field (empty: none).
  std::string_view skip() const { return skip_; }
  bool is_object() const;
  bool is_array() const;
  // Array form: number of field elements, and element i of them.
  std::size_t size() const;
  const Json& at(std::size_t i) const;

 private:
  const Json* value_;
  std::string_view skip_;
  std::size_t first_ = 0;
};

// How a record names itself in error texts.
struct Shape {
  // The text for an array with more elements than fields.
  enum class Excess : std::uint8_t {
    Sequence,  // "invalid length {}, expected N elements in sequence"
    Array,     // "invalid length {}, expected fewer elements in array"
  };
  std::string_view name;  // "Rule", or "SnapAct::Files" for a kind
  bool variant = false;   // a kind of a tagged record ("struct variant ...")
  Excess excess = Excess::Sequence;

  // "struct Rule", the expected text for a value of the wrong kind.
  std::string expecting() const;
  // "struct Rule with 2 elements" / "struct variant SnapAct::Restore with 1 element".
  std::string with_elements(std::size_t n) const;
};
// A record of its own: "struct <name>".
constexpr Shape structure(std::string_view name, Shape::Excess excess = Shape::Excess::Sequence) {
  return Shape{name, false, excess};
}
// A kind of a tagged record: "struct variant <Type::Kind>".
constexpr Shape variant(std::string_view qualified) { return Shape{qualified, true, Shape::Excess::Sequence}; }

// Field declarations, in declared order, each binding a key to a member and a rule.
enum class Presence : std::uint8_t {
  Required,  // absent: "missing field `key`"
  Optional,  // absent or null: none; must still stand in the array form (null there)
  Default,   // absent: the member keeps its initial value; may be left off the end of
             // the array form. null is read by the rule (refused unless it allows null)
};
template <Presence P, class T, class M, class Rule>
struct Field {
  static constexpr Presence presence = P;
  std::string_view key;
  M T::*member;
  Rule rule;
};
// Required: member of type M, rule giving M.
template <class T, class M, class Rule>
constexpr Field<Presence::Required, T, M, Rule> req(std::string_view key, M T::*member, Rule rule) {
  return {key, member, std::move(rule)};
}
// Optional: member of type std::optional<M>, rule giving M.
template <class T, class M, class Rule>
constexpr Field<Presence::Optional, T, std::optional<M>, Rule> opt(std::string_view key,
                                                                   std::optional<M> T::*member, Rule rule) {
  return {key, member, std::move(rule)};
}
// With a default: the member's initial value (the record's default member
// initialiser) stands when the key is absent. For "optional, default none" use
// def(key, &T::m, optional(rule)).
template <class T, class M, class Rule>
constexpr Field<Presence::Default, T, M, Rule> def(std::string_view key, M T::*member, Rule rule) {
  return {key, member, std::move(rule)};
}

// Reads a record T (value-initialised first) from its fields by the declarations.
template <class T, class... F>
Result<T> record(const Fields& fields, const Shape& shape, const F&... field);

// A kind without fields: an object (any keys) or an empty rest of array;
// "invalid length {}, expected 0 elements in sequence" otherwise.
Result<void> unit(const Fields& fields);

// ---------------------------------------------------------------------------
// Tagged records: a tag key names the kind, the other keys are its fields.
struct Tags {
  std::string_view key;                     // "op", "do", "action"
  std::string_view type;                    // "SnapAct": "internally tagged enum SnapAct"
  std::span<const std::string_view> names;  // kind names in declared order
  bool positions = false;                   // a non-negative integer may name a kind by position
};
struct Tagged {
  std::size_t kind;  // position of the kind in Tags::names
  Fields fields;     // the kind's fields (the tag excluded)
};
// Object form (tag anywhere among the keys) or array form [tag, fields...]. Texts:
// "missing field `do`" (no tag, empty array), "unknown variant ...", "invalid value:
// integer `9`, expected variant index 0 <= i < 6", "invalid type: {}, expected
// variant identifier", "invalid type: {}, expected internally tagged enum SnapAct".
Result<Tagged> tagged(const Json& value, const Tags& tags);
// Object form only (the tool call inside a job); any other value is refused as in tagged().
Result<Tagged> tagged_object(const Json& object, const Tags& tags);

// ---------------------------------------------------------------------------
// Implementation of the templates.

namespace detail {

template <class Rule>
using rule_value_t = typename std::invoke_result_t<const Rule&, const Json&>::value_type;

bool is_null(const Json& value);
bool is_array(const Json& value);
std::size_t array_size(const Json& value);
const Json& array_at(const Json& value, std::size_t i);

template <class E>
E enum_at(std::size_t i) {
  if constexpr (std::is_enum_v<E>) {
    return static_cast<E>(i);
  } else {
    return E(static_cast<typename E::Value>(i));
  }
}

// Reads one field's value into out.*member.
template <Presence P, class T, class M, class Rule>
Result<void> read_into(T& out, const Field<P, T, M, Rule>& f, const Json& value) {
  if constexpr (P == Presence::Optional) {
    if (is_null(value)) {
      (out.*f.member).reset();
      return {};
    }
    auto r = f.rule(value);
    if (!r) return std::unexpected(std::move(r.error()));
    (out.*f.member).emplace(std::move(*r));
  } else {
    auto r = f.rule(value);
    if (!r) return std::unexpected(std::move(r.error()));
    out.*f.member = std::move(*r);
  }
  return {};
}

// "invalid type: {}, expected struct Name" for a whole value of the wrong kind.
Error not_a_record(const Fields& fields, const Shape& shape);
Error too_many(std::size_t given, std::size_t fields, const Shape& shape);

// Visits the members of an object in key order, passing over the key `skip`, and
// stops at the first error that fn returns.
using MemberFn = Result<void> (*)(void* ctx, std::string_view key, const Json& value);
Result<void> each_member(const Json& object, std::string_view skip, MemberFn fn, void* ctx);

}  // namespace detail

template <class Rule>
auto list(Rule rule) {
  using V = detail::rule_value_t<Rule>;
  return [rule = std::move(rule)](const Json& value) -> Result<std::vector<V>> {
    if (!detail::is_array(value)) return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<V> out;
    std::size_t n = detail::array_size(value);
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto r = rule(detail::array_at(value, i));
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  };
}

template <class First, class Second>
auto pair(First first, Second second) {
  using A = detail::rule_value_t<First>;
  using B = detail::rule_value_t<Second>;
  return [first = std::move(first), second = std::move(second)](const Json& value) -> Result<std::pair<A, B>> {
    if (!detail::is_array(value)) return std::unexpected(invalid_type(value, "a tuple of size 2"));
    std::size_t n = detail::array_size(value);
    if (n < 1) return std::unexpected(invalid_length(n, "a tuple of size 2"));
    auto a = first(detail::array_at(value, 0));
    if (!a) return std::unexpected(std::move(a.error()));
    if (n < 2) return std::unexpected(invalid_length(n, "a tuple of size 2"));
    auto b = second(detail::array_at(value, 1));
    if (!b) return std::unexpected(std::move(b.error()));
    if (n > 2) return std::unexpected(invalid_length(n, "2 elements in sequence"));
    return std::pair<A, B>(std::move(*a), std::move(*b));
  };
}

template <class Rule>
auto optional(Rule rule) {
  using V = detail::rule_value_t<Rule>;
  return [rule = std::move(rule)](const Json& value) -> Result<std::optional<V>> {
    if (detail::is_null(value)) return std::optional<V>();
    auto r = rule(value);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<V>(std::move(*r));
  };
}

template <class E>
auto choice_of(std::span<const std::string_view> names) {
  return [names](const Json& value) -> Result<E> {
    auto r = choice(value, names);
    if (!r) return std::unexpected(std::move(r.error()));
    return detail::enum_at<E>(*r);
  };
}

template <class T, class... F>
Result<T> record(const Fields& fields, const Shape& shape, const F&... field) {
  constexpr std::size_t kCount = sizeof...(F);
  T out{};
  if (fields.is_object()) {
    bool seen[kCount + 1] = {};
    // Reads the member if its key names a field; other keys are passed over.
    auto visit = [&](std::string_view key, const Json& value) -> Result<void> {
      Result<void> res;
      std::size_t i = 0;
      [[maybe_unused]] auto match = [&](const auto& f) {
        if (f.key != key) {
          ++i;
          return false;
        }
        seen[i] = true;
        res = detail::read_into(out, f, value);
        return true;
      };
      (void)(match(field) || ...);
      return res;
    };
    auto walked = detail::each_member(
        fields.value(), fields.skip(),
        [](void* ctx, std::string_view key, const Json& value) { return (*static_cast<decltype(visit)*>(ctx))(key, value); },
        &visit);
    if (!walked) return std::unexpected(std::move(walked.error()));
    std::optional<Error> missing;
    std::size_t i = 0;
    [[maybe_unused]] auto absent = [&](const auto& f) {
      if (!seen[i++] && f.presence == Presence::Required) {
        missing = missing_field(f.key);
        return true;
      }
      return false;
    };
    (void)(absent(field) || ...);
    if (missing) return std::unexpected(std::move(*missing));
    return out;
  }
  if (fields.is_array()) {
    std::size_t given = fields.size();
    std::optional<Error> err;
    std::size_t i = 0;
    [[maybe_unused]] auto step = [&](const auto& f) {
      if (i < given) {
        auto r = detail::read_into(out, f, fields.at(i));
        if (!r) {
          err = std::move(r.error());
          return true;
        }
      } else if (f.presence != Presence::Default) {
        err = invalid_length(given, shape.with_elements(kCount));
        return true;
      }
      ++i;
      return false;
    };
    (void)(step(field) || ...);
    if (err) return std::unexpected(std::move(*err));
    if (given > kCount) return std::unexpected(detail::too_many(given, kCount, shape));
    return out;
  }
  return std::unexpected(detail::not_a_record(fields, shape));
}

}  // namespace quor_remote::wire
