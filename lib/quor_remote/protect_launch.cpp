// How the commands of a text are started: through sudo, doas, su, runuser, pkexec,
// xargs and parallel, and by the package runners (npx, npm exec, pnpm dlx, bunx...).
#include "quor_remote/protect_detail.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quor_remote/danger.hpp"
#include "quor_remote/stop_words.hpp"
#include "quor_remote/wrappers.hpp"

namespace quor_remote::protect::detail {

namespace {

// ---- launchers ----------------------------------------------------------------------------

// The sh reader passes over sudo, doas, su, runuser, pkexec, xargs and parallel to
// reach the program they start, and so forgets them. To learn which commands run
// through them, and with which options, the text is read once more with those program
// words marked, so that the reader keeps them as programs of their own.
constexpr std::string_view kMark = "\uE000";
constexpr std::array<std::string_view, 7> kLaunchers = {"sudo", "doas", "su", "runuser", "pkexec", "xargs", "parallel"};

bool name_char(char c) { return ident_char(c) || c == '.' || c == '-'; }

// `text` begins with `lower` whatever the case of its ASCII letters.
bool starts_without_case(std::string_view text, std::string_view lower) {
  if (text.size() < lower.size()) return false;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// A launcher's name stands at `at` as a whole word, or the end of a path, possibly
// with a Windows program ending: its length, else 0.
std::size_t launcher_at(std::string_view text, std::size_t at) {
  // The first letters of the launchers' names: any other byte begins none.
  static constexpr auto kFirst = [] {
    std::array<bool, 256> table{};
    for (auto name : kLaunchers) {
      table[static_cast<unsigned char>(name[0])] = true;
      table[static_cast<unsigned char>(name[0] - 'a' + 'A')] = true;
    }
    return table;
  }();
  if (!kFirst[static_cast<unsigned char>(text[at])]) return 0;
  if (at > 0 && name_char(text[at - 1])) return 0;
  auto ends = [](std::string_view rest) { return rest.empty() || !name_char(rest.front()); };
  for (auto name : kLaunchers) {
    if (!starts_without_case(text.substr(at), name)) continue;
    auto rest = text.substr(at + name.size());
    if (ends(rest)) return name.size();
    for (std::string_view ending : {".exe", ".com", ".bat", ".cmd"})
      if (starts_without_case(rest, ending) && ends(rest.substr(4))) return name.size();
  }
  return 0;
}

std::string unmarked(std::string_view w) {
  std::string out(w);
  for (auto at = out.find(kMark); at != std::string::npos; at = out.find(kMark, at)) out.erase(at, kMark.size());
  return out;
}

void add_launched(const Cmd& cmd, Launch launch, Launches& out, std::size_t depth) {
  std::optional<std::string_view> launcher;
  for (auto name : kLaunchers)
    if (cmd.name.size() == name.size() + kMark.size() && cmd.name.starts_with(name) && cmd.name.ends_with(kMark))
      launcher = name;
  if (!launcher) {
    Cmd plain;
    plain.name = unmarked(cmd.name);
    for (const auto& a : cmd.args) plain.args.push_back(unmarked(a));
    out.add(std::move(plain), std::move(launch));
    return;
  }
  if (depth >= danger::kMaxDepth) {
    out.obscured = true;
    return;
  }
  Words words{std::string(*launcher)};
  words.insert(words.end(), cmd.args.begin(), cmd.args.end());
  auto skip = wrappers::skip(*launcher, words, 0);
  if (!skip) return;
  if (*launcher == "xargs" || *launcher == "parallel") {
    // parallel with no command of its own runs its input lines and feeds them nothing.
    if (!skip->script || skip->fed) {
      Words options;
      for (std::size_t i = 1; i < skip->next && i < words.size(); ++i) options.push_back(unmarked(words[i]));
      launch.feeders.emplace_back(std::string(*launcher), std::move(options));
    }
  } else {
    launch.elevated = true;
  }
  danger::Parsed started;
  if (skip->script)
    danger::parse(*skip->script, 0, started);  // su -c, parallel: a shell runs it
  else
    danger::push_command(Words(words.begin() + static_cast<std::ptrdiff_t>(std::min(skip->next, words.size())),
                               words.end()),
                         0, started);
  for (const auto& c : started.cmds) add_launched(c, launch, out, depth + 1);
}

}  // namespace

Launches launches(std::string_view text) {
  Launches out;
  if (text.find(kMark) != std::string_view::npos) {
    out.obscured = true;
    return out;
  }
  // The text as far as quotes and escapes go: a launcher name found here that is not
  // written plainly in the text cannot be marked.
  std::string bare;
  std::vector<std::size_t> from;
  bare.reserve(text.size());
  from.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;
    } else if (c != '"' && c != '\'' && c != '\\') {
      bare += c;
      from.push_back(i);
    }
  }
  std::vector<std::size_t> marks;  // text positions after a launcher name
  for (std::size_t j = 0; j < bare.size(); ++j) {
    auto len = launcher_at(bare, j);
    if (len == 0) continue;
    if (from[j + len - 1] - from[j] != len - 1) {
      out.obscured = true;
      return out;
    }
    marks.push_back(from[j + len - 1] + 1);
    j += len - 1;
  }
  if (marks.empty()) return out;
  std::string marked;
  std::size_t at = 0;
  for (auto m : marks) {
    marked.append(text.substr(at, m - at));
    marked.append(kMark);
    at = m;
  }
  marked.append(text.substr(at));
  danger::Parsed reading;
  danger::parse(marked, 0, reading);
  for (const auto& c : reading.cmds) add_launched(c, Launch{}, out, 0);
  return out;
}

