// Tests of the background job table with real processes.
#include "quor_runner/bg.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace quor_runner::bg {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

os::Proc start(const std::string& cmd) {
  auto p = os::spawn(cmd, fs::temp_directory_path(), fs::temp_directory_path(), quor_remote::Shell::Sh, 262144);
  EXPECT_TRUE(p);
  return std::move(*p);
}

// Waits until the job has ended (as the table sees it) and its output streams were
// read to their end: the readers may still be draining the pipes after the end.
void settle(Table& t, std::int64_t conv, std::uint64_t number) {
  for (int i = 0; i < 1000; ++i) {
    auto row = t.read(conv, number, 100);
    if (row && !row->running) {
      auto& e = *std::find_if(t.entries.begin(), t.entries.end(), [&](const Entry& x) { return x.number == number; });
      e.proc.finish(false);  // returns once the readers are done
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  FAIL() << "bg-" << number << " did not end";
}

TEST(Table, NumbersReadsWithMaskedTailAndReportsTheEndOnce) {
  Table t;
  // The job waits for this file, so it surely runs while the table is first asked.
  auto go = fs::temp_directory_path() / ("bg-go-" + std::to_string(::getpid()));
  fs::remove(go);
  auto first = t.add(7, "echo AKIAIOSFODNN7EXAMPLE",
                     start("while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done; echo one; "
                           "echo AKIAIOSFODNN7EXAMPLE; exit 5"));
  EXPECT_EQ(first.id, 1u);
  EXPECT_TRUE(first.running);
  EXPECT_EQ(first.cmd.find("AKIAIOSFODNN7EXAMPLE"), std::string::npos);  // masked
  EXPECT_TRUE(t.finished(7).empty());
  std::ofstream(go) << "";
  settle(t, 7, 1);
  fs::remove(go);

  auto row = t.read(7, 1, 32768);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->exit, 5);
  ASSERT_TRUE(row->output);
  EXPECT_TRUE(row->output->starts_with("one\n"));
  EXPECT_EQ(row->output->find("AKIAIOSFODNN7EXAMPLE"), std::string::npos);
  EXPECT_FALSE(t.read(8, 1, 100));  // another conversation's job

  auto done = t.finished(7);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].id, 1u);
  EXPECT_FALSE(done[0].output);
  EXPECT_TRUE(t.finished(7).empty());  // once only
  EXPECT_EQ(t.list(7).size(), 1u);     // still listed

  // 40000 bytes of numbered lines, then stderr: the end is cut at a line start.
  auto second = t.add(7, "big", start("i=0; while [ $i -lt 4000 ]; do printf '%09d\\n' $i; i=$((i+1)); done; "
                                      "echo warn >&2"));
  EXPECT_EQ(second.id, 2u);
  settle(t, 7, 2);
  auto big = t.read(7, 2, 32768);
  ASSERT_TRUE(big && big->output);
  EXPECT_TRUE(big->truncated);
  EXPECT_LE(big->output->size(), 32768u);
  // Whole lines of 10 bytes, then the 15 bytes of the stderr section.
  EXPECT_EQ((big->output->size() - 15) % 10, 0u);
  EXPECT_TRUE(big->output->ends_with("000003999\n\n[stderr]\nwarn\n"));
  EXPECT_EQ(big->output->front(), '0');

  t.add(7, "quiet", start("echo '   ' >&2"));
  settle(t, 7, 3);
  EXPECT_EQ(t.read(7, 3, 100)->output, "");  // blank stderr adds no section
}

TEST(Table, LimitsPerComputerAndPerConversation) {
  Table t;
  for (int i = 0; i < 3; ++i) t.add(1, "sleep", start("sleep 30"));
  EXPECT_EQ(t.room(1), "이 대화에서 도는 백그라운드 명령이 상한에 닿았습니다");
  EXPECT_EQ(t.room(2), std::nullopt);
  for (int i = 0; i < 5; ++i) t.add(2 + i, "sleep", start("sleep 30"));
  EXPECT_EQ(t.room(9), "이 컴퓨터에서 도는 백그라운드 명령이 상한에 닿았습니다");

  // Stopping by process id: all ids must be running jobs of the table.
  auto pid = t.entries[0].proc.pid();
  EXPECT_FALSE(t.stop_pids({pid, 999'999'999u}));
  EXPECT_FALSE(t.entries[0].finished);
  auto stopped = t.stop_pids({pid});
  ASSERT_TRUE(stopped);
  ASSERT_EQ(stopped->size(), 1u);
  EXPECT_TRUE((*stopped)[0].stopped);
  EXPECT_FALSE((*stopped)[0].running);
  EXPECT_EQ(stopped_notice(*stopped), "백그라운드 bg-1(PID " + std::to_string(pid) + ")을 껐습니다\n");
  EXPECT_EQ(t.room(1), std::nullopt);
  EXPECT_TRUE(t.finished(1).empty());  // a stopped job counts as reported

  EXPECT_EQ(t.kill_all(), 7u);
  for (const auto& e : t.entries) EXPECT_EQ(::kill(static_cast<pid_t>(e.proc.pid()), 0), -1);
}

TEST(Table, KeepsTheLatest32FinishedJobs) {
  Table t;
  for (int i = 0; i < 40; ++i) {
    t.add(1, "true", start("true"));
    settle(t, 1, t.next);
  }
  ASSERT_EQ(t.entries.size(), 32u);
  EXPECT_EQ(t.entries.front().number, 9u);
  EXPECT_EQ(t.entries.back().number, 40u);
}

}  // namespace
}  // namespace quor_runner::bg
