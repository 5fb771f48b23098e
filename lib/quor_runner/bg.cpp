#include "quor_runner/bg.hpp"

#include <algorithm>
#include <chrono>

#include "quor_mask/mask.hpp"
#include "quor_remote/unicode.hpp"

namespace quor_runner::bg {

namespace {

constexpr auto kStopGrace = std::chrono::seconds(3);

std::uint64_t millis_since(std::chrono::steady_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void refresh(Entry& e) {
  if (e.finished) return;
  if (e.proc.poll() != os::Proc::State::Running) {
    e.finished = true;
    e.elapsed_ms = millis_since(e.proc.start());
  }
}

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

quor_remote::BgJob job_row(const Entry& e, bool with_output, std::size_t limit) {
  quor_remote::BgJob row;
  row.id = e.number;
  row.pid = e.proc.pid();
  row.cmd = e.cmd;
  row.running = !e.finished;
  row.stopped = e.stopped;
  if (e.finished && e.proc.state() == os::Proc::State::Exited) row.exit = e.proc.code();
  row.elapsed_ms = e.finished ? e.elapsed_ms : millis_since(e.proc.start());
  if (!with_output) return row;

  auto [text, out_clipped] = e.proc.out()->text();
  auto [err_text, err_clipped] = e.proc.err()->text();
  if (!quor_remote::unicode::trim(err_text).empty()) text += "\n[stderr]\n" + err_text;
  bool cut = false;
  if (text.size() > limit) {
    cut = true;
    std::size_t at = text.size() - limit;
    while (at < text.size() && continuation(static_cast<unsigned char>(text[at]))) ++at;
    if (auto nl = text.find('\n', at); nl != std::string::npos) at = nl + 1;
    text.erase(0, at);
  }
  row.output = quor_mask::mask(text).text;
  row.truncated = cut || out_clipped || err_clipped;
  return row;
}

std::string stopped_notice(const std::vector<quor_remote::BgJob>& rows) {
  std::string out;
  for (const auto& r : rows)
    out += "백그라운드 bg-" + std::to_string(r.id) + "(PID " + std::to_string(r.pid) + ")을 껐습니다\n";
  return out;
}

quor_remote::BgJob Table::add(std::int64_t conv, std::string_view cmd, os::Proc proc) {
  ++next;
  Entry e;
  e.cmd = quor_mask::mask(cmd).text;
  e.proc = std::move(proc);
  e.number = next;
  e.conv = conv;
  refresh(e);
  auto row = job_row(e, true, kAddOutput);
  entries.push_back(std::move(e));
  while (entries.size() > kKeep) {
    auto oldest = std::find_if(entries.begin(), entries.end(), [](const Entry& x) { return x.finished; });
    if (oldest == entries.end()) break;  // running jobs are never dropped
    entries.erase(oldest);
  }
  return row;
}

std::optional<std::string> Table::room(std::int64_t conv) {
  std::size_t running = 0;
  std::size_t mine = 0;
  for (auto& e : entries) {
    refresh(e);
    if (e.finished) continue;
    ++running;
    if (e.conv == conv) ++mine;
  }
  if (running >= kMaxRunning) return "이 컴퓨터에서 도는 백그라운드 명령이 상한에 닿았습니다";
  if (mine >= kMaxPerConv) return "이 대화에서 도는 백그라운드 명령이 상한에 닿았습니다";
  return std::nullopt;
}

std::vector<quor_remote::BgJob> Table::finished(std::int64_t conv) {
  std::vector<quor_remote::BgJob> rows;
  for (auto& e : entries) {
    refresh(e);
    if (e.conv != conv || !e.finished || e.reported) continue;
    e.reported = true;
    rows.push_back(job_row(e, false, 0));
  }
  return rows;
}

std::optional<std::vector<quor_remote::BgJob>> Table::stop_pids(const std::vector<std::uint32_t>& ids) {
  for (auto& e : entries) refresh(e);
  if (entries.empty()) return std::nullopt;
  std::vector<Entry*> matched;
  for (auto id : ids) {
    auto it = std::find_if(entries.begin(), entries.end(),
                           [id](const Entry& e) { return !e.finished && e.proc.pid() == id; });
    if (it == entries.end()) return std::nullopt;
    matched.push_back(&*it);
  }
  std::vector<quor_remote::BgJob> rows;
  for (auto* e : matched) {
    e->proc.stop(kStopGrace);
    e->stopped = true;
    e->reported = true;
    refresh(*e);
    rows.push_back(job_row(*e, false, 0));
  }
  return rows;
}

std::size_t Table::kill_all() {
  std::size_t count = 0;
  for (auto& e : entries) {
    if (e.finished) continue;
    refresh(e);
    if (e.finished) continue;
    e.proc.kill();
    e.stopped = true;
    refresh(e);
    ++count;
  }
  return count;
}

std::vector<std::uint32_t> Table::running_pids() {
  std::vector<std::uint32_t> pids;
  for (auto& e : entries) {
    refresh(e);
    if (!e.finished) pids.push_back(e.proc.pid());
  }
  return pids;
}

std::optional<quor_remote::BgJob> Table::read(std::int64_t conv, std::uint64_t number, std::size_t limit) {
  for (auto& e : entries) refresh(e);
  for (const auto& e : entries)
    if (e.number == number && e.conv == conv) return job_row(e, true, limit);
  return std::nullopt;
}

std::vector<quor_remote::BgJob> Table::list(std::int64_t conv) {
  std::vector<quor_remote::BgJob> rows;
  for (auto& e : entries) {
    refresh(e);
    if (e.conv == conv) rows.push_back(job_row(e, false, 0));
  }
  return rows;
}

}  // namespace quor_runner::bg
