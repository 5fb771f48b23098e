#include "quor_runner/jobs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "quor_mask/mask.hpp"
#include "quor_remote/allow.hpp"
#include "quor_remote/changes.hpp"
#include "quor_remote/edit.hpp"
#include "quor_remote/forbidden.hpp"
#include "quor_remote/protect.hpp"
#include "quor_remote/text.hpp"
#include "quor_remote/unicode.hpp"
#include "quor_runner/bg.hpp"
#include "quor_runner/browser.hpp"
#include "quor_runner/dotdir.hpp"
#include "quor_runner/fetch.hpp"
#include "quor_runner/files_write.hpp"
#include "quor_runner/guard.hpp"
#include "quor_runner/os.hpp"
#include "quor_runner/raise.hpp"
#include "quor_snapshot/fsutil.hpp"
#include "quor_snapshot/local.hpp"
#include "quor_sys/sentinel.hpp"

#if defined(__APPLE__)
#include <crt_externs.h>
#include <mach-o/dyld.h>
#endif

namespace quor_runner::jobs {
namespace {
namespace fs = std::filesystem;
using quor_remote::ErrCode;
using quor_remote::ExecOut;
using quor_remote::Mode;
using quor_remote::Op;
using quor_remote::Reply;
using quor_remote::perm::Verdict;

constexpr std::string_view kCancelled = "이 요청은 대화에서 중지됐습니다";
constexpr std::string_view kNeedsApprovalWrite = "승인이 필요한 쓰기입니다";
constexpr std::string_view kSelfKill = "이 러너 자신까지 맞는 패턴으로 프로세스를 끄는 명령";
constexpr std::string_view kOutDirFailed = "내보내기 폴더를 만들지 못했습니다: ";

constexpr std::uint64_t kReadCap = 8388608;
constexpr std::uint64_t kSearchLinesCap = 2000;
constexpr std::uint64_t kFindCap = 100;
constexpr std::uint64_t kGlobCap = 2000;
constexpr std::uint64_t kListCap = 5000;
constexpr std::uint64_t kDotScanCap = 300;
constexpr std::uint64_t kBgReadCap = 32768;
constexpr std::size_t kCmdLimit = 16384;
constexpr std::size_t kForegroundLimit = 4;
constexpr std::size_t kStreamBytes = 262144;
constexpr std::uint64_t kTimeLimitCap = 600;
constexpr std::size_t kCancelledKept = 256;
constexpr std::size_t kCommitsLooked = 10;

Reply err(ErrCode code, std::string message) { return Reply::Err{code, std::move(message)}; }

ExecOut exec_refused(std::string text) {
  ExecOut out;
  out.refused = std::move(text);
  return out;
}

Reply error_reply(const quor_remote::Error& e) { return err(ErrCode::Other, quor_mask::mask(e.text()).text); }

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

bool holds_any(std::string_view text, std::string_view chars) { return text.find_first_of(chars) != text.npos; }

std::uint64_t millis_since(std::chrono::steady_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The advice after a refusal of a kill that would also hit this runner.
std::string self_kill_advice(quor_remote::Shell shell) {
  if (shell == quor_remote::Shell::Sh)
    return ". 끌 프로세스는 pgrep 이나 lsof -ti:<포트> 로 PID 를 확인해 kill <PID> 로 끕니다";
  return ". 끌 프로세스는 Get-Process 로 PID 를 확인해 Stop-Process -Id <PID> 로 끕니다";
}

bool hex_hash(std::string_view s) {
  return s.size() >= 4 && s.size() <= 40 && std::ranges::all_of(s, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

void print_line(std::string_view line) {
  std::cout << line << '\n';
  std::cout.flush();
}

}  // namespace

std::vector<std::string> self_lines() {
  std::vector<std::string> lines;
  std::string args;
#if defined(__APPLE__)
  int argc = *_NSGetArgc();
  char** argv = *_NSGetArgv();
  for (int i = 0; i < argc; ++i) {
    if (i > 0) args += ' ';
    args += argv[i];
  }
  std::string exe;
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  exe.resize(size);
  if (size > 0 && _NSGetExecutablePath(exe.data(), &size) == 0) {
    exe.resize(std::char_traits<char>::length(exe.c_str()));
  } else {
    exe.clear();
  }
#else
  std::error_code ec;
  if (auto cmdline = quor_snapshot::fsutil::read_file("/proc/self/cmdline", ec)) {
    if (!cmdline->empty() && cmdline->back() == '\0') cmdline->pop_back();
    std::replace(cmdline->begin(), cmdline->end(), '\0', ' ');
    args = std::move(*cmdline);
  }
  auto link = fs::read_symlink("/proc/self/exe", ec);
  std::string exe = ec ? std::string() : link.native();
#endif
  lines.push_back(os::decode(args));
  if (!exe.empty()) lines.push_back(os::decode(exe));
  return lines;
}

struct Worker::Impl {
  // Fixed at construction.
  files::Root root;
  quor_remote::RunnerInfo info;
  std::vector<quor_remote::Rule> allow;
  fs::path scratch;
  std::vector<std::string> self_lines;
  fs::path snapshot_dir;
  LogSink log;

  // Each lock guards exactly the field after it.
  mutable std::mutex mode_mu;
  Mode mode;
  mutable std::mutex learned_mu;
  std::vector<quor_remote::Rule> learned;
  mutable std::mutex pids_mu;  // guards pids and reserved
  std::map<std::int64_t, std::vector<std::uint32_t>> pids;
  // Foreground commands that passed the limit but whose process has not started yet.
  std::size_t reserved = 0;
  std::mutex made_mu;
  std::set<std::string> made;
  mutable std::mutex cancelled_mu;
  std::deque<std::int64_t> cancelled;
  mutable std::mutex perm_mu;
  quor_remote::perm::PermSet perm;
  std::mutex bg_mu;
  bg::Table bg;
  std::once_flag snapshots_once;
  std::optional<quor_snapshot::local::Local> snapshots;
  // The entry that every command of this worker, and all that it starts, inherits:
  // QUOR_OUT names an export folder inside the scratch folder, whose name is random.
  // It finds what left a command's process group (setsid, a daemon's double fork).
  std::string mark;

  Impl(files::Root r, quor_remote::RunnerInfo i, Mode m, std::vector<quor_remote::Rule> a)
      : root(std::move(r)),
        info(std::move(i)),
        allow(std::move(a)),
        scratch(os::private_run_dir()),
        self_lines(jobs::self_lines()),
        snapshot_dir(os::data_dir() / "snapshot"),
        log(print_line),
        mode(m),
        mark("QUOR_OUT=" + os::show_path(scratch) + "/") {
    // Should the program end without stopping the commands, its watching process does.
    quor_sys::sentinel::watch(mark);
  }
  ~Impl() { quor_sys::sentinel::forget(mark); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // ---- State under its locks ----

  Mode current_mode() const {
    std::lock_guard lock(mode_mu);
    return mode;
  }
  quor_remote::perm::PermSet perm_copy() const {
    std::lock_guard lock(perm_mu);
    return perm;
  }
  bool is_cancelled(std::int64_t run) const {
    std::lock_guard lock(cancelled_mu);
    return std::ranges::find(cancelled, run) != cancelled.end();
  }
  std::size_t running_count() const {
    std::lock_guard lock(pids_mu);
    return pid_count();
  }
  std::size_t pid_count() const {  // under pids_mu
    std::size_t n = 0;
    for (const auto& [run, list] : pids) n += list.size();
    return n;
  }

  // A place among the foreground commands, taken together with the check of the limit
  // so that commands arriving at once cannot all pass the check before any of them
  // has started. It becomes the process's entry in pids when the process starts, and
  // is given back if it never does.
  class Slot {
   public:
    explicit Slot(Impl& impl) : impl_(impl) {}
    ~Slot() {
      if (!held_) return;
      std::lock_guard lock(impl_.pids_mu);
      --impl_.reserved;
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    // False when the foreground commands already fill the limit.
    bool take() {
      std::lock_guard lock(impl_.pids_mu);
      if (impl_.pid_count() + impl_.reserved >= kForegroundLimit) return false;
      ++impl_.reserved;
      held_ = true;
      return true;
    }
    void started(std::int64_t run, std::uint32_t pid) {
      std::lock_guard lock(impl_.pids_mu);
      impl_.pids[run].push_back(pid);
      if (held_) --impl_.reserved;
      held_ = false;
    }

   private:
    Impl& impl_;
    bool held_ = false;
  };
  bool fold() const { return info.shell.windows(); }

  // ---- Gates ----

  std::optional<Reply> read_gate(std::string_view path) const {
    auto verdict = perm_copy().path("read", info.folder, path, fold());
    if (const auto* ask = std::get_if<Verdict::Ask>(&verdict.value))
      return err(ErrCode::Refused, "권한 규칙(" + ask->rule + ")이 확인을 요구하는 읽기입니다");
    if (const auto* deny = std::get_if<Verdict::Deny>(&verdict.value)) return err(ErrCode::Refused, deny->reason);
    return std::nullopt;
  }

  std::optional<Reply> write_gate(std::string_view path, bool approved, std::int64_t run) const {
    if (is_cancelled(run)) return err(ErrCode::Refused, std::string(kCancelled));
    Mode m = current_mode();
    if (m == Mode::ReadOnly) return err(ErrCode::Refused, "이 컴퓨터의 실행 권한이 '읽기 전용'이라 파일을 쓰지 않습니다");
    auto verdict = perm_copy().path("edit", info.folder, path, fold());
    if (const auto* deny = std::get_if<Verdict::Deny>(&verdict.value)) return err(ErrCode::Refused, deny->reason);
    if (std::holds_alternative<Verdict::Ask>(verdict.value)) {
      if (approved) return std::nullopt;
      return err(ErrCode::Refused, std::string(kNeedsApprovalWrite));
    }
    const auto& allowed = std::get<Verdict::Allow>(verdict.value);
    if (approved || allowed.covered || !quor_remote::edit::needs_approval(m, path)) return std::nullopt;
    return err(ErrCode::Refused, std::string(kNeedsApprovalWrite));
  }

  // The first "edit" rule that denies one of the files a restore or undo would
  // change; a file asked about does not stop them.
  std::optional<Reply> restore_gate(const std::vector<std::string>& files,
                                    const quor_snapshot::local::Local& store) const {
    if (current_mode() == Mode::ReadOnly)
      return err(ErrCode::Refused, "이 컴퓨터의 실행 권한이 '읽기 전용'이라 파일을 되돌리지 않습니다");
    auto rules = perm_copy();
    for (const auto& file : files) {
      auto verdict = rules.path("edit", info.folder, (store.root() / file).string(), fold());
      if (const auto* deny = std::get_if<Verdict::Deny>(&verdict.value)) return err(ErrCode::Refused, deny->reason);
    }
    return std::nullopt;
  }

  // ---- Export folders ----

  fs::path out_path(std::int64_t run) const { return scratch / std::string("r").append(std::to_string(run)); }

  quor_remote::Result<fs::path> out_dir(std::int64_t run) const {
    for (const fs::path& dir : {scratch, out_path(run)}) {
      struct stat st {};
      if (::lstat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) continue;
        return quor_remote::fail("내보내기 폴더 자리에 다른 것이 있습니다");
      }
      if (errno != ENOENT) return quor_remote::sys_error(errno);
      // Another call of the run may make it at the same moment.
      if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return quor_remote::sys_error(errno);
      if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return quor_remote::fail("내보내기 폴더 자리에 다른 것이 있습니다");
    }
    return out_path(run);
  }

  Reply list_out(std::int64_t run) const {
    Reply::Files files;
    fs::path dir = out_path(run);
    auto entries = quor_snapshot::fsutil::list(dir);
    if (!entries) return files;
    for (const auto& e : *entries) {
      struct stat st {};
      if (::lstat((dir / e.name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      files.files.push_back({os::decode(e.name), static_cast<std::uint64_t>(st.st_size)});
    }
    return files;
  }

  Reply fetch_out(const Op::FetchOut& call) const {
    const std::string& name = call.name;
    if (name.find('\0') != std::string::npos || holds_any(name, "/\\") || name.starts_with(".."))
      return err(ErrCode::Outside, "내보내기 폴더 안의 이름만 받습니다");
    constexpr std::string_view kNotPlain = "일반 파일이 아니거나 너무 큽니다";
    // Opened without following a link, so the file checked is the file read.
    fs::path file = out_path(call.run_id) / name;
    quor_snapshot::fsutil::Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
      if (errno == ENOENT) return err(ErrCode::NotFound, "없는 파일입니다");
      if (errno == ELOOP || errno == ENXIO) return err(ErrCode::Other, std::string(kNotPlain));
      return err(ErrCode::Other, "읽지 못했습니다: " + errno_text(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return err(ErrCode::Other, "읽지 못했습니다: " + errno_text(errno));
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > call.max_bytes)
      return err(ErrCode::Other, std::string(kNotPlain));
    auto got = files::read_limited(fd.get(), std::min<std::uint64_t>(call.max_bytes, UINT64_MAX - 1));
    if (!got) return err(ErrCode::Other, "읽지 못했습니다: " + got.error().message());
    if (got->second) return err(ErrCode::Other, std::string(kNotPlain));  // it grew meanwhile
    if (!quor_remote::unicode::valid_utf8(got->first)) return err(ErrCode::Other, "글자 코드가 UTF-8 이 아닙니다");
    return Reply::Text{std::move(got->first), false};
  }

  // ---- Commands ----

  ExecOut exec(const Op::Exec& call) {
    const Mode m = current_mode();
    const auto shell = info.shell;
    if (is_cancelled(call.run_id)) return exec_refused(std::string(kCancelled));
    if (m == Mode::ReadOnly) return exec_refused("이 컴퓨터의 실행 권한이 '읽기 전용'입니다");
    const std::string& cmd = call.cmd;
    if (quor_remote::unicode::trim(cmd).empty() || cmd.find('\0') != std::string::npos || cmd.size() > kCmdLimit)
      return exec_refused("명령이 비었거나 쓸 수 없는 글자가 있습니다");

    // The never-run check and the allow decision read the command once between them.
    const auto reading = quor_remote::decision_reading(cmd, shell);
    if (auto reason = quor_remote::forbidden_here_in(cmd, shell, self_lines, reading)) {
      std::string advice = *reason == kSelfKill ? self_kill_advice(shell) : std::string();
      return exec_refused("이 러너는 이 명령을 돌리지 않습니다(" + *reason + ")" + advice);
    }

    // A plan with a mark but no target (a prune of every folder's containers) is
    // judged too: the verdict refuses it.
    if (!quor_remote::protect::plan(cmd, shell).empty()) {
      std::set<std::string> made_copy;
      {
        std::lock_guard lock(made_mu);
        made_copy = made;
      }
      std::vector<std::uint32_t> own;
      {
        std::lock_guard lock(pids_mu);
        for (const auto& [run, list] : pids) own.insert(own.end(), list.begin(), list.end());
      }
      std::vector<std::uint32_t> groups;
      {
        std::lock_guard lock(bg_mu);
        groups = bg.running_pids();
      }
      own.insert(own.end(), groups.begin(), groups.end());
      guard::Local probe(root, made_copy, own, groups);
      if (auto refused = quor_remote::protect::judge(cmd, shell, probe)) return exec_refused(*refused);
    }

    auto verdict = perm_copy().shell(cmd, shell);
    if (const auto* deny = std::get_if<Verdict::Deny>(&verdict.value)) return exec_refused(deny->reason);
    if (std::holds_alternative<Verdict::Ask>(verdict.value) && !call.approved)
      return exec_refused("승인이 필요한 명령입니다(권한 규칙이 확인을 요구합니다)");
    const auto* allowed = std::get_if<Verdict::Allow>(&verdict.value);
    if (call.approved || (allowed != nullptr && allowed->covered)) {
      if (call.remember) {
        std::lock_guard lock(learned_mu);
        if (std::ranges::find(learned, *call.remember) == learned.end()) learned.push_back(*call.remember);
      }
    } else {
      std::vector<quor_remote::Rule> learned_copy;
      {
        std::lock_guard lock(learned_mu);
        learned_copy = learned;
      }
      if (!quor_remote::runs_without_asking(m, shell, allow, learned_copy, cmd, reading))
        return exec_refused("승인이 필요한 명령입니다(허용 목록에 없습니다)");
    }

    if (auto ids = quor_remote::kill_pids(cmd, shell); ids && !ids->empty()) {
      std::optional<std::vector<quor_remote::BgJob>> stopped;
      {
        std::lock_guard lock(bg_mu);
        stopped = bg.stop_pids(*ids);
      }
      if (stopped) {
        ExecOut out;
        out.exit = 0;
        out.stdout_text = bg::stopped_notice(*stopped);
        return with_finished(std::move(out), call.conv);
      }
    }

    std::optional<std::string> no_room;
    if (call.background || call.keep) {
      std::lock_guard lock(bg_mu);
      no_room = bg.room(call.conv);
    }
    if (call.background && no_room) return exec_refused(*no_room + ". 필요 없는 것을 kill <PID> 로 끈 뒤 다시 하세요");
    const bool may_keep = call.keep && !no_room;
    Slot slot(*this);
    if (!call.background && !slot.take())
      return exec_refused("이 컴퓨터에서 동시에 도는 명령이 많습니다. 앞의 명령이 끝난 뒤 다시 하세요");

    fs::path workdir = root.path;
    if (call.workdir) {
      std::string trimmed(quor_remote::unicode::trim(*call.workdir));
      if (!trimmed.empty()) {
        auto resolved = root.resolve(trimmed);
        if (!resolved) {
          if (const auto* e = std::get_if<Reply::Err>(&resolved.error().kind))
            return exec_refused("workdir: " + e->message);
          return exec_refused("workdir 를 쓸 수 없습니다");
        }
        std::error_code ec;
        if (!fs::is_directory(*resolved, ec)) return exec_refused("workdir 가 폴더가 아닙니다: " + trimmed);
        workdir = *resolved;
      }
    }

    auto out = out_dir(call.run_id);
    if (!out) return exec_refused(std::string(kOutDirFailed) + out.error().text());

    if (call.background) {
      auto started = os::spawn(cmd, workdir, *out, shell, kStreamBytes);
      if (!started) return with_finished(std::move(started.error()), call.conv);
      quor_remote::BgJob row;
      {
        std::lock_guard lock(bg_mu);
        row = bg.add(call.conv, cmd, std::move(*started));
      }
      return with_finished(ExecOut{}.with_job(std::move(row)), call.conv);
    }
    return with_finished(foreground(call, workdir, *out, may_keep, slot), call.conv);
  }

  ExecOut foreground(const Op::Exec& call, const fs::path& workdir, const fs::path& out, bool may_keep, Slot& slot) {
    std::uint64_t seconds = std::min(call.timeout_s, kTimeLimitCap);
    if (seconds == 0) seconds = 1;
    // run_keep calls back on this thread, so the started pid needs no lock of its own.
    std::optional<std::uint32_t> started;
    auto on_spawn = [&](std::uint32_t pid) {
      started = pid;
      slot.started(call.run_id, pid);
      // A cancel between the gate and this start found no pid to kill: kill it here.
      if (is_cancelled(call.run_id)) os::kill_group(pid);
    };
    auto ran = os::run_keep(call.cmd, workdir, info.shell, static_cast<double>(seconds), kStreamBytes, out, may_keep,
                            on_spawn);
    if (started) {
      std::lock_guard lock(pids_mu);
      if (auto it = pids.find(call.run_id); it != pids.end()) {
        auto& list = it->second;
        if (auto at = std::ranges::find(list, *started); at != list.end()) list.erase(at);
        if (list.empty()) pids.erase(it);
      }
    }
    if (auto* proc = std::get_if<os::Proc>(&ran)) {
      ExecOut kept;
      kept.timed_out = true;
      kept.elapsed_ms = millis_since(proc->start());
      quor_remote::BgJob row;
      {
        std::lock_guard lock(bg_mu);
        row = bg.add(call.conv, call.cmd, std::move(*proc));
      }
      return std::move(kept).with_job(std::move(row));
    }
    auto result = std::get<ExecOut>(std::move(ran));
    if (result.exit == 0) {
      auto names = quor_remote::protect::made(call.cmd, result.stdout_text);
      if (!names.empty()) {
        std::lock_guard lock(made_mu);
        made.insert(names.begin(), names.end());
      }
    }
    result.stdout_text = quor_mask::mask(result.stdout_text).text;
    result.stderr_text = quor_mask::mask(result.stderr_text).text;
    return result;
  }

  ExecOut with_finished(ExecOut out, std::int64_t conv) {
    std::vector<quor_remote::BgJob> ended;
    {
      std::lock_guard lock(bg_mu);
      ended = bg.finished(conv);
    }
    out.set_finished(std::move(ended));
    return out;
  }

  // ---- Other calls ----

  Reply commits(const std::vector<std::string>& hashes) const {
    auto inside = os::quick("git", {"rev-parse", "--is-inside-work-tree"}, root.path);
    if (!inside || quor_remote::unicode::trim(*inside) != "true") return err(ErrCode::Other, "git 저장소가 아닙니다");
    Reply::Lines known;
    for (std::size_t i = 0; i < hashes.size() && i < kCommitsLooked; ++i) {
      const auto& h = hashes[i];
      if (!hex_hash(h)) continue;
      if (os::quick("git", {"rev-parse", "--verify", "--quiet", h + "^{commit}"}, root.path)) known.lines.push_back(h);
    }
    return known;
  }

  Reply set_mode_call(Mode wanted) {
    {
      std::lock_guard lock(mode_mu);
      if (wanted > mode) return Reply::Mode{false, mode, std::nullopt};
      mode = wanted;
    }
    log("실행 권한을 " + wanted.quoted_ro() + " 내렸습니다");
    return Reply::Mode{true, wanted, std::nullopt};
  }

  Reply raise_mode_call(Mode wanted) {
    bool raised = false;
    Mode now;
    {
      std::lock_guard lock(mode_mu);
      if (wanted > mode) {
        mode = wanted;
        raised = true;
      }
      now = mode;
    }
    if (raised) log(raise::raised_line(wanted, info.shell));
    return Reply::Mode{true, now, std::nullopt};
  }

  std::size_t cancel_run(std::int64_t run) {
    {
      std::lock_guard lock(cancelled_mu);
      if (std::ranges::find(cancelled, run) == cancelled.end()) {
        cancelled.push_back(run);
        if (cancelled.size() > kCancelledKept) cancelled.pop_front();
      }
    }
    std::vector<std::uint32_t> ids;
    {
      std::lock_guard lock(pids_mu);
      if (auto it = pids.find(run); it != pids.end()) {
        ids = std::move(it->second);
        pids.erase(it);
      }
    }
    for (auto pid : ids) os::kill_group(pid);
    return ids.size();
  }

  std::size_t kill_all() {
    std::size_t count = 0;
    {
      std::lock_guard lock(bg_mu);
      count = bg.kill_all();
    }
    std::map<std::int64_t, std::vector<std::uint32_t>> taken;
    {
      std::lock_guard lock(pids_mu);
      taken.swap(pids);
    }
    for (const auto& [run, list] : taken) {
      for (auto pid : list) os::kill_group(pid);
      count += list.size();
    }
    // What left the groups, and what the finished commands left running in theirs.
    quor_sys::sentinel::end_marked({mark});
    return count;
  }

  const quor_snapshot::local::Local& snapshot_store() {
    std::call_once(snapshots_once, [&] {
      snapshots = quor_snapshot::local::Local::open(snapshot_dir, root.path, {os::data_dir(), os::config_dir()});
    });
    return *snapshots;
  }

  Reply snapshot(const quor_remote::SnapAct& act) {
    const auto& store = snapshot_store();
    using A = quor_remote::SnapAct;
    return std::visit(
        [&](const auto& a) -> Reply {
          using T = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<T, A::Track>) {
            auto id = store.track();
            if (!id) return error_reply(id.error());
            return Reply::Tree{*id};
          } else if constexpr (std::is_same_v<T, A::Files>) {
            auto paths = store.files(a.from, a.to);
            if (!paths) return error_reply(paths.error());
            return Reply::Lines{*std::move(paths), false};
          } else if constexpr (std::is_same_v<T, A::Diff>) {
            auto diffs = store.diff(a.from, a.to, a.paths);
            if (!diffs) return error_reply(diffs.error());
            return Reply::Diffs{*std::move(diffs)};
          } else if constexpr (std::is_same_v<T, A::Patch>) {
            auto text = store.patch(a.from, a.to, a.path);
            if (!text) return error_reply(text.error());
            auto [clipped, cut] = quor_remote::changes::clip_patch(quor_mask::mask(*text).text);
            return Reply::Text{std::move(clipped), cut};
          } else if constexpr (std::is_same_v<T, A::Restore>) {
            if (!a.files.empty()) {
              std::vector<std::string> files;
              for (const auto& [file, id] : a.files) files.push_back(file);
              if (auto refused = restore_gate(files, store)) return *refused;
            }
            if (auto done = store.restore(a.files); !done) return error_reply(done.error());
            return Reply::Done{};
          } else {
            if (a.apply && !a.plan.items.empty()) {
              std::vector<std::string> files;
              for (const auto& item : a.plan.items) files.push_back(item.file);
              if (auto refused = restore_gate(files, store)) return *refused;
            }
            auto report = store.undo(a.plan, a.apply, a.overwrite);
            if (!report) return error_reply(report.error());
            return Reply::Undone{*std::move(report)};
          }
        },
        act.kind);
  }

  Reply handle(const Op& op) {
    return std::visit([&](const auto& call) -> Reply { return dispatch(call); }, op.kind);
  }

  Reply dispatch(const Op::Read& c) {
    if (auto refused = read_gate(c.path)) return *refused;
    return root.read(c.path, std::min(c.max_bytes, kReadCap));
  }
  Reply dispatch(const Op::ReadBytes& c) {
    if (auto refused = read_gate(c.path)) return *refused;
    return root.read_bytes(c.path, c.offset);
  }
  Reply dispatch(const Op::Search& c) {
    if (auto refused = read_gate(c.path)) return *refused;
    return root.search(c.pattern, c.path, c.glob, c.per_file, std::min(c.max_lines, kSearchLinesCap));
  }
  Reply dispatch(const Op::FindName& c) {
    if (c.name.find('\0') != std::string::npos || holds_any(c.name, "/\\"))
      return err(ErrCode::Other, "파일 이름만 줍니다");
    return root.find_name(c.name, std::min(c.max, kFindCap));
  }
  Reply dispatch(const Op::Glob& c) {
    if (auto refused = read_gate(c.path)) return *refused;
    return root.glob(c.pattern, c.path, c.hidden, std::min(c.max, kGlobCap));
  }
  Reply dispatch(const Op::List& c) {
    if (auto refused = read_gate(c.path)) return *refused;
    return root.list(c.path, std::min(c.max, kListCap));
  }
  Reply dispatch(const Op::DotScan& c) {
    std::vector<std::string> names;
    for (auto name : dotdir::kDotFolders)
      if (!read_gate(name)) names.emplace_back(name);
    return Reply::Lines{dotdir::scan_lines(root.path, names, std::min(c.max, kDotScanCap)), false};
  }
  Reply dispatch(const Op::Line& c) {
    if (auto refused = read_gate(c.path)) return *refused;
    return root.line(c.path, c.line);
  }
  Reply dispatch(const Op::Commits& c) { return commits(c.hashes); }
  Reply dispatch(const Op::Exec& c) { return exec(c); }
  Reply dispatch(const Op::BgRead& c) {
    std::optional<quor_remote::BgJob> row;
    {
      std::lock_guard lock(bg_mu);
      row = bg.read(c.conv, c.bg, static_cast<std::size_t>(std::min(c.max_bytes, kBgReadCap)));
    }
    if (!row) return err(ErrCode::NotFound, "이 대화의 백그라운드 명령 bg-" + std::to_string(c.bg) + " 이 없습니다");
    return *std::move(row);
  }
  Reply dispatch(const Op::BgList& c) {
    std::lock_guard lock(bg_mu);
    return Reply::Jobs{bg.list(c.conv)};
  }
  Reply dispatch(const Op::PrepareOut& c) {
    auto dir = out_dir(c.run_id);
    if (!dir) return err(ErrCode::Other, std::string(kOutDirFailed) + dir.error().text());
    return Reply::Out{os::show_path(*dir)};
  }
  Reply dispatch(const Op::ListOut& c) { return list_out(c.run_id); }
  Reply dispatch(const Op::FetchOut& c) { return fetch_out(c); }
  Reply dispatch(const Op::ClearOut& c) {
    std::error_code ignored;
    fs::remove_all(out_path(c.run_id), ignored);
    return Reply::Done{};
  }
  Reply dispatch(const Op::SetMode& c) { return set_mode_call(c.mode); }
  Reply dispatch(const Op::RaiseMode& c) { return raise_mode_call(c.mode); }
  Reply dispatch(const Op::Notice& c) {
    log(quor_remote::visible(c.text));
    return Reply::Done{};
  }
  Reply dispatch(const Op::Cancel& c) {
    if (auto n = cancel_run(c.run_id); n > 0)
      log("  실행 " + std::to_string(c.run_id) + " 의 명령 " + std::to_string(n) + "개를 멈췄습니다(대화에서 멈춤)");
    return Reply::Done{};
  }
  Reply dispatch(const Op::Browser& c) {
    if (is_cancelled(c.run_id)) return err(ErrCode::Refused, std::string(kCancelled));
    return browser::handle(current_mode(), c.action.get(), c.approved, c.allow);
  }
  Reply dispatch(const Op::BrowserInstall&) {
    return err(ErrCode::Other, "브라우저 받기는 연결된 러너에서만 합니다");
  }
  Reply dispatch(const Op::Fetch& c) {
    if (is_cancelled(c.run_id)) return err(ErrCode::Refused, std::string(kCancelled));
    return fetch::handle(c.url, c.format, c.timeout_s, c.hosts, c.extra);
  }
  Reply dispatch(const Op::Write& c) {
    if (auto refused = write_gate(c.path, c.approved, c.run_id)) return *refused;
    return files::write(root, c.path, c.content, c.append);
  }
  Reply dispatch(const Op::Edit& c) {
    if (auto refused = write_gate(c.path, c.approved, c.run_id)) return *refused;
    return files::edit(root, c.path, c.old_text, c.new_text, c.all, c.expect_sha256);
  }
  Reply dispatch(const Op::Perm& c) {
    std::lock_guard lock(perm_mu);
    perm = c.set;
    return Reply::Done{};
  }
  Reply dispatch(const Op::Snapshot& c) { return snapshot(c.act); }
  Reply dispatch(const Op::Upload&) { return err(ErrCode::Other, "업로드는 연결된 러너에서만 합니다"); }
  Reply dispatch(const Op::UploadPlan&) { return err(ErrCode::Other, "업로드는 연결된 러너에서만 합니다"); }
};

Worker::Worker(files::Root root, quor_remote::RunnerInfo info, Mode mode, std::vector<quor_remote::Rule> allow)
    : impl_(std::make_unique<Impl>(std::move(root), std::move(info), mode, std::move(allow))) {}

Worker::~Worker() = default;

Reply Worker::handle(const Op& op) { return impl_->handle(op); }

Mode Worker::mode() const { return impl_->current_mode(); }

void Worker::set_mode(Mode mode) {
  std::lock_guard lock(impl_->mode_mu);
  impl_->mode = mode;
}

std::size_t Worker::running_count() const { return impl_->running_count(); }

quor_remote::perm::PermSet Worker::perm() const { return impl_->perm_copy(); }

std::vector<quor_remote::Rule> Worker::learned() const {
  std::lock_guard lock(impl_->learned_mu);
  return impl_->learned;
}

std::size_t Worker::cancel_run(std::int64_t run_id) { return impl_->cancel_run(run_id); }

std::size_t Worker::kill_all() { return impl_->kill_all(); }

const files::Root& Worker::root() const { return impl_->root; }

const std::filesystem::path& Worker::scratch() const { return impl_->scratch; }

void Worker::set_log(LogSink log) { impl_->log = std::move(log); }

}  // namespace quor_runner::jobs
