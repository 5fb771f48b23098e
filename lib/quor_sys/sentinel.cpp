#include "quor_sys/sentinel.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#ifdef __linux__
#include <sys/prctl.h>
#include <sys/socket.h>
#endif

namespace quor_sys::sentinel {
namespace {

using StartTime = unsigned long long;

// Never destroyed: the thread that watches the watching process and the looks for
// leftovers may run while the program's exit destroys what is static.
struct State {
  std::mutex mu;  // the channel, the watcher, the marks and the records
  int channel = -1;  // our end; -1 while no watching process runs
  pid_t watcher = 0;
  std::vector<std::string> marks;
  std::map<pid_t, StartTime> adopted;
  std::map<pid_t, StartTime> held;  // named by hold()
  std::mutex births_mu;  // held over a start of our own, and over a look
  std::set<pid_t> own;
  std::set<pid_t> spared;
  bool adopting = false;
};

State& state() {
  static State* s = new State;
  return *s;
}

// The whole of a small file of /proc; empty when it cannot be read (another user's
// process, one that has ended, or one whose memory is gone: a zombie).
std::string read_proc(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Its environment: entries separated by NUL bytes.
bool carries(std::string_view environ, const std::vector<std::string>& marks) {
  while (!environ.empty()) {
    auto end = environ.find('\0');
    auto entry = environ.substr(0, end);
    for (const auto& m : marks)
      if (!m.empty() && entry.starts_with(m)) return true;
    if (end == std::string_view::npos) break;
    environ.remove_prefix(end + 1);
  }
  return false;
}

// What /proc/<pid>/stat says of a process that matters here. Its status stays readable
// whatever the process did to its environment or to being read.
struct Proc {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;
  char state = '?';
  StartTime start = 0;
};

std::optional<Proc> proc_of(pid_t pid) {
  const std::string stat = read_proc("/proc/" + std::to_string(pid) + "/stat");
  // "pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt
  // utime stime cutime cstime priority nice threads itrealvalue starttime ..."
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return std::nullopt;
  Proc p;
  p.pid = pid;
  p.state = stat[close + 2];
  const char* at = stat.c_str() + close + 3;
  char* end = nullptr;
  unsigned long long fields[20] = {};
  for (auto& f : fields) {
    f = std::strtoull(at, &end, 10);
    if (end == at) return std::nullopt;
    at = end;
  }
  p.parent = static_cast<pid_t>(fields[0]);
  p.group = static_cast<pid_t>(fields[1]);
  p.start = fields[18];
  return p;
}

std::vector<pid_t> all_pids() {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    out.push_back(static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10)));
  }
  ::closedir(d);
  return out;
}

std::vector<Proc> all_procs() {
  std::vector<Proc> out;
  for (pid_t pid : all_pids())
    if (auto p = proc_of(pid)) out.push_back(*p);
  return out;
}

// A process held by a pidfd where the system has them, else by its number alone.
class Held {
 public:
  explicit Held(pid_t pid) : pid_(pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
    fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#endif
  }
  ~Held() {
    if (fd_ >= 0) ::close(fd_);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  // False when the process held is gone.
  bool kill() const {
#if defined(__linux__) && defined(SYS_pidfd_send_signal)
    if (fd_ >= 0) return ::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0) == 0;
#endif
    return ::kill(pid_, SIGKILL) == 0;
  }

 private:
  pid_t pid_;
  int fd_ = -1;
};

