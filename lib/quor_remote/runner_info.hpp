#pragma once
// The record with which a runner registers: the machine, the folder, its git and
// Subversion facts, the tools found and the capabilities offered. Written only.
#include <cstdint>
#include <iterator>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor_remote/mode.hpp"

namespace quor_remote {

// The operating system and processor this program was built for, so that the server
// is never told of a platform the runner does not run on.
inline constexpr std::string_view kTargetOs =
#if defined(__APPLE__)
    "macos";
#elif defined(__linux__)
    "linux";
#elif defined(_WIN32)
    "windows";
#elif defined(__FreeBSD__)
    "freebsd";
#else
#error "unknown target operating system"
#endif

inline constexpr std::string_view kTargetArch =
#if defined(__x86_64__) || defined(_M_X64)
    "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
    "x86";
#elif defined(__arm__)
    "arm";
#elif defined(__riscv) && __riscv_xlen == 64
        "riscv64";
#elif defined(__powerpc64__)
        "powerpc64";
#elif defined(__s390x__)
        "s390x";
#else
#error "unknown target architecture"
#endif

inline constexpr std::string_view kRunnerVersion = "0.9.8";
inline constexpr std::uint32_t kRunnerProtocol = 2;

// The tools whose presence a runner reports, in the order reported.
inline constexpr std::string_view kProbedTools[] = {"git",  "python3", "jq",   "rg",  "grep",   "sed",  "awk",
                                                    "find", "diff",    "java", "mvn", "gradle", "node", "npm"};

// The capabilities a runner offers, in the order sent.
inline constexpr std::string_view kRunnerOps[] = {"write",     "append", "auto_all", "perm_rules", "bg",
                                                  "files2",    "media",  "dotscan",  "fetch",      "snapshot",
                                                  "snappatch", "undo",   "upload",   "upload_plan"};

// Git facts of the folder; the writer sends what it is given.
struct GitInfo {
  std::optional<std::string> branch{};  // none on a detached head
  std::optional<std::string> commit{};
  bool dirty = false;
  std::optional<std::string> origin{};  // without user name and password; written when present
  std::optional<std::string> root{};    // id of the first commit; written when present

  friend bool operator==(const GitInfo&, const GitInfo&) = default;
};

struct ToolCheck {
  std::string name{};
  bool found = false;  // on the command search path
  std::optional<std::string> version{};

  friend bool operator==(const ToolCheck&, const ToolCheck&) = default;
};

struct RunnerInfo {
  std::string host{};
  std::string os{kTargetOs};
  std::string arch{kTargetArch};
  Shell shell = Shell::Sh;
  std::string folder{};
  std::optional<GitInfo> git{};      // none outside a git work tree; written as null
  std::optional<std::string> svn{};  // the three Subversion facts are written when present
  std::optional<std::string> svn_root{};
  std::optional<std::string> svn_uuid{};
  std::vector<ToolCheck> tools{};
  std::string version{kRunnerVersion};
  std::uint32_t protocol = kRunnerProtocol;
  std::string client = "terminal";
  std::vector<std::string> ops = std::vector<std::string>(std::begin(kRunnerOps), std::end(kRunnerOps));

  friend bool operator==(const RunnerInfo&, const RunnerInfo&) = default;
};

void to_json(nlohmann::json& j, const GitInfo& git);
void to_json(nlohmann::json& j, const ToolCheck& tool);
void to_json(nlohmann::json& j, const RunnerInfo& info);

}  // namespace quor_remote
