#include "quor_sys/process.hpp"
#include "quor_sys/sentinel.hpp"

#include "quor_sys/background.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace quor_sys {

namespace {

constexpr std::size_t kChunk = 8192;  // one read of a reader thread
constexpr std::size_t kCollectChunk = 65536;

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

#ifndef __linux__
bool set_cloexec(int fd) { return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0; }
#endif

bool set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

Status status_of(int raw) {
  Status s;
  if (WIFEXITED(raw)) {
    s.exited = true;
    s.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    s.signal = WTERMSIG(raw);
  }
  return s;
}

// Owns the spawn attribute objects for the length of one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  bool has_actions = false;
  bool has_attr = false;
  ~SpawnSetup() {
    if (has_actions) posix_spawn_file_actions_destroy(&actions);
    if (has_attr) posix_spawnattr_destroy(&attr);
  }
};

// One end of a child's stream: our pipe end and the child's, or the null device.
int stream_setup(SpawnSetup& s, Stream how, int target, Fd& ours, Fd& theirs, std::error_code& err) {
  if (how == Stream::Null) {
    return posix_spawn_file_actions_addopen(&s.actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  if (target == 0) {
    err = make_pipe(theirs, ours);
  } else {
    err = make_pipe(ours, theirs);
  }
  if (err) return err.value();
  return posix_spawn_file_actions_adddup2(&s.actions, theirs.get(), target);
}

// A descriptor that becomes readable when the child ends, where the system has them;
// otherwise none, and waits fall back to asking.
Fd pidfd_of(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) return Fd(fd);
#else
  (void)pid;
#endif
  return Fd();
}

#ifdef __linux__
// The thread that starts the children that are to die with this process. The system
// sends a child its parent-death signal when the thread that started it ends, not the
// process: a child started from a job's thread would die with the job. The thread and
// what it uses are made on first use and never ended or destroyed, so that they serve
// until the process is gone.
struct Lasting {
  std::mutex turn;  // one caller at a time
  std::mutex mu;
  std::condition_variable cv;
  const std::function<void()>* job = nullptr;
  bool spare = false;  // made by a caller that lost the race to another: it ends
};

std::atomic<Lasting*> lasting{nullptr};

Lasting* lasting_thread() {
  // A copy of this process made by fork has none of our threads: it makes its own.
  static const bool forgotten_in_copies =
      ::pthread_atfork(nullptr, nullptr, [] { lasting.store(nullptr, std::memory_order_relaxed); }) == 0;
  (void)forgotten_in_copies;
  if (Lasting* l = lasting.load()) return l;
  auto* made = new Lasting;
  try {
    std::thread([made] {
      ::pthread_setname_np(::pthread_self(), "quor-starter");
      std::unique_lock lock(made->mu);
      for (;;) {
        made->cv.wait(lock, [&] { return made->job != nullptr || made->spare; });
        if (made->spare) {
          lock.unlock();
          delete made;
          return;
        }
        (*made->job)();
        made->job = nullptr;
        made->cv.notify_all();
      }
    }).detach();
  } catch (const std::system_error&) {
    delete made;
    return nullptr;
  }
  Lasting* found = nullptr;
  if (lasting.compare_exchange_strong(found, made)) return made;
  // Its thread ends and takes the object along, once this lock is let go.
  std::lock_guard lock(made->mu);
  made->spare = true;
  made->cv.notify_all();
  return found;
}

// Runs `work` on the lasting thread and waits for it.
std::error_code on_lasting_thread(const std::function<void()>& work) {
  Lasting* l = lasting_thread();
  if (!l) return errno_code(EAGAIN);
  std::lock_guard turn(l->turn);
  std::unique_lock lock(l->mu);
  l->job = &work;
  l->cv.notify_all();
  l->cv.wait(lock, [&] { return l->job == nullptr; });
  return {};
}

// A descriptor moved above the standard three, so that putting the child's streams in
// place never overwrites another of them.
std::error_code above_standard(Fd& fd) {
  if (fd.get() > 2) return {};
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return errno_code(errno);
  fd = Fd(moved);
  return {};
}

// fork and exec by hand, for what posix_spawn cannot ask: the parent-death signal, or
// the child subreaper. Our
// ends of the child's pipes go to `ours`; an exec that fails is reported through a
// pipe of its own, as posix_spawn reports it.
std::error_code start_dying(const Options& o, const char* program, char* const* argv, char* const* envp,
                            std::array<Fd, 3>& ours, pid_t& pid) {
  std::array<Fd, 3> theirs;
  const std::array<Stream, 3> how = {o.in, o.out, o.err};
  for (int i = 0; i < 3; ++i) {
    if (how[i] == Stream::Null) {
      int fd = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (fd < 0) return errno_code(errno);
      theirs[i] = Fd(fd);
    } else if (auto err = i == 0 ? make_pipe(theirs[i], ours[i]) : make_pipe(ours[i], theirs[i])) {
      return err;
    }
    if (auto err = above_standard(theirs[i])) return err;
  }
  Fd report_read, report_write;
  if (auto err = make_pipe(report_read, report_write)) return err;
  if (auto err = above_standard(report_write)) return err;
  const std::string cwd = o.cwd ? o.cwd->native() : std::string();
  const pid_t parent = ::getpid();
  sigset_t none;
  sigemptyset(&none);

  pid = ::fork();
  if (pid < 0) return errno_code(errno);
  if (pid == 0) {
    // The copy of a threaded process: only calls that are safe there, up to the exec.
    const int report = report_write.get();
    auto fail = [report](int e) {
      (void)!::write(report, &e, sizeof e);
      ::_exit(127);
    };
    if (o.own_group && ::setpgid(0, 0) != 0) fail(errno);
    if (o.dies_with_process) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
      // We may have ended before the signal was asked for.
      if (::getppid() != parent) ::_exit(127);
    }
    if (o.keeps_orphans && ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fail(errno);
    for (int i = 0; i < 3; ++i)
      if (::dup2(theirs[i].get(), i) < 0) fail(errno);
    if (report > 3) ::close_range(3, static_cast<unsigned>(report - 1), 0);
    ::close_range(static_cast<unsigned>(report + 1), ~0U, 0);
    // What we ignore (SIGPIPE above all) is back to its default, as with posix_spawn.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &dfl, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    if (o.cwd && ::chdir(cwd.c_str()) != 0) fail(errno);
    ::execve(program, argv, envp);
    fail(errno);
  }
  report_write.reset();
  for (Fd& fd : theirs) fd.reset();
  // Either side may come first.
  if (o.own_group) (void)::setpgid(pid, pid);
  int err = 0;
  long n = 0;
  do {
    n = ::read(report_read.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<long>(sizeof err)) {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    for (Fd& fd : ours) fd.reset();
    return errno_code(err);
  }
  return {};
}
#endif

}  // namespace

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::error_code make_pipe(Fd& read_end, Fd& write_end) {
  int ends[2];
#ifdef __linux__
  if (::pipe2(ends, O_CLOEXEC) != 0) return errno_code(errno);
  read_end = Fd(ends[0]);
  write_end = Fd(ends[1]);
#else
  if (::pipe(ends) != 0) return errno_code(errno);
  read_end = Fd(ends[0]);
  write_end = Fd(ends[1]);
  if (!set_cloexec(ends[0]) || !set_cloexec(ends[1])) return errno_code(errno);
#endif
  return {};
}

std::vector<std::string> process_env() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

void kill_group(pid_t pid, int sig) {
  if (pid > 1) ::kill(-pid, sig);
}

std::expected<Child, std::error_code> Child::start(const Options& o) {
  std::string program = o.program.native();
  // A bare name would be looked up on the search path, relative entries included,
  // from the child's folder; the caller resolves names itself.
  if (program.find('/') == std::string::npos) return std::unexpected(errno_code(ENOENT));

  std::vector<std::string> arg_text;
  arg_text.push_back(o.argv0 ? *o.argv0 : program);
  arg_text.insert(arg_text.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = o.env ? *o.env : process_env();
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

#ifdef __linux__
  // No look for leftovers takes it for one before it is named ours.
  sentinel::Births births;
  if (o.dies_with_process || o.keeps_orphans) {
    Child child;
    child.keeps_orphans_ = o.keeps_orphans;
    std::array<Fd, 3> ours;
    pid_t pid = -1;
    std::error_code err;
    child.started_ = Clock::now();
    auto started = on_lasting_thread([&] { err = start_dying(o, program.c_str(), argv.data(), envp.data(), ours, pid); });
    if (started) return std::unexpected(started);
    if (err) return std::unexpected(err);
    child.in = std::move(ours[0]);
    child.out = std::move(ours[1]);
    child.err = std::move(ours[2]);
    child.pid_ = pid;
    child.pidfd_ = pidfd_of(pid);
    births.add(pid);
    return child;
  }
#endif

  SpawnSetup s;
  if (int rc = posix_spawn_file_actions_init(&s.actions); rc != 0) return std::unexpected(errno_code(rc));
  s.has_actions = true;
  if (int rc = posix_spawnattr_init(&s.attr); rc != 0) return std::unexpected(errno_code(rc));
  s.has_attr = true;

  Child child;
  Fd in_theirs, out_theirs, err_theirs;
  std::error_code err;
  int rc = stream_setup(s, o.in, 0, child.in, in_theirs, err);
  if (rc == 0) rc = stream_setup(s, o.out, 1, child.out, out_theirs, err);
  if (rc == 0) rc = stream_setup(s, o.err, 2, child.err, err_theirs, err);
  std::string cwd = o.cwd ? o.cwd->native() : std::string();
  if (rc == 0 && o.cwd) rc = posix_spawn_file_actions_addchdir_np(&s.actions, cwd.c_str());

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef __linux__
  // Every other descriptor goes, also those that some library opened without
  // close-on-exec.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
#elif defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  if (o.own_group) flags |= POSIX_SPAWN_SETPGROUP;
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  if (rc == 0) rc = posix_spawnattr_setflags(&s.attr, flags);
  if (rc == 0 && o.own_group) rc = posix_spawnattr_setpgroup(&s.attr, 0);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &none);
  // Ignored signals of ours (SIGPIPE above all) are back to their defaults in the child.
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &all);
  if (rc != 0) return std::unexpected(err ? err : errno_code(rc));

  pid_t pid = -1;
  child.started_ = Clock::now();
  rc = ::posix_spawn(&pid, program.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
  if (rc != 0) return std::unexpected(errno_code(rc));
  child.pid_ = pid;
  child.pidfd_ = pidfd_of(pid);
  births.add(pid);
  return child;
}

Child::Child(Child&& o) noexcept
    : in(std::move(o.in)),
      out(std::move(o.out)),
      err(std::move(o.err)),
      pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::move(o.pidfd_)),
      started_(o.started_),
      ended_(std::exchange(o.ended_, std::nullopt)),
      keeps_orphans_(o.keeps_orphans_) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    reset();
    in = std::move(o.in);
    out = std::move(o.out);
    err = std::move(o.err);
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::move(o.pidfd_);
    started_ = o.started_;
    ended_ = std::exchange(o.ended_, std::nullopt);
    keeps_orphans_ = o.keeps_orphans_;
  }
  return *this;
}

