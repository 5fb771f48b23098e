#include "quor_runner/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "quor_remote/secret.hpp"
#include "quor_remote/unicode.hpp"
#include "quor_runner/files_detail.hpp"
#include "quor_runner/os.hpp"
#include "quor_snapshot/fsutil.hpp"

namespace quor_runner::files {
namespace fs = std::filesystem;
using quor_remote::ErrCode;
using quor_remote::Reply;

namespace detail {

bool lies_under(const fs::path& path, const fs::path& base) {
  auto [b, p] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
  if (b == base.end()) return true;
  // A trailing separator of the base shows up as one empty last component.
  return std::next(b) == base.end() && b->empty();
}

std::string tool_text(std::string_view tool_path) {
  std::string s(quor_remote::unicode::trim(tool_path));
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

std::optional<std::string_view> under_shown(std::string_view text, std::string_view shown) {
  if (text == shown) return std::string_view();
  if (text.size() > shown.size() && text.starts_with(shown) && text[shown.size()] == '/')
    return text.substr(shown.size() + 1);
  return std::nullopt;
}

bool plain_parts(std::string_view rel) {
  if (rel.starts_with('/')) return false;
  for (const auto& part : fs::path(std::string(rel)))
    if (part == ".." || part.has_root_path()) return false;
  return true;
}

std::string rel_show(const fs::path& abs, const fs::path& base) {
  auto rel = abs.lexically_relative(base);
  if (rel == ".") return {};
  return os::show_path(rel);
}

std::expected<quor_snapshot::fsutil::Fd, int> open_below(const fs::path& root, const fs::path& target, int flags) {
  using quor_snapshot::fsutil::Fd;
  Fd at(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (at.get() < 0) return std::unexpected(errno);
  std::string rel;
  for (const auto& part : target.lexically_relative(root)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::unexpected(EXDEV);
    if (!rel.empty()) rel.push_back('/');
    rel += part.native();
  }
  if (rel.empty()) return at;
  Fd fd(quor_snapshot::fsutil::open_beneath(at.get(), rel, flags));
  if (fd.get() < 0) return std::unexpected(errno);
  return fd;
}

std::expected<quor_snapshot::fsutil::Fd, int> open_dir(const fs::path& root, const fs::path& dir, bool create) {
  using quor_snapshot::fsutil::Fd;
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  if (!create) return open_below(root, dir, kFlags);
  Fd at(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (at.get() < 0) return std::unexpected(errno);
  for (const auto& part : dir.lexically_relative(root)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::unexpected(EXDEV);
    Fd next(::openat(at.get(), part.c_str(), kFlags));
    if (next.get() < 0 && errno == ENOENT) {
      // Another writer may make the same folder at the same moment.
      if (::mkdirat(at.get(), part.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno);
      next = Fd(::openat(at.get(), part.c_str(), kFlags));
    }
    if (next.get() < 0) return std::unexpected(errno);
    at = std::move(next);
  }
  return at;
}

std::optional<std::vector<quor_snapshot::fsutil::DirEntry>> list_at(int dir, std::size_t max) {
  int fd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return std::nullopt;
  }
  // A duplicate shares its offset with the original: start from the first entry.
  ::rewinddir(d);
  std::vector<quor_snapshot::fsutil::DirEntry> out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (out.size() == max) {
      ::closedir(d);
      return std::nullopt;
    }
    out.push_back({std::string(name), e->d_type});
  }
  ::closedir(d);
  return out;
}

}  // namespace detail

using detail::lies_under;

quor_remote::Result<Root> Root::make(const fs::path& folder) {
  std::error_code ec;
  auto canonical = fs::canonical(folder, ec);
  if (ec) return quor_remote::fail(ec.message());
  if (!fs::is_directory(canonical, ec)) return quor_remote::fail("폴더가 아닙니다: " + os::show_path(folder));
  auto shown = os::show_path(canonical);
  while (!shown.empty() && shown.back() == '/') shown.pop_back();
  return Root{canonical, shown, os::backup_dir()};
}

std::expected<fs::path, Reply> Root::resolve(std::string_view tool_path) const {
  auto outside = [&]() { return detail::err(ErrCode::Outside, "고른 폴더(" + shown + ") 밖은 읽을 수 없습니다"); };
  if (tool_path.find('\0') != std::string_view::npos) return outside();
  std::string s = detail::tool_text(tool_path);

  std::string_view rel;
  if (auto under = detail::under_shown(s, shown)) {
    rel = *under;
  } else if (s.starts_with('/') || s.starts_with('~') || (s.size() >= 2 && s[1] == ':')) {
    return outside();
  } else {
    rel = s;
    while (rel.starts_with("./")) rel.remove_prefix(2);
  }
  if (!detail::plain_parts(rel)) return outside();
  fs::path joined = path;
  for (const auto& part : fs::path(std::string(rel)))
    if (!part.empty() && part != ".") joined /= part;

  std::error_code ec;
  auto canonical = fs::canonical(joined, ec);
  if (ec) return detail::err(ErrCode::NotFound, "없는 경로입니다: " + s);
  if (!lies_under(canonical, path)) return outside();
  if (!undo_dir.empty() && lies_under(canonical, undo_dir))
    return detail::err(ErrCode::Refused, detail::kUndoStore);
  if (quor_remote::git_path(detail::rel_show(canonical, path))) return detail::err(ErrCode::Refused, ".git 안은 읽지 않습니다");
  return canonical;
}

std::string Root::show(const fs::path& abs) const {
  if (!lies_under(abs, path)) return os::show_path(abs);
  auto rel = detail::rel_show(abs, path);
  if (rel.empty()) return shown;
  return shown + "/" + rel;
}

std::expected<Target, Reply> Root::target(std::string_view tool_path) const {
  auto outside = [&]() { return detail::err(ErrCode::Outside, "고른 폴더(" + shown + ") 밖에는 쓸 수 없습니다"); };
  auto guarded = [&]() { return detail::err(ErrCode::Refused, "비밀 파일·.git·node_modules 에는 쓰지 않습니다"); };
  if (tool_path.find('\0') != std::string_view::npos) return outside();
  std::string s = detail::tool_text(tool_path);

  std::string_view rel;
  if (auto under = detail::under_shown(s, shown)) {
    rel = *under;
    if (rel.empty()) return outside();
  } else if (s.starts_with('/') || s.starts_with('~') || (s.size() >= 2 && s[1] == ':')) {
    return outside();
  } else {
    rel = s;
    while (rel.starts_with("./")) rel.remove_prefix(2);
    if (rel.empty()) return outside();
  }
  if (!detail::plain_parts(rel)) return outside();
  if (quor_remote::secret_path(rel) || in_git_or_modules(rel)) return guarded();

  fs::path target = path;
  for (const auto& part : fs::path(std::string(rel)))
    if (!part.empty() && part != ".") target /= part;
  if (target == path) return outside();  // only "." parts: the folder itself
  if (!undo_dir.empty() && lies_under(target, undo_dir)) return detail::err(ErrCode::Refused, detail::kUndoStore);

  // The nearest folder that exists must already lie inside; only then are the
  // missing ones made below it.
  fs::path parent = target.parent_path();
  fs::path existing = parent;
  std::error_code ec;
  while (!fs::exists(existing, ec)) {
    if (!existing.has_relative_path() || existing.parent_path() == existing) return outside();
    existing = existing.parent_path();
  }
  auto anchor = fs::canonical(existing, ec);
  if (ec || !lies_under(anchor, path)) return outside();
  // Made from the checked anchor down without following links: a folder on the way
  // swapped for a link meanwhile fails here instead of growing folders elsewhere.
  if (existing != parent) {
    auto made = detail::open_dir(path, anchor / parent.lexically_relative(existing), true);
    if (!made) {
      if (detail::swapped(made.error())) return outside();
      return detail::err(ErrCode::Other,
                         "폴더를 만들지 못했습니다: " + std::error_code(made.error(), std::generic_category()).message());
    }
  }

  auto real_parent = fs::canonical(parent, ec);
  if (ec || !lies_under(real_parent, path)) return outside();
  if (!target.has_filename()) return outside();
  fs::path final_path = real_parent / target.filename();
  if (!undo_dir.empty() && lies_under(final_path, undo_dir)) return detail::err(ErrCode::Refused, detail::kUndoStore);

  struct stat st {};
  if (::lstat(final_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return detail::err(ErrCode::Refused, "링크나 폴더 자리에는 쓰지 않습니다");
  auto rel_shown = detail::rel_show(final_path, path);
  if (quor_remote::secret_path(rel_shown) || in_git_or_modules(rel_shown)) return guarded();
  return Target{final_path, rel_shown};
}

bool in_git_or_modules(std::string_view p) {
  std::size_t at = 0;
  while (at <= p.size()) {
    std::size_t end = p.find('/', at);
    if (end == std::string_view::npos) end = p.size();
    auto part = p.substr(at, end - at);
    if (quor_remote::unicode::ascii_iequals(part, ".git") || quor_remote::unicode::ascii_iequals(part, "node_modules"))
      return true;
    at = end + 1;
  }
  return false;
}

std::expected<std::pair<std::string, bool>, std::error_code> read_limited(const fs::path& file, std::uint64_t limit) {
  quor_snapshot::fsutil::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return read_limited(fd.get(), limit);
}

std::expected<std::pair<std::string, bool>, std::error_code> read_limited(int fd, std::uint64_t limit) {
  std::string out;
  std::uint64_t want = limit + 1;
  // Grow as bytes arrive rather than trusting a huge limit up front.
  constexpr std::size_t kChunk = 1 << 16;
  while (out.size() < want) {
    std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, want - out.size()));
    std::size_t had = out.size();
    out.resize(had + room);
    ssize_t n = ::read(fd, out.data() + had, room);
    if (n < 0) {
      if (errno == EINTR) {
        out.resize(had);
        continue;
      }
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    out.resize(had + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  bool truncated = out.size() > limit;
  if (truncated) out.resize(static_cast<std::size_t>(limit));
  return std::pair{std::move(out), truncated};
}

}  // namespace quor_runner::files
