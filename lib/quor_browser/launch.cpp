#include "quor_browser/launch.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "quor_browser/cdp.hpp"
#include "quor_browser/host.hpp"
#include "quor_browser/keeper.hpp"
#include "quor_browser/lock.hpp"
#include "quor_remote/json.hpp"
#include "quor_remote/text.hpp"
#include "quor_remote/unicode.hpp"
#include "quor_sys/process.hpp"

extern char** environ;

namespace quor_browser::launch {

namespace fs = std::filesystem;
using quor_remote::fail;
using quor_remote::Result;

namespace {

constexpr std::string_view kPortFile = "DevToolsActivePort";
constexpr std::string_view kPidFile = "quor-browser.pid";
constexpr std::string_view kLockFile = "quor-browser.lock";
constexpr std::string_view kAsRoot =
    "관리자(root) 권한으로는 브라우저가 샌드박스를 켜고 뜨지 못한다. quor-desktop 을 일반 사용자로 실행한다";
// The browser's "preload pages" setting: no preloading.
constexpr int kNoPreloading = 2;

constexpr std::string_view kNames[] = {"chrome-headless-shell", "chromium-headless-shell", "chromium",
                                       "chromium-browser",      "google-chrome",           "google-chrome-stable",
                                       "microsoft-edge"};
constexpr std::string_view kAppBundles[] = {
    "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
    "/Applications/Chromium.app/Contents/MacOS/Chromium",
    "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge",
};

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::optional<fs::path> on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = path;
  while (true) {
    std::size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      fs::path candidate = fs::path(dir) / name;
      if (regular_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::optional<fs::path> headless_shell_in(const fs::path& dir) {
  for (const char* name : {"chrome-headless-shell", "chrome-headless-shell.exe"})
    if (regular_file(dir / name)) return dir / name;
  return std::nullopt;
}


// Started detached from the call: its own process group, the null device on its
// standard input and output, none of our other descriptors. Its error output comes to
// us while it starts, so that a browser that gives up can say why. It ends with this
// process, however that ends: only this process's guard holds it to the rules of our
// actions, and a browser that runs on without it would load whatever its pages ask for.
Result<quor_sys::Child> spawn(const fs::path& program, const std::vector<std::string>& args) {
  quor_sys::Options o;
  o.program = program;
  o.args = args;
  o.out = quor_sys::Stream::Null;
  o.err = quor_sys::Stream::Pipe;
  o.dies_with_process = true;
  auto child = quor_sys::Child::start(o);
  if (!child) return fail(child.error().message());
  return std::move(*child);
}

// What the starting browser printed: the newest bytes of it, at most this many.
constexpr std::size_t kOutputKept = 4096;
constexpr std::size_t kLinesShown = 5;
constexpr std::size_t kLineChars = 200;

// Waits up to `wait` for output of the starting browser and keeps its newest bytes.
// The pipe is closed at its end.
void read_output(quor_sys::Fd& from, std::string& kept, std::chrono::milliseconds wait) {
  if (!from) {
    std::this_thread::sleep_for(wait);
    return;
  }
  pollfd p{.fd = from.get(), .events = POLLIN, .revents = 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
  char buf[4096];
  long n = ::read(from.get(), buf, sizeof buf);
  if (n < 0 && errno == EINTR) return;
  if (n <= 0) {
    from.reset();
    return;
  }
  kept.append(buf, static_cast<std::size_t>(n));
  if (kept.size() > kOutputKept) kept.erase(0, kept.size() - kOutputKept);
}

// The line as a reader should see it: without terminal escape sequences (colours,
// titles and the like) and without characters that hide or reorder text, cut at
// kLineChars characters.
std::string shown_line(std::string_view raw) {
  std::string line;
  std::size_t chars = 0;
  std::size_t at = 0;
  auto take = [&] {
    auto step = quor_remote::unicode::next(raw, at);
    at += step.len;
    return step.cp;
  };
  while (at < raw.size() && chars < kLineChars) {
    std::size_t from = at;
    char32_t cp = take();
    if (cp == 0x1B || cp == 0x9B) {
      char32_t kind = cp == 0x9B ? U'[' : (at < raw.size() ? take() : 0);
      if (kind == U'[') {
        // Parameters and intermediates, up to the final character.
        while (at < raw.size())
          if (char32_t c = take(); c < 0x20 || c > 0x3F) break;
      } else if (kind == U']' || kind == U'P' || kind == U'X' || kind == U'^' || kind == U'_') {
        // A string, up to BEL or the string terminator.
        while (at < raw.size()) {
          char32_t c = take();
          if (c == 0x07 || c == 0x9C) break;
          if (c == 0x1B) {
            if (at < raw.size()) take();
            break;
          }
        }
      } else if (kind >= 0x20 && kind <= 0x2F) {
        // Intermediates, up to the final character.
        while (at < raw.size())
          if (char32_t c = take(); c < 0x20 || c > 0x2F) break;
      }
      continue;
    }
    if (cp == 0xFFFD || quor_remote::unicode::is_control(cp) || quor_remote::hidden_char(cp)) continue;
    line.append(raw.substr(from, at - from));
    ++chars;
  }
  return std::string(quor_remote::unicode::trim(line));
}

// The last non-empty lines of the output, as the message's tail. A browser that
// breaks may write anything there: only what a reader sees as it is stays.
std::string last_lines(std::string_view output) {
  std::vector<std::string> lines;
  std::string text = quor_remote::unicode::lossy(output);
  std::string_view rest = text;
  while (!rest.empty() && lines.size() < kLinesShown) {
    std::size_t lf = rest.find_last_of("\n\r");
    std::string_view raw = lf == std::string_view::npos ? rest : rest.substr(lf + 1);
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(0, lf);
    if (std::string line = shown_line(raw); !line.empty()) lines.push_back(std::move(line));
  }
  std::string out;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!out.empty()) out += '\n';
    out += *it;
  }
  return out;
}

// The processes of the group that are still running (zombies left out), each with its
// command line.
std::vector<std::vector<std::string>> group_members(pid_t group) {
  std::vector<std::vector<std::string>> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* entry = ::readdir(proc)) {
    std::string_view name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    std::ifstream stat("/proc/" + std::string(name) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid pgrp ...: the name may hold anything but its last ")".
    std::size_t paren = line.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream fields(line.substr(paren + 1));
    char state = 0;
    long long parent = 0, pgrp = 0;
    if (!(fields >> state >> parent >> pgrp) || state == 'Z' || pgrp != group) continue;
    std::ifstream cmd("/proc/" + std::string(name) + "/cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string arg; std::getline(cmd, arg, '\0');) args.push_back(std::move(arg));
    out.push_back(std::move(args));
  }
  ::closedir(proc);
  return out;
}

// Whether the group is the browser of this profile: one of its processes runs on it.
bool runs_browser(pid_t group, const fs::path& profile) {
  const std::string flag = "--user-data-dir=" + profile.string();
  for (const auto& args : group_members(group))
    if (std::find(args.begin(), args.end(), flag) != args.end()) return true;
  return false;
}

// Waits up to `limit` for every process of the group to end.
bool group_ends(pid_t group, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (group_members(group).empty()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<pid_t> read_pid(const fs::path& profile) {
  std::ifstream in(profile / kPidFile);
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value <= 1 || value > INT32_MAX) return std::nullopt;
  return static_cast<pid_t>(value);
}

void remove_quiet(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// The live endpoint of the profile, when there is one.
std::optional<std::string> live_endpoint(const fs::path& profile) {
  auto url = read_port_file(profile);
  if (url && port_alive(*url)) return url;
  return std::nullopt;
}

// Pages may name others to be fetched, or even run, ahead of a click (speculation
// rules, prerender links). The browser sends those requests from a place the document
// guard never sees, so the browser is told, through its profile's preferences, to
// preload nothing. Its other preferences are kept; an unreadable file is replaced.
// Written privately under another name and then put in place, while no browser runs
// on the profile.
void preload_nothing(const fs::path& profile) {
  const fs::path dir = profile / "Default";
  const fs::path file = dir / "Preferences";
  nlohmann::json prefs = nlohmann::json::object();
  {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto read = quor_remote::parse_json(text.str());
    if (read && read->is_object()) prefs = *std::move(read);
  }
  if (!prefs["net"].is_object()) prefs["net"] = nlohmann::json::object();
  if (prefs["net"]["network_prediction_options"] == nlohmann::json(kNoPreloading)) return;
  prefs["net"]["network_prediction_options"] = kNoPreloading;
  std::error_code ec;
  fs::create_directories(dir, ec);
  auto dumped = quor_remote::dump_json(prefs);
  if (!dumped) return;
  const std::string& text = *dumped;
  const fs::path part = dir / "Preferences.quor-part";
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  bool written = true;
  for (std::size_t at = 0; written && at < text.size();) {
    long put = ::write(fd, text.data() + at, text.size() - at);
    if (put < 0 && errno == EINTR) continue;
    written = put > 0;
    if (written) at += static_cast<std::size_t>(put);
  }
  written = ::close(fd) == 0 && written;
  if (!written || ::rename(part.c_str(), file.c_str()) != 0) remove_quiet(part);
}

// An allowed page may register a service worker, which the browser keeps in the
// profile and starts again in later lives, under whatever rule holds then, to send
// requests the guard never sees. A browser starts with none: their registrations,
// scripts and caches go while no browser runs on the profile.
void forget_service_workers(const fs::path& profile) {
  std::error_code ec;
  fs::remove_all(profile / "Default" / "Service Worker", ec);
}

}  // namespace

std::optional<fs::path> bundle_binary(const fs::path& version_dir) {
  if (auto hit = headless_shell_in(version_dir)) return hit;
  std::error_code ec;
  fs::directory_iterator it(version_dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code dir_ec;
    if (!it->is_directory(dir_ec)) continue;
    if (auto hit = headless_shell_in(it->path())) return hit;
  }
  return std::nullopt;
}

std::optional<fs::path> find_binary(const std::optional<fs::path>& bundle_dir, bool allow_system) {
  if (const char* env = std::getenv("QUOR_BROWSER_BIN"); env && *env && regular_file(env)) return fs::path(env);
  if (bundle_dir) {
    std::optional<fs::path> best;
    std::error_code ec;
    fs::directory_iterator it(*bundle_dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code dir_ec;
      if (!it->is_directory(dir_ec) || it->path().filename().string().starts_with(".")) continue;
      if (auto hit = bundle_binary(it->path()); hit && (!best || *best < *hit)) best = hit;
    }
    if (best) return best;
  }
  for (std::string_view name : kNames) {
    if (!allow_system && name.find("headless") == std::string_view::npos) continue;
    if (auto hit = on_path(name)) return hit;
  }
  if (allow_system)
    for (std::string_view app : kAppBundles)
      if (regular_file(fs::path(app))) return fs::path(app);
  return std::nullopt;
}

std::optional<std::string> read_port_file(const fs::path& profile_dir) {
  std::ifstream in(profile_dir / kPortFile, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  if (!quor_remote::unicode::valid_utf8(text)) return std::nullopt;
  std::size_t lf = text.find('\n');
  if (lf == std::string::npos) return std::nullopt;
  std::string_view first(text.data(), lf);
  if (first.ends_with('\r')) first.remove_suffix(1);
  first = quor_remote::unicode::trim(first);
  if (first.starts_with('+')) first.remove_prefix(1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), port);
  if (first.empty() || ec != std::errc() || end != first.data() + first.size() || port > 65535) return std::nullopt;
  std::string_view second = std::string_view(text).substr(lf + 1);
  second = second.substr(0, second.find('\n'));
  if (second.ends_with('\r')) second.remove_suffix(1);
  second = quor_remote::unicode::trim(second);
  return "ws://127.0.0.1:" + std::to_string(port) + std::string(second);
}

bool port_alive(std::string_view url) {
  if (!url.starts_with("ws://")) return false;
  std::string_view authority = url.substr(5);
  authority = authority.substr(0, authority.find('/'));
  std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view addr = authority.substr(0, colon);
  std::string_view port_text = authority.substr(colon + 1);
  bool bracketed = addr.starts_with('[') && addr.ends_with(']');
  if (bracketed) addr = addr.substr(1, addr.size() - 2);
  auto ip = host::IpAddr::parse(addr);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (!ip || ip->v6 != bracketed || port_text.empty() || ec != std::errc() ||
      end != port_text.data() + port_text.size() || port > 65535)
    return false;

  sockaddr_storage ss{};
  socklen_t len = 0;
  if (ip->v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&a->sin6_addr, ip->bytes.data(), 16);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&a->sin_addr, ip->bytes.data(), 4);
    len = sizeof *a;
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
    int err = 0;
    socklen_t elen = sizeof err;
    ok = ::poll(&p, 1, 500) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) == 0 && err == 0;
  }
  ::close(fd);
  return ok;
}

Result<std::string> start(const Config& config) {
  const fs::path& profile = config.profile_dir;
  if (auto url = live_endpoint(profile)) return *url;

  std::error_code ec;
  fs::create_directories(profile, ec);
  if (ec) return fail("브라우저 프로필 폴더를 만들지 못했다: " + ec.message());

  // The profile is shared by every attached folder: the first start wins, the others
  // wait for it and reuse its browser.
  FileLock lock(profile / kLockFile);
  if (auto url = live_endpoint(profile)) return *url;
  remove_quiet(profile / kPortFile);

  std::optional<fs::path> exe = config.executable;
  if (!exe) exe = find_binary(std::nullopt, true);
  if (!exe) return fail("쓸 수 있는 브라우저가 없다");

  std::vector<std::string> args;
  if (exe->filename().string().find("headless-shell") == std::string::npos) args.emplace_back("--headless=new");
  args.emplace_back("--remote-debugging-port=0");
  args.push_back("--user-data-dir=" + profile.string());
  for (const char* flag : {"--no-first-run", "--no-default-browser-check", "--disable-gpu", "--disable-dev-shm-usage",
                           "--disable-extensions", "--disable-background-networking", "--disable-sync",
                           // A page left in the history would come back alive, timers and all,
                           // without a request the guard could judge.
                           "--disable-features=Translate,MediaRouter,BackForwardCache", "--metrics-recording-only",
                           "--password-store=basic", "--use-mock-keychain", "--hide-scrollbars", "--mute-audio",
                           "--window-size=1280,800", "--lang=ko-KR"})
    args.emplace_back(flag);
  if (config.no_sandbox) args.emplace_back("--no-sandbox");
  if (config.proxy) {
    args.push_back("--proxy-server=" + *config.proxy);
    args.emplace_back("--proxy-bypass-list=<-loopback>");
  }
  args.emplace_back("about:blank");

  preload_nothing(profile);
  forget_service_workers(profile);
  auto child = spawn(*exe, args);
  if (!child) return fail("브라우저를 띄우지 못했다(" + exe->string() + "): " + child.error().message());
  {
    std::ofstream out(profile / kPidFile, std::ios::binary | std::ios::trunc);
    out << child->pid();
  }
  // From here the browser runs on past the call. Its error output goes nowhere once
  // it is up: the pipe would fill and stop it. (Chromium ignores the broken pipe.)
  auto let_go = [&] {
    child->err.reset();
    child->detach();
  };

  auto limit = std::chrono::seconds(std::max<std::uint64_t>(config.time_budget, 10));
  auto until = std::chrono::steady_clock::now() + limit;
  std::string output;
  while (std::chrono::steady_clock::now() < until) {
    if (auto url = live_endpoint(profile)) {
      let_go();
      return *url;
    }
    read_output(child->err, output, std::chrono::milliseconds(150));
    // A launcher may hand over to a browser it started and end well: the browser then
    // runs on in the launcher's process group. Any other end means no browser is coming.
    if (auto status = child->poll();
        status && !(status->exited && status->code == 0 && !group_members(child->pid()).empty())) {
      for (int i = 0; child->err && i < 10; ++i) read_output(child->err, output, std::chrono::milliseconds(20));
      std::string how = status->exited ? "종료 코드 " + std::to_string(status->code)
                                       : "시그널 " + std::to_string(status->signal);
      std::string said = last_lines(output);
      let_go();
      // Chromium will not start as root with its sandbox (and says it wants it off), and
      // we do not start it without.
      std::string advice = ::geteuid() == 0 && !config.no_sandbox && said.find("--no-sandbox") != std::string::npos
                               ? std::string(kAsRoot)
                               : std::string();
      return fail("브라우저가 뜨는 도중에 끝났다(" + how + ")" + (said.empty() ? "" : ": " + said) +
                  (advice.empty() ? "" : "\n" + advice));
    }
  }
  // What a launcher that handed over said may tell why nothing came.
  std::string said = child->poll() ? last_lines(output) : std::string();
  let_go();
  return fail("브라우저가 제때 뜨지 않았다" + (said.empty() ? "" : ": " + said));
}

std::optional<pid_t> browser_group(const fs::path& profile_dir) {
  std::optional<pid_t> group = read_pid(profile_dir);
  if (group && !runs_browser(*group, profile_dir)) group.reset();
  return group;
}

void end_unguarded(const fs::path& profile_dir, std::string_view endpoint, std::optional<pid_t> group) {
  if (group && runs_browser(*group, profile_dir)) {
    quor_sys::kill_group(*group, SIGKILL);
    (void)group_ends(*group, std::chrono::seconds(5));
    return;
  }
  // A group we do not know: the browser is asked to go.
  if (read_port_file(profile_dir) != endpoint) return;
  if (auto socket = cdp::connect(endpoint, std::chrono::seconds(3))) {
    cdp::Conn conn(std::move(*socket), std::chrono::seconds(3));
    (void)conn.call(std::nullopt, "Browser.close", nlohmann::json::object());
  }
}

void close(const Config& config) {
  const fs::path& profile = config.profile_dir;
  // The browser's guard holds its pages until the browser has gone, and only then goes
  // itself; the end of its connection, as the browser leaves, is no loss of it.
  keeper::let_go(profile);
  // The browser runs as the group its launcher led; the group is known to be this
  // profile's browser before anything is sent to it, and cannot be another one's
  // later: its id is not given out again while one of its processes runs.
  std::optional<pid_t> group = browser_group(profile);
  bool asked = false;
  if (auto url = read_port_file(profile)) {
    if (auto socket = cdp::connect(*url, std::chrono::seconds(3))) {
      cdp::Conn conn(std::move(*socket), std::chrono::seconds(3));
      asked = conn.call(std::nullopt, "Browser.close", nlohmann::json::object()).has_value();
    }
  }
  // A start right after the close must not meet the old browser still holding the
  // profile, and a browser that does not leave when asked (stuck, or no longer
  // listening) must not run on unseen: after a short grace it is ended.
  if (group && !group_ends(*group, std::chrono::seconds(asked ? 5 : 1))) {
    quor_sys::kill_group(*group, SIGKILL);
    (void)group_ends(*group, std::chrono::seconds(5));
  }
  keeper::release(profile);
  remove_quiet(profile / kPortFile);
  remove_quiet(profile / kPidFile);
}

}  // namespace quor_browser::launch