Child::~Child() { reset(); }

pid_t Child::detach() {
  pid_t pid = pid_;
  if (pid > 0 && !ended_) {
    // The waiter gives up when the process exits: the child is then handed to the
    // system, which reaps it, and the exit need not wait for a program that lives on.
    auto waiter = [pid, pidfd = std::move(pidfd_)]() {
      int status = 0;
      while (!background::stopping()) {
        std::array<pollfd, 2> watch{pollfd{pidfd.get(), POLLIN, 0}, pollfd{background::stop_fd(), POLLIN, 0}};
        // Without a process descriptor, look every 200 ms.
        int n = ::poll(watch.data(), watch.size(), pidfd ? -1 : 200);
        if (n < 0 && errno != EINTR) break;
        pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid) sentinel::collected(pid);
        if (got == pid || (got < 0 && errno != EINTR)) return;
      }
    };
    try {
      background::start(std::move(waiter));
    } catch (const std::system_error&) {
      // Left unreaped until this process ends.
    }
  }
  pid_ = -1;
  pidfd_.reset();
  ended_.reset();
  return pid;
}

void Child::reaped() {
  sentinel::collected(pid_);
  if (keeps_orphans_) sentinel::sweep();
}

void Child::reset() {
  if (pid_ > 0 && !ended_) kill();
  pid_ = -1;
  ended_.reset();
}