// Ends the processes that carry a mark or are recorded (by number and start), with
// everything below them and the groups they lead, look after look until one finds
// nothing new.
std::size_t end_trees(const std::vector<std::string>& marks, const std::map<pid_t, StartTime>& records) {
  const bool any_mark = std::ranges::any_of(marks, [](const std::string& m) { return !m.empty(); });
  if (!any_mark && records.empty()) return 0;
  const pid_t self = ::getpid();
  std::set<pid_t> ended;
  // Each look ends what it finds, so that nothing found forks again; what a process
  // started before it was ended shows in the next look. The bound only keeps a process
  // that forks faster than it is ended from holding us.
  constexpr int kMostLooks = 200;
  for (int look = 0; look < kMostLooks; ++look) {
    const auto procs = all_procs();
    std::map<pid_t, const Proc*> by_pid;
    std::multimap<pid_t, const Proc*> children;
    for (const auto& p : procs) {
      by_pid[p.pid] = &p;
      children.emplace(p.parent, &p);
    }
    std::vector<const Proc*> roots;
    for (const auto& p : procs) {
      if (p.pid == self || p.pid <= 1 || p.state == 'Z') continue;
      auto rec = records.find(p.pid);
      if (rec != records.end() && rec->second == p.start) {
        roots.push_back(&p);
        continue;
      }
      if (any_mark && carries(read_proc("/proc/" + std::to_string(p.pid) + "/environ"), marks)) roots.push_back(&p);
    }
    // Everything below them, as the look found it.
    std::vector<const Proc*> targets;
    std::set<pid_t> taken;
    for (std::size_t i = 0; i < roots.size(); ++i) {
      if (!taken.insert(roots[i]->pid).second) continue;
      targets.push_back(roots[i]);
      auto [from, to] = children.equal_range(roots[i]->pid);
      for (auto it = from; it != to; ++it) roots.push_back(it->second);
    }
    bool found = false;
    for (const Proc* p : targets) {
      if (p->pid == self || p->pid <= 1 || p->state == 'Z') continue;
      // Held by a descriptor, then seen to be the process the look found: should it
      // have ended and its number gone to another process meanwhile, no signal is sent.
      const Held held(p->pid);
      auto now = proc_of(p->pid);
      if (!now || now->start != p->start) continue;
      if (!held.kill()) continue;
      // A group it leads was made below us; its members go with it. (A group's number
      // is not given to another process while the group has members.)
      if (now->group == p->pid) ::kill(-p->pid, SIGKILL);
      found = ended.insert(p->pid).second || found;
    }
    if (!found) break;
  }
  return ended.size();
}

void send_locked(State& st, char op, const std::string& text) {
#ifdef __linux__
  if (st.channel < 0) return;
  std::string message = op + text;
  // A watching process that has gone is no reason to fail anything here.
  while (::send(st.channel, message.data(), message.size(), MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
#else
  (void)st;
  (void)op;
  (void)text;
#endif
}

std::string record_text(pid_t pid, StartTime start) { return std::to_string(pid) + " " + std::to_string(start); }

#ifdef __linux__
// The watching process: collects the marks and the records until the channel ends,
// then ends what carries or is named by them.
[[noreturn]] void watch_until_gone(int fd) {
  std::vector<std::string> marks;
  std::map<pid_t, StartTime> records;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string text = buf.substr(1, static_cast<std::size_t>(n) - 1);
    switch (buf[0]) {
      case '+':
        marks.push_back(std::move(text));
        break;
      case '-':
        if (auto at = std::ranges::find(marks, text); at != marks.end()) marks.erase(at);
        break;
      case 'A':
      case 'a': {
        char* end = nullptr;
        const auto pid = static_cast<pid_t>(std::strtol(text.c_str(), &end, 10));
        const StartTime start = std::strtoull(end, nullptr, 10);
        if (buf[0] == 'A')
          records[pid] = start;
        else
          records.erase(pid);
        break;
      }
      default:
        break;
    }
  }
  end_trees(marks, records);
  ::_exit(0);
}

// What the watching process does first, in either way it starts: only the channel,
// its own process group, and deaf to the signals that end programs politely.
[[noreturn]] void become_watcher(int fd) {
  (void)::chdir("/");
  (void)::setpgid(0, 0);
  (void)::prctl(PR_SET_NAME, "quor-sentinel");
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGTSTP, SIGTTIN, SIGTTOU})
    (void)::sigaction(sig, &ignore, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  watch_until_gone(fd);
}

// A watching process started anew while threads run is this program again, from its
// start, told so by this entry: a copy made by fork alone could not safely run it.
constexpr const char* kChannelEntry = "QUOR_SENTINEL_CHANNEL=3";

