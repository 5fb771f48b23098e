// The tree walks of the folder root: glob, search and find_name, and the file walk
// they share.
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "quor_mask/mask.hpp"
#include "quor_remote/secret.hpp"
#include "quor_remote/skipped.hpp"
#include "quor_remote/unicode.hpp"
#include "quor_runner/files.hpp"
#include "quor_runner/files_detail.hpp"
#include "quor_runner/os.hpp"
#include "quor_snapshot/fsutil.hpp"
#include "quor_snapshot/ignore.hpp"

namespace quor_runner::files {
namespace fs = std::filesystem;
using quor_remote::ErrCode;
using quor_remote::Reply;
using detail::err_reply;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kWalkTime = std::chrono::seconds(20);
constexpr std::uint64_t kBigFile = 2 * 1024 * 1024;
constexpr std::size_t kBinaryHead = 8192;
constexpr std::size_t kShownChars = 300;
// The worker clamps the limits of a call; the tools hold to them as well.
constexpr std::uint64_t kMaxGlob = 2000;
constexpr std::uint64_t kMaxSearchLines = 2000;
constexpr std::uint64_t kMaxNames = 100;
// RE2 gives two thirds of its memory budget to the compiled program, so this budget
// holds the program to 1 MiB in RE2's own measure.
constexpr std::int64_t kRegexMemory = 3 << 19;

// The first `n` characters of a valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t count = 0; at < text.size() && count < n; ++count) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return text.substr(0, at);
}

// A pattern whose matches in a whole text, searched line-wise with "^" at line
// starts and no match across a line feed, cover every line that the pattern matches
// on its own: no end anchors (a "\r" before the line feed would hide "$") and no
// flag group that switches multi-line mode off.
bool whole_text_safe(std::string_view pattern) {
  if (pattern.find('$') != std::string_view::npos) return false;
  if (pattern.find("\\A") != std::string_view::npos || pattern.find("\\z") != std::string_view::npos) return false;
  for (std::size_t at = pattern.find("(?"); at != std::string_view::npos; at = pattern.find("(?", at + 2)) {
    for (std::size_t k = at + 2; k < pattern.size() && pattern[k] != ')' && pattern[k] != ':'; ++k)
      if (pattern[k] == '-') return false;
  }
  return true;
}

bool plain_literal(std::string_view pattern) {
  return !pattern.empty() && pattern.find_first_of("\\.+*?()|[]{}^$") == std::string_view::npos;
}

// The compiled search pattern: the exact per-line test, and a faster way to find the
// candidate lines of a whole text.
class Matcher {
 public:
  explicit Matcher(std::string_view pattern) : line_(pattern, options(false)) {
    if (!line_.ok()) return;
    if (plain_literal(pattern)) {
      literal_ = std::string(pattern);
    } else if (whole_text_safe(pattern)) {
      auto whole = std::make_unique<RE2>("(?m)" + std::string(pattern), options(true));
      if (whole->ok()) whole_ = std::move(whole);
    }
  }
  bool ok() const { return line_.ok(); }
  const std::string& error() const { return line_.error(); }

  // Calls fn(number, line) for each line of the text that the pattern matches, until
  // fn returns false.
  template <class Fn>
  void each_match(std::string_view text, Fn&& fn) const {
    if (!literal_ && !whole_) {
      detail::each_line(text, [&](std::uint64_t n, std::string_view line) {
        return !RE2::PartialMatch(line, line_) || fn(n, line);
      });
      return;
    }
    std::size_t pos = 0, counted_to = 0;
    std::uint64_t number = 1;
    while (pos <= text.size()) {
      std::size_t hit;
      if (literal_) {
        const void* found = ::memmem(text.data() + pos, text.size() - pos, literal_->data(), literal_->size());
        if (!found) return;
        hit = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
      } else {
        re2::StringPiece m;
        if (!whole_->Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) return;
        hit = static_cast<std::size_t>(m.data() - text.data());
      }
      std::size_t start = hit == 0 ? 0 : text.rfind('\n', hit - 1);
      start = start == std::string_view::npos ? 0 : (hit == 0 ? 0 : start + 1);
      if (start == text.size()) return;  // the empty piece after a final line feed
      std::size_t end = text.find('\n', hit);
      if (end == std::string_view::npos) end = text.size();
      number += static_cast<std::uint64_t>(std::count(text.begin() + counted_to, text.begin() + start, '\n'));
      counted_to = start;
      std::string_view line = text.substr(start, end - start);
      if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
      if ((literal_ || RE2::PartialMatch(line, line_)) && !fn(number, line)) return;
      pos = end + 1;
    }
  }

 private:
  static RE2::Options options(bool whole) {
    RE2::Options o;
    o.set_log_errors(false);
    o.set_max_mem(kRegexMemory);
    o.set_never_nl(whole);
    return o;
  }
  RE2 line_;
  std::unique_ptr<RE2> whole_;
  std::optional<std::string> literal_;
};