std::optional<Status> Child::poll() {
  if (ended_ || pid_ <= 0) return ended_;
  int raw = 0;
  pid_t got = 0;
  do {
    got = ::waitpid(pid_, &raw, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return std::nullopt;
  if (got < 0) {
    Status failed;
    failed.error = errno;
    ended_ = failed;
  } else {
    ended_ = status_of(raw);
  }
  pidfd_.reset();
  reaped();
  return ended_;
}

Status Child::wait() {
  if (ended_ || pid_ <= 0) return ended_.value_or(Status{});
  int raw = 0;
  pid_t got = 0;
  do {
    got = ::waitpid(pid_, &raw, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    Status failed;
    failed.error = errno;
    ended_ = failed;
  } else {
    ended_ = status_of(raw);
  }
  pidfd_.reset();
  reaped();
  return *ended_;
}

std::optional<Status> Child::wait_for(Clock::duration d) {
  if (auto s = poll()) return s;
  auto until = Clock::now() + d;
  if (pidfd_) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
    pollfd p{pidfd_.get(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::clamp<decltype(ms)>(ms, 0, 60'000)));
    return poll();
  }
  // Without a descriptor for the end: short sleeps that grow, so a quick child is
  // seen soon and a slow one costs few wake-ups.
  auto step = std::chrono::microseconds(100);
  while (true) {
    if (auto s = poll()) return s;
    auto now = Clock::now();
    if (now >= until) return std::nullopt;
    std::this_thread::sleep_for(std::min<Clock::duration>(step, until - now));
    step = std::min(step * 2, std::chrono::microseconds(20'000));
  }
}

Status Child::kill() {
  if (pid_ <= 0) return ended_.value_or(Status{});
  kill_group(pid_, SIGKILL);
  if (ended_) return *ended_;
  ::kill(pid_, SIGKILL);
  return wait();
}

void Capture::push(std::string_view bytes) {
  std::lock_guard lock(mu_);
  total_ += bytes.size();
  std::size_t to_head = std::min(bytes.size(), half_ - head_.size());
  if (to_head > 0 && head_.capacity() < head_.size() + to_head) {
    // Growth by doubling would overshoot the bound; never hold more than half.
    head_.reserve(std::min(half_, std::max(head_.capacity() * 2, head_.size() + to_head)));
  }
  head_.append(bytes.substr(0, to_head));
  bytes.remove_prefix(to_head);
  if (bytes.empty() || half_ == 0) return;
  if (bytes.size() >= half_) {
    // The chunk alone fills the tail.
    ring_.assign(bytes.end() - static_cast<std::ptrdiff_t>(half_), bytes.end());
    next_ = 0;
    return;
  }
  if (ring_.size() < half_) {
    ring_.reserve(half_);
    std::size_t grow = std::min(bytes.size(), half_ - ring_.size());
    ring_.insert(ring_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(grow));
    bytes.remove_prefix(grow);
    next_ = 0;
    if (bytes.empty()) return;
  }
  // Full ring: overwrite the oldest bytes, which start at next_.
  while (!bytes.empty()) {
    std::size_t n = std::min(bytes.size(), half_ - next_);
    std::memcpy(ring_.data() + next_, bytes.data(), n);
    bytes.remove_prefix(n);
    next_ = (next_ + n) % half_;
  }
}

Capture::View Capture::view() const {
  std::lock_guard lock(mu_);
  View v;
  v.head = head_;
  v.total = total_;
  if (ring_.size() < half_) {
    v.tail.assign(ring_.begin(), ring_.end());
  } else {
    v.tail.reserve(half_);
    v.tail.append(ring_.data() + next_, half_ - next_);
    v.tail.append(ring_.data(), next_);
  }
  return v;
}

Reader Reader::start(Fd fd, std::shared_ptr<Capture> into) {
  Reader r;
  r.shared_ = std::make_shared<Shared>();
  auto finish = [](const std::shared_ptr<Shared>& s) {
    {
      std::lock_guard lock(s->mu);
      s->ended = true;
    }
    s->cv.notify_all();
  };
  try {
    std::thread([fd = std::move(fd), into = std::move(into), shared = r.shared_, finish]() mutable {
      std::array<char, kChunk> buf{};
      while (true) {
        ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        into->push(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      }
      fd.reset();
      finish(shared);
    }).detach();
  } catch (const std::system_error&) {
    finish(r.shared_);  // the lambda, and with it the stream, is gone already
  }
  return r;
}

bool Reader::wait_until(Clock::time_point until) const {
  std::unique_lock lock(shared_->mu);
  return shared_->cv.wait_until(lock, until, [&] { return shared_->ended; });
}

bool Reader::ended() const {
  std::lock_guard lock(shared_->mu);
  return shared_->ended;
}

namespace {

// SIGPIPE of a write to a child that stopped reading, blocked on this thread for the
// length of a collect and dropped when it came, so the write fails with EPIPE instead
// of ending the program.
class PipeSignalGuard {
 public:
  PipeSignalGuard() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old_);
  }
  ~PipeSignalGuard() {
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1 && sigismember(&old_, SIGPIPE) == 0) {
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
#ifdef __APPLE__
      int got = 0;
      sigwait(&pipe_only, &got);
#else
      timespec zero{0, 0};
      while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
      }
#endif
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  PipeSignalGuard(const PipeSignalGuard&) = delete;
  PipeSignalGuard& operator=(const PipeSignalGuard&) = delete;

 private:
  sigset_t old_{};
};

}  // namespace

Collected collect(Child& child, Collect how) {
  Collected r;
  std::optional<PipeSignalGuard> no_sigpipe;
  std::string input;
  std::size_t written = 0;
  if (how.input && child.in) {
    input = std::move(*how.input);
    no_sigpipe.emplace();
    set_nonblocking(child.in.get());
  } else {
    child.in.reset();
  }
  if (child.out) set_nonblocking(child.out.get());
  if (child.err) set_nonblocking(child.err.get());
  if (child.in && input.empty()) child.in.reset();

  const auto deadline = how.deadline ? child.started() + *how.deadline : Clock::time_point::max();
  std::optional<Clock::time_point> drain_until;
  std::array<char, kCollectChunk> buf{};
  Fd* streams[2] = {&child.out, &child.err};
  std::string* sinks[2] = {&r.out, &r.err};

  while (true) {
    if (!child.ended() && child.poll()) drain_until = Clock::now() + how.after_exit;
    bool open = child.out || child.err || child.in;
    if (!open && child.ended()) break;
    auto now = Clock::now();
    // A process on its way out ends what its threads wait for, so that they can end too.
    if (now >= deadline || background::stopping()) {
      r.timed_out = true;
      child.kill();
      break;
    }
    if (drain_until && now >= *drain_until) {
      r.lingering = true;
      break;
    }
    auto until = std::min(deadline, drain_until.value_or(Clock::time_point::max()));
    auto wait = std::min<Clock::duration>(until - now, std::chrono::milliseconds(20));
    if (!open) {
      if (child.wait_for(wait)) drain_until = Clock::now() + how.after_exit;
      continue;
    }
    std::array<pollfd, 3> watch{pollfd{child.out.get(), POLLIN, 0}, pollfd{child.err.get(), POLLIN, 0},
                                pollfd{child.in.get(), POLLOUT, 0}};
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    int n = ::poll(watch.data(), watch.size(), static_cast<int>(ms));
    if (n < 0) {
      if (errno == EINTR) continue;
      r.error = errno;
      child.kill();
      break;
    }
    if (child.in && watch[2].revents != 0) {
      ssize_t w = ::write(child.in.get(), input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      // A child that closed its input unread decides by its exit code.
      if ((w < 0 && errno != EINTR && errno != EAGAIN) || written == input.size()) child.in.reset();
    }
    bool over = false;
    for (int i = 0; i < 2; ++i) {
      if (!*streams[i] || watch[static_cast<std::size_t>(i)].revents == 0) continue;
      ssize_t got = ::read(streams[i]->get(), buf.data(), buf.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        if (got < 0) r.error = errno;
        streams[i]->reset();
        continue;
      }
      sinks[i]->append(buf.data(), static_cast<std::size_t>(got));
      if (sinks[i]->size() > how.limit) {
        sinks[i]->resize(how.limit);
        over = true;
      }
    }
    if (over) {
      r.overflow = true;
      child.kill();
      break;
    }
  }
  child.in.reset();
  child.out.reset();
  child.err.reset();
  // Reaped by now unless reading stopped first; then the end is waited for here.
  r.status = child.ended() ? *child.ended() : child.wait();
  return r;
}

std::expected<Collected, std::error_code> run(const Options& options, Collect how) {
  auto child = Child::start(options);
  if (!child) return std::unexpected(child.error());
  return collect(*child, std::move(how));
}

}  // namespace quor_sys