[[maybe_unused]] const bool started_as_watcher = [] {
  const char* v = std::getenv("QUOR_SENTINEL_CHANNEL");  // NOLINT(concurrency-mt-unsafe)
  if (v != nullptr && std::strcmp(v, "3") == 0) become_watcher(3);
  return false;
}();

// Forks with a new channel to the child. The child (0 returned) has its standard
// streams on /dev/null and its end of the channel as descriptor 3, kept across an exec,
// and nothing else open: no lock, display connection or pipe of the program is held open
// by it, and whoever reads the program's output sees its end. Only calls that are safe
// in the copy of a threaded process. The program gets `ours`, its end.
std::expected<pid_t, std::error_code> fork_with_channel(int& ours) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    return std::unexpected(std::error_code(err, std::generic_category()));
  }
  if (pid == 0) {
    // Above the standard streams first: a program started without them may hold its
    // end there.
    int fd = ::fcntl(ends[1], F_DUPFD_CLOEXEC, 3);
    int null = ::open("/dev/null", O_RDWR);
    if (fd < 0 || null < 0) ::_exit(127);
    for (int i = 0; i < 3; ++i) ::dup2(null, i);
    if (fd > 3) {
      ::dup2(fd, 3);
    } else {
      (void)::fcntl(3, F_SETFD, 0);
    }
    ::close_range(4, ~0U, 0);
    return 0;
  }
  ::close(ends[1]);
  ours = ends[0];
  return pid;
}

// Starts a watching process by running this program anew (with threads running);
// with our births held, then st.mu.
std::error_code start_fresh_locked(State& st) {
  char name[] = "quor-sentinel";
  char* argv[] = {name, nullptr};
  char entry[64];
  std::strncpy(entry, kChannelEntry, sizeof entry - 1);
  entry[sizeof entry - 1] = '\0';
  char* envp[] = {entry, nullptr};
  int ours = -1;
  auto forked = fork_with_channel(ours);
  if (!forked) return forked.error();
  const pid_t pid = *forked;
  if (pid == 0) {
    (void)::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve("/proc/self/exe", argv, envp);
    ::_exit(127);
  }
  st.own.insert(pid);
  st.channel = ours;
  st.watcher = pid;
  for (const auto& m : st.marks) send_locked(st, '+', m);
  for (const auto& [p, start] : st.adopted) send_locked(st, 'A', record_text(p, start));
  for (const auto& [p, start] : st.held) send_locked(st, 'A', record_text(p, start));
  return {};
}
#endif

}  // namespace

std::error_code start() {
#ifdef __linux__
  auto& st = state();
  Births births;
  std::lock_guard lock(st.mu);
  if (st.channel >= 0) return {};
  int ours = -1;
  auto forked = fork_with_channel(ours);
  if (!forked) return forked.error();
  const pid_t pid = *forked;
  if (pid == 0) become_watcher(3);
  births.add(pid);
  st.channel = ours;
  st.watcher = pid;
#endif
  return {};
}

bool running() {
  auto& st = state();
  std::lock_guard lock(st.mu);
  return st.channel >= 0;
}

pid_t watcher() {
  auto& st = state();
  std::lock_guard lock(st.mu);
  return st.channel >= 0 ? st.watcher : 0;
}

void watch(const std::string& mark) {
  auto& st = state();
  std::lock_guard lock(st.mu);
  st.marks.push_back(mark);
  send_locked(st, '+', mark);
}

void forget(const std::string& mark) {
  auto& st = state();
  std::lock_guard lock(st.mu);
  if (auto at = std::ranges::find(st.marks, mark); at != st.marks.end()) st.marks.erase(at);
  send_locked(st, '-', mark);
}

std::size_t end_marked(const std::vector<std::string>& marks) { return end_trees(marks, {}); }

Births::Births() { state().births_mu.lock(); }
Births::~Births() { state().births_mu.unlock(); }
void Births::add(pid_t pid) { state().own.insert(pid); }

