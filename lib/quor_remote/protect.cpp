// The protection verdict: each target of the plan asked of the host in turn, with the
// refusal texts; and the path and wildcard helpers that the host's answers are
// compared with. What each kind of command stops is read in the protect_*.cpp files.
#include "quor_remote/protect.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quor_remote/check_util.hpp"
#include "quor_remote/invocation.hpp"
#include "quor_remote/json.hpp"
#include "quor_remote/policy_text.hpp"
#include "quor_remote/protect_detail.hpp"
#include "quor_remote/unicode.hpp"

namespace quor_remote::protect {
namespace {

using detail::ascii_letter;
using detail::Words;

// ---- verdict --------------------------------------------------------------------------

constexpr std::string_view kOpening = "이 러너는 이 명령을 돌리지 않습니다";
constexpr std::string_view kAdviceA =
    "지우거나 멈추지 말고, 이 폴더의 compose 에서 container_name·볼륨 이름·포트를 다른 값으로 바꿔 새로 띄우세요"
    "(이 폴더에서 만든 것만 지우고 멈출 수 있습니다)";
constexpr std::string_view kAdviceB =
    "compose 파일의 name: 이나 -p 로 이 폴더만의 프로젝트 이름을 주고, container_name·볼륨 이름·포트도 겹치지 않게 "
    "바꾸세요";
constexpr std::string_view kAdviceE = "컨테이너·볼륨 이름을 명령에 직접 적으세요(이 폴더에서 만든 것만 됩니다)";
constexpr std::string_view kAdviceF = "이 폴더에서 만든 컨테이너·볼륨 이름을 직접 적어 지우세요";

std::string_view advice_c(Shell shell) {
  if (shell.windows())
    return "이 대화에서 띄운 프로세스의 PID 만 Stop-Process -Id <PID> 로 끄고, 포트가 겹치면 이 앱의 포트를 다른 "
           "값으로 "
           "바꾸세요";
  return "이 폴더에서 띄운 프로세스의 PID 만 kill <PID> 로 끄고, 포트가 겹치면 이 앱의 포트를 다른 값으로 바꾸세요";
}

std::string_view advice_d(Shell shell) {
  if (shell.windows())
    return "Get-Process 나 Get-NetTCPConnection -LocalPort <포트> 로 PID 를 확인한 뒤 이 대화에서 띄운 것만 "
           "Stop-Process -Id <PID> 로 끄세요";
  return "pgrep 이나 lsof -ti:<포트> 로 PID 를 확인한 뒤 이 폴더에서 띄운 것만 kill <PID> 로 끄세요";
}

constexpr std::string_view kOthers = "다른 작업의 컨테이너·볼륨이라 막았습니다";
constexpr std::string_view kUnknownProcesses = "끌 프로세스를 미리 알 수 없어 막았습니다";
constexpr std::string_view kProcessLookup = "끌 프로세스를 확인하지 못해 막았습니다";
constexpr std::string_view kComposeUnsure = "compose 프로젝트가 이 폴더의 것인지 확인하지 못해 막았습니다";

std::string refusal(std::string_view reason, std::string_view detail, std::string_view advice) {
  std::string out(kOpening);
  out += "(";
  out += reason;
  if (!detail.empty()) {
    out += ": ";
    out += detail;
  }
  out += "). ";
  out += advice;
  return out;
}

// "{} 은 …" style details: the value put in front of the fixed rest.
std::string with_value(std::string_view value, std::string_view rest) { return std::string(value) + std::string(rest); }

// The project check; none when the project is this folder's.
std::optional<std::string> check_project(const std::string& project, const std::string& root, bool widened,
                                         Probe& probe) {
  auto dirs = probe.project_dirs(project);
  if (!dirs) return refusal(kComposeUnsure, project, kAdviceA);
  if (std::any_of(dirs->begin(), dirs->end(), [&](const std::string& d) { return !under(d, root); }))
    return refusal("다른 폴더가 같은 compose 프로젝트 이름을 쓰고 있어 막았습니다", project, kAdviceB);
  if (!dirs->empty() || !widened) return std::nullopt;
  auto name = probe.compose_name(Target::Compose{});
  if (project == compose_default(root)) return std::nullopt;
  if (const auto* found = std::get_if<Found<std::string>>(&name); found && found->facts == project) return std::nullopt;
  if (probe.made(project)) return std::nullopt;
  return refusal(kOthers, with_value(project, " 프로젝트는 이 폴더의 것이 아님"), kAdviceA);
}

// The facts of a found container or volume; none when there are none to look at,
// with `verdict` then set: nothing for an absent object, the refusal `unsure` (with
// the name) when the host cannot tell.
template <class T>
const T* found_facts(const Answer<T>& answer, std::string_view unsure, std::string_view name,
                     std::optional<std::string>& verdict) {
  if (std::holds_alternative<Unsure>(answer)) verdict = refusal(unsure, name, kAdviceA);
  const auto* found = std::get_if<Found<T>>(&answer);
  return found == nullptr ? nullptr : &found->facts;
}

std::optional<std::string> check_container(const std::string& written, const std::string& root, Probe& probe) {
  auto answer = probe.container(written);
  std::optional<std::string> verdict;
  const auto* facts =
      found_facts(answer, "컨테이너가 이 폴더에서 만든 것인지 확인하지 못해 막았습니다", written, verdict);
  if (facts == nullptr) return verdict;
  if (facts->workdir && under(*facts->workdir, root)) return std::nullopt;
  std::string_view bare = facts->name;
  while (bare.starts_with('/')) bare.remove_prefix(1);
  if (probe.made(facts->id) || probe.made(bare) || probe.made(written)) return std::nullopt;
  return refusal(kOthers, with_value(written, " 은 이 폴더 밖에서 만든 것"), kAdviceA);
}

std::optional<std::string> check_volume(const std::string& name, const std::string& root, Probe& probe) {
  auto answer = probe.volume_project(name);
  std::optional<std::string> verdict;
  const auto* project = found_facts(answer, "볼륨이 이 폴더에서 만든 것인지 확인하지 못해 막았습니다", name, verdict);
  if (project == nullptr) return verdict;
  if (*project) return check_project(**project, root, true, probe);
  if (probe.made(name)) return std::nullopt;
  return refusal(kOthers, with_value(name, " 은 이 폴더에서 만든 볼륨이 아님"), kAdviceA);
}

// A path of the command as the folder sees it: a relative one lies below `dir`.
std::string from_dir(const std::optional<std::string>& dir, std::string_view path) {
  bool absolute = path.starts_with('/') || path.starts_with('\\') || path.starts_with('~') ||
                  (path.size() >= 2 && path[1] == ':');
  if (!dir || path.empty() || absolute) return std::string(path);
  return *dir + "/" + std::string(path);
}

std::optional<std::string> check_compose(const Target::Compose& c, const std::string& root, Probe& probe) {
  Words paths = c.files;
  if (c.project_dir) paths.push_back(*c.project_dir);
  paths.insert(paths.end(), c.env_files.begin(), c.env_files.end());
  std::optional<std::string> env_project;
  for (const auto& pair : c.env) {
    std::string_view v = pair;
    auto eq = v.find('=');
    auto name = v.substr(0, eq);
    auto value = v.substr(eq + 1);
    if (name == "COMPOSE_PROJECT_NAME") env_project = std::string(value);
    if (name == "COMPOSE_FILE" || name == "COMPOSE_ENV_FILES")
      for (std::size_t at = 0; at <= value.size();) {
        auto cut = value.find_first_of(":;,", at);
        auto piece = value.substr(at, cut == std::string_view::npos ? std::string_view::npos : cut - at);
        if (!piece.empty()) paths.emplace_back(piece);
        if (cut == std::string_view::npos) break;
        at = cut + 1;
      }
  }
  bool outside = (c.dir && outside_path_word(*c.dir)) ||
                 std::any_of(paths.begin(), paths.end(),
                             [&](const std::string& f) { return outside_path_word(from_dir(c.dir, f)); });
  if (outside) return refusal(kOthers, "이 폴더 밖의 compose 파일", kAdviceA);
  std::string project;
  if (c.project) {
    project = *c.project;
  } else if (env_project) {
    // The variable names the project even where no compose file is found.
    project = *env_project;
  } else {
    auto name = probe.compose_name(c);
    // Only a missing compose file leaves nothing to protect; a tool that cannot say
    // which project the files make confirms nothing.
    if (std::holds_alternative<Absent>(name)) return std::nullopt;
    if (std::holds_alternative<Unsure>(name)) return refusal(kComposeUnsure, "", kAdviceA);
    project = std::get<Found<std::string>>(name).facts;
  }
  return check_project(project, root, false, probe);
}

std::optional<std::string> check_pids(std::vector<std::uint32_t> pids, const std::string& root, Shell shell,
                                      Probe& probe) {
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  for (auto pid : pids) {
    if (probe.own_pid(pid)) continue;
    auto answer = probe.process(pid);
    if (std::holds_alternative<Absent>(answer)) continue;
    auto number = std::to_string(pid);
    if (std::holds_alternative<Unsure>(answer))
      return refusal("프로세스가 이 폴더에서 띄운 것인지 확인하지 못해 막았습니다", "PID " + number, advice_c(shell));
    const auto& facts = std::get<Found<ProcessFacts>>(answer).facts;
    if (facts.cwd && under(*facts.cwd, root)) continue;
    if (facts.command && mentions(*facts.command, root)) continue;
    return refusal("다른 작업의 프로세스라 막았습니다", "PID " + number + " 는 이 폴더 밖에서 띄운 것",
                   advice_c(shell));
  }
  return std::nullopt;
}

// The tmux kill command of the panes, for a refusal.
std::string tmux_kill_text(const Target::Panes& panes) {
  using Scope = Target::Panes::Scope;
  std::string out = "tmux";
  for (const auto& w : panes.server) out += " " + w;
  switch (panes.scope) {
    case Scope::Server:
      return out + " kill-server";
    case Scope::Session:
      out += " kill-session";
      break;
    case Scope::Window:
      out += " kill-window";
      break;
    case Scope::Pane:
      out += " kill-pane";
      break;
  }
  if (panes.others) out += " -a";
  if (panes.target) out += " -t " + *panes.target;
  return out;
}

// ---- package scripts ------------------------------------------------------------------

// Scripts that run scripts (npm run a -> npm run b) are followed this deep.
constexpr std::size_t kMaxScriptDepth = 4;
// A package folder is looked for this many folders up.
constexpr std::size_t kMaxFolderDepth = 64;

// `path` as the folder sees it when it is written in the package folder `dir`.
std::optional<std::string> in_dir(const std::optional<std::string>& dir, const std::optional<std::string>& path) {
  if (!path) return dir;
  return from_dir(dir, *path);
}

// The plan of a script run in the package folder `dir`: its relative paths and folders
// then lie below that folder.
void move_into(Plan& p, const std::optional<std::string>& dir) {
  if (!dir) return;
  for (auto& d : p.dirs) d = from_dir(dir, d);
  for (auto& t : p.targets) {
    if (auto* f = std::get_if<Target::PidFile>(&t.kind)) f->path = from_dir(dir, f->path);
    if (auto* c = std::get_if<Target::Compose>(&t.kind)) c->dir = in_dir(dir, c->dir);
    if (auto* s = std::get_if<Target::Script>(&t.kind)) s->dir = in_dir(dir, s->dir);
  }
}

// The scripts of a package.json text; none when it is no JSON object or its scripts
// are not texts.
std::optional<std::map<std::string, std::string>> scripts_of(const std::string& manifest) {
  auto json = parse_json(manifest);
  if (!json || !json->is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  auto scripts = json->find("scripts");
  if (scripts == json->end()) return out;
  if (!scripts->is_object()) return std::nullopt;
  for (const auto& [name, text] : scripts->items()) {
    if (!text.is_string()) return std::nullopt;
    out.emplace(name, text.get<std::string>());
  }
  return out;
}

void take_scripts(Plan& p, Probe& probe, std::size_t depth);

// The package folder a manager runs a script of when it is started in `dir`: the
// nearest folder from `dir` up to the runner's folder that holds a package.json, with
// the package.json texts there. Absent: there is none; above the runner's folder
// nothing is looked at.
std::pair<std::optional<std::string>, Answer<std::vector<std::pair<std::string, std::string>>>> package_of(
    const Target::Script& s, Probe& probe) {
  auto dir = s.dir;
  std::optional<std::string> root;
  for (std::size_t up = 0;; ++up) {
    auto answer = probe.package_manifests(dir.value_or(""), s.workspaces);
    if (!std::holds_alternative<Absent>(answer) || !dir || up >= kMaxFolderDepth) return {dir, std::move(answer)};
    auto slashed = *dir;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    auto parent = std::filesystem::path(slashed).lexically_normal().parent_path().generic_string();
    if (parent.starts_with('/') || (parent.size() >= 2 && parent[1] == ':')) {
      if (!root) root = probe.root();
      if (!under(parent, *root)) return {dir, std::move(answer)};
    }
    if (parent == slashed || parent == ".." || parent.ends_with("/..")) return {dir, std::move(answer)};
    dir = parent.empty() || parent == "." ? std::nullopt : std::optional<std::string>(parent);
  }
}

// Puts the targets of the package scripts a command runs by name in their place,
// read from the package.json files the host gives. A script that is not there runs
// nothing (the manager stops with an error); a file that cannot be read leaves the
// processes unknown.
void take_script(const Target::Script& s, Plan& p, std::vector<Target>& out, Probe& probe, std::size_t depth) {
  if (depth >= kMaxScriptDepth) {
    p.unknown = Unknown::Processes;
    return;
  }
  auto [package_dir, answer] = package_of(s, probe);
  if (std::holds_alternative<Unsure>(answer)) {
    p.unknown = Unknown::Processes;
    return;
  }
  const auto* found = std::get_if<Found<std::vector<std::pair<std::string, std::string>>>>(&answer);
  if (found == nullptr) return;
  for (const auto& [sub, manifest] : found->facts) {
    auto scripts = scripts_of(manifest);
    if (!scripts) {
      p.unknown = Unknown::Processes;
      continue;
    }
    auto dir = sub.empty() ? package_dir : in_dir(package_dir, sub);
    // The script with the words handed to it, and the pre- and post- scripts around it.
    auto run = [&](const std::string& name, const std::vector<std::string>& args) {
      auto script = scripts->find(name);
      if (script == scripts->end()) return false;
      std::string line = script->second;
      for (const auto& a : args) {
        line += ' ';
        line += check_util::sh_quoted(a);
      }
      auto inner = plan(line, s.shell);
      move_into(inner, dir);
      take_scripts(inner, probe, depth + 1);
      for (auto& t : inner.targets) out.push_back(std::move(t));
      p.dirs.insert(p.dirs.end(), inner.dirs.begin(), inner.dirs.end());
      if (inner.unknown) p.unknown = inner.unknown;
      p.elevated = p.elevated || inner.elevated;
      return true;
    };
    auto with_hooks = [&](const std::string& name, const std::vector<std::string>& args) {
      run(std::string("pre").append(name), {});
      bool main = run(name, args);
      run(std::string("post").append(name), {});
      return main;
    };
    // npm restart without a restart script stops and starts the package.
    if (!with_hooks(s.name, s.args) && s.name == "restart") {
      with_hooks("stop", {});
      with_hooks("start", {});
    }
  }
}

void take_scripts(Plan& p, Probe& probe, std::size_t depth) {
  if (std::none_of(p.targets.begin(), p.targets.end(),
                   [](const Target& t) { return std::holds_alternative<Target::Script>(t.kind); }))
    return;
  std::vector<Target> out;
  auto targets = std::move(p.targets);
  for (auto& t : targets) {
    if (const auto* s = std::get_if<Target::Script>(&t.kind))
      take_script(*s, p, out, probe, depth);
    else
      out.push_back(std::move(t));
  }
  p.targets = std::move(out);
}

// ---- path forms -----------------------------------------------------------------------

std::string path_form(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.starts_with("//?/UNC/"))
    p = "//" + p.substr(8);
  else if (p.starts_with("//?/"))
    p.erase(0, 4);
  bool drive = p.size() >= 2 && ascii_letter(p[0]) && p[1] == ':';
  if ((p.size() >= 2 && drive) || p.starts_with("//")) p = unicode::to_lower(p);
  return p;
}

std::string dir_form(std::string_view path) {
  auto p = path_form(path);
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

// Matches a class body (the characters between "[" and "]") against one character.
bool class_match(std::u32string_view members, char32_t c) {
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 2 < members.size() && members[i + 1] == U'-') {
      if (c >= members[i] && c <= members[i + 2]) return true;
      i += 2;
      continue;
    }
    if (members[i] == c) return true;
  }
  return false;
}

}  // namespace
Plan plan(std::string_view command, Shell shell) {
  return shell.windows() ? detail::plan_windows(command, shell) : detail::plan_sh(command);
}

