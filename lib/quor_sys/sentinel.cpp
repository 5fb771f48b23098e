#include "quor_sys/sentinel.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>

#ifdef __linux__
#include <sys/prctl.h>
#include <sys/socket.h>
#endif

namespace quor_sys::sentinel {
namespace {

std::mutex channel_mu;
int channel = -1;  // our end; -1 while no watching process runs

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

// The process group from "pid (comm) state ppid pgrp ..."; 0 when unknown.
pid_t group_of(const std::string& stat) {
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return 0;
  const char* p = stat.c_str() + close + 4;  // after ") S "
  char* end = nullptr;
  std::strtol(p, &end, 10);  // the parent
  if (end == p) return 0;
  return static_cast<pid_t>(std::strtol(end, nullptr, 10));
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

void send(char op, const std::string& mark) {
#ifdef __linux__
  std::lock_guard lock(channel_mu);
  if (channel < 0) return;
  std::string message = op + mark;
  // A watching process that has gone is no reason to fail anything here.
  while (::send(channel, message.data(), message.size(), MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
#else
  (void)op;
  (void)mark;
#endif
}

#ifdef __linux__
// The watching process: collects the marks until the channel ends, then ends what
// carries them.
[[noreturn]] void watch_until_gone(int fd) {
  std::vector<std::string> marks;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string mark = buf.substr(1, static_cast<std::size_t>(n) - 1);
    if (buf[0] == '+') {
      marks.push_back(std::move(mark));
    } else if (auto at = std::ranges::find(marks, mark); at != marks.end()) {
      marks.erase(at);
    }
  }
  end_marked(marks);
  ::_exit(0);
}
#endif

}  // namespace

std::error_code start() {
#ifdef __linux__
  std::lock_guard lock(channel_mu);
  if (channel >= 0) return {};
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return {errno, std::generic_category()};
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    return {err, std::generic_category()};
  }
  if (pid == 0) {
    // Only its end of the channel: no lock, display connection or pipe of the program
    // is held open by it, and whoever reads the program's output sees its end.
    int fd = ::fcntl(ends[1], F_DUPFD_CLOEXEC, 3);
    int null = ::open("/dev/null", O_RDWR);
    if (fd < 0 || null < 0) ::_exit(1);
    for (int i = 0; i < 3; ++i) ::dup2(null, i);
    if (fd > 3) ::dup2(fd, 3);
    ::close_range(4, ~0U, 0);
    fd = 3;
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
  ::close(ends[1]);
  channel = ends[0];
#endif
  return {};
}

bool running() {
  std::lock_guard lock(channel_mu);
  return channel >= 0;
}

void watch(const std::string& mark) { send('+', mark); }

void forget(const std::string& mark) { send('-', mark); }

std::size_t end_marked(const std::vector<std::string>& marks) {
  if (std::ranges::all_of(marks, [](const std::string& m) { return m.empty(); })) return 0;
  const pid_t self = ::getpid();
  std::set<pid_t> ended;
  // Each look ends what it finds, so that nothing found forks again; what a process
  // started before it was ended shows in the next look. A process keeps its
  // environment until it is gone, so the looks go on until one finds nothing new. The
  // bound only keeps a process that forks faster than it is ended from holding us.
  constexpr int kMostLooks = 200;
  for (int look = 0; look < kMostLooks; ++look) {
    bool found = false;
    for (pid_t pid : all_pids()) {
      if (pid == self || pid <= 1) continue;
      // Held by a descriptor before its environment is read: should it end and its
      // number go to another process meanwhile, the signal reaches no one.
      const Held held(pid);
      const std::string dir = "/proc/" + std::to_string(pid);
      if (!carries(read_proc(dir + "/environ"), marks)) continue;
      const bool leads = group_of(read_proc(dir + "/stat")) == pid;
      if (!held.kill()) continue;
      // A group it leads was made by one of ours; its members go with it. (A group's
      // number is not given to another process while the group has members.)
      if (leads) ::kill(-pid, SIGKILL);
      found = ended.insert(pid).second || found;
    }
    if (!found) break;
  }
  return ended.size();
}

}  // namespace quor_sys::sentinel
