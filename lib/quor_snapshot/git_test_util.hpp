#pragma once
// Helpers for the git-mode tests: real repositories made by the test, shell steps in
// them, and a fingerprint of a folder to prove that the user's repository is left as
// it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "quor_snapshot/digest.hpp"
#include "quor_snapshot/git.hpp"
#include "quor_snapshot/local.hpp"
#include "quor_snapshot/test_util.hpp"

namespace quor_snapshot::testing {

// Quotes a word for sh.
inline std::string q(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// Runs a shell line in the folder; gives its standard output, fails the test on a
// non-zero exit.
inline std::string sh(const fs::path& dir, const std::string& line) {
  std::string cmd = "cd " + q(dir.string()) + " && { " + line + "; } 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int rc = ::pclose(p);
  EXPECT_EQ(rc, 0) << line << "\n" << out;
  return out;
}

// A fingerprint of everything below a folder: names, kinds, modes and bytes.
inline std::string tree_sum(const fs::path& dir) {
  std::vector<std::string> rows;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st;
    ::lstat(it->path().c_str(), &st);
    std::string row = fs::relative(it->path(), dir).string() + " " + std::to_string(st.st_mode) + " ";
    if (S_ISREG(st.st_mode)) row += sha256_hex(read(it->path()));
    rows.push_back(std::move(row));
  }
  std::sort(rows.begin(), rows.end());
  std::string all;
  for (const auto& r : rows) all += r + "\n";
  return sha256_hex(all);
}

// Git's settings for the test process: no system or user configuration of the machine,
// a committer name. The file goes when the process ends.
struct GitConfigFile {
  fs::path path = fs::temp_directory_path() / ("quor-gitconfig-" + std::to_string(::getpid()));
  GitConfigFile() {
    write(path, "[user]\n\tname = Test\n\temail = test@example.com\n[init]\n\tdefaultBranch = main\n");
    ::setenv("GIT_CONFIG_GLOBAL", path.c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  }
  ~GitConfigFile() {
    std::error_code err;
    fs::remove(path, err);
  }
};
inline void git_env() { static GitConfigFile config; }

// A user repository with a few committed files, and a snapshot root beside it.
struct Repo {
  TempDir t;
  fs::path top = t / "repo";
  fs::path root = t / "snapshots";
  Repo() {
    git_env();
    fs::create_directories(top);
    sh(top, "git init -q");
  }
  void put(std::string_view rel, std::string_view bytes) const { write(top / std::string(rel), bytes); }
  void commit() const { sh(top, "git add -A && git commit -q -m c"); }
  std::string git_sum() const { return tree_sum(top / ".git"); }
  Snapshots snaps(std::string_view sub = "") const {
    auto s = Snapshots::for_git_folder(root, sub.empty() ? top : top / std::string(sub));
    EXPECT_TRUE(s.has_value());
    return s ? *s : Snapshots{};
  }
  // The paths of a recorded tree.
  std::vector<std::string> paths(const Snapshots& s, std::string_view tree) const {
    auto l = s.list(tree);
    EXPECT_TRUE(l) << l.error().text();
    std::vector<std::string> out;
    if (l) {
      for (const auto& [p, v] : *l) out.push_back(p);
    }
    return out;
  }
};

// A folder opened in git mode with the daily upkeep kept out of the test.
inline local::Local open_untended(const std::filesystem::path& root, const std::filesystem::path& folder) {
  local::Local l = local::Local::open(root, folder, {});
  EXPECT_TRUE(l.git);
  if (l.git) {
    EXPECT_TRUE(l.git->init_store());
    write(l.git->store / "quor" / "tended", "0");
  }
  return l;
}

}  // namespace quor_snapshot::testing
