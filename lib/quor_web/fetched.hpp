#pragma once
// The result of one web fetch and the output format it was asked for. Plain records:
// their JSON writers live with the other reply writers in quor_remote.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor_remote/unicode.hpp"

namespace quor_web {

struct Format {
  enum Value : std::uint8_t { Markdown, Text, Html };
  Value value = Markdown;

  constexpr Format() = default;
  constexpr Format(Value v) : value(v) {}             // NOLINT(google-explicit-constructor)
  constexpr operator Value() const { return value; }  // NOLINT(google-explicit-constructor)

  // "markdown", "text" or "html".
  constexpr std::string_view name() const {
    switch (value) {
      case Markdown:
        return "markdown";
      case Text:
        return "text";
      case Html:
        return "html";
    }
    return "markdown";
  }

  // The lenient reading of a format given as free text: trimmed and without regard
  // to ASCII case, "", "md" and "markdown" give Markdown, "txt" and "text" Text,
  // "html" Html; anything else none.
  static std::optional<Format> parse(std::string_view text) {
    const auto t = quor_remote::unicode::ascii_lower(quor_remote::unicode::trim(text));
    if (t.empty() || t == "md" || t == "markdown") return Markdown;
    if (t == "txt" || t == "text") return Text;
    if (t == "html") return Html;
    return std::nullopt;
  }
};

struct Fetched {
  std::string url{};                // the address finally fetched, after redirects
  std::uint16_t status = 0;         // HTTP status of the final answer
  std::string content_type{};       // the answer's Content-Type as received
  Format format{};                  // the format asked for
  std::string output{};             // the body as text in that format
  std::uint64_t bytes = 0;          // size of the received body
  std::vector<std::string> hops{};  // redirect targets in order, the requested address not among them

  friend bool operator==(const Fetched&, const Fetched&) = default;
};

// {"bytes", "content_type", "format", "hops", "output", "status", "url"}.
void to_json(nlohmann::json& j, Format format);
void to_json(nlohmann::json& j, const Fetched& fetched);

}  // namespace quor_web