std::optional<std::string> judge(std::string_view command, Shell shell, Probe& probe) {
  auto p = plan(command, shell);
  if (p.empty()) return std::nullopt;
  take_scripts(p, probe, 0);
  if (p.empty()) return std::nullopt;
  if (p.unknown) {
    switch (*p.unknown) {
      case Unknown::Containers:
        return refusal("지우거나 멈출 컨테이너·볼륨을 미리 알 수 없어 막았습니다", "", kAdviceE);
      case Unknown::Prune:
        return refusal("이 폴더 밖의 멈춘 컨테이너·볼륨까지 지우는 명령이라 막았습니다", "", kAdviceF);
      case Unknown::Processes:
        return refusal(kUnknownProcesses, "", advice_d(shell));
    }
  }
  if (p.elevated && !probe.superuser()) return refusal(kUnknownProcesses, "", advice_d(shell));
  auto root = probe.root();
  std::vector<std::uint32_t> pids;
  for (const auto& target : p.targets) {
    std::optional<std::string> refused;
    std::visit(
        [&](const auto& t) {
          using T = std::decay_t<decltype(t)>;
          if constexpr (std::is_same_v<T, Target::Container>) {
            refused = check_container(t.name, root, probe);
          } else if constexpr (std::is_same_v<T, Target::Volume>) {
            refused = check_volume(t.name, root, probe);
          } else if constexpr (std::is_same_v<T, Target::Compose>) {
            refused = check_compose(t, root, probe);
          } else if constexpr (std::is_same_v<T, Target::Pid>) {
            pids.push_back(t.pid);
          } else if constexpr (std::is_same_v<T, Target::PidFile>) {
            auto found = probe.pid_file(t.path, p.dirs);
            if (!found)
              refused =
                  refusal(kUnknownProcesses, with_value(t.path, " 는 이 폴더 안의 PID 파일이 아님"), advice_c(shell));
            else
              pids.insert(pids.end(), found->begin(), found->end());
          } else if constexpr (std::is_same_v<T, Target::Pattern>) {
            auto found = probe.pattern_pids(t);
            if (!found)
              refused = refusal(kProcessLookup, t.pattern, advice_c(shell));
            else
              pids.insert(pids.end(), found->begin(), found->end());
          } else if constexpr (std::is_same_v<T, Target::Port>) {
            auto found = probe.port_pids(t);
            if (!found)
              refused = refusal(kProcessLookup, t.spec, advice_c(shell));
            else
              pids.insert(pids.end(), found->begin(), found->end());
          } else if constexpr (std::is_same_v<T, Target::Script>) {
            refused = refusal(kUnknownProcesses, "", advice_d(shell));  // every script was taken in its place
          } else {
            auto found = probe.pane_pids(t);
            if (!found)
              refused = refusal(kProcessLookup, tmux_kill_text(t), advice_c(shell));
            else
              pids.insert(pids.end(), found->begin(), found->end());
          }
        },
        target.kind);
    if (refused) return refused;
  }
  return check_pids(std::move(pids), root, shell, probe);
}

