// The registration record as written.
#include "quor_remote/runner_info.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "quor_remote/json.hpp"

namespace quor_remote {
namespace {

std::string tools_json() {
  std::string out = "[";
  for (auto name : kProbedTools) {
    if (out.size() > 1) out += ",";
    out += R"({"found":)";
    out += name == "git" ? "true" : "false";
    out += R"(,"name":")" + std::string(name) + R"(","version":null})";
  }
  return out + "]";
}

RunnerInfo sample() {
  RunnerInfo info;
  info.host = "dev-mac";
  info.folder = "~/work/app";
  for (auto name : kProbedTools) info.tools.push_back({.name = std::string(name), .found = name == "git"});
  return info;
}

const std::string kOps =
    R"(["write","append","auto_all","perm_rules","bg","files2","media","dotscan","fetch","snapshot","snappatch",)"
    R"("undo","upload","upload_plan"])";

TEST(RunnerInfo, OutsideGitAndSubversion) {
  const auto info = sample();
  EXPECT_EQ(dump_json(nlohmann::json(info)).value(), R"({"arch":")" + std::string(kTargetArch) +
                                                 R"(","client":"terminal","folder":"~/work/app","git":null,)"
                                                 R"("host":"dev-mac","ops":)" +
                                                 kOps + R"(,"os":")" + std::string(kTargetOs) +
                                                 R"(","protocol":2,"shell":"sh","tools":)" + tools_json() +
                                                 R"(,"version":"0.9.8"})");
}

TEST(RunnerInfo, GitAndSubversionFacts) {
  auto info = sample();
  info.client = "desktop";
  info.shell = Shell::PowerShell;
  info.git = GitInfo{.branch = "main",
                     .commit = "0123456789abcdef0123456789abcdef01234567",
                     .dirty = true,
                     .origin = "https://github.com/a/b.git",
                     .root = "fedcba9876543210fedcba9876543210fedcba98"};
  info.svn = "https://svn.example/repo/trunk";
  info.svn_root = "https://svn.example/repo";
  info.svn_uuid = "13f79535-47bb-0310-9956-ffa450edef68";
  const auto j = nlohmann::json(info);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"arch", "client", "folder", "git", "host", "ops", "os", "protocol", "shell",
                                            "svn", "svn_root", "svn_uuid", "tools", "version"}));
  EXPECT_EQ(dump_json(j["git"]).value(),
            R"({"branch":"main","commit":"0123456789abcdef0123456789abcdef01234567","dirty":true,)"
            R"("origin":"https://github.com/a/b.git","root":"fedcba9876543210fedcba9876543210fedcba98"})");
  EXPECT_EQ(j["shell"], "power_shell");
  EXPECT_EQ(j["client"], "desktop");
  EXPECT_EQ(j["svn_uuid"], "13f79535-47bb-0310-9956-ffa450edef68");
}

TEST(RunnerInfo, DetachedShallowCheckout) {
  GitInfo detached{.branch = std::nullopt, .commit = "0123456789abcdef0123456789abcdef01234567", .dirty = false};
  EXPECT_EQ(dump_json(nlohmann::json(detached)).value(),
            R"({"branch":null,"commit":"0123456789abcdef0123456789abcdef01234567","dirty":false})");
  EXPECT_EQ(dump_json(nlohmann::json(GitInfo{})).value(), R"({"branch":null,"commit":null,"dirty":false})");
  EXPECT_EQ(dump_json(nlohmann::json(ToolCheck{.name = "jq", .found = true, .version = "1.7"})).value(),
            R"({"found":true,"name":"jq","version":"1.7"})");
}

TEST(RunnerInfo, PlatformIsTheBuildTarget) {
#if defined(__linux__)
  EXPECT_EQ(kTargetOs, "linux");
#elif defined(__APPLE__)
  EXPECT_EQ(kTargetOs, "macos");
#endif
#if defined(__x86_64__)
  EXPECT_EQ(kTargetArch, "x86_64");
#elif defined(__aarch64__)
  EXPECT_EQ(kTargetArch, "aarch64");
#endif
  const RunnerInfo info;
  EXPECT_EQ(info.os, kTargetOs);
  EXPECT_EQ(info.arch, kTargetArch);
  EXPECT_EQ(std::size(kProbedTools), 14u);
  EXPECT_EQ(info.ops.size(), 14u);
}

}  // namespace
}  // namespace quor_remote
