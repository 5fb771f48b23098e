#include "quor_snapshot/ignore.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "quor_remote/unicode.hpp"
#include "quor_snapshot/fsutil.hpp"

namespace quor_snapshot::ignore {

namespace fs = std::filesystem;
namespace uni = quor_remote::unicode;

namespace {

constexpr std::size_t kMaxIgnoreFile = 1048576;

// Splits at "/" keeping empty pieces.
std::vector<std::string_view> split_keep(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t cut = s.find('/', start);
    if (cut == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, cut - start));
    start = cut + 1;
  }
}

bool ascii_only(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Glob match over code points (or bytes, when both sides are ASCII).
template <class Ch>
bool glob(const Ch* p, std::size_t pn, const Ch* n, std::size_t nn) {
  std::size_t pi = 0, ni = 0;
  std::size_t star_p = SIZE_MAX, star_n = 0;
  // Matches one pattern token at pi against n[ni]; gives the token length or 0.
  auto one = [&](std::size_t at, Ch c, std::size_t& len) -> bool {
    Ch pc = p[at];
    if (pc == '?') {
      len = 1;
      return true;
    }
    if (pc == '\\') {
      if (at + 1 < pn) {
        len = 2;
        return c == p[at + 1];
      }
      len = 1;
      return c == '\\';
    }
    if (pc == '[') {
      std::size_t close = at + 1;
      while (close < pn && p[close] != ']') ++close;
      if (close < pn) {
        len = close - at + 1;
        std::size_t i = at + 1;
        if (i == close) return false;  // "[]" never matches
        bool negate = false;
        if (p[i] == '!' || p[i] == '^') {
          negate = true;
          ++i;
          if (i == close) return true;  // "[!]" matches any one character
        }
        bool hit = false;
        while (i < close) {
          if (i + 2 < close && p[i + 1] == '-') {
            if (c >= p[i] && c <= p[i + 2]) hit = true;
            i += 3;
          } else {
            if (c == p[i]) hit = true;
            ++i;
          }
        }
        return hit != negate;
      }
      len = 1;
      return c == '[';
    }
    len = 1;
    return c == pc;
  };
  while (ni < nn) {
    if (pi < pn && p[pi] == '*') {
      star_p = pi++;
      star_n = ni;
      continue;
    }
    std::size_t len = 0;
    if (pi < pn && one(pi, n[ni], len)) {
      pi += len;
      ++ni;
      continue;
    }
    if (star_p == SIZE_MAX) return false;
    pi = star_p + 1;
    ni = ++star_n;
  }
  while (pi < pn && p[pi] == '*') ++pi;
  return pi == pn;
}

// Pattern parts against path parts [0, to): a "**" part takes zero or more whole
// parts. Worked as a table over (pattern part, path part), so a pattern full of "**"
// costs parts x parts, never an exponential search.
bool parts_match(const std::vector<std::string_view>& pat, const std::vector<std::string_view>& path,
                 std::size_t to) {
  // ok[j]: pattern parts [pi, end) match path parts [j, to).
  std::vector<char> ok(to + 1, 0), next(to + 1, 0);
  ok[to] = 1;  // nothing left against nothing left
  for (std::size_t pi = pat.size(); pi-- > 0;) {
    std::fill(next.begin(), next.end(), 0);
    if (pat[pi] == "**") {
      // next[j] = any ok[k] for k >= j
      char any = 0;
      for (std::size_t j = to + 1; j-- > 0;) {
        any = static_cast<char>(any | ok[j]);
        next[j] = any;
      }
    } else {
      for (std::size_t j = 0; j < to; ++j) next[j] = static_cast<char>(ok[j + 1] && name_match(pat[pi], path[j]));
    }
    ok.swap(next);
  }
  return ok[0] != 0;
}

bool rule_matches(const Rule& rule, std::string_view p, bool is_dir) {
  std::string_view sub = p;
  if (!rule.base.empty()) {
    if (p.size() <= rule.base.size() || !p.starts_with(rule.base) || p[rule.base.size()] != '/') return false;
    sub = p.substr(rule.base.size() + 1);
  }
  if (sub.empty()) return false;
  auto parts = split_keep(sub);
  bool last = !rule.dir_only || is_dir;
  if (!rule.anchored) {
    std::size_t n = last ? parts.size() : parts.size() - 1;
    for (std::size_t i = 0; i < n; ++i) {
      if (name_match(rule.pattern, parts[i])) return true;
    }
    return false;
  }
  auto pat = split_keep(rule.pattern);
  std::size_t n = last ? parts.size() : parts.size() - 1;
  for (std::size_t i = 1; i <= n; ++i) {
    if (parts_match(pat, parts, i)) return true;
  }
  return false;
}

}  // namespace

