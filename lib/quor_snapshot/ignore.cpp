#include "quor_snapshot/ignore.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>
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
  out.reserve(static_cast<std::size_t>(std::count(s.begin(), s.end(), '/')) + 1);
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

Ignores::Ignores(fs::path root) : root_(std::move(root)), root_text_(root_.native()) {
  while (root_text_.size() > 1 && root_text_.back() == '/') root_text_.pop_back();
}

void Ignores::ensure(std::string_view given, int folder_fd) const {
  // "/a/b/" and "/a/b" are one folder: loading its file twice would put its rules
  // after those of folders below it. Paths are taken as text: a deep folder costs a
  // few passes over its path, never a parse into components per folder.
  // The folder and those above it not looked at yet, nearest first; loaded from the
  // top down, so that the rules of upper folders come first.
  std::vector<std::string_view> todo;
  for (std::string_view at = given;;) {
    while (at.size() > 1 && at.back() == '/') at.remove_suffix(1);
    if (!loaded_.insert(key_of(at)).second) break;
    todo.push_back(at);
    std::size_t cut = at.rfind('/');
    if (cut == std::string_view::npos) break;
    std::string_view parent = cut == 0 ? at.substr(0, 1) : at.substr(0, cut);
    if (parent == at) break;
    at = parent;
  }
  // The descriptor given is the given folder's own, the nearest of them. The others are
  // each opened from the one above by name: asking for a deep folder's ignore file by
  // its whole path would have the system walk down from the top again for each, or
  // fail past the length of one path.
  fsutil::Fd above;
  std::string_view above_text;
  for (auto it = todo.rbegin(); it != todo.rend(); ++it) {
    if (it + 1 == todo.rend() && folder_fd >= 0) {
      load(*it, folder_fd);
      break;
    }
    fsutil::Fd here;
    if (it == todo.rbegin()) {
      here = fsutil::Fd(::open(std::string(*it).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    } else if (above.get() >= 0 && it->size() > above_text.size() && it->starts_with(above_text)) {
      std::string_view name = it->substr(above_text.size());
      while (name.starts_with('/')) name.remove_prefix(1);
      if (!name.empty() && name.find('/') == std::string_view::npos && name != "." && name != "..") {
        here = fsutil::Fd(::openat(above.get(), std::string(name).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      }
    }
    load(*it, here.get());
    above = std::move(here);
    above_text = *it;
  }
}

void Ignores::load(std::string_view given, int folder_fd) const {
  // Nearly every folder has no ignore file: that is asked first, by name beside the
  // descriptor when there is one, before anything else passes over a deep folder's path.
  std::string file;
  if (folder_fd < 0) {
    file = given;
    if (file != "/") file.push_back('/');
  }
  file += ".gitignore";
  const int at = folder_fd < 0 ? AT_FDCWD : folder_fd;
  struct stat st;
  if (::fstatat(at, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kMaxIgnoreFile) {
    return;
  }
  // Is the folder the root or below it, component by component? Below means the
  // root's text, a slash and the names below it; anything else (doubled slashes,
  // other spellings) is compared component by component.
  std::string base;
  std::string_view below;
  bool inside = false;
  if (given == root_text_) {
    inside = true;
  } else if (given.size() > root_text_.size() && given.starts_with(root_text_) &&
             (given[root_text_.size()] == '/' || root_text_ == "/")) {
    below = given.substr(root_text_ == "/" ? 1 : root_text_.size() + 1);
    inside = below.find("//") == std::string_view::npos && !below.starts_with('/');
  }
  if (inside) {
    base = uni::lossy(below);
  } else {
    const fs::path folder{std::string(given)};
    auto f = folder.begin();
    for (auto r = root_.begin(); r != root_.end(); ++r, ++f) {
      if (r->empty() && std::next(r) == root_.end()) break;  // trailing slash of the root
      if (f == folder.end() || *f != *r) return;
    }
    for (; f != folder.end(); ++f) {
      if (f->empty()) continue;
      if (!base.empty()) base.push_back('/');
      base += uni::lossy(f->native());
    }
  }
  std::error_code err;
  auto text = fsutil::read_file_at(at, file.c_str(), err);
  if (!text || !uni::valid_utf8(*text)) return;
  for (Rule& r : parse(*text, base)) {
    Compiled c;
    for (auto piece : split_keep(r.base)) {
      if (!r.base.empty()) c.base.emplace_back(piece);
    }
    if (r.anchored) {
      for (auto piece : split_keep(r.pattern)) {
        c.any.push_back(piece == "**");
        c.parts.push_back(name_of(piece));
      }
    } else {
      c.name = name_of(r.pattern);
    }
    compiled_.push_back(std::move(c));
    rules_.push_back(std::move(r));
  }
}

Ignores::Name Ignores::name_of(std::string_view pattern) {
  auto plain = [](std::string_view s) { return s.find_first_of("*?[\\") == std::string_view::npos; };
  Name n;
  if (plain(pattern)) {
    n.how = Name::How::literal;
    n.text = std::string(pattern);
  } else if (pattern.size() > 1 && pattern.front() == '*' && plain(pattern.substr(1))) {
    n.how = Name::How::suffix;
    n.text = std::string(pattern.substr(1));
  } else if (pattern.size() > 1 && pattern.back() == '*' && plain(pattern.substr(0, pattern.size() - 1))) {
    n.how = Name::How::prefix;
    n.text = std::string(pattern.substr(0, pattern.size() - 1));
  } else {
    n.text = std::string(pattern);
  }
  return n;
}

bool Ignores::Name::matches(std::string_view name) const {
  switch (how) {
    case How::literal: return name == text;
    case How::suffix: return name.ends_with(text);
    case How::prefix: return name.starts_with(text);
    case How::glob: return name_match(text, name);
  }
  return false;
}

// Whether the rule can speak for paths of these parts at all: its base folder comes
// first. Gives the index of the first part after the base, or npos.
std::size_t Ignores::start_of(const Compiled& c, const std::vector<std::string_view>& parts, std::size_t n) {
  std::size_t from = c.base.size();
  if (n <= from && from > 0) return npos_parts;
  for (std::size_t i = 0; i < from; ++i) {
    if (parts[i] != c.base[i]) return npos_parts;
  }
  return from;
}

// The smallest `to` for which the rule's pattern matches the path parts [from, to),
// over parts [0, n); npos when there is none. Every prefix of the path is answered by
// this one number: a rule matches the prefix of length k when its first match ends at
// or before k (or k - 1, when the last part may not be matched).
std::size_t Ignores::first_match(const Rule& rule, const Compiled& c, const std::vector<std::string_view>& parts,
                                 std::size_t from, std::size_t n) {
  if (from >= n) return npos_parts;
  if (!rule.anchored) {
    for (std::size_t i = from; i < n; ++i) {
      if (c.name.matches(parts[i])) return i + 1;
    }
    return npos_parts;
  }
  const std::size_t np = c.parts.size();
  // Without a leading "**" the first part must match the first name: most rules stop here.
  if (np > 0 && !c.any[0] && !c.parts[0].matches(parts[from])) return npos_parts;
  // One table over (pattern part, path part), filled forwards a pattern part at a time:
  // reach[j] says the pattern parts so far match the path parts [from, from + j).
  // Pattern parts x path parts in all, however many "**" the pattern holds.
  const std::size_t len = n - from;
  std::vector<char> reach(len + 1, 0), next(len + 1, 0);
  reach[0] = 1;
  for (std::size_t pi = 0; pi < np; ++pi) {
    bool any_left = false;
    if (c.any[pi]) {
      char seen = 0;
      for (std::size_t j = 0; j <= len; ++j) {
        seen = static_cast<char>(seen | reach[j]);
        next[j] = seen;
      }
      any_left = seen != 0;
    } else {
      next[0] = 0;
      for (std::size_t j = 1; j <= len; ++j) {
        next[j] = static_cast<char>(reach[j - 1] && c.parts[pi].matches(parts[from + j - 1]));
        any_left = any_left || next[j];
      }
    }
    if (!any_left) return npos_parts;
    reach.swap(next);
  }
  for (std::size_t j = 1; j <= len; ++j) {
    if (reach[j]) return from + j;
  }
  return npos_parts;
}

// Does the rule match the path made of parts [0, n), given where its first match ends?
bool Ignores::matches(const Rule& rule, const std::vector<std::string_view>& parts, std::size_t from,
                      std::size_t first, std::size_t n, bool is_dir) {
  if (from == npos_parts || first == npos_parts) return false;
  // The text after the base must not be empty.
  if (n <= from || (n == from + 1 && parts[from].empty())) return false;
  bool last = !rule.dir_only || is_dir;
  std::size_t upto = last ? n : n - 1;
  return first <= upto;
}

void Ignores::ensure_path(std::string_view rel) const {
  // Paths of one folder come in runs: the folder part is looked up once. Loading the
  // folder that holds the path loads every folder above it first.
  std::size_t cut = rel.rfind('/');
  std::string_view folder = cut == std::string_view::npos ? std::string_view() : rel.substr(0, cut);
  const Key key = key_of(folder);
  if (loaded_rel_.count(key) != 0) return;
  // Empty pieces are dropped. One pass over the path, appending in place: a list of its
  // pieces would copy a deep folder's path again. The names between two empty pieces
  // go over in one run: a deep folder has thousands of them.
  std::string dir;
  dir.reserve(root_text_.size() + 1 + folder.size());
  dir = root_text_;
  for (std::size_t at = 0; at < folder.size();) {
    while (at < folder.size() && folder[at] == '/') ++at;
    if (at == folder.size()) break;
    std::size_t end = folder.find("//", at);
    if (end == std::string_view::npos) end = folder.size();
    std::string_view run = folder.substr(at, end - at);
    while (run.ends_with('/')) run.remove_suffix(1);
    if (dir != "/") dir.push_back('/');
    dir.append(run);
    at = end;
  }
  ensure(dir);
  loaded_rel_.insert(key);
}

Ignores::Key Ignores::key_of(std::string_view text) {
  // Two 64-bit hashes, each from four lanes of multiply-and-rotate over 32 bytes at a
  // time with constants of its own: two paths that collide in both are not to be met.
  // Lanes that do not wait on each other keep a deep folder's long path cheap to key.
  static constexpr std::uint64_t kMul[2] = {0xff51afd7ed558ccdULL, 0xc4ceb9fe1a85ec53ULL};
  static constexpr std::uint64_t kSeed[2] = {0x9e3779b97f4a7c15ULL, 0x6a09e667f3bcc909ULL};
  std::uint64_t lane[2][4];
  for (int h = 0; h < 2; ++h) {
    for (int l = 0; l < 4; ++l) lane[h][l] = kSeed[h] + static_cast<std::uint64_t>(l) * 0x5851f42d4c957f2dULL;
  }
  auto take = [&](const char* at, std::size_t count, int l) {
    std::uint64_t w = 0;
    std::memcpy(&w, at, count);
    lane[0][l] = std::rotl((lane[0][l] ^ w) * kMul[0], 29);
    lane[1][l] = std::rotl((lane[1][l] ^ w) * kMul[1], 31);
  };
  std::size_t i = 0;
  for (; i + 32 <= text.size(); i += 32) {
    for (int l = 0; l < 4; ++l) take(text.data() + i + 8 * l, 8, l);
  }
  for (int l = 0; i < text.size(); ++l) {
    std::size_t count = std::min<std::size_t>(8, text.size() - i);
    take(text.data() + i, count, l);
    i += count;
  }
  Key k;
  std::uint64_t out[2];
  for (int h = 0; h < 2; ++h) {
    std::uint64_t x = kSeed[h] ^ static_cast<std::uint64_t>(text.size());
    for (int l = 0; l < 4; ++l) x = std::rotl((x ^ lane[h][l]) * kMul[h], 27 + 2 * l);
    x ^= x >> 33;
    x *= kMul[1 - h];
    x ^= x >> 29;
    out[h] = x;
  }
  k.a = out[0];
  k.b = out[1];
  return k;
}

// Where each rule's first match over the parts [0, n) ends, with the index of the part
// after its base (both npos when the rule cannot match).
void Ignores::firsts(const std::vector<std::string_view>& parts, std::size_t n,
                     std::vector<std::pair<std::size_t, std::size_t>>& out) const {
  out.resize(rules_.size());
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    std::size_t from = start_of(compiled_[i], parts, n);
    out[i] = {from, from == npos_parts ? npos_parts : first_match(rules_[i], compiled_[i], parts, from, n)};
  }
}

Decision Ignores::decide(const std::vector<std::string_view>& parts,
                         const std::vector<std::pair<std::size_t, std::size_t>>& first, std::size_t n,
                         bool is_dir) const {
  for (std::size_t i = rules_.size(); i-- > 0;) {
    // The last matching rule decides: look from the end and stop at the first match.
    if (matches(rules_[i], parts, first[i].first, first[i].second, n, is_dir)) {
      return rules_[i].negated ? Decision::not_ignored : Decision::ignored;
    }
  }
  return Decision::no_rule;
}

Decision Ignores::decision(std::string_view rel, bool is_dir) const {
  if (rules_.empty()) return Decision::no_rule;
  auto parts = split_keep(rel);
  std::vector<std::pair<std::size_t, std::size_t>> first;
  firsts(parts, parts.size(), first);
  return decide(parts, first, parts.size(), is_dir);
}

bool Ignores::ignored(std::string_view rel, bool is_dir) const {
  std::vector<std::string_view> pieces = split_keep(rel);
  std::erase_if(pieces, [](std::string_view piece) { return piece.empty(); });
  // The rules' first matches over the whole path answer for every prefix of it.
  std::vector<std::pair<std::size_t, std::size_t>> first;
  firsts(pieces, pieces.size(), first);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    bool last = i + 1 == pieces.size();
    bool folder = !last || is_dir;
    Decision d = decide(pieces, first, i + 1, folder);
    if (d == Decision::not_ignored) continue;
    if (d == Decision::ignored) return true;
    if (folder && default_dir(pieces[i])) return true;
    if (last && !is_dir && default_file(pieces[i])) return true;
  }
  return false;
}

bool Ignores::ignored_below_walked(std::string_view rel) const {
  // The folders above it each passed the same test when the walk let it in, with every
  // rule that can speak for them already loaded: what rules load later have their base
  // at or below those folders. Only the file itself is left to decide.
  Decision d = decision(rel, false);
  if (d != Decision::no_rule) return d == Decision::ignored;
  return default_file(rel);
}

bool default_dir(std::string_view name) {
  static constexpr std::array<std::string_view, 33> names = {
      "node_modules", "bower_components", ".pnpm-store", "vendor",      ".npm",         "dist",
      "build",        "out",              ".next",       "target",      "bin",          "obj",
      ".git",         ".svn",             ".hg",         ".vscode",     ".idea",        ".turbo",
      ".output",      "desktop",          ".sst",        ".cache",      ".webkit-cache", "__pycache__",
      ".pytest_cache", "mypy_cache",      ".history",    ".gradle",     "tmp",          "logs",
      "temp",         "coverage",         ".nyc_output"};
  // Asked once for every folder above every file: most names are ruled out by their
  // length and first byte alone.
  static constexpr auto firsts = [] {
    std::array<std::uint32_t, 256> by_byte{};  // bit n: some name of length n begins with the byte
    for (auto n : names) by_byte[static_cast<unsigned char>(n.front())] |= 1u << n.size();
    return by_byte;
  }();
  if (name.empty() || name.size() >= 32 || ((firsts[static_cast<unsigned char>(name.front())] >> name.size()) & 1u) == 0)
    return false;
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
