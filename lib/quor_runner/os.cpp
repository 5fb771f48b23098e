#include "quor_runner/os.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "quor_remote/clip.hpp"
#include "quor_remote/secret.hpp"
#include "quor_remote/unicode.hpp"
#include "quor_runner/shellenv.hpp"
#include "quor_snapshot/digest.hpp"
#include "quor_snapshot/fsutil.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace quor_runner::os {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kStartFailed = "명령을 시작하지 못했습니다: ";
constexpr std::string_view kPowerShellPrefix =
    "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8; $OutputEncoding=[System.Text.Encoding]::UTF8; ";
// How long a finished command's streams are still read: a descendant that inherited
// them may keep them open.
constexpr auto kStreamGrace = std::chrono::seconds(2);
// The output of an auxiliary program is small; a flood of it is no answer.
constexpr std::size_t kQuickOutputLimit = std::size_t{64} << 20;

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

fs::path home_base() {
  if (auto home = env("HOME")) return *home;
  if (auto profile = env("USERPROFILE")) return *profile;
  return ".";
}

std::uint64_t millis_since(Clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

// ---- Directories and private files ----

fs::path config_dir() {
  if (auto dir = env("QUOR_CONFIG_DIR")) return *dir;
  if (auto xdg = env("XDG_CONFIG_HOME")) return fs::path(*xdg) / "quor";
  return home_base() / ".config" / "quor";
}

fs::path data_dir() {
  if (auto dir = env("QUOR_DATA_DIR")) return *dir;
  if (auto xdg = env("XDG_DATA_HOME")) return fs::path(*xdg) / "quor";
  return home_base() / ".local" / "share" / "quor";
}

fs::path backup_dir() {
  fs::path target = data_dir() / "snapshot";
  fs::path below;
  for (fs::path at = target;; at = at.parent_path()) {
    std::error_code ec;
    auto canonical = fs::canonical(at, ec);
    if (!ec) return below.empty() ? canonical : canonical / below;
    below = below.empty() ? at.filename() : at.filename() / below;
    if (!at.has_relative_path() || at.parent_path() == at) break;
  }
  return target;
}

std::optional<fs::path> home() {
  auto value = env("HOME");
  if (!value) value = env("USERPROFILE");
  if (!value) return std::nullopt;
  std::error_code ec;
  auto canonical = fs::canonical(*value, ec);
  if (ec) return std::nullopt;
  return canonical;
}

fs::path run_base() {
  auto runtime = env("XDG_RUNTIME_DIR");
  if (runtime && is_dir(*runtime)) return fs::path(*runtime) / "quor";
  return config_dir() / "run";
}

fs::path private_run_dir() {
  fs::path base = run_base();
  // The scratch folders are made inside the base as opened, never through a link in
  // its place (they would go wherever it points).
  auto open_base = [](const fs::path& dir) {
    if (make_private_dir(dir, Inside::Kept)) return quor_snapshot::fsutil::Fd(-1);
    return quor_snapshot::fsutil::Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  };
  auto at = open_base(base);
  if (at.get() < 0 && base != config_dir() / "run") {
    base = config_dir() / "run";
    at = open_base(base);
  }
  for (int attempt = 0; at.get() >= 0 && attempt < 5; ++attempt) {
    std::string name = "out-" + random_name();
    if (::mkdirat(at.get(), name.c_str(), 0700) != 0) continue;
    struct stat made {};
    struct stat parent {};
    if (::fstatat(at.get(), name.c_str(), &made, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(at.get(), &parent) == 0) {
      bool private_dir = S_ISDIR(made.st_mode) && (made.st_mode & 077) == 0 && made.st_uid == parent.st_uid;
      if (!private_dir) ::fchmodat(at.get(), name.c_str(), 0700, 0);
    }
    return base / name;
  }
  return base / ("out-" + random_name());
}

std::string random_name() {
  unsigned char bytes[16];
  if (::getentropy(bytes, sizeof bytes) != 0) {
    // No random source: a digest of what differs between calls and processes.
    char marker = 0;
    std::string seed = std::to_string(std::time(nullptr)) + std::to_string(Clock::now().time_since_epoch().count()) +
                       std::to_string(::getpid()) + std::to_string(reinterpret_cast<std::uintptr_t>(&marker));
    auto digest = quor_snapshot::sha256_raw(seed);
    std::copy_n(digest.begin(), sizeof bytes, bytes);
  }
  return quor_snapshot::hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

namespace {

// Deeper than any folder the web engine makes; a deeper chain planted by someone else
// sits below narrowed folders anyway, and the walk keeps its stack and descriptors.
constexpr int kNarrowDepth = 32;

// Makes the opened folder 0700, then every folder inside it, top down so that each is
// closed before what is inside it is looked at. Each is opened inside its parent
// without following a link, so a link planted in a folder that was open to others
// leads nowhere.
void narrow_tree(quor_snapshot::fsutil::Fd folder, int depth) {
  (void)::fchmod(folder.get(), 0700);
  if (depth == 0) return;
  int listed = ::dup(folder.get());
  if (listed < 0) return;
  DIR* dir = ::fdopendir(listed);
  if (dir == nullptr) {
    ::close(listed);
    return;
  }
  while (const dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN)) continue;
    quor_snapshot::fsutil::Fd inner(
        ::openat(folder.get(), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (inner.get() >= 0) narrow_tree(std::move(inner), depth - 1);
  }
  ::closedir(dir);
}

// Narrows the folder that is there: on the folder opened, not on a name that may have
// been swapped for a link since it was looked at.
std::error_code narrow_existing(const fs::path& dir, Inside inside) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (inside != Inside::Left) flags |= O_NOFOLLOW;
  quor_snapshot::fsutil::Fd opened(::open(dir.c_str(), flags));
  if (opened.get() < 0) return {errno, std::generic_category()};
  narrow_tree(std::move(opened), inside == Inside::Narrowed ? kNarrowDepth : 0);
  return {};
}

}  // namespace

std::error_code make_private_dir(const fs::path& given, Inside inside) {
  // "cfg/" names the folder "cfg", not an empty name inside it.
  const fs::path dir = given.has_filename() ? given : given.parent_path();
  std::error_code err;
  if (fs::path parent = dir.parent_path(); !parent.empty() && parent != dir) {
    fs::create_directories(parent, err);
    if (err) return err;
  }
  // Made with its final mode: a folder created wider and narrowed afterwards is open to
  // others in between.
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  int made = errno;
  if (made != EEXIST) return {made, std::generic_category()};
  return narrow_existing(dir, inside);
}

void narrow_private_dir(const fs::path& dir) { (void)narrow_existing(dir, Inside::Narrowed); }

std::error_code write_private(const fs::path& path, std::string_view bytes) {
  fs::path parent = path.parent_path();
  if (!parent.empty()) {
    if (auto err = make_private_dir(parent)) return err;
  }
  // A name of its own per write: another file that happens to carry the name is
  // never touched, and two writers never share a temporary file.
  std::string temp_name = ".";
  temp_name.append(path.filename().string()).append(".").append(random_name()).append(".tmp");
  fs::path temp = parent / temp_name;
  return quor_snapshot::fsutil::write_rename(temp, path, bytes);
}

std::string hostname() {
  for (const char* name : {"QUOR_HOST_NAME", "COMPUTERNAME", "HOSTNAME"}) {
    auto value = env(name);
    if (!value || !quor_remote::unicode::valid_utf8(*value)) continue;
    auto trimmed = quor_remote::unicode::trim(*value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (auto out = quick("hostname", {}, ".")) {
    auto trimmed = quor_remote::unicode::trim(*out);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "this-computer";
}

std::string show_path(const fs::path& path) {
  auto text = decode(path.native());
  std::replace(text.begin(), text.end(), '\\', '/');
  if (text.size() > 3 && text.starts_with("//?/")) text.erase(0, 4);
  return text;
}

// ---- Programs and environment ----

std::optional<fs::path> which(std::string_view name) {
  std::optional<std::string> search;
  if (auto loaded = shellenv::loaded()) {
    for (const auto& [n, v] : *loaded)
      if (n == "PATH") search = v;
  } else {
    search = env("PATH");
  }
  if (!search || name.empty()) return std::nullopt;
  std::string_view rest = *search;
  while (true) {
    auto colon = rest.find(':');
    fs::path entry(std::string(rest.substr(0, colon)));
    if (entry.is_absolute()) {
      auto candidate = entry / std::string(name);
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> env_vars() {
  if (auto loaded = shellenv::loaded()) return *loaded;
  std::vector<std::pair<std::string, std::string>> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    if (!quor_remote::unicode::valid_utf8(entry)) continue;
    out.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return out;
}

std::string decode(std::string_view bytes) {
  if (quor_remote::unicode::valid_utf8(bytes)) return std::string(bytes);
  return quor_remote::unicode::lossy(bytes);
}

void kill_group(std::uint32_t pid) {
  if (pid <= static_cast<std::uint32_t>(INT32_MAX)) quor_sys::kill_group(static_cast<pid_t>(pid), SIGKILL);
}

std::optional<std::string> quick(std::string_view program, const std::vector<std::string>& args, const fs::path& dir) {
  quor_sys::Options o;
  o.program = which(program).value_or(fs::path(std::string(program)));
  o.argv0 = std::string(program);
  o.args = args;
  o.cwd = dir;
  o.err = quor_sys::Stream::Null;
  quor_sys::Collect how;
  how.deadline = kQuickLimit;
  how.limit = kQuickOutputLimit;
  auto r = quor_sys::run(o, how);
  if (!r || r->timed_out || r->overflow || r->status.exit_code() != 0) return std::nullopt;
  return quor_remote::unicode::lossy(r->out);
}

// ---- Commands ----

std::pair<std::string, bool> Capture::text() const {
  auto v = view();
  std::string text = decode(v.head);
  bool clipped = v.omitted() > 0;
  if (clipped) text += quor_remote::clip::marker(v.omitted());
  text += decode(v.tail);
  return {std::move(text), clipped};
}

void Proc::record(const quor_sys::Status& s) {
  if (s.exited) {
    state_ = State::Exited;
    code_ = s.code;
  } else {
    state_ = State::Ended;
  }
}

Proc::State Proc::poll() {
  if (state_ != State::Running) return state_;
  if (auto s = child_.poll()) record(*s);
  return state_;
}

Proc::State Proc::poll_for(std::chrono::milliseconds d) {
  if (state_ != State::Running) return state_;
  if (auto s = child_.wait_for(d)) record(*s);
  return state_;
}

void Proc::kill() {
  child_.kill();
  if (state_ == State::Running) state_ = State::Ended;
}

void Proc::stop(std::chrono::milliseconds grace) {
  if (poll() != State::Running) return;
  quor_sys::kill_group(child_.pid(), SIGTERM);
  auto until = Clock::now() + grace;
  while (poll_for(std::chrono::milliseconds(50)) == State::Running) {
    if (Clock::now() >= until) {
      kill();
      return;
    }
  }
  quor_sys::kill_group(child_.pid(), SIGKILL);
}

quor_remote::ExecOut Proc::finish(bool timed_out) {
  auto until = Clock::now() + kStreamGrace;
  for (const auto& r : readers_) r.wait_until(until);
  quor_remote::ExecOut out;
  auto [stdout_text, out_clipped] = out_->text();
  auto [stderr_text, err_clipped] = err_->text();
  out.stdout_text = std::move(stdout_text);
  out.stderr_text = std::move(stderr_text);
  out.truncated = out_clipped || err_clipped;
  if (state_ == State::Exited) out.exit = code_;
  out.timed_out = timed_out;
  out.elapsed_ms = millis_since(start());
  return out;
}

std::pair<fs::path, std::vector<std::string>> command_line(std::string_view cmd, quor_remote::Shell shell) {
  switch (shell.value) {
    case quor_remote::Shell::PowerShell: {
      auto program = which("pwsh");
      if (!program) program = which("powershell");
      return {program.value_or("powershell"),
              {"-NoProfile", "-NonInteractive", "-Command", std::string(kPowerShellPrefix) + std::string(cmd)}};
    }
    case quor_remote::Shell::Cmd:
      return {which("cmd").value_or("cmd"), {"/D", "/S", "/C", std::string(cmd)}};
    case quor_remote::Shell::Sh:
      break;
  }
  return {"/bin/sh", {"-c", std::string(cmd)}};
}

std::expected<Proc, quor_remote::ExecOut> spawn(std::string_view cmd, const fs::path& workdir,
                                               const fs::path& export_dir, quor_remote::Shell shell,
                                               std::size_t bytes_per_stream) {
  auto [program, args] = command_line(cmd, shell);
  quor_sys::Options o;
  o.program = program;
  o.argv0 = program.native();
  o.args = std::move(args);
  o.cwd = workdir;
  std::vector<std::string> env;
  for (auto& [name, value] : env_vars()) {
    if (quor_remote::secret_env_name(name) || name == "QUOR_OUT") continue;
    env.push_back(name + "=" + value);
  }
  env.push_back("QUOR_OUT=" + show_path(export_dir));
  o.env = std::move(env);
  // What it starts and leaves behind stays below it, then comes to the program: known
  // as the command's by where it came from, whatever its environment says.
  o.keeps_orphans = true;

  auto begun = Clock::now();
  auto child = quor_sys::Child::start(o);
  if (!child) {
    quor_remote::ExecOut failed;
    failed.exit = 127;
    failed.stderr_text = std::string(kStartFailed) + child.error().message();
    failed.elapsed_ms = millis_since(begun);
    return std::unexpected(std::move(failed));
  }
  Proc p;
  std::size_t half = bytes_per_stream / 2;
  p.out_ = std::make_shared<Capture>(half);
  p.err_ = std::make_shared<Capture>(half);
  p.readers_.push_back(quor_sys::Reader::start(std::move(child->out), p.out_));
  p.readers_.push_back(quor_sys::Reader::start(std::move(child->err), p.err_));
  p.child_ = std::move(*child);
  return p;
}

Ran run_keep(std::string_view cmd, const fs::path& workdir, quor_remote::Shell shell, double limit_s,
             std::size_t bytes_per_stream, const fs::path& export_dir, bool may_keep,
             const std::function<void(std::uint32_t)>& on_start) {
  auto started = spawn(cmd, workdir, export_dir, shell, bytes_per_stream);
  if (!started) return std::move(started.error());
  Proc p = std::move(*started);
  if (on_start) on_start(p.pid());
  // A limit beyond any real run (or no number at all) must not overflow the clock.
  double seconds = std::isnan(limit_s) ? 0.0 : std::clamp(limit_s, 0.0, 1e9);
  auto limit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (p.poll() == Proc::State::Running) {
    auto ran = Clock::now() - p.start();
    if (ran >= limit) {
      if (may_keep) return p;
      p.kill();
      return p.finish(true);
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - ran);
    p.poll_for(std::min(left, std::chrono::milliseconds(20)));
  }
  return p.finish(false);
}

}  // namespace quor_runner::os
