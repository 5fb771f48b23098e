#include "quor_remote/host.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <vector>

#include "quor_remote/json.hpp"
#include "quor_remote/unicode.hpp"

namespace quor_remote::host {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxPath = 4095;

// A segment list with an optional tail of up to `tail_max` further segments of one
// kind (no limit when `tail_max` is npos).
struct Pattern {
  std::vector<Seg> segs;
  std::optional<SegKind> tail;
  std::size_t tail_max = 0;
};

std::optional<SegKind> kind_named(std::string_view braced) {
  if (braced == "{n}") return SegKind::Digits;
  if (braced == "{any}") return SegKind::Any;
  if (braced == "{id}") return SegKind::Id;
  if (braced == "{slug}") return SegKind::Slug;
  if (braced == "{name}") return SegKind::Name;
  return std::nullopt;
}

Seg seg_of(std::string_view piece) {
  if (auto kind = kind_named(piece)) return Seg{*kind, {}};
  return Seg{SegKind::Literal, std::string(piece)};
}

// The tables below are written the way a reader checks them against the server's
// routes: "flows/{n}/runs", and for a tail "{id}*" (any number) or "{slug}?" (at most
// one) as the last piece.
Pattern pattern_of(std::string_view text) {
  Pattern p;
  std::size_t at = 0;
  while (true) {
    auto slash = text.find('/', at);
    auto piece = text.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (piece.ends_with('*') || piece.ends_with('?')) {
      p.tail = kind_named(piece.substr(0, piece.size() - 1));
      p.tail_max = piece.ends_with('*') ? std::string_view::npos : 1;
    } else {
      p.segs.push_back(seg_of(piece));
    }
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return p;
}

struct Row {
  std::uint8_t methods;
  std::string_view pattern;
};

// The method table: each pattern after "/api/" with the methods it allows.
constexpr Row kMethodTable[] = {
    {kGet, "audit/model-calls"},
    {kGet, "audit/model-calls/summary"},
    {kGet, "audit/events"},
    {kGet, "admin/reads"},
    {kGet, "admin/harness/overview"},
    {kGet, "admin/harness/events"},
    {kGet, "admin/harness/export"},
    {kGet, "sandboxes"},
    {kDelete, "sandboxes/{id}"},
    {kDelete, "sandboxes/{id}/browser"},
    {kGet|kPut|kDelete, "settings/websearch"},
    {kGet|kPost, "permission-rules"},
    {kDelete, "permission-rules/{n}"},
    {kGet, "me/devices"},
    {kPost, "me/devices/{id}/revoke"},
    {kPost, "me/devices/{id}/restore"},
    {kGet, "admin/devices"},
    {kPost, "admin/devices/{name}/{id}/revoke"},
    {kPost, "admin/devices/{name}/{id}/restore"},
    {kGet|kPost, "knowledge"},
    {kPost, "knowledge/import"},
    {kPost, "knowledge/bulk"},
    {kPost, "knowledge/folder"},
    {kPost, "knowledge/bulk-zip"},
    {kGet|kPut|kDelete, "knowledge/{n}"},
    {kGet, "knowledge/{n}/versions"},
    {kGet, "knowledge/{n}/versions/{n}"},
    {kPost, "knowledge/{n}/revert"},
    {kGet, "documents/{n}"},
    {kGet, "documents/{n}/diff"},
    {kGet, "documents/{n}/versions/{n}/chunks"},
    {kPost, "documents/{n}/versions/{n}/restore"},
    {kGet, "flow/blocks"},
    {kGet, "flow/waits"},
    {kGet, "flow/connections"},
    {kGet, "flow/knowledge-stores"},
    {kGet|kPost, "flows"},
    {kGet, "flows/templates"},
    {kPost, "flows/import"},
    {kGet|kPut, "flows/{n}"},
    {kPut, "flows/{n}/n2sf"},
    {kPut, "flows/{n}/draft"},
    {kPost, "flows/{n}/draft/ops"},
    {kPost, "flows/{n}/draft/undo"},
    {kPost, "flows/{n}/draft/redo"},
    {kPost, "flows/{n}/draft/layout"},
    {kGet, "flows/{n}/pins"},
    {kPut|kDelete, "flows/{n}/pins/{id}"},
    {kGet, "flows/{n}/draft/scene"},
    {kGet, "flows/{n}/check"},
    {kGet, "flows/{n}/export"},
    {kPost, "flows/{n}/code/check"},
    {kPost, "flows/{n}/publish"},
    {kGet, "flows/{n}/versions"},
    {kGet, "flows/{n}/versions/{n}"},
    {kGet, "flows/{n}/versions/{n}/scene"},
    {kPost, "flows/{n}/versions/{n}/pin"},
    {kPost, "flows/{n}/versions/{n}/restore"},
    {kGet|kPost, "flows/{n}/runs"},
    {kPost, "flows/{n}/uploads"},
    {kGet, "flows/{n}/uploads/{n}"},
    {kGet, "flow-runs/{n}"},
    {kGet, "flow-runs/{n}/files/{n}"},
    {kGet, "flow-runs/{n}/log"},
    {kGet, "flow-runs/{n}/var-changes"},
    {kPost, "flow-runs/{n}/cancel"},
    {kPost, "flow-waits/{n}/answer"},
    {kPost, "flow-waits/{n}/upload"},
    {kGet, "key-providers"},
    {kGet, "me/accounts"},
    {kPut|kDelete, "me/accounts/{n}"},
    {kGet|kPost, "me/keys"},
    {kPost, "me/keys/discover"},
    {kPut|kDelete, "me/keys/{n}"},
    {kPost, "me/keys/{n}/test"},
    {kGet, "admin/personal-keys"},
    {kDelete, "admin/personal-keys/{n}"},
    {kGet|kPut, "groups/{n}/models"},
    {kPut, "groups/{n}/external"},
    {kGet|kPost, "projects/{n}/share"},
    {kGet, "groups/{n}/share-requests"},
    {kPost, "groups/{n}/share-requests/{n}"},
    {kGet|kPost, "projects/{n}/repo-creds"},
    {kPut|kDelete, "projects/{n}/repo-creds/{n}"},
    {kPost, "resources/{n}/repos/register"},
    {kDelete, "documents/{n}"},
    {kPost, "documents/{n}/merge"},
    {kPost, "documents/{n}/reindex"},
    {kGet, "code-envs"},
    {kPost, "code-envs/install"},
    {kPost, "code-envs/upload"},
    {kPut, "code-envs/builtins/{name}"},
    {kPut|kDelete, "code-envs/{name}"},
    {kGet, "workspaces"},
    {kPut, "workspaces/settings"},
    {kDelete, "workspaces/{n}/{id}"},
    {kGet, "flows/callable"},
    {kPost, "flows/draft-rules"},
    {kPost, "flow/connections"},
    {kPut|kDelete, "flow/connections/{n}"},
    {kPost, "flow/connections/{n}/test"},
    {kGet, "flow/connections/{n}/routines"},
    {kPost, "flow/connections/{n}/check"},
    {kGet|kPost, "knowledge-stores"},
    {kPut|kDelete, "knowledge-stores/{n}"},
    {kPost, "knowledge-stores/{n}/check"},
    {kGet, "admin/schedules"},
    {kPost, "admin/schedules/{n}/pause"},
    {kGet, "scan/rulesets"},
    {kGet, "admin/scan/exceptions"},
    {kPost, "admin/scan/exceptions/{n}"},
    {kPost, "admin/scan/rules"},
    {kDelete, "admin/scan/rules/{name}"},
    {kPut, "admin/scan/config"},
    {kPut, "admin/scan/projects/{n}"},
};

// Paths allowed with any of the five methods: exact texts after "/api/" ...
constexpr std::string_view kOpenPaths[] = {
    "me",           "login",         "logout",         "signup",         "groups",           "models",
    "users",        "runners",       "clients",        "projects",       "providers",        "resources",
    "namespaces",   "me/model",      "me/password",    "repos/match",    "signup-policy",    "models/default",
    "runners/events", "provider-presets", "resources/upload",
};

// ... and patterns.
constexpr std::string_view kOpenPatterns[] = {
    "projects/{any}/policy",
    "projects/{any}/n2sf",
    "projects/{n}",
    "projects/{any}/diff-impact",
    "projects/{any}/pr-checks",
    "projects/{any}/pr-checks/{n}",
    "projects/{any}/pr-gate",
    "projects/{any}/pr-gate/token",
    "groups/{n}",
    "groups/{n}/candidates",
    "groups/{n}/members/{name}",
    "namespaces/{n}/{id}*",
    "resources/{n}/{slug}?",
    "runs/{n}",
    "runs/{n}/events",
    "runs/{n}/cancel",
    "questions/{n}/answer",
    "runners/{id}/mode",
    "figure-readings/{n}/confirm",
    "figures/{n}/image",
    "doc-files/{any}/chunks",
    "users/{n}/{slug}?",
    "models/{any}/{slug}?",
    "providers/{n}/{slug}?",
    "provider-models/{any}/{slug}?",
};

constexpr std::string_view kDownloadPatterns[] = {
    "namespaces/{n}/files/{n}",
    "namespaces/{n}/exports/{slug}",
    "namespaces/{n}/exports/{slug}/{n}",
    "namespaces/{n}/home/zip",
    "namespaces/{n}/scan/report",
    "knowledge/export",
    "knowledge/{n}/export",
    "audit/model-calls/export",
    "admin/harness/export",
    "flow-runs/{n}/outputs/{id}",
    "flow-runs/{n}/files/{n}",
};

template <std::size_t N>
std::vector<Pattern> patterns_of(const std::string_view (&texts)[N]) {
  std::vector<Pattern> out;
  out.reserve(N);
  for (auto t : texts) out.push_back(pattern_of(t));
  return out;
}

const std::vector<Pattern>& open_patterns() {
  static const auto p = patterns_of(kOpenPatterns);
  return p;
}

const std::vector<Pattern>& download_patterns() {
  static const auto p = patterns_of(kDownloadPatterns);
  return p;
}

bool segs_match(const std::vector<Seg>& segs, std::span<const std::string> have) {
  if (have.size() != segs.size()) return false;
  for (std::size_t i = 0; i < segs.size(); ++i)
    if (!seg_matches(segs[i].kind, segs[i].text, have[i])) return false;
  return true;
}

bool pattern_matches(const Pattern& p, const std::vector<std::string>& have) {
  if (have.size() < p.segs.size()) return false;
  std::span<const std::string> all(have);
  if (!segs_match(p.segs, all.first(p.segs.size()))) return false;
  auto rest = all.subspan(p.segs.size());
  if (!p.tail) return rest.empty();
  if (rest.size() > p.tail_max) return false;
  return std::all_of(rest.begin(), rest.end(), [&](const std::string& s) { return seg_matches(*p.tail, {}, s); });
}

bool any_pattern(const std::vector<Pattern>& ps, const std::vector<std::string>& have) {
  return std::any_of(ps.begin(), ps.end(), [&](const Pattern& p) { return pattern_matches(p, have); });
}

std::string_view path_proper(std::string_view path) { return path.substr(0, path.find('?')); }

bool has_query(std::string_view path) { return path.find('?') != std::string_view::npos; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_alnum(char c) { return is_digit(c) || is_lower(c) || (c >= 'A' && c <= 'Z'); }

// A client release file name: the characters of {name}, without "@".
bool release_file(std::string_view s) {
  return !s.empty() && s.front() != '.' &&
         std::all_of(s.begin(), s.end(), [](char c) { return is_alnum(c) || c == '.' || c == '_' || c == '-'; });
}

struct Range {
  char32_t first;
  char32_t last;
};

// Characters that hide, reorder or fake what a reader sees in a file name or a link
// target.
constexpr Range kUnsafe[] = {
    {0x0000, 0x001F}, {0x007F, 0x009F}, {0x00AD, 0x00AD}, {0x061C, 0x061C}, {0x115F, 0x1160},
    {0x180B, 0x180E}, {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x2069}, {0x3164, 0x3164},
    {0xFE00, 0xFE0F}, {0xFEFF, 0xFEFF}, {0xFFA0, 0xFFA0}, {0xE0000, 0xE01EF},
};

bool unsafe_char(char32_t cp) {
  return std::any_of(std::begin(kUnsafe), std::end(kUnsafe),
                     [cp](const Range& r) { return cp >= r.first && cp <= r.last; });
}

// CON, PRN, AUX, NUL, CONIN$, CONOUT$, and COM or LPT with one digit or superscript
// 1 to 3, in any ASCII letter case.
bool device_name(std::string_view stem) {
  std::string up(stem);
  for (auto& c : up)
    if (is_lower(c)) c = static_cast<char>(c - 'a' + 'A');
  for (std::string_view n : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (up == n) return true;
  if (!up.starts_with("COM") && !up.starts_with("LPT")) return false;
  std::string_view rest = std::string_view(up).substr(3);
  return (rest.size() == 1 && is_digit(rest[0])) || rest == "\u00B9" || rest == "\u00B2" || rest == "\u00B3";
}

bool is_sep(char c) { return c == '/' || c == '\\'; }
bool drive_prefix(std::string_view s) { return s.size() >= 2 && s[1] == ':' && is_alnum(s[0]) && !is_digit(s[0]); }

// Components split at "/" and "\", empty ones and "." dropped, ".." taking the one
// before it; none when a ".." has nothing before it.
std::optional<std::vector<std::string>> clean(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = at;
    while (end < text.size() && !is_sep(text[end])) ++end;
    auto c = text.substr(at, end - at);
    if (c == "..") {
      if (out.empty()) return std::nullopt;
      out.pop_back();
    } else if (!c.empty() && c != ".") {
      out.emplace_back(c);
    }
    at = end + 1;
  }
  return out;
}

bool same_component(std::string_view a, std::string_view b, bool fold) {
  return fold ? unicode::to_lower(a) == unicode::to_lower(b) : a == b;
}

bool secret_key(std::string_view k) {
  if (k.size() < 5 || k.size() > 10) return false;
  auto low = unicode::ascii_lower(k);
  return low == "token" || low == "cookie" || low == "session" || low == "set-cookie";
}

// Notes, without building the value, whether any object of the answer, at any depth, has a login secret's key.
struct SecretScan : TakeJsonEvents<> {
  bool found = false;
  bool key(string_t& k) override {
    found = found || secret_key(k);
    return true;
  }
};

}  // namespace

bool seg_matches(SegKind kind, std::string_view literal, std::string_view s) {
  if (s.empty()) return false;
  auto all = [&](auto pred) { return std::all_of(s.begin(), s.end(), pred); };
  switch (kind) {
    case SegKind::Literal:
      return s == literal;
    case SegKind::Digits:
      return all(is_digit);
    case SegKind::Any:
      return true;
    case SegKind::Id:
      return all([](char c) { return is_alnum(c) || c == '_' || c == '-'; });
    case SegKind::Slug:
      return all([](char c) { return is_lower(c) || c == '-'; });
    case SegKind::Name:
      return s.front() != '.' && all([](char c) { return is_alnum(c) || c == '.' || c == '_' || c == '@' || c == '-'; });
  }
  return false;
}

std::uint8_t method_bit(std::string_view m) {
  if (m == "GET") return kGet;
  if (m == "PUT") return kPut;
  if (m == "POST") return kPost;
  if (m == "PATCH") return kPatch;
  if (m == "DELETE") return kDelete;
  return 0;
}

const std::vector<Route>& routes() {
  static const std::vector<Route> table = [] {
    std::vector<Route> out;
    for (const auto& row : kMethodTable) out.push_back({row.methods, pattern_of(row.pattern).segs});
    return out;
  }();
  return table;
}

std::optional<std::vector<std::string>> api_segments(std::string_view path) {
  if (path.size() > kMaxPath || !path.starts_with("/api/")) return std::nullopt;
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c <= 0x20 || c == 0x7F || c == '#' || c == '\\') return std::nullopt;
  }
  auto proper = path_proper(path);
  if (proper.find("..") != std::string_view::npos || proper.find("//") != std::string_view::npos ||
      proper.find(';') != std::string_view::npos)
    return std::nullopt;
  auto low = unicode::ascii_lower(proper);
  for (std::string_view enc : {"%2e", "%2f", "%5c", "%25"})
    if (low.find(enc) != std::string::npos) return std::nullopt;
  std::vector<std::string> segs;
  std::size_t at = 5;
  while (true) {
    auto slash = proper.find('/', at);
    auto seg = proper.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (seg == ".") return std::nullopt;
    segs.emplace_back(seg);
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return segs;
}

bool api_path(std::string_view path) {
  auto segs = api_segments(path);
  if (!segs) return false;
  auto rest = path_proper(path).substr(5);
  if (std::find(std::begin(kOpenPaths), std::end(kOpenPaths), rest) != std::end(kOpenPaths)) return true;
  return any_pattern(open_patterns(), *segs);
}

bool api_request(std::string_view method, std::string_view path) {
  auto bit = method_bit(method);
  if (bit == 0) return false;
  if (api_path(path)) return true;
  auto segs = api_segments(path);
  if (!segs) return false;
  const auto& table = routes();
  return std::any_of(table.begin(), table.end(),
                     [&](const Route& r) { return (r.methods & bit) != 0 && segs_match(r.segs, *segs); });
}

bool figure_path(std::string_view path) {
  if (has_query(path)) return false;
  auto segs = api_segments(path);
  return segs && segs->size() == 3 && (*segs)[0] == "figures" && seg_matches(SegKind::Digits, {}, (*segs)[1]) &&
         (*segs)[2] == "image";
}

bool stream_path(std::string_view path) {
  if (has_query(path)) return false;
  auto segs = api_segments(path);
  return segs && segs->size() == 3 && ((*segs)[0] == "runs" || (*segs)[0] == "flow-runs") &&
         seg_matches(SegKind::Digits, {}, (*segs)[1]) && (*segs)[2] == "stream";
}

bool download_path(std::string_view path) {
  auto segs = api_segments(path);
  if (!segs) return false;
  if (any_pattern(download_patterns(), *segs)) return true;
  return !has_query(path) && segs->size() == 2 && (*segs)[0] == "clients" && release_file((*segs)[1]);
}

std::string save_name(std::string_view suggested) {
  auto cut = suggested.find_last_of("/\\");
  auto name = cut == std::string_view::npos ? suggested : suggested.substr(cut + 1);
  std::string out;
  std::size_t count = 0;
  for (std::size_t at = 0; at < name.size() && count < 200; ++count) {
    auto step = unicode::next(name, at);
    at += step.len;
    char32_t cp = step.cp;
    if (unsafe_char(cp) || (cp < 0x80 && std::string_view("\"*:<>?|").find(static_cast<char>(cp)) != std::string_view::npos))
      out += '_';
    else
      unicode::append(out, cp);
  }
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  if (out.empty()) return "file";
  if (device_name(std::string_view(out).substr(0, out.find('.')))) out.insert(out.begin(), '_');
  return out;
}

std::optional<std::string> web_page(std::string_view server, std::string_view page) {
  while (server.ends_with('/')) server.remove_suffix(1);
  if (page.size() < 2 || page.size() > 512 || !page.starts_with("#/")) return std::nullopt;
  for (char c : page.substr(2))
    if (!is_alnum(c) && std::string_view("%&-./=_").find(c) == std::string_view::npos) return std::nullopt;
  if (!server.starts_with("http://") && !server.starts_with("https://")) return std::nullopt;
  for (char ch : server) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c <= 0x20 || c == 0x7F || c == '"' || c == '#' || c == '?' || c == '\\') return std::nullopt;
  }
  return std::string(server) + "/" + std::string(page);
}

