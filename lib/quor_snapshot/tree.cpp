// A snapshot record as a tree of folders, and the paths of its folders.
#include <utility>
#include <vector>

#include "quor_snapshot/marks.hpp"

namespace quor_snapshot::marks {

namespace {

// The folder part and the name of a path: "a/b/c" is ("a/b", "c"), "c" is ("", "c").
std::pair<std::string_view, std::string_view> split_last(std::string_view path) {
  std::size_t cut = path.rfind('/');
  if (cut == std::string_view::npos) return {std::string_view(), path};
  return {path.substr(0, cut), path.substr(cut + 1)};
}

}  // namespace

std::uint32_t Tree::child(std::uint32_t folder, std::string_view name) {
  auto it = folders[folder].d.find(name);
  if (it != folders[folder].d.end()) return it->second;
  const auto index = static_cast<std::uint32_t>(folders.size());
  Folder& added = folders.emplace_back();
  added.parent = folder;
  added.depth = folders[folder].depth + 1;
  added.name = std::string(name);
  folders[folder].d.emplace(std::string(name), index);
  return index;
}

std::uint32_t Tree::find_child(std::uint32_t folder, std::string_view name) const {
  auto it = folders[folder].d.find(name);
  return it == folders[folder].d.end() ? none : it->second;
}

std::uint32_t Tree::make_folder(std::string_view path) {
  std::uint32_t at = 0;
  if (path.empty()) return at;
  for (std::size_t start = 0;;) {
    std::size_t cut = path.find('/', start);
    at = child(at, path.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
    if (cut == std::string_view::npos) return at;
    start = cut + 1;
  }
}

std::uint32_t Tree::find_folder(std::string_view path) const {
  std::uint32_t at = 0;
  if (path.empty()) return at;
  for (std::size_t start = 0;;) {
    std::size_t cut = path.find('/', start);
    at = find_child(at, path.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
    if (at == none || cut == std::string_view::npos) return at;
    start = cut + 1;
  }
}

const Entry* Tree::find(std::string_view path) const {
  auto [folder, name] = split_last(path);
  std::uint32_t at = find_folder(folder);
  if (at == none) return nullptr;
  auto it = folders[at].e.find(name);
  return it == folders[at].e.end() ? nullptr : &it->second;
}

void Tree::set(std::string_view path, Entry entry) {
  auto [folder, name] = split_last(path);
  folders[make_folder(folder)].e.insert_or_assign(std::string(name), std::move(entry));
}

void Tree::set_own(std::uint32_t folder, Entry entry) {
  if (folder == 0) {
    folders[0].e.insert_or_assign(std::string(), std::move(entry));
  } else {
    folders[folders[folder].parent].e.insert_or_assign(folders[folder].name, std::move(entry));
  }
}

std::vector<char> Tree::holding() const {
  std::vector<char> out(folders.size(), 0);
  // Folders come after the one above them: from the last up, each is done before its parent.
  for (std::size_t i = folders.size(); i-- > 0;) {
    if (!folders[i].e.empty()) out[i] = 1;
    if (i > 0 && out[i]) out[folders[i].parent] = 1;
  }
  return out;
}

bool Tree::empty() const { return !holding()[0]; }

bool operator==(const Tree& a, const Tree& b) {
  const std::vector<char> ha = a.holding(), hb = b.holding();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> todo{{0, 0}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    const Tree::Folder& fa = a.folders[x];
    const Tree::Folder& fb = b.folders[y];
    if (fa.e != fb.e) return false;
    // Sub-folders that hold something, pairwise by name.
    auto ia = fa.d.begin(), ib = fb.d.begin();
    while (true) {
      while (ia != fa.d.end() && !ha[ia->second]) ++ia;
      while (ib != fb.d.end() && !hb[ib->second]) ++ib;
      if (ia == fa.d.end() || ib == fb.d.end()) {
        if (ia != fa.d.end() || ib != fb.d.end()) return false;
        break;
      }
      if (ia->first != ib->first) return false;
      todo.emplace_back(ia->second, ib->second);
      ++ia;
      ++ib;
    }
  }
  return true;
}

std::vector<std::uint32_t> matching(const Tree& a, const Tree& b) {
  std::vector<std::uint32_t> out(a.folders.size(), Tree::none);
  out[0] = 0;
  for (std::size_t i = 1; i < a.folders.size(); ++i) {
    const Tree::Folder& f = a.folders[i];
    if (out[f.parent] != Tree::none) out[i] = b.find_child(out[f.parent], f.name);
  }
  return out;
}

PathOf::PathOf(const Tree& tree, std::string base)
    : tree_(tree),
      text_(std::move(base)),
      rel_start_(text_.size() + (!text_.empty() && text_.back() != '/' ? 1 : 0)),
      on_{0},
      ends_{text_.size()} {}

void PathOf::move(std::uint32_t folder) {
  if (on_.back() != folder) {
    // Up from the folder to the nearest one on the way now, then down from there.
    down_.clear();
    std::uint32_t at = folder;
    while (true) {
      const std::uint32_t depth = tree_.folders[at].depth;
      if (depth < on_.size() && on_[depth] == at) break;
      down_.push_back(at);
      at = tree_.folders[at].parent;
    }
    const std::size_t keep = tree_.folders[at].depth + 1;
    on_.resize(keep);
    ends_.resize(keep);
    text_.resize(ends_.back());
    for (auto it = down_.rbegin(); it != down_.rend(); ++it) {
      if (!text_.empty() && text_.back() != '/') text_.push_back('/');
      text_.append(tree_.folders[*it].name);
      on_.push_back(*it);
      ends_.push_back(text_.size());
    }
  }
  text_.resize(ends_.back());
}

std::string_view PathOf::folder(std::uint32_t folder) {
  move(folder);
  return text_;
}

std::string_view PathOf::with(std::uint32_t folder, std::string_view name) {
  move(folder);
  // The top's entry under the empty name stands for the base itself.
  if (folder == 0 && name.empty()) return text_;
  if (!text_.empty() && text_.back() != '/') text_.push_back('/');
  text_.append(name);
  return text_;
}

std::string_view PathOf::rel() const {
  return text_.size() > rel_start_ ? std::string_view(text_).substr(rel_start_) : std::string_view();
}

std::optional<Why> Manifest::unknown(std::string_view path) const {
  auto opaque_in = [&](std::uint32_t folder, std::string_view name) -> std::optional<Why> {
    auto it = entries.folders[folder].e.find(name);
    if (it != entries.folders[folder].e.end() && it->second.k == Kind::opaque) return it->second.w;
    return std::nullopt;
  };
  if (auto w = opaque_in(0, "")) return w;
  // Each folder on the way is named by an entry in the folder above it.
  std::uint32_t at = 0;
  for (std::size_t start = 0, cut; (cut = path.find('/', start)) != std::string_view::npos; start = cut + 1) {
    std::string_view name = path.substr(start, cut - start);
    if (auto w = opaque_in(at, name)) return w;
    at = entries.find_child(at, name);
    if (at == Tree::none) return std::nullopt;
  }
  return std::nullopt;
}

bool Manifest::has_under(std::string_view folder) const {
  // Below the empty path lie the paths that begin with a slash: a folder of that name.
  std::uint32_t at = folder.empty() ? entries.find_child(0, "") : entries.find_folder(folder);
  if (at == Tree::none) return false;
  std::vector<std::uint32_t> todo{at};
  while (!todo.empty()) {
    const Tree::Folder& f = entries.folders[todo.back()];
    todo.pop_back();
    if (!f.e.empty()) return true;
    for (const auto& [name, sub] : f.d) todo.push_back(sub);
  }
  return false;
}

}  // namespace quor_snapshot::marks