namespace {

// ---- package runners ------------------------------------------------------------------

// The words from `i` on as the command that a package runner starts: the package's
// program, then its arguments.
Words package_command(const Words& a, std::size_t i) {
  Words out{wrappers::package_program(a[i])};
  out.insert(out.end(), a.begin() + static_cast<std::ptrdiff_t>(i) + 1, a.end());
  return out;
}

}  // namespace

// A package runner runs any program it finds (npx kill 1234, pnpm exec sudo kill
// ...): what follows its options is the command it runs, read as a wrapper's words
// are; a program word that is a whole command line is run by a shell. After an
// option the runner may give a value, a program that leaves its words unrun may be
// that value, and the command then begins at the next word.
std::optional<PackageRun> package_run(const Cmd& cmd) {
  auto from = wrappers::package_words(cmd.name, cmd.args);
  if (!from) return std::nullopt;
  const auto& a = cmd.args;
  bool sure = true;  // the next operand is the program, no option's value
  for (std::size_t i = *from; i < a.size(); ++i) {
    const auto& w = a[i];
    if (is_one_of(w, {"-c", "--call", "--shell-mode"}) && i + 1 < a.size()) {
      // pnpm's shell mode runs all the words after it as one line; -c of npx and npm one word.
      if (cmd.name != "pnpm") return PackageRun{a[i + 1], {}};
      std::string line;
      for (std::size_t j = i + 1; j < a.size(); ++j) line += (j > i + 1 ? " " : "") + a[j];
      return PackageRun{line, {}};
    }
    if (w.starts_with("--call=")) return PackageRun{w.substr(7), {}};
    if (dash_word(w)) {
      auto option = wrappers::runner_option(cmd.name, w);
      bool valued = option == wrappers::RunnerOption::Valued;
      sure = w == "--" || valued || w.find('=') != std::string::npos || option == wrappers::RunnerOption::Flag;
      if (valued) ++i;
      continue;
    }
    auto words = package_command(a, i);
    danger::Cmd started;
    started.name = words.front();
    started.args.assign(words.begin() + 1, words.end());
    if (!sure && stop_words::leaves_unrun(started)) {
      sure = true;
      continue;
    }
    if (shell_syntax(w)) {
      std::string line = w;
      for (std::size_t j = i + 1; j < a.size(); ++j) line += " " + a[j];
      return PackageRun{line, {}};
    }
    return PackageRun{std::nullopt, std::move(words)};
  }
  return std::nullopt;
}
// Whether something may be stopped when an option parallel does not know takes the
// word after it as its value (a newer parallel's may): `cmd`'s program word is then
// that value, and its arguments are parallel's words again, to be read the same way
// at the next such option.
bool stops_past_unknown_option(const Cmd& cmd) {
  Words words{"parallel"};
  words.insert(words.end(), cmd.args.begin(), cmd.args.end());
  for (std::size_t shifts = 0; shifts < danger::kMaxDepth; ++shifts) {
    danger::Parsed run;
    danger::push_command(words, 0, run);
    if (std::any_of(run.cmds.begin(), run.cmds.end(), [](const Cmd& c) { return may_stop(c); })) return true;
    auto read = wrappers::parallel_options(words, 0);
    if (!read.unknown || read.next >= words.size()) return false;
    words.erase(words.begin() + 1, words.begin() + static_cast<std::ptrdiff_t>(read.next) + 1);
  }
  return false;
}

