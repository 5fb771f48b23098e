#include "quor_runner/files_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <expected>
#include <memory>
#include <random>
#include <system_error>

#include "quor_mask/mask.hpp"
#include "quor_remote/edit.hpp"
#include "quor_remote/text.hpp"
#include "quor_remote/unicode.hpp"
#include "quor_runner/files_detail.hpp"
#include "quor_snapshot/digest.hpp"
#include "quor_snapshot/fsutil.hpp"

namespace quor_runner::files {
namespace {
namespace fs = std::filesystem;
using quor_remote::ErrCode;
using quor_remote::Reply;
using quor_snapshot::fsutil::Fd;

// A plain write reads the file it replaces for its line count and conventions; one
// larger than this is replaced without being read.
constexpr std::uint64_t kFormerLimit = 64 * 1024 * 1024;

constexpr std::string_view kReadFailed = "읽지 못했습니다";
constexpr std::string_view kLinkOrFolder = "링크나 폴더 자리에는 쓰지 않습니다";
constexpr std::string_view kNoSuchFile = "없는 파일입니다. 새 파일은 write_file 로 씁니다";

std::string sys_text(int e) { return std::error_code(e, std::generic_category()).message(); }

Reply fail(ErrCode code, std::string_view message) { return detail::err_reply(code, message); }

Reply write_failed(int e) { return fail(ErrCode::Other, "쓰지 못했습니다: " + sys_text(e)); }

Reply outside(const Root& root) { return fail(ErrCode::Outside, "고른 폴더(" + root.shown + ") 밖에는 쓸 수 없습니다"); }

// The target's parent folder, opened from the attached folder one component at a
// time without following a link: the folder that was checked is the one written in.
std::expected<Fd, int> open_parent(const Root& root, const Target& target) {
  return detail::open_dir(root.path, target.path.parent_path(), false);
}

using detail::swapped;

// The regular file `name` of `dir`, whole, with its status; EFBIG when it holds more
// than `limit` bytes.
std::expected<std::string, int> read_at(int dir, const std::string& name, std::uint64_t limit, struct stat& st) {
  Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno);
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  if (static_cast<std::uint64_t>(st.st_size) > limit) return std::unexpected(EFBIG);
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  std::array<char, 1 << 16> buf;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    // The file may grow while it is read.
    if (out.size() + static_cast<std::size_t>(n) > limit) return std::unexpected(EFBIG);
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

std::string temp_name() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = ".quor-";
  auto r = gen();
  for (int i = 0; i < 16; ++i, r >>= 4) name.push_back(kHex[r & 15]);
  return name + ".tmp";
}

// Writes `bytes` into a new temporary file of `dir` and renames it onto `name`. The
// file takes the mode and owner of the file it replaces (`former`), or the mode of a
// new file under the umask. 0 or the system error.
int store_bytes(int dir, const std::string& name, std::string_view bytes, const struct stat* former) {
  std::string tmp;
  Fd fd;
  for (int tries = 0;; ++tries) {
    tmp = temp_name();
    fd = Fd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, former ? 0600 : 0666));
    if (fd.get() >= 0) break;
    if (errno != EEXIST || tries == 8) return errno;
  }
  auto undo = [&](int e) {
    fd.close();
    ::unlinkat(dir, tmp.c_str(), 0);
    return e;
  };
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return undo(errno);
    done += static_cast<std::size_t>(n);
  }
  if (former != nullptr) {
    struct stat now {};
    // Owner first: a change of owner clears set-id bits that the mode then restores.
    // Only a privileged runner can give a file to someone else; otherwise it stays ours.
    if (::fstat(fd.get(), &now) == 0 && (now.st_uid != former->st_uid || now.st_gid != former->st_gid) &&
        ::fchown(fd.get(), former->st_uid, former->st_gid) != 0) {
      // Kept as the runner's file.
    }
    if (::fchmod(fd.get(), former->st_mode & 07777) != 0) return undo(errno);
  }
  if (::fsync(fd.get()) != 0) return undo(errno);
  if (!fd.close()) return undo(errno);
  if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) return undo(errno);
  return 0;
}

// What is known of the file a store replaces.
struct Former {
  struct stat st {};
  std::optional<std::string> bytes;  // none when it could not be read
};

