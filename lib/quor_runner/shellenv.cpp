#include "quor_runner/shellenv.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "quor_remote/unicode.hpp"
#include "quor_runner/os.hpp"
#include "quor_sys/background.hpp"
#include "quor_sys/process.hpp"
#include "quor_sys/sentinel.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace quor_runner::shellenv {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kShellLimit = std::chrono::seconds(8);
constexpr auto kWaitLimit = std::chrono::seconds(8) + std::chrono::seconds(2);
constexpr std::size_t kOutputLimit = std::size_t{16} << 20;
constexpr std::string_view kTerminal = "터미널에서 띄움";

enum class Phase { NotStarted, Running, Done };

struct State {
  Phase phase = Phase::NotStarted;
  std::optional<Outcome> outcome;
  std::shared_ptr<const EnvList> env;
  bool stopped = false;  // the program quits
  pid_t shell = 0;       // the login shell while it runs (leader of its group)
};

std::mutex g_mu;
std::condition_variable g_ready;
State g_state;

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void publish(std::optional<EnvList> list, const Outcome& outcome) {
  {
    std::lock_guard lock(g_mu);
    g_state.phase = Phase::Done;
    g_state.outcome = outcome;
    g_state.env = list ? std::make_shared<const EnvList>(std::move(*list)) : nullptr;
  }
  g_ready.notify_all();
}

bool regular_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<fs::path> pick_shell() {
  if (auto shell = env("SHELL")) {
    fs::path p(*shell);
    if (p.is_absolute() && regular_file(p)) return p;
  }
  for (const char* fallback : {"/bin/zsh", "/bin/bash"})
    if (regular_file(fallback)) return fs::path(fallback);
  return std::nullopt;
}

std::string hex128(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v != 0) {
    out.insert(out.begin(), "0123456789abcdef"[static_cast<int>(v & 0xf)]);
    v >>= 4;
  }
  return out;
}

std::string marker() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  unsigned __int128 value = ns > 0 ? static_cast<unsigned __int128>(ns) : 0;
  return "__QUOR_ENV_" + hex128(value) + "_" + std::to_string(::getpid()) + "__";
}

// The application's own environment as text pairs; entries that are not text are
// left out, as they are of the commands' environment.
EnvList own_environment() {
  EnvList out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || !quor_remote::unicode::valid_utf8(entry)) continue;
    out.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return out;
}

void put(EnvList& list, std::string name, std::string value) {
  for (auto& [n, v] : list) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  list.emplace_back(std::move(name), std::move(value));
}

bool skipped_name(std::string_view name) {
  return name.empty() || name.find_first_of("\r\n") != std::string_view::npos || name == "_" || name == "PWD" ||
         name == "SHLVL" || name == "OLDPWD" || name == "QUOR_RESOLVING_SHELL_ENV";
}

void probe_thread() {
  auto [list, outcome] = resolve();
  publish(std::move(list), outcome);
  write_log(outcome);
}

}  // namespace

std::string Outcome::line() const {
  struct Line {
    std::string operator()(const Skipped& s) const { return "로그인 셸 환경을 읽지 않았다(" + s.reason + ")"; }
    std::string operator()(const Read& r) const {
      char seconds[64];
      std::snprintf(seconds, sizeof seconds, "%.1f", std::chrono::duration<double>(r.took).count());
      return "로그인 셸 환경을 읽었다(변수 " + std::to_string(r.count) + "개, " + r.shell + ", " + seconds + "초)";
    }
    std::string operator()(const Failed& f) const {
      return "로그인 셸 환경을 읽지 못해 앱 환경을 그대로 쓴다(" + f.shell + ": " + f.error + ")";
    }
  };
  return std::visit(Line{}, value);
}

std::optional<std::string> skip_reason() {
  auto setting = env("QUOR_SHELL_ENV");
  if (setting == "on") return std::nullopt;
  if (setting == "off") return "QUOR_SHELL_ENV=off";
  if (env("QUOR_RESOLVING_SHELL_ENV")) return "셸 환경을 읽는 중에 뜸";
  if (auto term = env("TERM"); term && !term->empty()) return std::string(kTerminal);
  if (env("SHLVL")) return std::string(kTerminal);
  return std::nullopt;
}