std::optional<std::string> scrub(std::string_view answer) {
  // Only an answer that the one reader takes is JSON here: one with a NUL byte is not,
  // whatever the bytes before it look like.
  SecretScan scan;
  if (read_json_events(answer, scan)) {
    if (!scan.found) return std::string(answer);
    // Written again from the reader's events: building the value would take some tens
    // of bytes for every byte of an answer of many small values.
    auto out = rewrite_json(answer, secret_key);
    if (!out) return std::nullopt;
    return std::move(*out);
  }
  auto low = unicode::ascii_lower(answer);
  for (std::string_view word : {"cookie", "session", "token"})
    if (low.find(word) != std::string::npos) return std::nullopt;
  auto first = answer.find_first_not_of(" \t\r\n\f\v");
  if (first != std::string_view::npos && (answer[first] == '{' || answer[first] == '[')) return std::nullopt;
  if (answer.find("\\u") != std::string_view::npos) return std::nullopt;
  return std::string(answer);
}

std::expected<std::string, TargetRefusal> open_target(std::string_view root, std::string_view target, bool fold_case,
                                                      bool windows) {
  using R = TargetRefusal;
  if (target.empty() || target.size() > 4096 || !unicode::valid_utf8(target)) return std::unexpected(R::Invalid);
  for (std::size_t at = 0; at < target.size();) {
    auto step = unicode::next(target, at);
    if (unsafe_char(step.cp)) return std::unexpected(R::Invalid);
    at += step.len;
  }
  if (target.size() >= 2 && is_sep(target[0]) && is_sep(target[1])) return std::unexpected(R::NetworkForm);
  std::optional<char> root_drive;
  if (windows) {
    if (drive_prefix(target) && (target.size() == 2 || !is_sep(target[2]))) return std::unexpected(R::NetworkForm);
    if (drive_prefix(root)) {
      root_drive = root[0];
      root.remove_prefix(2);
    }
    if (drive_prefix(target)) {
      if (!root_drive || !same_component(std::string(1, *root_drive), target.substr(0, 1), fold_case))
        return std::unexpected(R::Outside);
      target.remove_prefix(2);
    } else if (is_sep(target[0]) && root_drive) {
      return std::unexpected(R::Outside);
    }
  }
  auto base = clean(root);
  if (!base) return std::unexpected(R::Invalid);
  std::vector<std::string> rest;
  if (is_sep(target[0])) {
    auto full = clean(target);
    if (!full || full->size() <= base->size()) return std::unexpected(R::Outside);
    for (std::size_t i = 0; i < base->size(); ++i)
      if (!same_component((*base)[i], (*full)[i], fold_case)) return std::unexpected(R::Outside);
    rest.assign(full->begin() + static_cast<std::ptrdiff_t>(base->size()), full->end());
  } else {
    auto rel = clean(target);
    if (!rel) return std::unexpected(R::Outside);
    rest = std::move(*rel);
  }
  if (rest.empty()) return std::unexpected(R::Outside);
  std::string out;
  for (const auto& c : rest) {
    if (windows && (c.find(':') != std::string::npos || c.back() == '.' || c.back() == ' ' ||
                    device_name(std::string_view(c).substr(0, c.find('.')))))
      return std::unexpected(R::Invalid);
    if (!out.empty()) out += '/';
    out += c;
  }
  return out;
}

bool menu_request(const json& message) {
  if (!message.is_object()) return false;
  auto it = message.find("open");
  return it != message.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace quor_remote::host