// `cmd` is started by a parallel that met an option it does not know.
bool past_unknown_parallel_option(const Cmd& cmd, const Launches& started) {
  if (!cmd.via_xargs) return false;
  auto launch = started.of(cmd);
  if (!launch) return true;
  return std::any_of(launch->feeders.begin(), launch->feeders.end(), [](const auto& feeder) {
    if (feeder.first != "parallel") return false;
    Words words{"parallel"};
    words.insert(words.end(), feeder.second.begin(), feeder.second.end());
    return wrappers::parallel_options(words, 0).unknown;
  });
}

namespace {

// The package managers' own commands: any other word after yarn, pnpm or bun names a
// script of the package (or, failing one, a program it installed).
bool manager_command(std::string_view manager, std::string_view w) {
  static constexpr std::string_view kYarn[] = {
      "access", "add",     "audit",   "autoclean", "bin",       "cache",     "check",    "config",  "create",
      "dedupe", "dlx",     "exec",    "explain",   "generate-lock-entry",  "global",   "help",    "import",
      "info",   "init",    "install", "licenses",  "link",      "list",      "login",    "logout",  "node",
      "npm",    "outdated", "owner",  "pack",      "patch",     "patch-commit", "plugin", "policies", "publish",
      "rebuild", "remove", "run",     "search",    "set",       "stage",     "tag",      "team",    "unlink",
      "unplug", "up",      "upgrade", "version",   "versions",  "why",     "upgrade-interactive", "workspace",
      "workspaces", "constraints", "update"};
  static constexpr std::string_view kPnpm[] = {
      "add",     "audit",   "bin",     "c",        "config",   "create",   "deploy",   "dlx",      "doctor",
      "env",     "exec",    "fetch",   "help",     "i",        "import",   "init",     "install",  "install-test",
      "it",      "licenses", "link",   "list",     "ln",       "ls",       "outdated", "pack",     "patch",
      "patch-commit", "patch-remove", "prune", "publish", "rb", "rebuild", "remove",  "rm",       "root",
      "run",     "run-script", "self-update", "server", "setup", "store",   "test",     "t",        "tst",
      "start",   "stop",    "restart", "un",       "uninstall", "unlink",   "up",       "update",   "why"};
  static constexpr std::string_view kBun[] = {
      "a",       "add",    "audit",  "build",  "c",     "completions", "create", "exec",    "i",      "info",
      "init",    "install", "link",  "outdated", "patch", "pm",        "publish", "r",      "remove", "repl",
      "rm",      "run",    "test",   "update", "upgrade", "x",         "unlink", "why",     "feedback"};
  auto in = [w](const auto& list) { return std::find(std::begin(list), std::end(list), w) != std::end(list); };
  if (manager == "yarn") return in(kYarn);
  if (manager == "pnpm") return in(kPnpm);
  return in(kBun);
}

}  // namespace