bool name_match(std::string_view pattern, std::string_view name) {
  if (ascii_only(pattern) && ascii_only(name)) {
    return glob(pattern.data(), pattern.size(), name.data(), name.size());
  }
  std::u32string p = uni::decode(pattern), n = uni::decode(name);
  return glob(p.data(), p.size(), n.data(), n.size());
}

std::vector<Rule> parse(std::string_view text, std::string_view base) {
  std::vector<Rule> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() : end + 1;
    if (line.ends_with('\r') && end != std::string_view::npos) line.remove_suffix(1);
    // Trailing spaces go unless escaped by an odd run of backslashes.
    while (line.ends_with(' ')) {
      std::size_t slashes = 0;
      std::size_t i = line.size() - 1;
      while (i > 0 && line[i - 1] == '\\') {
        ++slashes;
        --i;
      }
      if (slashes % 2 == 1) break;
      line.remove_suffix(1);
    }
    if (line.empty() || line.front() == '#') continue;
    Rule r;
    r.base = std::string(base);
    if (line.front() == '!') {
      r.negated = true;
      line.remove_prefix(1);
    }
    if (!r.negated && line.starts_with("\\!")) line.remove_prefix(1);
    if (line.starts_with("\\#")) line.remove_prefix(1);
    r.dir_only = line.ends_with('/');
    while (line.ends_with('/')) line.remove_suffix(1);
    r.anchored = line.find('/') != std::string_view::npos;
    while (line.starts_with('/')) line.remove_prefix(1);
    if (line.empty()) continue;
    r.pattern = std::string(line);
    out.push_back(std::move(r));
  }
  return out;
}

Ignores::Ignores(fs::path root) : root_(std::move(root)) {}

void Ignores::ensure(const fs::path& folder) const {
  if (!loaded_.insert(folder).second) return;
  fs::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder) ensure(parent);
  // Is the folder the root or below it, component by component?
  auto f = folder.begin();
  for (auto r = root_.begin(); r != root_.end(); ++r, ++f) {
    if (r->empty() && std::next(r) == root_.end()) break;  // trailing slash of the root
    if (f == folder.end() || *f != *r) return;
  }
  std::string base;
  for (; f != folder.end(); ++f) {
    if (f->empty()) continue;
    if (!base.empty()) base.push_back('/');
    base += uni::lossy(f->native());
  }
  fs::path file = folder / ".gitignore";
  struct stat st;
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kMaxIgnoreFile) {
    return;
  }
  std::error_code err;
  auto text = fsutil::read_file(file, err);
  if (!text || !uni::valid_utf8(*text)) return;
  auto more = parse(*text, base);
  rules_.insert(rules_.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

void Ignores::ensure_path(std::string_view rel) const {
  ensure(root_);
  fs::path dir = root_;
  std::vector<std::string_view> pieces;
  for (auto piece : split_keep(rel)) {
    if (!piece.empty()) pieces.push_back(piece);
  }
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    dir /= std::string(pieces[i]);
    ensure(dir);
  }
}

Decision Ignores::decision(std::string_view rel, bool is_dir) const {
  Decision result = Decision::no_rule;
  for (const Rule& r : rules_) {
    if (rule_matches(r, rel, is_dir)) result = r.negated ? Decision::not_ignored : Decision::ignored;
  }
  return result;
}

bool Ignores::ignored(std::string_view rel, bool is_dir) const {
  std::vector<std::string_view> pieces;
  for (auto piece : split_keep(rel)) {
    if (!piece.empty()) pieces.push_back(piece);
  }
  std::string prefix;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (!prefix.empty()) prefix.push_back('/');
    prefix += pieces[i];
    bool last = i + 1 == pieces.size();
    bool folder = !last || is_dir;
    Decision d = decision(prefix, folder);
    if (d == Decision::not_ignored) continue;
    if (d == Decision::ignored) return true;
    if (folder && default_dir(pieces[i])) return true;
    if (last && !is_dir && default_file(prefix)) return true;
  }
  return false;
}

bool default_dir(std::string_view name) {
  static constexpr std::array<std::string_view, 33> names = {
      "node_modules", "bower_components", ".pnpm-store", "vendor",      ".npm",         "dist",
      "build",        "out",              ".next",       "target",      "bin",          "obj",
      ".git",         ".svn",             ".hg",         ".vscode",     ".idea",        ".turbo",
      ".output",      "desktop",          ".sst",        ".cache",      ".webkit-cache", "__pycache__",
      ".pytest_cache", "mypy_cache",      ".history",    ".gradle",     "tmp",          "logs",
      "temp",         "coverage",         ".nyc_output"};
  for (auto n : names) {
    if (n == name) return true;
  }
  return false;
}

bool default_file(std::string_view path) {
  std::size_t cut = path.rfind('/');
  std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (name == ".DS_Store" || name == "Thumbs.db") return true;
  if (name.size() < 4) return false;
  return name.ends_with(".swp") || name.ends_with(".swo") || name.ends_with(".pyc") || name.ends_with(".log");
}

}  // namespace quor_snapshot::ignore
