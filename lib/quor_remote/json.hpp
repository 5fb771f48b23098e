#pragma once
// The one reader of JSON text that comes from outside the process (page messages,
// server answers, state and configuration files, the browser's answers, files of the
// folder), and the one writer. No other code calls the JSON library's parser.
//
// The reader takes exactly the texts of the JSON grammar, with these rules on top:
// - a NUL byte anywhere refuses the text (JSON allows none outside escapes, and the
//   library would end the text there and take what came before);
// - a lone surrogate escape ("\ud83d" without its pair, as a browser writes a text cut
//   between the halves of an emoji) is read as U+FFFD;
// - nesting deeper than kMaxJsonDepth is refused, so that whatever passed it can be
//   walked, copied and written again without deep recursion;
// - a number beyond the range of a double (1e400) is read as the largest double of its
//   sign, where the library would refuse the whole text;
// - objects keep their keys in ascending byte order and a key repeated in the text
//   keeps its last value, which the protocol's readers rely on.
// A value is built in one pass, in time proportional to the text.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "quor_remote/error.hpp"

NLOHMANN_JSON_NAMESPACE_BEGIN
template <typename BasicJsonType>
struct json_sax;
namespace detail {
class exception;
}
NLOHMANN_JSON_NAMESPACE_END

namespace quor_remote {

inline constexpr std::size_t kMaxJsonDepth = 128;

Result<nlohmann::json> parse_json(std::string_view text);

// The same reader, handing each value, key and bracket to `events` as it reads
// instead of building a value; it fails on the same texts. When a handler returns
// false the reading stops and fails; the handler keeps its own reason.
using JsonEvents = nlohmann::json_sax<nlohmann::json>;
Result<void> read_json_events(std::string_view text, JsonEvents& events);

// A handler that takes every event and keeps nothing: derive from it and override the
// events that matter. `Events` is only ever JsonEvents; as a parameter it lets this
// header do with the forward declaration.
template <class Events = JsonEvents>
struct TakeJsonEvents : Events {
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(typename Events::number_integer_t) override { return true; }
  bool number_unsigned(typename Events::number_unsigned_t) override { return true; }
  bool number_float(typename Events::number_float_t, const typename Events::string_t&) override { return true; }
  bool string(typename Events::string_t&) override { return true; }
  bool binary(typename Events::binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(typename Events::string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // The reader reports its own errors; a handler need not hear of them.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

// The text written again as dump_json writes the value parse_json reads from it, less
// every object member (with its value, at any depth) whose key `drop` picks; without
// building the value, so that memory stays near the size of the text. It fails on the
// same texts as parse_json.
Result<std::string> rewrite_json(std::string_view text, bool (*drop)(std::string_view key));

// The members of the top-level object whose key `keep` picks, read as parse_json reads
// them, and the value of the member `as_text` (the last, when its key repeats) written
// into `written` as dump_json writes it; that value and the members not kept are never
// built, so that memory stays near the size of the text whatever they hold. A top level
// that is not an object reads as null. It fails on the same texts as parse_json.
Result<nlohmann::json> read_json_members(std::string_view text, bool (*keep)(std::string_view key),
                                         std::string_view as_text, std::optional<std::string>& written);

// Compact text; strings that are not valid UTF-8 have the bad bytes replaced by U+FFFD.
// Writing recurses once per level, so a value nested deeper than kMaxJsonDepth is
// refused before any writing begins. A value the reader gave, or one built from its
// parts no deeper than they were, never is.
Result<std::string> dump_json(const nlohmann::json& value);

// A whole number within the signed 64-bit range (written without fraction or
// exponent); anything else, none.
std::optional<std::int64_t> json_i64(const nlohmann::json& value);

}  // namespace quor_remote