// Reads whole files into one buffer that the walk reuses.
class Reader {
 public:
  enum class Got { ok, big, failed };
  // The file `name` of the open folder `dir`, never through a link.
  Got read(int dir, const char* name) {
    size_ = 0;
    quor_snapshot::fsutil::Fd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) return Got::failed;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Got::failed;
    if (static_cast<std::uint64_t>(st.st_size) > kBigFile) return Got::big;
    // One byte more than the size tells a file that grew since.
    std::size_t want = static_cast<std::size_t>(st.st_size) + 1;
    if (want > cap_) {
      cap_ = std::max(want, cap_ * 2);
      buf_.reset(new char[cap_]);
    }
    while (size_ < want) {
      ssize_t n = ::read(fd.get(), buf_.get() + size_, want - size_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Got::failed;
      if (n == 0) break;
      size_ += static_cast<std::size_t>(n);
    }
    if (size_ > kBigFile) return Got::big;
    return Got::ok;
  }
  std::string_view bytes() const { return {buf_.get(), size_}; }

 private:
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0, size_ = 0;
};

bool hidden_part(std::string_view rel) {
  std::size_t at = 0;
  while (at < rel.size()) {
    std::size_t end = rel.find('/', at);
    if (end == std::string_view::npos) end = rel.size();
    if (end > at && rel[at] == '.') return true;
    at = end + 1;
  }
  return false;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit = text.find(from); hit != std::string_view::npos; hit = text.find(from, at)) {
    out.append(text.substr(at, hit - at)).append(to);
    at = hit + from.size();
  }
  return out.append(text.substr(at));
}

}  // namespace

bool skip_dir(const Root& root, std::string_view name, const fs::path& dir) {
  if (name == ".git" || quor_snapshot::ignore::default_dir(name)) return true;
  return !root.undo_dir.empty() && detail::lies_under(dir, root.undo_dir);
}

namespace {

// A folder of the walk opened from its parent's descriptor without following a link.
DIR* open_child(int parent, const char* name) {
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* d = ::fdopendir(fd);
  if (!d) ::close(fd);
  return d;
}

}  // namespace

Walk::Walk(const Root& root, const fs::path& start) : root_(root) {
  if (start == root.path) {
    if (skip_dir(root, os::show_path(start.filename()), start)) return;
    auto fd = detail::open_below(root.path, start, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!fd) return;
    int raw = ::fcntl(fd->get(), F_DUPFD_CLOEXEC, 0);
    if (raw < 0) return;
    if (DIR* d = ::fdopendir(raw))
      stack_.push_back({d, start});
    else
      ::close(raw);
    return;
  }
  auto parent = detail::open_below(root.path, start.parent_path(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!parent) return;
  std::string name = start.filename().native();
  struct stat st {};
  if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISREG(st.st_mode)) {
    single_ = true;
    file_ = start;
    single_dir_ = ::fcntl(parent->get(), F_DUPFD_CLOEXEC, 0);
    single_name_ = std::move(name);
    return;
  }
  if (!S_ISDIR(st.st_mode)) return;
  if (skip_dir(root, os::show_path(start.filename()), start)) return;
  if (DIR* d = open_child(parent->get(), name.c_str())) stack_.push_back({d, start});
}

Walk::~Walk() {
  for (auto& o : stack_) ::closedir(o.dir);
  if (single_dir_ >= 0) ::close(single_dir_);
}

