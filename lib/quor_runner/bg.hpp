#pragma once
// The background jobs of one folder's job worker: commands started in the background,
// or kept when they reached their time limit. Numbered bg-1, bg-2 ... for the
// worker's lifetime; limited in all and per conversation; each end reported once to
// its conversation. The worker holds the table under its own lock.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor_remote/reply.hpp"
#include "quor_runner/os.hpp"

namespace quor_runner::bg {

// The most jobs kept in the table while older ones have finished.
inline constexpr std::size_t kKeep = 32;
// Running jobs at once: on this computer, and per conversation.
inline constexpr std::size_t kMaxRunning = 8;
inline constexpr std::size_t kMaxPerConv = 3;
// Bytes of output in the row that `add` gives.
inline constexpr std::size_t kAddOutput = 32768;

struct Entry {
  bool finished = false;
  std::uint64_t elapsed_ms = 0;  // fixed when finished is set
  std::string cmd;               // masked
  os::Proc proc;
  std::uint64_t number = 0;
  std::int64_t conv = 0;
  bool stopped = false;   // the runner stopped or killed it
  bool reported = false;  // its end went to the conversation
};

// The row of a job; with output, the end of stdout (and a "[stderr]" section) of at
// most `limit` bytes, masked.
quor_remote::BgJob job_row(const Entry& entry, bool with_output, std::size_t limit);

// "백그라운드 bg-N(PID p)을 껐습니다\n" per row.
std::string stopped_notice(const std::vector<quor_remote::BgJob>& rows);

struct Table {
  std::vector<Entry> entries;  // in order of creation
  std::uint64_t next = 0;      // the last number given out

  // A new job; its row with output.
  quor_remote::BgJob add(std::int64_t conv, std::string_view cmd, os::Proc proc);
  // Nothing when one more job may start, else the reason.
  std::optional<std::string> room(std::int64_t conv);
  // The conversation's jobs that ended and were not reported yet; now reported.
  std::vector<quor_remote::BgJob> finished(std::int64_t conv);
  // Stops the jobs with these process ids (3 seconds' grace each); nothing, and no job
  // touched, unless every id is a running job of this table.
  std::optional<std::vector<quor_remote::BgJob>> stop_pids(const std::vector<std::uint32_t>& ids);
  // Kills every running job; how many.
  std::size_t kill_all();
  // The process ids of the jobs still running, in order of creation.
  std::vector<std::uint32_t> running_pids();
  // The conversation's job bg-`number`, with output of at most `limit` bytes.
  std::optional<quor_remote::BgJob> read(std::int64_t conv, std::uint64_t number, std::size_t limit);
  // The conversation's jobs, without output.
  std::vector<quor_remote::BgJob> list(std::int64_t conv);
};

}  // namespace quor_runner::bg
