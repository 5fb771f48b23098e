// Keeping a shadow store small: packing loose objects in the background, and the
// daily maintenance that drops old pins, repacks, prunes and holds the size cap.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "quor_remote/unicode.hpp"
#include "quor_snapshot/fsutil.hpp"
#include "quor_snapshot/git.hpp"
#include "quor_snapshot/marks.hpp"
#include "quor_sys/background.hpp"

namespace quor_snapshot {

namespace fs = std::filesystem;
using quor_remote::Error;
using quor_remote::sys_error;
using quor_remote::unicode::lossy;

namespace {

constexpr char kShort[] = "묶은 개체가 모자라 아무것도 지우지 않았다";
constexpr std::size_t kLooseLimit = 2048;
constexpr std::size_t kPackLimit = 16;

struct PackGate {
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> last;
};
PackGate& gate() {
  static PackGate* g = new PackGate;
  return *g;
}

// Removes the lock file when the holder's work ends, on every path.
struct Unlock {
  fs::path lock;
  ~Unlock() {
    std::error_code err;
    fs::remove(lock, err);
  }
};

GitCommand pack_settings(GitCommand cmd) {
  cmd.arg("-c").arg("pack.threads=2").arg("-c").arg("pack.windowMemory=64m");
  return cmd;
}

}  // namespace

bool lock_store(const fs::path& lock) {
  int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  if (marks::age(lock) > std::chrono::seconds(3600)) {
    std::error_code err;
    fs::remove(lock, err);
  }
  return false;
}

std::uint64_t today() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return secs.count() < 0 ? 0 : static_cast<std::uint64_t>(secs.count()) / 86400;
}

bool plain_pack(std::string_view name, const std::set<std::string>& names) {
  if (name.size() < 5 || !name.ends_with(".pack")) return false;
  std::string base(name.substr(0, name.size() - 5));
  return names.count(base + ".idx") && !names.count(base + ".keep") && !names.count(base + ".promisor");
}

bool pack_gate_open(std::optional<std::chrono::steady_clock::time_point>& last,
                    std::chrono::steady_clock::time_point now) {
  if (last && std::chrono::duration_cast<std::chrono::seconds>(now - *last).count() <= 599) return false;
  last = now;
  return true;
}

void Snapshots::pack_when_due() const {
  {
    std::lock_guard lock(gate().mutex);
    if (!pack_gate_open(gate().last, std::chrono::steady_clock::now())) return;
  }
  try {
    quor_sys::background::start([copy = *this] { (void)copy.pack(); });
  } catch (...) {
    std::abort();  // failed to spawn thread
  }
}

Result<std::vector<std::string>> Snapshots::pack_ids(const fs::path& idx) const {
  std::error_code err;
  auto bytes = fsutil::read_file(idx, err);
  if (!bytes) return sys_error(err);
  GitCommand cmd = git();
  cmd.arg("show-index");
  auto out = run_ok(std::move(cmd), std::move(*bytes));
  if (!out) return std::unexpected(out.error());
  std::vector<std::string> ids;
  for (const auto& line : lines_of(*out)) {
    std::size_t a = line.find_first_not_of(" \t\r\v\f");
    if (a == std::string::npos) continue;
    std::size_t a_end = line.find_first_of(" \t\r\v\f", a);
    if (a_end == std::string::npos) continue;
    std::size_t b = line.find_first_not_of(" \t\r\v\f", a_end);
    if (b == std::string::npos) continue;
    std::size_t b_end = line.find_first_of(" \t\r\v\f", b);
    ids.push_back(line.substr(b, b_end == std::string::npos ? std::string::npos : b_end - b));
  }
  return ids;
}