// Stores `text` into `name` of the opened parent `dir`, keeping the former file's
// line breaks, encoding and mode.
Reply store(const Root& root, int dir, const Target& target, std::string_view text, bool created, std::uint64_t count,
            std::string_view how, const Former* former) {
  std::string converted;
  std::string_view bytes = text;
  std::optional<std::uint64_t> before;
  if (!created && former != nullptr && former->bytes) {
    const std::string& old = *former->bytes;
    if (how.empty()) before = quor_remote::count_lines(old);
    std::size_t lf = 0, crlf = 0;
    for (std::size_t i = 0; i < old.size(); ++i) {
      if (old[i] != '\n') continue;
      ++lf;
      if (i > 0 && old[i - 1] == '\r') ++crlf;
    }
    // Shell scripts keep bare line feeds: a CR would break them.
    const bool shell = quor_remote::unicode::ascii_iequals(target.path.extension().string(), ".sh");
    if (2 * crlf > lf && text.find('\r') == std::string_view::npos && !shell) {
      converted.reserve(text.size() + text.size() / 16);
      for (char c : text) {
        if (c == '\n') converted.push_back('\r');
        converted.push_back(c);
      }
    } else {
      converted = text;
    }
    if (euc_kr_text(old)) {
      auto encoded = euc_kr_encode(converted);
      if (!encoded)
        return fail(ErrCode::Other,
                    "이 파일은 EUC-KR 인데 EUC-KR 에 없는 글자가 있어 저장하지 않았습니다. 그 글자를 빼고 다시 쓰세요");
      converted = std::move(*encoded);
    }
    bytes = converted;
  }
  // A file we may not write stays as it is, though the rename could replace it.
  if (former != nullptr &&
      ::faccessat(dir, target.path.filename().c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT)
    return write_failed(errno);
  if (int e = store_bytes(dir, target.path.filename().string(), bytes, former != nullptr ? &former->st : nullptr))
    return write_failed(e);
  return Reply::Wrote{root.shown + "/" + target.rel,
                      quor_remote::count_lines(text),
                      bytes.size(),
                      quor_snapshot::sha256_hex(bytes),
                      created,
                      count,
                      std::string(how),
                      before};
}

// The file's status without following a link: 0, or the system error.
int examine(int dir, const Target& target, struct stat& st) {
  return ::fstatat(dir, target.path.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

std::string lock_key(const Target& target) { return quor_remote::unicode::lossy(target.path.string()); }

// EUC-KR pointers + 1 by BMP code point, 0 for none, taken from the decoder so that
// both directions agree: each two-byte sequence is decoded between Hangul syllables
// that make the decoder accept it, and the first pointer of a character wins.
using Reverse = std::array<std::uint16_t, 0x10000>;

std::unique_ptr<Reverse> build_reverse() {
  auto table = std::make_unique<Reverse>();
  table->fill(0);
  const std::string ga = "\xEA\xB0\x80";  // 가, which is B0 A1 in EUC-KR
  std::uint16_t pointer = 0;
  for (unsigned lead = 0x81; lead <= 0xFE; ++lead) {
    for (unsigned trail = 0x41; trail <= 0xFE; ++trail, ++pointer) {
      const char probe[] = {static_cast<char>(lead), static_cast<char>(trail), '\xB0', '\xA1', '\xB0', '\xA1'};
      auto text = euc_kr_text(std::string_view(probe, sizeof probe));
      if (!text || !text->ends_with(ga + ga)) continue;
      auto one = std::string_view(*text).substr(0, text->size() - 2 * ga.size());
      auto st = quor_remote::unicode::next(one, 0);
      if (st.len != one.size() || st.cp > 0xFFFF) continue;
      auto& slot = (*table)[st.cp];
      if (slot == 0) slot = static_cast<std::uint16_t>(pointer + 1);
    }
  }
  return table;
}

const Reverse& reverse() {
  // Never destroyed: a write on a job thread may still read it while the process exits.
  static const Reverse* const table = build_reverse().release();
  return *table;
}

}  // namespace

std::optional<std::string> euc_kr_encode(std::string_view text) {
  const Reverse& table = reverse();
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto st = quor_remote::unicode::next(text, i);
    if (st.cp < 0x80 && st.len == 1) {
      out.push_back(static_cast<char>(st.cp));
    } else {
      if (st.cp > 0xFFFF || st.cp == quor_remote::unicode::kReplacement || table[st.cp] == 0) return std::nullopt;
      unsigned pointer = table[st.cp] - 1U;
      out.push_back(static_cast<char>(0x81 + pointer / 190));
      out.push_back(static_cast<char>(0x41 + pointer % 190));
    }
    i += st.len;
  }
  return out;
}

std::optional<std::string> edit_text(std::string_view bytes) {
  if (quor_remote::unicode::valid_utf8(bytes)) return std::string(bytes);
  auto text = euc_kr_text(bytes);
  if (!text) return std::nullopt;
  auto back = euc_kr_encode(*text);
  if (!back || *back != bytes) return std::nullopt;
  return text;
}

Reply save(const Root& root, const Target& target, std::string_view text, bool created, std::uint64_t count,
           std::string_view how) {
  auto dir = open_parent(root, target);
  if (!dir) return swapped(dir.error()) ? outside(root) : write_failed(dir.error());
  if (created) return store(root, dir->get(), target, text, created, count, how, nullptr);
  Former former;
  if (int e = examine(dir->get(), target, former.st)) {
    if (e != ENOENT) return write_failed(e);
    return store(root, dir->get(), target, text, created, count, how, nullptr);
  }
  if (!S_ISREG(former.st.st_mode)) return fail(ErrCode::Refused, kLinkOrFolder);
  if (auto bytes = read_at(dir->get(), target.path.filename().string(), kFormerLimit, former.st)) former.bytes = *bytes;
  return store(root, dir->get(), target, text, created, count, how, &former);
}

Reply write(const Root& root, std::string_view tool_path, std::string_view content, bool append) {
  if (content.size() > kWriteLimit) return fail(ErrCode::Other, "내용이 너무 큽니다(4MB 상한)");
  auto target = root.target(tool_path);
  if (!target) return target.error();
  auto held = quor_remote::edit::PathLock::acquire(lock_key(*target));
  auto dir = open_parent(root, *target);
  if (!dir) return swapped(dir.error()) ? outside(root) : write_failed(dir.error());
  const std::string name = target->path.filename().string();

  Former former;
  if (int e = examine(dir->get(), *target, former.st)) {
    // Only a file that is not there is new; one that cannot be examined is left alone.
    if (e != ENOENT) return write_failed(e);
    return store(root, dir->get(), *target, content, true, 0, "", nullptr);
  }
  if (!S_ISREG(former.st.st_mode)) return fail(ErrCode::Refused, kLinkOrFolder);
  if (!append) {
    if (auto bytes = read_at(dir->get(), name, kFormerLimit, former.st)) former.bytes = std::move(*bytes);
    return store(root, dir->get(), *target, content, false, 0, "", &former);
  }

  auto bytes = read_at(dir->get(), name, kWriteLimit, former.st);
  if (!bytes && bytes.error() != EFBIG) return fail(ErrCode::Other, kReadFailed);
  if (!bytes || bytes->size() + content.size() > kWriteLimit)
    return fail(ErrCode::Other, "파일이 너무 커집니다(4MB 상한)");
  auto text = edit_text(*bytes);
  if (!text) return fail(ErrCode::Other, "글자 코드가 UTF-8·EUC-KR 이 아니라 이어 쓰지 않았습니다");
  if (!text->empty() && !text->ends_with('\n')) text->push_back('\n');
  text->append(content);
  former.bytes = std::move(*bytes);
  return store(root, dir->get(), *target, *text, false, 0, "append", &former);
}

Reply edit(const Root& root, std::string_view tool_path, std::string_view old, std::string_view replacement, bool all,
           const std::optional<std::string>& expect_sha256) {
  auto target = root.target(tool_path);
  if (!target) return target.error();
  auto held = quor_remote::edit::PathLock::acquire(lock_key(*target));
  auto dir = open_parent(root, *target);
  if (!dir) {
    if (swapped(dir.error())) return outside(root);
    return dir.error() == ENOENT ? fail(ErrCode::NotFound, kNoSuchFile) : fail(ErrCode::Other, kReadFailed);
  }

  Former former;
  if (int e = examine(dir->get(), *target, former.st))
    return e == ENOENT ? fail(ErrCode::NotFound, kNoSuchFile) : fail(ErrCode::Other, kReadFailed);
  if (!S_ISREG(former.st.st_mode)) return fail(ErrCode::Refused, kLinkOrFolder);
  if (static_cast<std::uint64_t>(former.st.st_size) > kWriteLimit)
    return fail(ErrCode::Other, "파일이 너무 큽니다(4MB 상한)");
  auto bytes = read_at(dir->get(), target->path.filename().string(), kWriteLimit, former.st);
  if (!bytes) {
    return bytes.error() == EFBIG ? fail(ErrCode::Other, "파일이 너무 큽니다(4MB 상한)")
                                  : fail(ErrCode::Other, kReadFailed);
  }
  if (expect_sha256 && quor_snapshot::sha256_hex(*bytes) != *expect_sha256)
    return fail(ErrCode::Refused, "마지막으로 읽거나 쓴 뒤 파일이 바뀌었습니다. read_file 로 다시 읽은 뒤 고치세요");
  auto text = edit_text(*bytes);
  if (!text) return fail(ErrCode::Other, "글자 코드가 UTF-8·EUC-KR 이 아니라 고치지 않았습니다");
  auto applied = quor_remote::edit::apply(*text, old, replacement, all);
  if (!applied) return fail(ErrCode::Other, quor_mask::mask(applied.error()).text);
  former.bytes = std::move(*bytes);
  return store(root, dir->get(), *target, applied->text, false, applied->count, applied->how, &former);
}

}  // namespace quor_runner::files
