#include "quor_runner/guard.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <system_error>

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quor_remote/json.hpp"
#include "quor_remote/unicode.hpp"
#include "quor_runner/files.hpp"
#include "quor_runner/files_detail.hpp"
#include "quor_runner/os.hpp"
#include "quor_sys/process.hpp"

namespace quor_runner::guard {
namespace fs = std::filesystem;
namespace protect = quor_remote::protect;
using protect::Absent;
using protect::Answer;
using protect::Found;
using protect::Unsure;

namespace {

constexpr std::string_view kT1 =
    R"({{.Id}} {{.Name}} {{index .Config.Labels "com.docker.compose.project.working_dir"}})";
constexpr std::string_view kT2 = R"({{index .Labels "com.docker.compose.project"}})";
constexpr std::string_view kT3 = R"({{.Label "com.docker.compose.project.working_dir"}})";

// The most bytes of a PID file that are read.
constexpr std::size_t kPidFileLimit = 65'536;

// The most bytes kept of one stream of a probe command. A longer answer is not
// trusted: a cut list of process ids would leave processes unchecked.
constexpr std::size_t kOutputLimit = std::size_t{64} << 20;

// The child's environment: the process environment with the runner's pairs on top.
std::vector<std::string> child_environment() {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  for (const auto& text : quor_sys::process_env()) {
    std::string_view entry(text);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(entry.substr(0, eq));
    if (vars.emplace(name, std::string(entry.substr(eq + 1))).second) order.push_back(name);
  }
  for (auto& [name, value] : os::env_vars()) {
    auto [it, fresh] = vars.insert_or_assign(name, value);
    if (fresh) order.push_back(name);
  }
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const auto& name : order) out.push_back(name + "=" + vars[name]);
  return out;
}

std::string trimmed(std::string_view text) { return std::string(quor_remote::unicode::trim(text)); }

// A decimal 32-bit number with an optional leading "+".
std::optional<std::uint32_t> pid_word(std::string_view w) {
  if (w.starts_with('+')) w.remove_prefix(1);
  if (w.empty() || !std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), value);
  if (ec != std::errc() || end != w.data() + w.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  std::size_t start = 0;
  bool in_word = false;
  while (at < text.size()) {
    auto step = quor_remote::unicode::next(text, at);
    bool space = quor_remote::unicode::is_white_space(step.cp);
    if (space && in_word) out.push_back(text.substr(start, at - start));
    if (!space && !in_word) start = at;
    in_word = !space;
    at += step.len;
  }
  if (in_word) out.push_back(text.substr(start));
  return out;
}

// Every word of the output that is a process id; other words are skipped.
std::vector<std::uint32_t> pids_in(std::string_view text) {
  std::vector<std::uint32_t> out;
  for (auto w : words(text))
    if (auto pid = pid_word(w)) out.push_back(*pid);
  return out;
}

// pgrep reads its pattern as an extended regular expression; a plain name matches
// only itself once every special character is escaped.
std::string regex_literal(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (std::string_view("\\.[]()*+?{}|^$").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// What a PID file gives the probe.
struct PidFileBytes {
  std::string bytes;   // empty too when the file cannot be opened or read
  bool unfit = false;  // no regular file, or longer than is read
};

// Opened without waiting: an ordinary open of a FIFO waits for a writer that may never
// come, and reading a FIFO or a device gives whatever someone writes there now, not what
// the command will read. Only a regular file of bounded size is read.
PidFileBytes pid_file_bytes(const fs::path& path) {
  PidFileBytes out;
  auto plain = [&out](const struct stat& st) {
    out.unfit = !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kPidFileLimit);
    return !out.unfit;
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !plain(st)) return out;
  quor_sys::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  // The file may have been swapped between the two looks.
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !plain(st)) return out;
  auto read = files::read_limited(fd.get(), kPidFileLimit);
  if (!read) return out;
  // Grown past the limit since it was looked at.
  out.unfit = read->second;
  if (!out.unfit) out.bytes = std::move(read->first);
  return out;
}

// A package.json larger than this is not read: the scripts it holds cannot be told.
constexpr std::size_t kManifestLimit = std::size_t{1} << 20;
// Packages below a folder: at most this many package.json files among at most this
// many entries of its tree.
constexpr std::size_t kMaxManifests = 256;
constexpr std::size_t kMaxTreeEntries = 20'000;

std::string_view first_line(std::string_view text) {
  auto nl = text.find('\n');
  auto line = text.substr(0, nl);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

std::optional<Output> run(std::string_view program, const std::vector<std::string>& args, const fs::path& dir,
                          std::chrono::milliseconds limit) {
  auto exe = os::which(program);
  if (!exe) return std::nullopt;

  quor_sys::Options options;
  options.program = *exe;
  options.argv0 = std::string(program);
  options.args = args;
  options.cwd = dir;
  options.env = child_environment();
  // The pipes are read while the child runs, so a large output never fills them. An
  // answer is only taken whole: by the limit, with both streams ended; a descendant
  // that still holds them is killed with the group at the limit.
  quor_sys::Collect how;
  how.deadline = limit;
  how.after_exit = limit;
  how.limit = kOutputLimit;
  auto r = quor_sys::run(options, how);
  if (!r || r->timed_out || r->overflow || r->lingering || r->status.error != 0) return std::nullopt;
  Output result;
  result.out = std::move(r->out);
  result.err = std::move(r->err);
  result.exited = r->status.exited;
  result.code = r->status.code;
  return result;
}

bool says_missing(std::string_view text) {
  auto lower = quor_remote::unicode::ascii_lower(text);
  return lower.find("no such") != std::string::npos || lower.find("not found") != std::string::npos;
}

std::string canonical_text(std::string_view path) {
  std::error_code ec;
  auto canonical = fs::canonical(fs::path(std::string(path)), ec);
  if (ec) return std::string(path);
  return os::decode(canonical.native());
}

std::optional<Output> Local::host(std::string_view program, const std::vector<std::string>& args) const {
  return host_in(root_.path, program, args);
}

std::optional<Output> Local::host_in(const fs::path& dir, std::string_view program,
                                     const std::vector<std::string>& args) const {
  return run(program, args, dir, limit);
}

std::string Local::root() { return os::decode(root_.path.native()); }

bool Local::made(std::string_view name) { return made_.contains(std::string(name)); }

bool Local::own_pid(std::uint32_t pid) {
  if (std::find(own_pids_.begin(), own_pids_.end(), pid) != own_pids_.end()) return true;
  if (own_groups_.empty()) return false;
  auto ps = host("ps", {"-o", "pgid=", "-p", std::to_string(pid)});
  if (!ps) return false;
  auto group = pid_word(trimmed(ps->out));
  return group && std::find(own_groups_.begin(), own_groups_.end(), *group) != own_groups_.end();
}

Answer<protect::ContainerFacts> Local::container(std::string_view name) {
  auto r = host("docker", {"inspect", "--type", "container", "--format", std::string(kT1), std::string(name)});
  if (!r) return Unsure{};
  if (!r->success()) {
    if (says_missing(r->err)) return Absent{};
    return Unsure{};
  }
  std::string line = trimmed(os::decode(first_line(r->out)));
  std::string_view rest = line;
  auto cut = [&rest]() {
    auto space = rest.find(' ');
    std::string part(rest.substr(0, space));
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    return part;
  };
  protect::ContainerFacts facts;
  facts.id = cut();
  facts.name = cut();
  auto workdir = trimmed(rest);
  if (!workdir.empty() && workdir != "<no value>") facts.workdir = canonical_text(workdir);
  if (facts.id.empty()) return Unsure{};
  return Found<protect::ContainerFacts>{std::move(facts)};
}

Answer<std::optional<std::string>> Local::volume_project(std::string_view name) {
  auto r = host("docker", {"volume", "inspect", "--format", std::string(kT2), std::string(name)});
  if (!r) return Unsure{};
  if (!r->success()) {
    if (says_missing(r->err)) return Absent{};
    return Unsure{};
  }
  auto project = trimmed(os::decode(r->out));
  if (project.empty() || project == "<no value>") return Found<std::optional<std::string>>{};
  return Found<std::optional<std::string>>{std::move(project)};
}

Answer<std::string> Local::compose_name(const protect::Target::Compose& compose) {
  // The command's COMPOSE_* variables go in front through env; it runs where the
  // command would, which must be a folder inside this one.
  std::vector<std::string> args(compose.env.begin(), compose.env.end());
  args.insert(args.end(), {"docker", "compose"});
  for (const auto& f : compose.files) {
    args.emplace_back("-f");
    args.push_back(f);
  }
  if (compose.project_dir) {
    args.emplace_back("--project-directory");
    args.push_back(*compose.project_dir);
  }
  for (const auto& f : compose.env_files) {
    args.emplace_back("--env-file");
    args.push_back(f);
  }
  args.insert(args.end(), {"config", "--format", "json"});
  fs::path dir = root_.path;
  if (compose.dir) {
    auto resolved = root_.resolve(*compose.dir);
    if (!resolved) return Unsure{};
    std::error_code ec;
    if (!fs::is_directory(*resolved, ec)) return Unsure{};
    dir = *resolved;
  }
  auto r = host_in(dir, "env", args);
  if (!r) return Unsure{};
  if (!r->success()) {
    // Only a compose file that is not there leaves no project behind; any other
    // failure says nothing about which project the command would touch.
    if (says_missing(r->err)) return Absent{};
    return Unsure{};
  }
  auto json = quor_remote::parse_json(os::decode(r->out));
  if (!json || !json->is_object()) return Unsure{};
  auto it = json->find("name");
  if (it == json->end() || !it->is_string()) return Unsure{};
  return Found<std::string>{it->get<std::string>()};
}

std::optional<std::vector<std::string>> Local::project_dirs(std::string_view project) {
  auto r = host("docker", {"ps", "-a", "--filter", "label=com.docker.compose.project=" + std::string(project),
                           "--format", std::string(kT3)});
  if (!r || !r->success()) return std::nullopt;
  std::vector<std::string> out;
  std::string text = os::decode(r->out);
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    auto line = trimmed(rest.substr(0, nl));
    if (!line.empty()) out.push_back(canonical_text(line));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

Answer<protect::ProcessFacts> Local::process(std::uint32_t pid) {
  auto number = std::to_string(pid);
  std::error_code ec;
  if (fs::exists(proc / "self", ec)) {
    auto dir = proc / number;
    if (!fs::exists(dir, ec)) return Absent{};
    protect::ProcessFacts facts;
    auto cwd = fs::read_symlink(dir / "cwd", ec);
    if (!ec) facts.cwd = os::decode(cwd.native());
    std::ifstream in(dir / "cmdline", std::ios::binary);
    if (in) {
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.bad()) {
        std::replace(bytes.begin(), bytes.end(), '\0', ' ');
        facts.command = os::decode(bytes);
      }
    }
    return Found<protect::ProcessFacts>{std::move(facts)};
  }
  auto ps = host("ps", {"-o", "command=", "-p", number});
  if (!ps) return Unsure{};
  if (!ps->success()) {
    if (ps->exited && ps->code == 1 && trimmed(ps->out).empty()) return Absent{};
    return Unsure{};
  }
  protect::ProcessFacts facts;
  facts.command = trimmed(os::decode(ps->out));
  if (auto lsof = host("lsof", {"-a", "-n", "-P", "-p", number, "-d", "cwd", "-Fn"})) {
    std::string_view rest = lsof->out;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      auto line = rest.substr(0, nl);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.starts_with('n')) {
        facts.cwd = os::decode(line.substr(1));
        break;
      }
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  return Found<protect::ProcessFacts>{std::move(facts)};
}

std::optional<std::vector<std::uint32_t>> Local::pattern_pids(const protect::Target::Pattern& pattern) {
  std::vector<std::string> args;
  if (pattern.full) args.emplace_back("-f");
  if (pattern.exact) args.emplace_back("-x");
  if (pattern.ignore_case) args.emplace_back("-i");
  if (pattern.inverse) args.emplace_back("-v");
  args.emplace_back("--");
  args.push_back(pattern.literal ? regex_literal(pattern.pattern) : pattern.pattern);
  auto r = host("pgrep", args);
  if (!r || !r->exited) return std::nullopt;
  if (r->code == 0) return pids_in(r->out);
  if (r->code == 1) return std::vector<std::uint32_t>{};
  return std::nullopt;
}

std::optional<std::vector<std::uint32_t>> Local::port_pids(const protect::Target::Port& port) {
  // A bare port number (Get-NetTCPConnection -LocalPort 3000) would be taken for a host.
  bool bare = !port.spec.empty() && std::all_of(port.spec.begin(), port.spec.end(), [](char c) { return c >= '0' && c <= '9'; });
  std::vector<std::string> args{"-t", "-n", "-P", "-i", bare ? ":" + port.spec : port.spec};
  // The command's state filter: a client of the port that the command leaves alone
  // is no reason to refuse it.
  for (const auto& state : port.states) {
    args.emplace_back("-s");
    args.push_back(state);
  }
  auto r = host("lsof", args);
  if (!r) return std::nullopt;
  if (r->success()) return pids_in(r->out);
  if (r->exited && r->code == 1 && trimmed(r->out).empty()) return std::vector<std::uint32_t>{};
  return std::nullopt;
}

std::optional<std::vector<std::uint32_t>> Local::pid_file(std::string_view path, const std::vector<std::string>& dirs) {
  std::vector<std::string> written{std::string(path)};
  for (auto dir : dirs) {
    while (dir.ends_with('/')) dir.pop_back();
    written.push_back(dir + "/" + std::string(path));
  }
  // A pattern in the file name (pid?.txt) names the files the shell finds for it in the
  // folder, or itself when it finds none; a pattern among the folders is not followed.
  std::vector<std::string> candidates;
  for (auto& w : written) {
    auto slash = w.rfind('/');
    auto folder = slash == std::string::npos ? std::string() : w.substr(0, slash);
    auto name = w.substr(slash == std::string::npos ? 0 : slash + 1);
    if (w.find_first_of("*?[") == std::string::npos || w.find_first_of("$`") != std::string::npos ||
        w.find("\u2026") != std::string::npos) {
      candidates.push_back(std::move(w));
      continue;
    }
    if (folder.find_first_of("*?[") != std::string::npos) return std::nullopt;
    auto in = root_.resolve(folder.empty() ? std::string_view(".") : std::string_view(folder));
    std::vector<std::string> found;
    std::error_code ec;
    if (in)
      for (fs::directory_iterator it(*in, ec), end; !ec && it != end; it.increment(ec)) {
        auto entry = it->path().filename().string();
        if (::fnmatch(name.c_str(), entry.c_str(), FNM_PERIOD) == 0)
          found.push_back(folder.empty() ? entry : folder + "/" + entry);
      }
    if (ec) return std::nullopt;
    if (found.empty()) found.push_back(std::move(w));
    std::sort(found.begin(), found.end());
    candidates.insert(candidates.end(), found.begin(), found.end());
  }
  bool counted = false;
  std::vector<std::uint32_t> out;
  for (const auto& candidate : candidates) {
    // A path that the shell completes (a variable, a substitution) may lead anywhere.
    if (candidate.find_first_of("$`") != std::string::npos || candidate.find("\u2026") != std::string::npos)
      return std::nullopt;
    auto resolved = root_.resolve(candidate);
    if (!resolved) {
      const auto* e = std::get_if<quor_remote::Reply::Err>(&resolved.error().kind);
      if (e != nullptr && e->code == quor_remote::ErrCode::NotFound) {
        counted = true;
        continue;
      }
      // The command may read its file from where this candidate points (after a
      // cd out of the folder, or by an absolute path), and that file was not seen.
      return std::nullopt;
    }
    counted = true;
    auto read = pid_file_bytes(*resolved);
    if (read.unfit) return std::nullopt;
    const auto& bytes = read.bytes;
    // The command hands every word of the file to kill, so a file that holds more
    // than plain process ids ("-1", "0", a name) cannot be confirmed.
    if (!quor_remote::unicode::valid_utf8(bytes)) return std::nullopt;
    for (auto w : words(bytes)) {
      auto pid = pid_word(w);
      if (!pid || *pid == 0) return std::nullopt;
      out.push_back(*pid);
    }
  }
  if (!counted) return std::nullopt;
  return out;
}

bool Local::superuser() { return ::geteuid() == 0; }

std::optional<std::vector<std::uint32_t>> Local::pane_pids(const protect::Target::Panes& panes) {
  using Scope = protect::Target::Panes::Scope;
  // tmux looks a target up by the kind its command expects, and a name that is a
  // session to kill-session may be a window of the current session to list-panes. So
  // each kill is asked with a command that looks its target up the same way: a session
  // by list-windows, a window by list-panes, a pane by display-message. With -a the
  // whole place around the target is asked.
  constexpr std::string_view kPane = "#{pane_pid}";
  constexpr std::string_view kWindow = "#{P:#{pane_pid} }";
  std::vector<std::string> args = panes.server;
  auto add = [&args](std::initializer_list<std::string_view> words) {
    for (auto w : words) args.emplace_back(w);
  };
  auto target = [&]() {
    if (panes.target) add({"-t", *panes.target});
  };
  if (panes.scope == Scope::Server || (panes.scope == Scope::Session && panes.others)) {
    add({"list-panes", "-a", "-F", kPane});
  } else if (panes.scope == Scope::Session) {
    add({"list-windows"});
    target();
    add({"-F", kWindow});
  } else if (panes.scope == Scope::Window) {
    add({"list-panes"});
    if (panes.others) add({"-s"});
    target();
    add({"-F", kPane});
  } else {
    // A target it cannot find gives an empty line here, as nothing to kill.
    add({"display-message", "-p"});
    target();
    add({panes.others ? kWindow : kPane});
  }
  auto r = host("tmux", args);
  if (!r || !r->exited) return std::nullopt;
  if (r->code == 0) return pids_in(r->out);
  // No server, or no such session, window or pane: the kill finds nothing either.
  const auto& err = r->err;
  if (r->code == 1 && (says_missing(err) || err.find("no server running") != std::string::npos ||
                       err.find("can't find ") != std::string::npos))
    return std::vector<std::uint32_t>{};
  return std::nullopt;
}

Answer<std::vector<std::pair<std::string, std::string>>> Local::package_manifests(std::string_view dir, bool below) {
  using Manifests = std::vector<std::pair<std::string, std::string>>;
  auto missing = [](const quor_remote::Reply& r) {
    const auto* e = std::get_if<quor_remote::Reply::Err>(&r.kind);
    return e != nullptr && e->code == quor_remote::ErrCode::NotFound;
  };
  auto folder = root_.resolve(dir.empty() ? std::string_view(".") : dir);
  if (!folder) return missing(folder.error()) ? Answer<Manifests>(Absent{}) : Answer<Manifests>(Unsure{});
  Manifests out;
  // One package.json: only where it resolves inside the folder, opened from the
  // folder's own descriptor (a folder swapped for a link since the path was resolved
  // fails the open), read as a regular file of bounded size. False when it is there
  // and cannot be read so.
  auto take = [&](const fs::path& package) {
    auto rel = (package / "package.json").lexically_relative(root_.path).generic_string();
    auto file = root_.resolve(rel);
    if (!file) return missing(file.error());
    auto fd = files::detail::open_below(root_.path, *file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st {};
    if (!fd || ::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size > static_cast<off_t>(kManifestLimit))
      return false;
    auto read = files::read_limited(fd->get(), kManifestLimit);
    if (!read || read->second) return false;
    auto sub = package.lexically_relative(*folder).generic_string();
    out.emplace_back(sub == "." ? std::string() : sub, std::move(read->first));
    return true;
  };
  if (!take(*folder)) return Unsure{};
  if (below) {
    std::error_code ec;
    fs::recursive_directory_iterator it(*folder, fs::directory_options::skip_permission_denied, ec);
    std::size_t seen = 0;
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (++seen > kMaxTreeEntries || out.size() > kMaxManifests) return Unsure{};
      std::error_code kind;
      if (!it->is_directory(kind) || it->is_symlink(kind)) continue;
      auto name = it->path().filename().string();
      // Installed packages and hidden folders are no packages of the workspace.
      if (name == "node_modules" || name.starts_with('.')) {
        it.disable_recursion_pending();
        continue;
      }
      if (!take(it->path())) return Unsure{};
    }
    if (ec) return Unsure{};
  }
  if (out.empty()) return Absent{};
  std::sort(out.begin(), out.end());
  return Found<Manifests>{std::move(out)};
}

}  // namespace quor_runner::guard