bool under(std::string_view path, std::string_view root) {
  auto r = dir_form(root);
  if (r.empty()) return false;
  auto p = dir_form(path);
  return p == r || (p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/');
}

bool mentions(std::string_view text, std::string_view root) {
  auto r = dir_form(root);
  if (r.empty()) return false;
  std::string copy(text);
  std::replace(copy.begin(), copy.end(), '\\', '/');
  if ((r.size() >= 2 && r[1] == ':') || r.starts_with("//")) copy = unicode::to_lower(copy);
  std::size_t at = 0;
  while (true) {
    auto found = copy.find(r, at);
    if (found == std::string::npos) return false;
    auto after = found + r.size();
    if (after == copy.size()) return true;
    auto step = unicode::next(copy, after);
    if (step.cp == U'/' || unicode::is_white_space(step.cp) || step.cp == U'"' || step.cp == U'\'' || step.cp == U':' ||
        step.cp == U';' || step.cp == U'=' || step.cp == U',')
      return true;
    at = after;
  }
}

std::string compose_default(std::string_view root) {
  std::string p(root);
  std::replace(p.begin(), p.end(), '\\', '/');
  while (!p.empty() && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  auto last = slash == std::string::npos ? p : p.substr(slash + 1);
  return project_name_chars(unicode::ascii_lower(last));
}

bool glob(std::string_view pattern, std::string_view text) {
  auto pat = unicode::decode(unicode::to_lower(pattern));
  auto txt = unicode::decode(unicode::to_lower(text));
  // One pattern element at `p`: how far it reaches and whether it matches `c`.
  auto element = [&](std::size_t p, char32_t c, std::size_t& next) {
    if (pat[p] == U'?') {
      next = p + 1;
      return true;
    }
    if (pat[p] == U'[') {
      auto close = pat.find(U']', p + 2);
      if (p + 1 < pat.size() && pat[p + 1] != U']' && close != std::u32string::npos) {
        next = close + 1;
        return class_match(std::u32string_view(pat).substr(p + 1, close - p - 1), c);
      }
    }
    next = p + 1;
    return pat[p] == c;
  };
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::u32string::npos;
  std::size_t star_text = 0;
  while (t < txt.size()) {
    std::size_t next = 0;
    if (p < pat.size() && pat[p] == U'*') {
      star = p++;
      star_text = t;
    } else if (p < pat.size() && element(p, txt[t], next)) {
      p = next;
      ++t;
    } else if (star != std::u32string::npos) {
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == U'*') ++p;
  return p == pat.size();
}

}  // namespace quor_remote::protect
