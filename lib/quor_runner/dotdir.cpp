#include "quor_runner/dotdir.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "quor_mask/mask.hpp"
#include "quor_remote/dotdir.hpp"
#include "quor_remote/secret.hpp"
#include "quor_remote/unicode.hpp"
#include "quor_runner/files.hpp"
#include "quor_runner/files_detail.hpp"

namespace quor_runner::dotdir {
namespace fs = std::filesystem;
using quor_snapshot::fsutil::Fd;

namespace {

constexpr int kMaxDepth = 7;
constexpr std::size_t kMaxFiles = 300;
constexpr std::uint64_t kHeadBytes = 4096;
constexpr std::uint64_t kHeadLines = 40;
constexpr std::size_t kShownChars = 300;

bool markdown_name(std::string_view name) {
  return name.size() > 3 && quor_remote::unicode::ascii_iequals(name.substr(name.size() - 3), ".md");
}

// `dir` is open; every folder below it is opened from its parent without following a
// link, so a folder swapped for a link during the scan is passed over.
void collect(int dir, const std::string& prefix, int depth, std::vector<std::string>& found) {
  if (depth == kMaxDepth || found.size() >= kMaxFiles) return;
  auto listed = files::detail::list_at(dir);
  if (!listed) return;
  struct Entry {
    std::string name;
    bool folder;
  };
  std::vector<Entry> entries;
  for (auto& e : *listed) {
    struct stat st {};
    if (::fstatat(dir, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
    if (!quor_remote::unicode::valid_utf8(e.name)) continue;
    entries.push_back({std::move(e.name), S_ISDIR(st.st_mode)});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  for (const auto& e : entries) {
    if (found.size() >= kMaxFiles) return;
    std::string rel = prefix + "/" + e.name;
    if (quor_remote::secret_path(rel)) continue;
    if (e.folder) {
      Fd sub(::openat(dir, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() >= 0) collect(sub.get(), rel, depth + 1, found);
    } else if (markdown_name(e.name)) {
      found.push_back(std::move(rel));
    }
  }
}

// The first `n` characters of a valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t count = 0; at < text.size() && count < n; ++count) at += quor_remote::unicode::next(text, at).len;
  return text.substr(0, at);
}

}  // namespace

std::vector<std::string> scan_lines(const fs::path& folder, const std::vector<std::string>& names, std::uint64_t max) {
  std::vector<std::string> out;
  for (const auto& name : names) {
    auto dir = files::detail::open_below(folder, folder / name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!dir) continue;
    out.push_back("T\t" + name);
    std::vector<std::string> found;
    collect(dir->get(), name, 1, found);
    std::sort(found.begin(), found.end());  // equal texts are alike: no order to keep
    for (std::size_t i = 0; i < found.size() && i < max; ++i) {
      const auto& rel = found[i];
      out.push_back("F\t" + rel);
      std::string head;
      auto fd = files::detail::open_below(folder, folder / rel, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      struct stat st {};
      if (fd && ::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode))
        if (auto got = files::read_limited(fd->get(), kHeadBytes)) head = std::move(got->first);
      head = quor_remote::unicode::lossy(head);
      files::detail::each_line(head, [&](std::uint64_t n, std::string_view line) {
        if (n > kHeadLines) return false;
        if (quor_remote::dotdir::head_line(line))
          out.push_back("H\t" + rel + "\t" + std::to_string(n) + "\t" +
                        quor_mask::mask(first_chars(line, kShownChars)).text);
        return true;
      });
    }
  }
  return out;
}

}  // namespace quor_runner::dotdir