std::pair<std::optional<EnvList>, Outcome> resolve() {
  auto shell = pick_shell();
  if (!shell) return {std::nullopt, Outcome{Failed{"-", "셸을 찾지 못함"}}};
  std::string name = quor_remote::unicode::lossy(shell->has_filename() ? shell->filename().native() : shell->native());
  auto fail = [&](std::string error) {
    return std::pair<std::optional<EnvList>, Outcome>{std::nullopt, Outcome{Failed{name, std::move(error)}}};
  };

  auto start = Clock::now();
  std::string mark = marker();
  std::string script = "printf '%s' '" + mark + "'; /usr/bin/env -0; printf '%s' '" + mark + "'";

  quor_sys::Options o;
  o.program = *shell;
  o.args = {"-i", "-l", "-c", script};
  auto home = env("HOME");
  std::error_code ec;
  o.cwd = home && fs::is_directory(*home, ec) ? fs::path(*home) : fs::path("/");
  std::vector<std::string> child_env;
  for (auto& entry : quor_sys::process_env())
    if (!entry.starts_with("QUOR_RESOLVING_SHELL_ENV=")) child_env.push_back(std::move(entry));
  child_env.emplace_back("QUOR_RESOLVING_SHELL_ENV=1");
  o.env = std::move(child_env);
  o.err = quor_sys::Stream::Null;

  quor_sys::Collect how;
  how.deadline = kShellLimit;
  how.limit = kOutputLimit;
  // A profile that leaves a process holding the output must not hold us longer.
  how.after_exit = std::chrono::seconds(2);
  auto child = quor_sys::Child::start(o);
  if (!child) return fail("시작 실패: " + child.error().message());
  {
    // What the profile leaves running (an agent of the person's session) is the
    // person's, not a command's.
    quor_sys::sentinel::Births ours;
    ours.spare_group(child->pid());
  }
  // Should the program be killed meanwhile, the watching process ends the shell and
  // what it started.
  const pid_t shell_pid = child->pid();
  quor_sys::sentinel::hold(shell_pid);
  bool stopped = false;
  {
    std::lock_guard lock(g_mu);
    stopped = g_state.stopped;
    if (!stopped) g_state.shell = child->pid();
  }
  if (stopped) child->kill();
  auto ran = quor_sys::collect(*child, how);
  {
    std::lock_guard lock(g_mu);
    g_state.shell = 0;
    stopped = g_state.stopped;
  }
  quor_sys::sentinel::let_go(shell_pid);
  if (stopped) return fail("앱이 끝나 그만둠");
  if (ran.timed_out || ran.status.error != 0) {
    return fail(std::to_string(kShellLimit.count()) + "초 안에 끝나지 않음");
  }

  std::string_view out = ran.out;
  auto first = out.find(mark);
  auto second = first == std::string_view::npos ? first : out.find(mark, first + mark.size());
  if (second == std::string_view::npos) return fail("표지 사이의 환경을 찾지 못함");
  std::string body = quor_remote::unicode::lossy(out.substr(first + mark.size(), second - first - mark.size()));

  EnvList parsed;
  std::string_view rest = body;
  while (!rest.empty()) {
    auto nul = rest.find('\0');
    std::string_view piece = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view var = piece.substr(0, eq);
    if (skipped_name(var)) continue;
    put(parsed, std::string(var), std::string(piece.substr(eq + 1)));
  }
  bool has_path = false;
  for (const auto& [n, v] : parsed) has_path = has_path || n == "PATH";
  if (!has_path) return fail("PATH 가 없음");

  EnvList merged = own_environment();
  for (const auto& [n, v] : parsed) put(merged, n, v);
  Read read{parsed.size(), std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start), name};
  return {std::move(merged), Outcome{std::move(read)}};
}

void start_probe() {
  if (auto reason = skip_reason()) {
    Outcome skipped{Skipped{*reason}};
    publish(std::nullopt, skipped);
    write_log(skipped);
    return;
  }
  {
    std::lock_guard lock(g_mu);
    if (g_state.phase != Phase::NotStarted || g_state.stopped) return;
    g_state.phase = Phase::Running;
  }
  try {
    quor_sys::background::start(probe_thread);
  } catch (const std::system_error& e) {
    // No thread: the commands keep the application's environment.
    Outcome failed{Failed{"-", std::string("시작 실패: ") + e.what()}};
    publish(std::nullopt, failed);
    write_log(failed);
  }
}

std::shared_ptr<const EnvList> loaded() {
  auto deadline = Clock::now() + kWaitLimit;
  std::unique_lock lock(g_mu);
  while (true) {
    if (g_state.stopped && g_state.phase == Phase::Running) return nullptr;
    switch (g_state.phase) {
      case Phase::NotStarted:
        return nullptr;
      case Phase::Done:
        return g_state.env;
      case Phase::Running:
        if (g_ready.wait_until(lock, deadline) == std::cv_status::timeout && g_state.phase == Phase::Running)
          return nullptr;
        break;
    }
  }
}

void stop_probe() {
  {
    std::lock_guard lock(g_mu);
    g_state.stopped = true;
    if (g_state.shell > 0) quor_sys::kill_group(g_state.shell, SIGKILL);
  }
  g_ready.notify_all();
}

void write_log(const Outcome& outcome) {
  auto line = outcome.line();
  std::fprintf(stderr, "quor-desktop: %s\n", line.c_str());
  // Owner-only like the other files of the folder: the line names the login shell.
  (void)os::write_private(os::config_dir() / "shell-env.log", line + "\n");
}

}  // namespace quor_runner::shellenv
