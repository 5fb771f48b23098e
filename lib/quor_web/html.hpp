#pragma once
// A small forgiving HTML reader and the renderers that turn fetched pages into
// Markdown or plain text for agents.
//
// The reader is no standards parser: it knows void and raw-text elements, the usual
// implied end tags and comments, never invents elements and never fails. Nesting is
// capped at MAX_OPEN open elements, so every tree it gives is at most that deep and the
// recursive renderers below stay within a small, fixed stack.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quor_web::html {

struct Node;

// One element: lower-case name, attributes in document order (names lower case, values
// decoded; duplicates kept, lookups take the first), children in document order.
struct El {
  std::string name{};
  std::vector<std::pair<std::string, std::string>> attrs{};
  std::vector<Node> children;  // no initializer: Node is not complete here

  friend bool operator==(const El&, const El&) = default;
};

// An element or a text node (text with character references decoded, except inside
// script, style, noscript, iframe and xmp).
struct Node {
  std::variant<std::string, El> value{};

  Node() = default;
  Node(std::string text) : value(std::move(text)) {}  // NOLINT(google-explicit-constructor)
  Node(El el) : value(std::move(el)) {}               // NOLINT(google-explicit-constructor)

  const El* el() const { return std::get_if<El>(&value); }
  El* el() { return std::get_if<El>(&value); }
  const std::string* text() const { return std::get_if<std::string>(&value); }

  friend bool operator==(const Node&, const Node&) = default;
};

inline constexpr std::array<std::string_view, 15> VOID_TAGS = {
    "area", "base", "br", "col", "embed", "hr", "img", "input", "keygen", "link", "meta", "param", "source", "track", "wbr"};
inline constexpr std::array<std::string_view, 7> RAW_TAGS = {"script",   "style",  "title", "textarea",
                                                              "noscript", "iframe", "xmp"};
// Elements whose start closes an open paragraph.
inline constexpr std::array<std::string_view, 29> P_CLOSERS = {
    "address", "article", "aside",  "blockquote", "details", "div",    "dl",   "fieldset", "figcaption", "figure",
    "footer",  "form",    "h1",     "h2",         "h3",      "h4",     "h5",   "h6",       "header",     "hr",
    "main",    "menu",    "nav",    "ol",         "p",       "pre",    "section", "table",  "ul"};
// The greatest number of elements open at once; deeper start tags become empty leaves.
inline constexpr std::size_t MAX_OPEN = 200;

// The top-level nodes of any text.
std::vector<Node> parse(std::string_view html);

// Replaces the character references that this reader knows ("&amp;", "&#169;",
// "&#x2014;"; the semicolon optional, names case-sensitive); others stay literal.
std::string decode_entities(std::string_view text);

// The value of a named reference ("amp" -> "&"), or nothing for a name not known.
std::optional<std::string_view> entity(std::string_view name);

// The lower-case character set named by the first "charset=" in the text, if any.
std::optional<std::string> meta_charset(std::string_view text);

// ---- Rendering ----

// Made once per conversion and handed by reference to every render call.
struct Ctx {
  std::string base{};              // page address for relative links; empty for plain text
  std::uint32_t quote_depth = 0;   // enclosing quotations already prefixed with "> "
  bool markdown = true;            // Markdown syntax, else plain text
};

// Elements deeper than this render as their collapsed text.
inline constexpr std::uint32_t MAX_DEPTH = 200;
// At most this many levels of "> " prefixes.
inline constexpr std::uint32_t MAX_QUOTE_DEPTH = 8;

inline constexpr std::array<std::string_view, 45> BLOCK_TAGS = {
    "address", "article", "aside",  "blockquote", "body",   "center",  "details", "dialog", "dd",
    "div",     "dl",      "dt",     "fieldset",   "figcaption", "figure", "footer", "form", "h1",
    "h2",      "h3",      "h4",     "h5",         "h6",     "header",  "hgroup",  "hr",     "html",
    "li",      "main",    "menu",   "nav",        "ol",     "p",       "pre",     "section", "summary",
    "table",   "ul",      "caption", "tbody",     "thead",  "tfoot",   "tr",      "td",     "th"};

bool is_block(std::string_view name);

// Inline layer: a node as it reads inside a paragraph.
std::string inline_(const Node& node, const Ctx& ctx, std::uint32_t depth);
std::string inline_children(const El& el, const Ctx& ctx, std::uint32_t depth);
// True when the element and everything in it is not rendered.
bool hidden(const El& el);
// The address to write for an href or src value, or nothing for an empty or
// script-bearing one.
std::optional<std::string> resolve(std::string_view base, std::string_view ref);
// The value of the first attribute with that name.
std::optional<std::string_view> attr(const El& el, std::string_view name);
// Every run of white space as one space.
std::string collapse_ws(std::string_view text);
// The text of a node and everything below it, line breaks as "\n", hidden parts left out.
std::string text_of(const Node& node);
// The inner text, trimmed, between two markers, keeping one outer space on a side that had one.
std::string wrap(std::string_view marker, std::string_view inner);

// Block layer and the two entry points.
std::string to_markdown(std::string_view html, std::string_view base);
std::string to_text(std::string_view html);

// Bounds on one conversion of a fetched page: once the output passes `max_bytes` the
// rest of the page is left out, the text is cut at that size and CUT_NOTE follows it;
// once `deadline` has passed the conversion gives up.
struct Bounds {
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
  std::optional<std::chrono::steady_clock::time_point> deadline{};
  // The clock that `deadline` is read against.
  std::chrono::steady_clock::time_point (*now)() = &std::chrono::steady_clock::now;
};
struct Late {};  // the deadline passed before the conversion was done
inline constexpr std::string_view CUT_NOTE = "(페이지가 길어 여기서 잘랐다)";
std::expected<std::string, Late> to_markdown(std::string_view html, std::string_view base, const Bounds& bounds);
std::expected<std::string, Late> to_text(std::string_view html, const Bounds& bounds);
std::string blocks(const std::vector<Node>& nodes, const Ctx& ctx, std::uint32_t depth);
std::string block(const El& el, const Ctx& ctx, std::uint32_t depth);
std::string tidy_lines(std::string_view text);
std::string prefix_lines(std::string_view text, std::string_view first, std::string_view further);
std::string finish(std::string_view text);

}  // namespace quor_web::html
