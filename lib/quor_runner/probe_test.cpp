// The registration record of real git repositories (Subversion working copies are in
// svn_test.cpp, beside the server that serves them).
#include "quor_runner/probe.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "quor_remote/json.hpp"
#include "quor_runner/os.hpp"
#include "quor_sys/test_util.hpp"

namespace quor_runner::probe {
namespace {

namespace fs = std::filesystem;

using quor_sys::testing::TempDir;

void sh(const fs::path& dir, const std::string& cmd) {
  const std::string full = "cd '" + dir.string() +
                           "' && export GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@example.com GIT_COMMITTER_NAME=t "
                           "GIT_COMMITTER_EMAIL=t@example.com GIT_CONFIG_NOSYSTEM=1 HOME='" +
                           dir.string() + "' && (" + cmd + ") >/dev/null 2>&1";
  ASSERT_EQ(std::system(full.c_str()), 0) << cmd;  // NOLINT(concurrency-mt-unsafe)
}

std::string git_out(const fs::path& dir, const std::vector<std::string>& args) {
  auto out = os::quick("git", args, dir);
  EXPECT_TRUE(out);
  auto s = out.value_or("");
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

TEST(Probe, RecordOfARealGitRepository) {
  TempDir dir;
  auto repo = dir.path / "app";
  fs::create_directories(repo);
  sh(repo,
     "git init -q -b main . && echo a > a.txt && git add a.txt && git commit -q -m one && "
     "git remote add origin https://kim:s3cret@git.example.com/team/app.git");
  auto root = files::Root::make(repo);
  ASSERT_TRUE(root);
  auto info = probe(*root, "  studio  ");
  const auto head = git_out(repo, {"rev-parse", "HEAD"});
  EXPECT_EQ(info.host, "  studio  ");
  EXPECT_EQ(info.folder, root->shown);
  EXPECT_EQ(info.git, (quor_remote::GitInfo{.branch = "main",
                                            .commit = head,
                                            .dirty = false,
                                            .origin = "https://git.example.com/team/app.git",
                                            .root = head}));
  EXPECT_EQ(info.svn, std::nullopt);
  EXPECT_EQ(info.protocol, 2u);
  EXPECT_EQ(info.version, "0.9.8");
  EXPECT_EQ(info.client, "terminal");
  ASSERT_EQ(info.tools.size(), 14u);
  EXPECT_EQ(info.tools[0], (quor_remote::ToolCheck{.name = "git", .found = true}));
  EXPECT_EQ(info.tools[13].name, "npm");

  const auto j = nlohmann::json(info);
  EXPECT_EQ(j["git"]["origin"], "https://git.example.com/team/app.git");
  EXPECT_FALSE(j.contains("svn"));
  EXPECT_EQ(quor_remote::dump_json(j).value().find("s3cret"), std::string::npos);

  // Blank host names give the computer's own.
  EXPECT_EQ(probe(*root, "   ").host, os::hostname());
  EXPECT_EQ(probe(*root).host, os::hostname());
}

TEST(Probe, GitFactsInTheirStates) {
  TempDir dir;
  auto repo = dir.path / "r";
  fs::create_directories(repo);
  sh(repo,
     "git init -q -b main . && echo a > a && git add a && git commit -q -m one && echo b > b && git add b && "
     "git commit -q -m two && git remote add origin git@github.com:team/r.git");
  const auto first = git_out(repo, {"rev-list", "--max-parents=0", "HEAD"});

  // A change in the work tree, then a detached head.
  std::ofstream(repo / "a") << "changed";
  auto dirty = git_info(repo);
  ASSERT_TRUE(dirty);
  EXPECT_TRUE(dirty->dirty);
  EXPECT_EQ(dirty->origin, "git@github.com:team/r.git");
  sh(repo, "git checkout -q -- a && git checkout -q --detach HEAD~1");
  auto detached = git_info(repo);
  ASSERT_TRUE(detached);
  EXPECT_EQ(detached->branch, std::nullopt);
  EXPECT_EQ(detached->commit, first);
  EXPECT_FALSE(detached->dirty);

  // Two first commits: the smaller id is the root.
  sh(repo,
     "git checkout -q main && git checkout -q --orphan other && git rm -q -rf . && echo c > c && git add c && "
     "git commit -q -m other && git checkout -q main && git merge -q --allow-unrelated-histories -m m other");
  const auto second = git_out(repo, {"rev-parse", "other"});
  auto merged = git_info(repo);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->root, std::min(first, second));

  // A shallow clone has no root; a remote that is a local path is not sent.
  sh(dir.path, "git clone -q --depth 1 file://" + repo.string() + " shallow");
  auto shallow = git_info(dir.path / "shallow");
  ASSERT_TRUE(shallow);
  EXPECT_EQ(shallow->root, std::nullopt);
  EXPECT_EQ(shallow->origin, std::nullopt);
  EXPECT_EQ(shallow->branch, "main");

  // No origin at all, and a folder outside any work tree.
  sh(repo, "git remote remove origin");
  auto no_origin = git_info(repo);
  ASSERT_TRUE(no_origin);
  EXPECT_EQ(no_origin->origin, std::nullopt);
  auto plain = dir.path / "plain";
  fs::create_directories(plain);
  EXPECT_EQ(git_info(plain), std::nullopt);
  auto root = files::Root::make(plain);
  ASSERT_TRUE(root);
  EXPECT_EQ(nlohmann::json(probe(*root))["git"], nullptr);
}

}  // namespace
}  // namespace quor_runner::probe