std::optional<ScriptRun> package_script(const Cmd& cmd) {
  const auto& m = cmd.name;
  const auto& a = cmd.args;
  if (!is_one_of(m, {"npm", "yarn", "pnpm", "bun"})) return std::nullopt;
  ScriptRun out;
  std::size_t workspaces = 0;  // -w names, each a package of its own
  // The manager's options, wherever they stand before "--".
  std::vector<std::size_t> operands;
  std::size_t end = a.size();
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto& w = a[i];
    if (w == "--") {
      end = i;
      break;
    }
    if (!dash_word(w)) {
      operands.push_back(i);
      continue;
    }
    auto eq = w.find('=');
    std::string option = w.substr(0, eq);
    auto value = [&]() -> std::string {
      if (eq != std::string::npos) return w.substr(eq + 1);
      return i + 1 < a.size() ? a[++i] : std::string();
    };
    if ((m == "npm" && (option == "--prefix" || option == "-C")) || ((m == "yarn" || m == "bun") && option == "--cwd") ||
        (m == "pnpm" && (option == "-C" || option == "--dir"))) {
      out.dir = value();
    } else if (m == "npm" && (option == "-w" || option == "--workspace")) {
      out.dir = value();
      ++workspaces;
    } else if (is_one_of(option, {"-ws", "--workspaces", "-r", "--recursive"}) ||
               ((m == "pnpm" || m == "bun") && (option == "--filter" || option == "-F"))) {
      if (option == "--filter" || option == "-F") value();
      out.workspaces = true;
    } else if (eq == std::string::npos && wrappers::runner_option(m, w) == wrappers::RunnerOption::Valued) {
      ++i;
    }
  }
  if (workspaces > 1) out.workspaces = true;
  if (operands.empty()) return std::nullopt;
  const auto& sub = a[operands.front()];
  std::size_t name_at = operands.front();
  bool implicit = false;  // the manager may run a program of that name instead
  if (is_one_of(sub, {"run", "run-script", "rum", "urn"}) && (m == "npm" || m == "pnpm" || sub == "run")) {
    if (operands.size() < 2) return std::nullopt;  // lists the scripts
    name_at = operands[1];
    implicit = m == "yarn" || m == "bun";
  } else if (is_one_of(sub, {"start", "stop", "test", "t", "tst", "restart"}) && (m == "npm" || m == "pnpm" ||
                                                                                  (m == "yarn" && sub != "t" && sub != "tst"))) {
    out.name = sub == "t" || sub == "tst" ? "test" : sub;
  } else if (m == "yarn" && (sub == "workspace" || sub == "workspaces")) {
    // yarn workspace NAME run X, yarn workspaces foreach run X: packages chosen by name.
    out.workspaces = true;
    auto run = std::find_if(operands.begin() + 1, operands.end(), [&](std::size_t k) { return a[k] == "run"; });
    std::size_t skip = sub == "workspace" ? 2 : 1;
    if (run != operands.end() && run + 1 != operands.end())
      name_at = *(run + 1);
    else if (operands.size() > skip && sub == "workspace")
      name_at = operands[skip];
    else
      return std::nullopt;
    implicit = true;
  } else if (m != "npm" && !manager_command(m, sub)) {
    implicit = true;
  } else {
    return std::nullopt;
  }
  if (out.name.empty()) out.name = a[name_at];
  // bun run index.ts, bun ./script.js: a file, not a script.
  if (m == "bun" && out.name.find_first_of("./") != std::string::npos) return std::nullopt;
  // What follows the name is handed to the script; npm keeps the options before "--".
  for (std::size_t i = name_at + 1; i < a.size(); ++i)
    if (i > end || (i < end && (m != "npm" || !dash_word(a[i])))) out.args.push_back(a[i]);
  if (implicit) {
    Words program{out.name};
    program.insert(program.end(), out.args.begin(), out.args.end());
    out.program = std::move(program);
  }
  return out;
}

}  // namespace quor_remote::protect::detail
