// Read-only questions about recorded trees: what changed between two of them, what
// one holds, a file's patch, and what the user's git ignores.
//
// Tree ids reach these queries from outside, and the store reads the user's whole
// object database, so a tree of the user's own (or git's empty tree) could show files
// of the whole repository. Every answer is therefore confined to the attached folder.
#include <map>

#include "quor_remote/secret.hpp"
#include "quor_remote/unicode.hpp"
#include "quor_snapshot/git.hpp"

namespace quor_snapshot {

using quor_remote::FileDiff;
using quor_remote::unicode::lossy;

namespace {

constexpr char kBadTree[] = "tree 값이 이상하다";

std::uint64_t count_of(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return 0;
    n = n * 10 + digit;
  }
  return n;
}

struct Counts {
  std::uint64_t add = 0, del = 0;
  bool binary = false;
};

// The store command for line counts and patches. git takes every file above
// core.bigFileThreshold for binary; a threshold the person lowered to spare memory
// when packing would show a changed text file as binary, without its lines. Here it
// is git's own default.
GitCommand line_diff(const Snapshots& s) {
  GitCommand cmd = s.git();
  cmd.arg("-c").arg("core.bigFileThreshold=512m");
  return cmd;
}

}  // namespace

Result<std::vector<FileDiff>> Snapshots::diff(std::string_view from, std::string_view to,
                                              const std::vector<std::string>& paths) const {
  if (!tree_id_ok(from) || !tree_id_ok(to)) return quor_remote::fail(kBadTree);
  if (paths.empty() || from == to) return std::vector<FileDiff>{};
  if (auto r = init_store(); !r) return std::unexpected(r.error());
  std::set<std::string> requested;
  for (const auto& p : paths) {
    if (safe_rel(p) && in_folder(p)) requested.insert(p);
  }
  GitCommand first = git();
  first.arg("diff-tree").arg("-r").arg("-z").arg("--no-renames").arg("--name-status").arg(from).arg(to);
  auto names = run_ok(std::move(first));
  if (!names) return std::unexpected(names.error());
  std::map<std::string, std::string> status;
  auto pieces = nul_list(*names);
  for (std::size_t i = 0; i + 1 < pieces.size(); i += 2) {
    if (!requested.count(pieces[i + 1])) continue;
    char c = pieces[i].empty() ? '\0' : pieces[i][0];
    status.insert_or_assign(pieces[i + 1], c == 'A' ? "added" : c == 'D' ? "deleted" : "modified");
  }
  GitCommand second = line_diff(*this);
  second.arg("diff-tree").arg("-r").arg("-z").arg("--no-renames").arg("--numstat").arg(from).arg(to);
  auto nums = run_ok(std::move(second));
  if (!nums) return std::unexpected(nums.error());
  std::map<std::string, Counts> counts;
  for (const auto& piece : nul_list(*nums)) {
    std::size_t t1 = piece.find('\t');
    if (t1 == std::string::npos) continue;
    std::size_t t2 = piece.find('\t', t1 + 1);
    if (t2 == std::string::npos) continue;
    std::string_view add = std::string_view(piece).substr(0, t1);
    std::string_view del = std::string_view(piece).substr(t1 + 1, t2 - t1 - 1);
    counts.insert_or_assign(piece.substr(t2 + 1), Counts{count_of(add), count_of(del), add == "-" && del == "-"});
  }
  std::vector<std::string> changed;
  for (const auto& [p, s] : status) changed.push_back(p);
  auto w = withheld(changed);
  if (!w) return std::unexpected(w.error());
  std::vector<FileDiff> out;
  for (const auto& [p, s] : status) {
    if (w->count(p)) continue;
    FileDiff d;
    d.file = p;
    d.status = s;
    if (auto it = counts.find(p); it != counts.end()) {
      d.additions = it->second.add;
      d.deletions = it->second.del;
      d.binary = it->second.binary;
    }
    out.push_back(std::move(d));
  }
  return out;
}

