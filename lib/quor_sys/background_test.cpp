// Threads that the process's exit waits for: they are counted while they run, and the
// exit asks them to stop, wakes those that sleep, ends the children they wait for and
// waits for them all.
#include "quor_sys/background.hpp"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "quor_sys/process.hpp"
#include "quor_sys/test_util.hpp"

namespace quor_sys::background {
namespace {

using namespace std::chrono_literals;

TEST(Background, CountsThreadsWhileTheyRun) {
  std::promise<void> release;
  auto released = release.get_future().share();
  const std::size_t before = running();
  start([released] { released.wait(); });
  start([released] { released.wait(); });
  EXPECT_EQ(running(), before + 2);
  release.set_value();
  EXPECT_TRUE(testing::eventually([&] { return running() == before; }));
  EXPECT_FALSE(stopping());
}

TEST(Background, StopAllStopsPollersSleepersAndChildren) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<int> ended{0};
        start([&] {
          while (!stopping()) std::this_thread::sleep_for(1ms);
          ++ended;
        });
        start([&] {
          pollfd p{stop_fd(), POLLIN, 0};
          if (::poll(&p, 1, 60'000) == 1) ++ended;
        });
        start([&] {
          Options o;
          o.program = "/bin/sleep";
          o.args = {"60"};
          auto ran = run(o);
          if (ran && ran->timed_out) ++ended;
        });
        // A program left to run on past us: its waiter gives up instead of holding the exit.
        Options o;
        o.program = "/bin/sleep";
        o.args = {"60"};
        auto child = Child::start(o);
        if (!child) std::exit(3);
        pid_t lives_on = child->detach();
        std::this_thread::sleep_for(100ms);
        auto t0 = std::chrono::steady_clock::now();
        bool all = stop_all(20s);
        bool quick = std::chrono::steady_clock::now() - t0 < 10s;
        ::kill(lives_on, SIGKILL);
        std::exit(all && quick && ended == 3 && running() == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Leaving `main` stops the threads and waits for them before any static object is
// destroyed, also those made after the first start (which the exit destroys before its
// own wait would run).
TEST(Background, TheWayOutOfMainWaitsBeforeAnyStaticIsDestroyed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        start([] {});
        static std::atomic<bool> finished{false};
        struct Watch {
          ~Watch() {
            if (!finished) ::_exit(5);
          }
        };
        static Watch watch;
        start([] {
          while (!stopping()) std::this_thread::sleep_for(1ms);
          std::this_thread::sleep_for(50ms);
          finished = true;
        });
        { StopOnReturn leaving_main; }
        std::exit(finished && running() == 0 ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

// A process that ends through exit() elsewhere still waits, and the crypto library
// first used after the first start is torn down only after the wait.
TEST(Background, TheExitsOwnWaitComesBeforeTheCryptoTeardown) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        start([] {});
        static std::atomic<bool> finished{false};
        OPENSSL_init_crypto(0, nullptr);
        if (OPENSSL_atexit([] {
              if (!finished) ::_exit(5);
            }) != 1)
          ::_exit(3);
        start([] {
          while (!stopping()) std::this_thread::sleep_for(1ms);
          std::this_thread::sleep_for(50ms);
          finished = true;
        });
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quor_sys::background
