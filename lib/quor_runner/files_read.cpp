// The read tools of the folder root: read, read_bytes, line and list.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "quor_browser/b64.hpp"
#include "quor_mask/mask.hpp"
#include "quor_remote/secret.hpp"
#include "quor_remote/text.hpp"
#include "quor_runner/files.hpp"
#include "quor_runner/files_detail.hpp"
#include "quor_runner/os.hpp"
#include "quor_snapshot/digest.hpp"
#include "quor_snapshot/fsutil.hpp"

namespace quor_runner::files {
namespace fs = std::filesystem;
using quor_remote::ErrCode;
using quor_remote::Reply;
using detail::err_reply;

namespace {

constexpr std::uint64_t kSecretReadLimit = 1 << 20;
constexpr std::uint64_t kMediaLimit = 20 * 1024 * 1024;
constexpr std::size_t kMediaWindow = 1536 * 1024;
constexpr std::uint64_t kLineFileLimit = 4 * 1024 * 1024;
// The worker clamps the limits of a call; the tools hold to them as well.
constexpr std::uint64_t kMaxRead = 8 * 1024 * 1024;
constexpr std::uint64_t kMaxList = 5000;

std::string sys_error(const std::error_code& ec) { return "읽지 못했습니다: " + ec.message(); }
std::error_code last_error() { return {errno, std::generic_category()}; }

using quor_snapshot::fsutil::Fd;

// The resolved path opened from the folder's descriptor. A link swapped in after
// resolve made the path canonical is refused as lying outside, as resolve would have.
std::expected<Fd, int> open_resolved(const Root& root, const fs::path& file) {
  return detail::open_below(root.path, file, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

Reply outside(const Root& root) {
  return err_reply(ErrCode::Outside, "고른 폴더(" + root.shown + ") 밖은 읽을 수 없습니다");
}

std::string sys_error(int e) { return sys_error(std::error_code(e, std::generic_category())); }

// Cut to at most `max` bytes, moving back to the start of a UTF-8 character.
std::string_view cut_text(std::string_view text, std::uint64_t max) {
  if (text.size() <= max) return text;
  std::size_t at = static_cast<std::size_t>(max);
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return text.substr(0, at);
}

}  // namespace

Reply Root::read(std::string_view tool_path, std::uint64_t max_bytes) const {
  max_bytes = std::min(max_bytes, kMaxRead);
  auto file = resolve(tool_path);
  if (!file) {
    auto& e = std::get<Reply::Err>(file.error().kind);
    if (e.code == ErrCode::NotFound) e.message += near_hint(tool_path, false);
    return file.error();
  }
  auto fd = open_resolved(*this, *file);
  if (!fd) return detail::swapped(fd.error()) ? outside(*this) : err_reply(ErrCode::Other, sys_error(fd.error()));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return err_reply(ErrCode::Other, sys_error(last_error()));
  if (!S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) return err_reply(ErrCode::NotFound, "파일이 아닙니다" + near_hint(tool_path, true));
    return err_reply(ErrCode::NotFound, "파일이 아닙니다");
  }
  if (quor_remote::masked_secret(detail::rel_show(*file, path))) {
    auto got = read_limited(fd->get(), kSecretReadLimit);
    if (!got) return err_reply(ErrCode::Other, sys_error(got.error()));
    std::string view;
    try {
      view = quor_mask::secret_view(os::show_path(*file), got->first);
    } catch (const std::exception& e) {
      return err_reply(ErrCode::Other, std::string("읽지 못했습니다: ") + e.what());
    }
    auto cut = cut_text(view, max_bytes);
    return Reply::Text{std::string(cut), cut.size() < view.size()};
  }
  auto got = read_limited(fd->get(), max_bytes);
  if (!got) return err_reply(ErrCode::Other, sys_error(got.error()));
  const auto& [bytes, truncated] = *got;
  auto text = euc_kr_text(bytes);
  if (!text && truncated && !bytes.empty()) text = euc_kr_text(std::string_view(bytes).substr(0, bytes.size() - 1));
  if (!text) text = os::decode(bytes);
  return Reply::Text{quor_mask::mask(*text).text, truncated};
}

Reply Root::read_bytes(std::string_view tool_path, std::uint64_t offset) const {
  auto file = resolve(tool_path);
  if (!file) return file.error();
  auto opened = open_resolved(*this, *file);
  if (!opened) {
    if (detail::swapped(opened.error())) return outside(*this);
    return err_reply(ErrCode::Other, sys_error(opened.error()));
  }
  const Fd& fd = *opened;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err_reply(ErrCode::Other, sys_error(last_error()));
  if (!S_ISREG(st.st_mode)) return err_reply(ErrCode::NotFound, "파일이 아닙니다");
  if (quor_remote::masked_secret(detail::rel_show(*file, path)))
    return err_reply(ErrCode::Refused, "비밀 파일은 그림이나 PDF 로 읽지 않습니다");
  auto size = static_cast<std::uint64_t>(st.st_size);
  // Reads until the window is full or the file ends.
  auto read_at = [&](std::uint64_t from, std::size_t want, std::string& out) -> bool {
    out.resize(want);
    std::size_t got = 0;
    while (got < want) {
      ssize_t n = ::pread(fd.get(), out.data() + got, want - got, static_cast<off_t>(from + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return true;
  };
  std::string head;
  if (!read_at(0, 16, head)) return err_reply(ErrCode::Other, sys_error(last_error()));
  if (!quor_remote::media_head(head) || size > kMediaLimit)
    return err_reply(ErrCode::Other, "그림·PDF 가 아니거나 20MB 를 넘습니다");
  std::string window;
  if (offset < size && !read_at(offset, kMediaWindow, window)) return err_reply(ErrCode::Other, sys_error(last_error()));
  return Reply::Bytes{quor_browser::b64::encode(window), size};
}

Reply Root::line(std::string_view tool_path, std::uint64_t number) const {
  auto file = resolve(tool_path);
  if (!file) return file.error();
  auto fd = open_resolved(*this, *file);
  if (!fd) {
    if (detail::swapped(fd.error())) return outside(*this);
    if (fd.error() == ENOENT) return err_reply(ErrCode::NotFound, "없는 파일입니다");
    return err_reply(ErrCode::Other, "읽지 못했습니다");
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return err_reply(ErrCode::NotFound, "없는 파일입니다");
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kLineFileLimit)
    return err_reply(ErrCode::Other, "읽을 수 없는 파일입니다");
  auto got = read_limited(fd->get(), kLineFileLimit);
  if (!got || got->second) return err_reply(ErrCode::Other, "읽지 못했습니다");
  const std::string& bytes = got->first;

  Reply::Line out;
  out.sha256 = quor_snapshot::sha256_hex(bytes);
  std::string text;
  if (quor_remote::masked_secret(detail::rel_show(*file, path))) {
    try {
      text = quor_mask::secret_view(os::show_path(*file), bytes);
    } catch (const std::exception&) {
      return err_reply(ErrCode::Other, "읽지 못했습니다");
    }
  } else if (auto korean = euc_kr_text(bytes)) {
    text = std::move(*korean);
  } else {
    text = os::decode(bytes);
  }
  bool nul = bytes.find('\0') != std::string::npos;
  detail::each_line(text, [&](std::uint64_t n, std::string_view line) {
    out.total = n;
    if (n == number && !nul) out.text = quor_mask::mask(line).text;
    return true;
  });
  return out;
}

Reply Root::list(std::string_view tool_path, std::uint64_t max) const {
  max = std::min(max, kMaxList);
  auto dir = resolve(tool_path);
  if (!dir) return dir.error();
  auto fd = open_resolved(*this, *dir);
  if (!fd) return detail::swapped(fd.error()) ? outside(*this) : err_reply(ErrCode::Other, "폴더를 읽지 못했습니다");
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return err_reply(ErrCode::Other, "폴더를 읽지 못했습니다");
  if (!S_ISDIR(st.st_mode)) return err_reply(ErrCode::NotFound, "폴더가 아닙니다: " + std::string(tool_path));
  auto entries = detail::list_at(fd->get());
  if (!entries) return err_reply(ErrCode::Other, "폴더를 읽지 못했습니다");
  std::string prefix = detail::rel_show(*dir, path);
  std::vector<std::string> folders, files;
  for (const auto& e : *entries) {
    std::string name = os::decode(e.name);
    if (quor_remote::git_path(prefix.empty() ? name : prefix + "/" + name)) continue;
    unsigned char type = e.type;
    if (type == DT_UNKNOWN) {
      struct stat at {};
      if (::fstatat(fd->get(), e.name.c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(at.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_DIR)
      folders.push_back(name + "/");
    else
      files.push_back(std::move(name));
  }
  std::sort(folders.begin(), folders.end());
  std::sort(files.begin(), files.end());
  Reply::Lines out;
  out.lines = std::move(folders);
  out.lines.insert(out.lines.end(), std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
  if (out.lines.size() > max) {
    out.lines.resize(static_cast<std::size_t>(max));
    out.truncated = true;
  }
  return out;
}

}  // namespace quor_runner::files
