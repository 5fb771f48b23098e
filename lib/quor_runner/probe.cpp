#include "quor_runner/probe.hpp"

#include <algorithm>
#include <vector>

#include "quor_remote/repo_addr.hpp"
#include "quor_remote/text.hpp"
#include "quor_remote/unicode.hpp"
#include "quor_runner/os.hpp"
#include "quor_runner/svn.hpp"

namespace quor_runner::probe {
namespace fs = std::filesystem;

namespace {

// Trimmed output of a git command in the folder; none when it failed.
std::optional<std::string> git(const fs::path& folder, std::vector<std::string> args) {
  auto out = os::quick("git", args, folder);
  if (!out) return std::nullopt;
  return std::string(quor_remote::unicode::trim(*out));
}

bool hex40(std::string_view s) {
  return s.size() == 40 && std::ranges::all_of(s, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

std::optional<quor_remote::GitInfo> git_info(const fs::path& folder) {
  if (!os::which("git")) return std::nullopt;
  if (git(folder, {"rev-parse", "--is-inside-work-tree"}) != "true") return std::nullopt;
  quor_remote::GitInfo info;
  if (auto branch = git(folder, {"rev-parse", "--abbrev-ref", "HEAD"});
      branch && !branch->empty() && *branch != "HEAD") {
    info.branch = *branch;
  }
  if (auto commit = git(folder, {"rev-parse", "HEAD"}); commit && !commit->empty()) {
    auto chars = quor_remote::unicode::decode(*commit);
    if (chars.size() > 40) chars.resize(40);
    info.commit = quor_remote::unicode::encode(chars);
  }
  if (auto status = git(folder, {"status", "--porcelain"})) info.dirty = !status->empty();
  if (auto origin = git(folder, {"remote", "get-url", "origin"})) info.origin = quor_remote::git_origin(*origin);
  if (git(folder, {"rev-parse", "--is-shallow-repository"}) == "false") {
    if (auto roots = git(folder, {"rev-list", "--max-parents=0", "HEAD"})) {
      std::optional<std::string> smallest;
      for (const auto& line : quor_remote::split_at(*roots, '\n')) {
        auto id = quor_remote::unicode::trim(line);
        if (hex40(id) && (!smallest || id < *smallest)) smallest = std::string(id);
      }
      info.root = smallest;
    }
  }
  return info;
}

quor_remote::RunnerInfo probe(const files::Root& root, const std::optional<std::string>& host) {
  quor_remote::RunnerInfo info;
  for (auto name : quor_remote::kProbedTools) {
    info.tools.push_back({.name = std::string(name), .found = os::which(name).has_value()});
  }
  auto svn = svn::info(root.path);
  const bool given = host && !quor_remote::unicode::trim(*host).empty();
  info.host = given ? *host : os::hostname();
  info.folder = root.shown;
  info.git = git_info(root.path);
  if (svn) {
    info.svn = svn->url;
    info.svn_root = svn->root;
    info.svn_uuid = svn->uuid;
  }
  return info;
}

}  // namespace quor_runner::probe