Result<void> Snapshots::pack() const {
  const fs::path objects = store / "objects";
  const fs::path pack_dir = objects / "pack";
  std::vector<std::pair<std::string, fs::path>> loose;
  if (auto dirs = fsutil::list(objects)) {
    for (const auto& d : *dirs) {
      if (d.name.size() != 2 || !all_hex(d.name)) continue;
      auto files = fsutil::list(objects / d.name);
      if (!files) continue;
      for (const auto& f : *files) {
        if ((f.name.size() == 38 || f.name.size() == 62) && all_hex(f.name)) {
          loose.emplace_back(d.name + f.name, objects / d.name / f.name);
        }
      }
    }
  }
  std::set<std::string> names;
  if (auto listed = fsutil::list(pack_dir)) {
    for (const auto& e : *listed) names.insert(lossy(e.name));
  }
  std::vector<std::string> plain;
  for (const auto& n : names) {
    if (plain_pack(n, names)) plain.push_back(n.substr(0, n.size() - 5));
  }
  if (loose.size() < kLooseLimit && plain.size() < kPackLimit) return {};

  const fs::path lock = store / "quor-pack.lock";
  if (!lock_store(lock)) return {};
  Unlock unlock{lock};

  std::set<std::string> wanted;
  for (const auto& l : loose) wanted.insert(l.first);
  std::vector<std::string> merged;
  if (plain.size() >= kPackLimit) merged = plain;
  for (const auto& base : merged) {
    auto ids = pack_ids(pack_dir / (base + ".idx"));
    if (!ids) return std::unexpected(ids.error());
    wanted.insert(ids->begin(), ids->end());
  }
  if (wanted.empty()) return {};

  std::string input;
  for (const auto& id : wanted) input += id + "\n";
  GitCommand cmd = pack_settings(git());
  cmd.arg("pack-objects").arg("-q").arg("--non-empty").path(pack_dir / "pack");
  auto out = run_ok(std::move(cmd), std::move(input));
  if (!out) return std::unexpected(out.error());
  std::vector<std::string> hashes;
  for (const auto& line : lines_of(*out)) {
    std::string_view t = quor_remote::unicode::trim(line);
    if (!t.empty()) hashes.emplace_back(t);
  }
  std::set<std::string> packed;
  for (const auto& h : hashes) {
    auto ids = pack_ids(pack_dir / ("pack-" + h + ".idx"));
    if (!ids) return std::unexpected(ids.error());
    packed.insert(ids->begin(), ids->end());
  }
  bool complete = !hashes.empty();
  for (const auto& id : wanted) complete = complete && packed.count(id);
  if (!complete) return quor_remote::fail(kShort);

  std::error_code err;
  for (const auto& l : loose) fs::remove(l.second, err);
  for (const auto& base : merged) {
    bool fresh = false;
    for (const auto& h : hashes) fresh = fresh || base == "pack-" + h;
    if (fresh) continue;
    for (const char* ext : {".idx", ".pack", ".rev", ".bitmap", ".mtimes"}) fs::remove(pack_dir / (base + ext), err);
  }
  return {};
}

Result<void> Snapshots::repack(std::optional<std::string_view> expiry) const {
  GitCommand cmd = pack_settings(git());
  cmd.arg("repack").arg("-A").arg("-d").arg("-q");
  if (auto r = run_ok(std::move(cmd)); !r) return std::unexpected(r.error());
  if (expiry) {
    GitCommand prune = git();
    prune.arg("prune").arg("--expire=" + std::string(*expiry));
    if (auto r = run_ok(std::move(prune)); !r) return std::unexpected(r.error());
  }
  return {};
}

Result<void> Snapshots::drop_refs(std::uint64_t cutoff) const {
  GitCommand cmd = git();
  cmd.arg("for-each-ref").arg("--format=%(refname)").arg("refs/quor/");
  auto out = run_ok(std::move(cmd));
  if (!out) return std::unexpected(out.error());
  for (const auto& line : lines_of(*out)) {
    std::size_t first = line.find('/');
    if (first == std::string::npos) continue;
    std::size_t second = line.find('/', first + 1);
    if (second == std::string::npos) continue;
    std::size_t third = line.find('/', second + 1);
    std::string_view day = std::string_view(line).substr(
        second + 1, third == std::string::npos ? std::string_view::npos : third - second - 1);
    if (day.starts_with('+')) day.remove_prefix(1);
    if (day.empty() || day.size() > 20) continue;
    std::uint64_t n = 0;
    bool ok = true;
    for (char c : day) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
      if (n > (UINT64_MAX - digit) / 10) {
        ok = false;
        break;
      }
      n = n * 10 + digit;
    }
    if (!ok || n >= cutoff) continue;
    GitCommand del = git();
    del.arg("update-ref").arg("-d").arg(line);
    if (auto r = run_ok(std::move(del)); !r) return std::unexpected(r.error());
  }
  return {};
}

Result<void> Snapshots::maintain(std::chrono::nanoseconds retention, std::uint64_t cap) const {
  const fs::path lock = store / "quor-pack.lock";
  if (!lock_store(lock)) return {};
  Unlock unlock{lock};
  const fs::path quor = store / "quor";
  if (auto err = fsutil::make_private_dir(quor)) return sys_error(err);
  const fs::path since = quor / "since";
  if (!fsutil::is_regular(since)) {
    fs::path temp = quor / marks::temp_name();
    if (auto err = fsutil::write_rename(temp, since, "")) return sys_error(err);
  }
  const std::uint64_t now_day = today();
  const std::uint64_t days =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(retention).count()) / 86400;
  if (auto r = drop_refs(days > now_day ? 0 : now_day - days); !r) return r;
  std::optional<std::string_view> expiry;
  if (marks::age(since) >= retention) expiry = "1.hour.ago";
  if (auto r = repack(expiry); !r) return r;
  if (marks::dir_size(store) > cap) {
    if (auto r = drop_refs(now_day); !r) return r;
    if (auto r = repack("1.hour.ago"); !r) return r;
  }
  return {};
}

}  // namespace quor_snapshot