const fs::path* next_file(Walk& walk) {
  if (walk.single_) {
    walk.single_ = false;
    if (walk.single_dir_ < 0) return nullptr;
    if (quor_remote::git_path(detail::rel_show(walk.file_, walk.root_.path))) return nullptr;
    walk.at_ = walk.single_dir_;
    walk.name_ = walk.single_name_.c_str();
    return &walk.file_;
  }
  // The folder of the file last given stays open until the walk moves past it.
  while (!walk.stack_.empty()) {
    auto& top = walk.stack_.back();
    dirent* e = ::readdir(top.dir);
    if (!e) {
      ::closedir(top.dir);
      walk.stack_.pop_back();
      continue;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    const int at = ::dirfd(top.dir);
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(at, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      fs::path full = top.path / name;
      if (skip_dir(walk.root_, name, full)) continue;
      if (DIR* d = open_child(at, e->d_name)) walk.stack_.push_back({d, std::move(full)});
      continue;
    }
    if (type != DT_REG) continue;
    walk.file_ = top.path;  // into the buffer of the last one
    walk.file_ /= name;
    // A ".git" in another letter case is no folder that skip_dir knows by name.
    if (quor_remote::git_path(detail::below(walk.file_, walk.root_.path))) continue;
    walk.at_ = at;
    walk.name_ = e->d_name;
    return &walk.file_;
  }
  return nullptr;
}

bool glob_match(std::string_view pattern, const fs::path& p) {
  std::string name = os::show_path(p);
  if (quor_remote::skipped::glob_hit(pattern, name)) return true;
  return pattern.starts_with("**/") && quor_remote::skipped::glob_hit(pattern.substr(3), name);
}

Reply Root::glob(std::string_view pattern_in, std::string_view tool_path, bool hidden, std::uint64_t max) const {
  auto dir = resolve(tool_path);
  if (!dir) return dir.error();
  std::error_code ec;
  if (!fs::is_directory(*dir, ec)) return err_reply(ErrCode::NotFound, "폴더가 아닙니다: " + std::string(tool_path));
  std::string_view pattern = pattern_in;
  while (pattern.starts_with("./")) pattern.remove_prefix(2);
  std::string flat = replace_all(pattern, "/**/", "/");
  bool has_slash = pattern.find('/') != std::string_view::npos;
  std::uint64_t limit = std::clamp<std::uint64_t>(max, 1, kMaxGlob);
  auto deadline = Clock::now() + kWalkTime;

  Reply::Lines out;
  Walk walk(*this, *dir);
  while (const fs::path* file = next_file(walk)) {
    if (Clock::now() >= deadline) {
      out.truncated = true;
      return out;
    }
    fs::path rel = file->lexically_relative(*dir);
    if (!hidden && hidden_part(os::show_path(rel))) continue;
    bool hit = has_slash ? (glob_match(pattern, rel) || glob_match(flat, rel))
                         : (quor_remote::skipped::glob_hit(pattern, os::decode(file->filename().native())) ||
                            glob_match(pattern, rel));
    if (!hit) continue;
    if (out.lines.size() >= limit) {
      out.truncated = true;
      return out;
    }
    out.lines.push_back(show(*file));
  }
  return out;
}

Reply Root::search(std::string_view pattern, std::string_view tool_path, const std::optional<std::string>& glob_pat,
                   std::uint64_t per_file, std::uint64_t max_lines) const {
  Matcher matcher(pattern);
  if (!matcher.ok()) return err_reply(ErrCode::Other, "정규식 오류: " + matcher.error());
  auto start = resolve(tool_path);
  if (!start) return start.error();
  std::uint64_t file_limit = std::max<std::uint64_t>(per_file, 1);
  max_lines = std::min(max_lines, kMaxSearchLines);
  auto deadline = Clock::now() + kWalkTime;
  quor_remote::skipped::Skipped skipped;

  Reply::Lines out;
  bool stop = false;
  Reader reader;
  Walk walk(*this, *start);
  while (const fs::path* file = next_file(walk)) {
    if (Clock::now() >= deadline) {
      out.lines.push_back("[검색 시간 상한 " + std::to_string(kWalkTime.count()) + "초에 닿아 여기까지만 봤습니다]");
      out.truncated = true;
      return out;
    }
    if (glob_pat && !glob_match(*glob_pat, file->lexically_relative(path))) continue;
    auto got = reader.read(walk.dir(), walk.name());
    if (got == Reader::Got::failed) continue;
    if (got == Reader::Got::big) {
      ++skipped.big;
      skipped.note(show(*file));
      continue;
    }
    std::string_view bytes = reader.bytes();
    std::string owned;
    std::string_view text;
    if (quor_remote::masked_secret(detail::below(*file, path))) {
      owned = quor_mask::secret_view(os::show_path(*file), bytes);
      text = owned;
    } else {
      if (::memchr(bytes.data(), 0, std::min(bytes.size(), kBinaryHead))) {
        ++skipped.binary;
        skipped.note(show(*file));
        continue;
      }
      // Checked once: valid UTF-8 is searched in place.
      auto state = detail::check_utf8(bytes);
      if (state == detail::Utf8::valid) {
        text = bytes;
      } else if (auto korean = state == detail::Utf8::invalid ? euc_kr_text(bytes) : std::nullopt) {
        owned = std::move(*korean);
        text = owned;
      } else {
        owned = quor_remote::unicode::lossy(bytes);
        text = owned;
      }
    }
    std::string shown_file;
    std::uint64_t from_file = 0;
    matcher.each_match(text, [&](std::uint64_t number, std::string_view line) {
      if (shown_file.empty()) shown_file = show(*file);
      auto masked = quor_mask::mask(line).text;
      out.lines.push_back(shown_file + ":" + std::to_string(number) + ":" + std::string(first_chars(masked, kShownChars)));
      if (out.lines.size() >= max_lines) {
        stop = true;
        return false;
      }
      return ++from_file < file_limit;
    });
    if (stop) {
      out.truncated = true;
      return out;
    }
  }
  if (out.lines.empty())
    if (auto notice = skipped.notice()) out.lines.push_back(std::move(*notice));
  return out;
}

Reply Root::find_name(std::string_view name, std::uint64_t max) const {
  std::uint64_t limit = std::clamp<std::uint64_t>(max, 1, kMaxNames);
  Reply::Lines out;
  Walk walk(*this, path);
  while (const fs::path* file = next_file(walk)) {
    if (os::decode(file->filename().native()) != name) continue;
    out.lines.push_back(show(*file));
    if (out.lines.size() >= limit) break;
  }
  return out;
}

}  // namespace quor_runner::files