Result<std::map<std::string, std::pair<std::string, std::string>>> Snapshots::list(std::string_view tree) const {
  using Map = std::map<std::string, std::pair<std::string, std::string>>;
  if (!tree_id_ok(tree)) return quor_remote::fail(kBadTree);
  if (tree == kEmptyTree) return Map{};
  if (auto r = init_store(); !r) return std::unexpected(r.error());
  GitCommand cmd = git();
  cmd.arg("ls-tree").arg("-r").arg("-z").arg("--full-tree").arg(tree);
  auto out = run_ok(std::move(cmd));
  if (!out) return std::unexpected(out.error());
  Map map;
  for (const auto& piece : nul_list(*out)) {
    std::size_t tab = piece.find('\t');
    if (tab == std::string::npos) continue;
    std::vector<std::string> words;
    std::string_view fields = std::string_view(piece).substr(0, tab);
    std::size_t at = 0;
    while (at < fields.size()) {
      std::size_t start = fields.find_first_not_of(" \t\n\r\v\f", at);
      if (start == std::string_view::npos) break;
      std::size_t end = fields.find_first_of(" \t\n\r\v\f", start);
      if (end == std::string_view::npos) end = fields.size();
      words.emplace_back(fields.substr(start, end - start));
      at = end;
    }
    if (words.size() < 3) continue;
    map.insert_or_assign(piece.substr(tab + 1), std::make_pair(words[0], words[2]));
  }
  return map;
}

Result<std::vector<std::string>> Snapshots::files(std::string_view from, std::string_view to) const {
  if (!tree_id_ok(from) || !tree_id_ok(to)) return quor_remote::fail(kBadTree);
  if (from == to) return std::vector<std::string>{};
  if (auto r = init_store(); !r) return std::unexpected(r.error());
  GitCommand cmd = git();
  cmd.arg("diff-tree").arg("-r").arg("-z").arg("--name-only").arg("--no-renames").arg(from).arg(to);
  auto out = run_ok(std::move(cmd));
  if (!out) return std::unexpected(out.error());
  std::vector<std::string> listed;
  for (auto& p : nul_list(*out)) {
    if (in_folder(p)) listed.push_back(std::move(p));
  }
  if (listed.empty()) return listed;
  auto w = withheld(listed);
  if (!w) return std::unexpected(w.error());
  std::vector<std::string> kept;
  for (auto& p : listed) {
    if (!w->count(p)) kept.push_back(std::move(p));
  }
  return kept;
}

Result<std::string> Snapshots::patch(std::string_view from, std::string_view to, std::string_view path) const {
  if (!tree_id_ok(from) || !tree_id_ok(to)) return quor_remote::fail(kBadTree);
  const std::string refused = "보일 수 없는 경로다: " + std::string(path);
  if (!safe_rel(path) || quor_remote::masked_secret(path) || !in_folder(path)) return quor_remote::fail(refused);
  auto w = withheld({std::string(path)});
  if (!w) return std::unexpected(w.error());
  if (!w->empty()) return quor_remote::fail(refused);
  if (auto r = init_store(); !r) return std::unexpected(r.error());
  GitCommand cmd = line_diff(*this);
  cmd.arg("diff-tree").arg("-p").arg("-r").arg("--no-renames").arg("--no-color").arg("--no-ext-diff");
  cmd.arg("--no-textconv").arg("-U3").arg(from).arg(to).arg("--").arg(literal(path));
  auto out = run_ok(std::move(cmd));
  if (!out) return std::unexpected(out.error());
  return lossy(*out);
}

bool Snapshots::folder_ignored() const {
  if (!user_top || folder.empty() || folder == ".") return false;
  GitCommand cmd = git_command();
  // A folder name that starts with ":" would read as pathspec magic.
  cmd.arg("-C").path(*user_top).arg("check-ignore").arg("-q").arg("--").arg(folder.starts_with(':') ? "./" + folder : folder);
  return run_ok(std::move(cmd)).has_value();
}

Result<std::vector<std::string>> Snapshots::ignored_listing() const {
  GitCommand cmd = git();
  cmd.arg("ls-files").arg("--others").arg("--ignored").arg("--exclude-standard").arg("--directory").arg("-z");
  cmd.arg("--").arg(literal(folder));
  auto out = run_ok(std::move(cmd));
  if (!out) return std::unexpected(out.error());
  return nul_list(*out);
}

}  // namespace quor_snapshot
