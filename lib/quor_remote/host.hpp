#pragma once
// The rules that decide what the page in the main window may ask the application to
// do with the server and the computer: which requests are forwarded, which paths are
// opened as progress streams, downloaded or answered as raw figures, which names a
// downloaded file may get, which web pages and link targets may be opened, and what
// of a server answer may reach the page. Pure functions of their text arguments.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quor_remote::host {

// What one path segment must look like. A segment is never empty: an empty segment
// matches no kind.
enum class SegKind {
  Literal,  // exactly the text (case-sensitive)
  Digits,   // ASCII digits
  Any,      // any text
  Id,       // A-Z a-z 0-9 "_" "-"
  Slug,     // a-z "-"
  Name,     // A-Z a-z 0-9 "." "_" "@" "-", not beginning with "."
};

struct Seg {
  SegKind kind = SegKind::Literal;
  std::string text;  // for Literal
  friend bool operator==(const Seg&, const Seg&) = default;
};

bool seg_matches(SegKind kind, std::string_view literal, std::string_view segment);

// The five methods the page may use, as bits of Route::methods.
enum Method : std::uint8_t { kGet = 1, kPut = 2, kPost = 4, kPatch = 8, kDelete = 16 };
// The bit of a method written exactly in upper case; 0 for anything else.
std::uint8_t method_bit(std::string_view method);

// One row of the method table: the methods it allows and its segment list.
struct Route {
  std::uint8_t methods = 0;
  std::vector<Seg> segs;
};

// The method table, in its order.
const std::vector<Route>& routes();

// The segments of the path after "/api/" (the query cut off), or none when the path
// breaks a rule: longer than 4,095 bytes, not ASCII, not under "/api/", white space,
// controls, "#", "\", "..", "//", ";", a "." segment, or an encoded dot, slash,
// backslash or percent sign.
std::optional<std::vector<std::string>> api_segments(std::string_view path);

// The paths allowed whatever the method.
bool api_path(std::string_view path);
// Whether the request may be forwarded to the server.
bool api_request(std::string_view method, std::string_view path);
// A GET whose answer may be given to the page as raw bytes (a figure's image).
bool figure_path(std::string_view path);
// A path that may be opened as a progress stream.
bool stream_path(std::string_view path);
// A path that may be downloaded to a local file.
bool download_path(std::string_view path);

// A local file name for a suggested download name: the last path piece, at most 200
// characters, invisible and reserved characters made "_", no trailing dots or spaces,
// never empty, never a device name.
std::string save_name(std::string_view suggested);

// The browser address of a page route of the server ("#/..."), or none.
std::optional<std::string> web_page(std::string_view server, std::string_view page);

// The answer text as it may reach the page: login secrets taken out of JSON, and text
// that could carry one refused (none).
std::optional<std::string> scrub(std::string_view answer);

enum class TargetRefusal {
  NetworkForm,  // "//host/share", or a drive-relative "C:x" under Windows rules
  Outside,      // not inside the folder
  Invalid,      // not a usable text
};
// A link target of the page inside an open folder: its path relative to the root with
// "/" between components, or why it was refused.
std::expected<std::string, TargetRefusal> open_target(std::string_view root, std::string_view target,
                                                      bool fold_case, bool windows);

// A place-menu message asks for the menu to open: its "open" is the boolean true.
bool menu_request(const nlohmann::json& message);

}  // namespace quor_remote::host
