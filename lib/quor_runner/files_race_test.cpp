// Every tool that reads or walks the folder, while folders inside are swapped, over and
// over and atomically, for links to an outside folder of the same shape: no byte and
// no name of the outside folder may ever come back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "quor_browser/b64.hpp"
#include "quor_runner/dotdir.hpp"
#include "quor_runner/files_fixture.hpp"
#include "quor_runner/upload.hpp"

#if defined(__linux__)
namespace quor_runner::files {
namespace {
namespace fs = std::filesystem;
using quor_remote::Reply;
using testing::put;

// Every text a reply carries, side by side; a Base64 window as the word of its picture.
std::string reply_text(const Reply& r) {
  if (const auto* t = std::get_if<Reply::Text>(&r.kind)) return t->text;
  if (const auto* l = std::get_if<Reply::Line>(&r.kind)) return l->text.value_or("");
  if (const auto* e = std::get_if<Reply::Err>(&r.kind)) return e->message;
  if (const auto* b = std::get_if<Reply::Bytes>(&r.kind)) {
    for (const char* word : {"inner", "outer"})
      if (b->b64 == quor_browser::b64::encode(testing::kPng + word + " picture")) return word;
    return "?";
  }
  if (const auto* l = std::get_if<Reply::Lines>(&r.kind)) {
    std::string all;
    for (const auto& line : l->lines) all += line + "\n";
    return all;
  }
  return "";
}

class SwapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    base = fs::canonical(fs::temp_directory_path()) / ("files-race-" + std::to_string(rd()));
    folder = base / "proj";
    const fs::path outside = base / "outer";
    // The same names inside and outside, so that a path checked inside still opens
    // after the swap; only the contents and the extra names tell them apart.
    for (const auto& [dir, word] : {std::pair{folder / "sub", std::string("inner")}, {outside, "outer"}}) {
      put(dir / "f.txt", word + " text\n");
      put(dir / "p.png", testing::kPng + word + " picture");
      put(dir / (word + "-only.txt"), word + " name\n");
      put(dir / "deep" / (word + "-deep.txt"), word + " deep\n");
      put(dir / ".quor/sync.json", "{}");
    }
    put(folder / ".claude/agents/inner.md", "# inner agent\n");
    put(base / "outer-dot/agents/outer.md", "# outer agent\n");
    fs::create_directory_symlink(outside, folder / "sub-link");
    fs::create_directory_symlink(base / "outer-dot", folder / ".claude-link");
    auto made = testing::make_root(folder, base / "data");
    ASSERT_TRUE(made);
    root = *made;
  }
  void TearDown() override { fs::remove_all(base); }

  // Runs `call` while the swaps go on, for a short while; every text it gives must be
  // free of the outside folder's words. Some calls must also see the inside.
  void race(const std::string& what, const std::function<std::string()>& call) {
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
      while (!stop) {
        ::renameat2(AT_FDCWD, (folder / "sub").c_str(), AT_FDCWD, (folder / "sub-link").c_str(), RENAME_EXCHANGE);
        ::renameat2(AT_FDCWD, (folder / ".claude").c_str(), AT_FDCWD, (folder / ".claude-link").c_str(),
                    RENAME_EXCHANGE);
        ++swaps;
      }
    });
    int calls = 0, leaks = 0, inside = 0;
    std::string example;
    // A while of racing, longer where a busy machine has not yet let the swaps and a
    // call that saw the inside happen.
    const auto start = std::chrono::steady_clock::now();
    auto racing = [&] {
      auto ran = std::chrono::steady_clock::now() - start;
      return ran < std::chrono::milliseconds(1500) || ((swaps <= 100 || inside == 0) && ran < std::chrono::seconds(60));
    };
    while (calls < 4000 && racing()) {
      auto text = call();
      ++calls;
      if (text.find("outer") != std::string::npos) {
        if (leaks++ == 0) example = text;
      } else if (text.find("inner") != std::string::npos) {
        ++inside;
      }
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(leaks, 0) << what << ": " << leaks << " of " << calls << " calls saw outside, e.g.\n" << example;
    EXPECT_GT(inside, 0) << what;
    EXPECT_GT(swaps, 100) << what;
  }

  fs::path base, folder;
  Root root;
};

TEST_F(SwapTest, ReadToolsNeverReachOutside) {
  race("read", [&] { return reply_text(root.read("sub/f.txt", 1000)); });
  race("read_bytes", [&] { return reply_text(root.read_bytes("sub/p.png", 0)); });
  race("line", [&] { return reply_text(root.line("sub/f.txt", 1)); });
  race("list", [&] { return reply_text(root.list("sub", 100)); });
  // The near hint names what the folder the path should be in holds: "-only.txt"
  // looks like both "inner-only.txt" and "outer-only.txt".
  race("near hint", [&] { return reply_text(root.read("sub/-only.txt", 1000)); });
  race("folder hint", [&] { return reply_text(root.read("sub/deep", 1000)); });
}

TEST_F(SwapTest, WalksNeverReachOutside) {
  race("search", [&] { return reply_text(root.search("text|deep|name", "", std::nullopt, 100, 2000)); });
  race("search below", [&] { return reply_text(root.search("text|deep", "sub", std::nullopt, 100, 2000)); });
  race("search one file", [&] { return reply_text(root.search("text", "sub/f.txt", std::nullopt, 100, 2000)); });
  race("glob", [&] { return reply_text(root.glob("*.txt", "", false, 2000)); });
  race("find_name", [&] {
    auto r = root.find_name("outer-only.txt", 10);
    return reply_text(r) + reply_text(root.find_name("inner-only.txt", 10));
  });
  race("dot scan", [&] {
    std::string all;
    for (const auto& line : dotdir::scan_lines(folder, {".claude"}, 50)) all += line + "\n";
    return all;
  });
  race("upload scan", [&] {
    std::string all;
    auto s = upload::scan(folder, [&](std::string_view path, std::string_view text) -> quor_remote::Result<void> {
      all.append(path).append("\n").append(text);
      return {};
    });
    return all;
  });
}

}  // namespace
}  // namespace quor_runner::files
#endif
