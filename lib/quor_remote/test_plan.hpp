#pragma once
// Helpers of the tests of the protection plan (tests only): a plan shown as one line,
// so that a failed comparison prints a readable diff, and a table of commands with
// the plans they make.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "quor_remote/mode.hpp"
#include "quor_remote/protect.hpp"

namespace quor_remote::test_util {

using protect::Plan;
using protect::Target;
using protect::Unknown;

// A pattern with the flags it is matched with.
inline std::string pattern_text(const Target::Pattern& v) {
  return v.pattern + (v.full ? " full" : "") + (v.exact ? " exact" : "") + (v.ignore_case ? " icase" : "") +
         (v.inverse ? " inverse" : "") + (v.literal ? " literal" : "");
}

// A compose target's files, project, project folder, env files, variables and folder.
inline std::string compose_text(const Target::Compose& v) {
  std::string out;
  for (const auto& f : v.files) out += " -f " + f;
  if (v.project) out += " -p " + *v.project;
  if (v.project_dir) out += " -d " + *v.project_dir;
  for (const auto& f : v.env_files) out += " --env-file " + f;
  for (const auto& e : v.env) out += " env " + e;
  if (v.dir) out += " in " + *v.dir;
  return out;
}

// The tmux panes a kill closes: what closes, -a, -t, and the server asked.
inline std::string panes_text(const Target::Panes& v) {
  static const std::map<Target::Panes::Scope, std::string> scopes{{Target::Panes::Scope::Server, "server"},
                                                                  {Target::Panes::Scope::Session, "session"},
                                                                  {Target::Panes::Scope::Window, "window"},
                                                                  {Target::Panes::Scope::Pane, "pane"}};
  std::string out = scopes.at(v.scope);
  if (v.others) out += " others";
  if (v.target) out += " -t " + *v.target;
  for (const auto& w : v.server) out += " " + w;
  return out;
}

// One line per plan: targets in order, then dirs and the mark when present.
inline std::string describe(const Plan& p) {
  std::string out;
  auto sep = [&]() {
    if (!out.empty()) out += "; ";
  };
  for (const auto& t : p.targets) {
    sep();
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, Target::Container>) {
            out += "container " + v.name;
          } else if constexpr (std::is_same_v<T, Target::Volume>) {
            out += "volume " + v.name;
          } else if constexpr (std::is_same_v<T, Target::Compose>) {
            out += "compose" + compose_text(v);
          } else if constexpr (std::is_same_v<T, Target::Pid>) {
            out += "pid " + std::to_string(v.pid);
          } else if constexpr (std::is_same_v<T, Target::PidFile>) {
            out += "pidfile " + v.path;
          } else if constexpr (std::is_same_v<T, Target::Pattern>) {
            out += "pattern " + pattern_text(v);
          } else if constexpr (std::is_same_v<T, Target::Port>) {
            out += "port " + v.spec;
            for (const auto& s : v.states) out += " -s " + s;
          } else {
            out += "tmux " + panes_text(v);
          }
        },
        t.kind);
  }
  if (!p.dirs.empty()) {
    sep();
    out += "dirs";
    for (const auto& d : p.dirs) out += " " + d;
  }
  if (p.elevated) {
    sep();
    out += "elevated";
  }
  if (p.unknown) {
    sep();
    switch (*p.unknown) {
      case Unknown::Containers:
        out += "?containers";
        break;
      case Unknown::Prune:
        out += "?prune";
        break;
      case Unknown::Processes:
        out += "?processes";
        break;
    }
  }
  return out;
}

struct PlanCase {
  std::string command;
  std::string plan;
};

inline void expect_plans(Shell shell, const std::vector<PlanCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(describe(protect::plan(c.command, shell)), c.plan) << c.command;
}

}  // namespace quor_remote::test_util
