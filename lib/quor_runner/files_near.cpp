// The near hint of the folder root: what does exist near a path that does not.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "quor_remote/near.hpp"
#include "quor_runner/files.hpp"
#include "quor_runner/files_detail.hpp"
#include "quor_runner/os.hpp"

namespace quor_runner::files {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxNames = 5000;

fs::path join_rel(const fs::path& base, std::string_view rel) {
  fs::path out = base;
  for (const auto& part : fs::path(std::string(rel)))
    if (!part.empty() && part != ".") out /= part;
  return out;
}

}  // namespace

bool folder_ok(const Root& root, std::string_view rel) {
  if (rel.empty()) return true;
  if (!detail::plain_parts(rel)) return false;
  if (in_git_or_modules(rel)) return false;
  fs::path at = join_rel(root.path, rel);
  if (!root.undo_dir.empty() && detail::lies_under(at, root.undo_dir)) return false;
  // Opened without following a link anywhere: a real folder of this tree, whose path
  // is then its canonical one.
  return detail::open_below(root.path, at, O_RDONLY | O_DIRECTORY | O_CLOEXEC).has_value();
}

std::vector<std::string> folder_names(const Root& root, std::string_view rel) {
  if (!folder_ok(root, rel)) return {};
  fs::path dir = join_rel(root.path, rel);
  auto fd = detail::open_below(root.path, dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!fd) return {};
  // A huge folder is not listed at all.
  auto entries = detail::list_at(fd->get(), kMaxNames);
  if (!entries) return {};
  std::string prefix = detail::rel_show(dir, root.path);
  std::vector<std::string> names;
  for (auto& e : *entries) {
    unsigned char type = e.type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd->get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    if (type == DT_LNK) continue;
    std::string name = os::decode(e.name);
    if (in_git_or_modules(prefix.empty() ? name : prefix + "/" + name)) continue;
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string Root::near_hint(std::string_view tool_path, bool is_folder) const {
  std::string s = detail::tool_text(tool_path);
  std::string_view rel;
  if (auto under = detail::under_shown(s, shown)) {
    rel = *under;
  } else {
    rel = s;
    while (rel.starts_with("./")) rel.remove_prefix(2);
  }
  while (rel.starts_with('/')) rel.remove_prefix(1);
  while (rel.ends_with('/')) rel.remove_suffix(1);

  auto where = quor_remote::near::locate(
      rel, [&](std::string_view r) { return folder_ok(*this, r); },
      [&](std::string_view r) { return folder_names(*this, r); });
  std::vector<std::string> corrected;
  if (!is_folder) {
    auto slash = rel.find('/');
    if (slash != std::string_view::npos) {
      std::string candidate(rel.substr(slash + 1));
      auto found = resolve(candidate);
      struct stat st {};
      if (found) {
        auto fd = detail::open_below(path, *found, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd && ::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode)) corrected.push_back(candidate);
      }
    }
  }
  return quor_remote::near::hint(where, corrected, is_folder, shown);
}

}  // namespace quor_runner::files