void collected(pid_t pid) {
  auto& st = state();
  std::lock_guard lock(st.births_mu);
  st.own.erase(pid);
}

void Births::spare_group(pid_t group) { state().spared.insert(group); }

std::error_code adopt_orphans() {
#ifdef __linux__
  auto& st = state();
  {
    std::lock_guard lock(st.births_mu);
    if (st.adopting) return {};
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return {errno, std::generic_category()};
    st.adopting = true;
  }
  // Now and then as well: a leftover of a process that is not a command's leader
  // comes to us without a command ending.
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      sweep();
    }
  }).detach();
#endif
  return {};
}

std::size_t sweep() {
  auto& st = state();
  std::lock_guard births(st.births_mu);
  if (!st.adopting) return 0;
  const pid_t self = ::getpid();
  const pid_t our_group = ::getpgrp();
  std::map<pid_t, StartTime> seen;
  for (const Proc& p : all_procs()) {
    if (p.parent != self || p.pid == self || st.own.contains(p.pid)) continue;
    // The web engine's helpers stay in our group; an opened file's program is the
    // person's.
    if (p.group == our_group || st.spared.contains(p.group)) continue;
    if (p.state == 'Z') {
      (void)::waitpid(p.pid, nullptr, WNOHANG);
      continue;
    }
    seen[p.pid] = p.start;
  }
  std::lock_guard lock(st.mu);
  for (auto it = st.adopted.begin(); it != st.adopted.end();) {
    auto now = seen.find(it->first);
    if (now != seen.end() && now->second == it->second) {
      ++it;
      continue;
    }
    send_locked(st, 'a', record_text(it->first, it->second));
    it = st.adopted.erase(it);
  }
  for (const auto& [pid, start] : seen)
    if (st.adopted.emplace(pid, start).second) send_locked(st, 'A', record_text(pid, start));
  return st.adopted.size();
}

std::size_t end_adopted() {
  sweep();
  std::map<pid_t, StartTime> records;
  {
    auto& st = state();
    std::lock_guard lock(st.mu);
    records = st.adopted;
  }
  const std::size_t ended = end_trees({}, records);
  // Those that have ended by now are collected (the rest by a later look, or by the
  // system once we are gone), with what was below them and came to us as they ended.
  sweep();
  return ended;
}

void hold(pid_t pid) {
  auto p = proc_of(pid);
  if (!p) return;
  auto& st = state();
  std::lock_guard lock(st.mu);
  st.held[pid] = p->start;
  send_locked(st, 'A', record_text(pid, p->start));
}

void let_go(pid_t pid) {
  auto& st = state();
  std::lock_guard lock(st.mu);
  auto at = st.held.find(pid);
  if (at == st.held.end()) return;
  send_locked(st, 'a', record_text(pid, at->second));
  st.held.erase(at);
}

void keep_watching(std::function<void(const std::string&)> say) {
#ifdef __linux__
  static std::once_flag once;
  std::call_once(once, [say = std::move(say)]() mutable {
    std::thread([say = std::move(say)] {
      auto& st = state();
      for (;;) {
        int fd = -1;
        {
          std::lock_guard lock(st.mu);
          fd = st.channel;
        }
        if (fd < 0) return;
        // The watching process never writes: the channel stirs only when it ends.
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        std::error_code err;
        pid_t old = 0;
        {
          Births births;
          std::lock_guard lock(st.mu);
          ::close(st.channel);
          st.channel = -1;
          old = st.watcher;
          st.watcher = 0;
          while (::waitpid(old, nullptr, 0) < 0 && errno == EINTR) {
          }
          st.own.erase(old);
          err = start_fresh_locked(st);
        }
        if (say)
          say(err ? "감시 프로세스(quor-sentinel " + std::to_string(old) +
                        ")가 끝났고 새로 띄우지 못했습니다: " + err.message()
                  : "감시 프로세스(quor-sentinel " + std::to_string(old) + ")가 끝나 새로 띄웠습니다");
        if (err) return;
      }
    }).detach();
  });
#else
  (void)say;
#endif
}

}  // namespace quor_sys::sentinel
