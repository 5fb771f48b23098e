// Tests of writes and edits: the bytes that reach the disk, the replies, the per-file
// lock, and a parent folder swapped for a link while writes run.
#include "quor_runner/files_write.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#if defined(__linux__)
#include <sys/inotify.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "quor_remote/edit.hpp"
#include "quor_remote/text.hpp"
#include "quor_snapshot/digest.hpp"

namespace quor_runner::files {
namespace {
namespace fs = std::filesystem;
using quor_remote::Reply;

// "한글\n", "한국어\n" and "①" in EUC-KR.
const std::string kHangulEuc = "\xC7\xD1\xB1\xDB\n";
const std::string kKoreanEuc = "\xC7\xD1\xB1\xB9\xBE\xEE\n";
const std::string kCircledOneEuc = "\xA8\xE7";

const std::string kBig = "파일이 너무 큽니다(4MB 상한)";
const std::string kGrows = "파일이 너무 커집니다(4MB 상한)";

class WriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    base = fs::canonical(fs::temp_directory_path()) / ("writes-" + std::to_string(rd()));
    folder = base / "proj";
    outside = base / "outside";
    fs::create_directories(folder);
    fs::create_directories(outside);
    ::setenv("QUOR_DATA_DIR", (base / "data").c_str(), 1);
    auto made = Root::make(folder);
    ::unsetenv("QUOR_DATA_DIR");
    ASSERT_TRUE(made);
    root = *made;
  }
  void TearDown() override { fs::remove_all(base); }

  void put(const std::string& rel, const std::string& bytes) {
    fs::create_directories((folder / rel).parent_path());
    std::ofstream(folder / rel, std::ios::binary) << bytes;
  }
  std::string get(const std::string& rel) {
    std::ifstream in(folder / rel, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The digest that the real sha256sum program gives for a file.
  static std::string sha256sum(const fs::path& file) {
    std::string cmd = "sha256sum '" + file.string() + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[65] = {};
    std::size_t n = p != nullptr ? std::fread(buf, 1, 64, p) : 0;
    if (p != nullptr) ::pclose(p);
    return std::string(buf, n);
  }
  // "wrote lines=.. bytes=.. created=.. count=.. how=.. before=.." or "<code>: <message>";
  // a wrote reply's digest is checked against the file on disk on the way.
  std::string show(const Reply& r, const std::string& rel) {
    if (const auto* e = std::get_if<Reply::Err>(&r.kind)) return std::string(e->code.name()) + ": " + e->message;
    const auto& w = std::get<Reply::Wrote>(r.kind);
    EXPECT_EQ(w.path, root.shown + "/" + rel);
    EXPECT_EQ(w.sha256, sha256sum(folder / rel)) << rel;
    EXPECT_EQ(w.bytes, fs::file_size(folder / rel)) << rel;
    std::string out = "wrote lines=" + std::to_string(w.lines) + " bytes=" + std::to_string(w.bytes) +
                      " created=" + (w.created ? "1" : "0") + " count=" + std::to_string(w.count) + " how=" + w.how;
    if (w.before) out += " before=" + std::to_string(*w.before);
    return out;
  }

  fs::path base, folder, outside;
  Root root;
};

struct WriteCase {
  const char* name;
  std::string file;                   // the file's path in the folder
  std::optional<std::string> former;  // its bytes before, none: no file
  std::string content;
  bool append;
  std::string reply;
  std::optional<std::string> disk;  // the bytes after; none: as before (or still no file)
};

TEST_F(WriteTest, WritesKeepTheFilesConventions) {
  const std::string limit(kWriteLimit, 'x');
  const WriteCase cases[] = {
      {"new file", "n/new.txt", std::nullopt, "a\nb\n", false, "wrote lines=2 bytes=4 created=1 count=0 how=",
       "a\nb\n"},
      {"CRLF file keeps CRLF", "crlf.txt", "x\r\ny\r\nz\r\n", "a\nb\nc", false,
       "wrote lines=3 bytes=7 created=0 count=0 how= before=3", "a\r\nb\r\nc"},
      {"a shell script keeps bare line feeds", "run.sh", "x\r\ny\r\n", "a\nb\n", false,
       "wrote lines=2 bytes=4 created=0 count=0 how= before=2", "a\nb\n"},
      {"also in upper case", "RUN.SH", "x\r\ny\r\n", "a\nb\n", false,
       "wrote lines=2 bytes=4 created=0 count=0 how= before=2", "a\nb\n"},
      {"a text with a CR is written as it is", "cr.txt", "x\r\ny\r\n", "a\r\nb\n", false,
       "wrote lines=2 bytes=5 created=0 count=0 how= before=2", "a\r\nb\n"},
      {"as many CRLF as bare LF: no change", "even.txt", "x\r\ny\n", "a\nb\n", false,
       "wrote lines=2 bytes=4 created=0 count=0 how= before=2", "a\nb\n"},
      {"an EUC-KR file stays EUC-KR", "ko.txt", kHangulEuc, "한국어\n", false,
       "wrote lines=1 bytes=7 created=0 count=0 how= before=1", kKoreanEuc},
      {"a character outside EUC-KR is refused", "ko2.txt", kHangulEuc, "한 😀\n", false,
       "other: 이 파일은 EUC-KR 인데 EUC-KR 에 없는 글자가 있어 저장하지 않았습니다. 그 글자를 빼고 다시 쓰세요",
       std::nullopt},
      {"EUC-KR without Hangul is not taken for Korean", "sym.txt", kCircledOneEuc, "한\n", false,
       "wrote lines=1 bytes=4 created=0 count=0 how= before=1", "한\n"},
      {"exactly the limit", "big.txt", std::nullopt, limit, false,
       "wrote lines=1 bytes=4194304 created=1 count=0 how=", limit},
      {"one byte more, even outside", "/etc/passwd", std::nullopt, limit + "x", false,
       "other: 내용이 너무 큽니다(4MB 상한)", std::nullopt},
      {"append to nothing creates", "ap/new.txt", std::nullopt, "tail", true,
       "wrote lines=1 bytes=4 created=1 count=0 how=", "tail"},
      {"append after a text without a final break", "ap1.txt", "head", "tail", true,
       "wrote lines=2 bytes=9 created=0 count=0 how=append", "head\ntail"},
      {"append after a final break", "ap2.txt", "head\n", "tail\n", true,
       "wrote lines=2 bytes=10 created=0 count=0 how=append", "head\ntail\n"},
      {"append to an empty file", "ap3.txt", "", "tail", true, "wrote lines=1 bytes=4 created=0 count=0 how=append",
       "tail"},
      {"append to an EUC-KR file", "ap4.txt", kHangulEuc, "한국어\n", true,
       "wrote lines=2 bytes=12 created=0 count=0 how=append", kHangulEuc + kKoreanEuc},
      {"append past the limit", "ap5.txt", std::string(4194300, 'y'), "12345", true, "other: " + kGrows, std::nullopt},
      {"append to a binary file", "ap6.bin", std::string("\x89PNG\r\n\x1a\n\xff\xfe", 10), "x", true,
       "other: 글자 코드가 UTF-8·EUC-KR 이 아니라 이어 쓰지 않았습니다", std::nullopt},
      {"a name the system cannot examine is not taken for new", std::string(300, 'n'), std::nullopt, "x", false,
       "other: 쓰지 못했습니다: File name too long", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.former) put(c.file, *c.former);
    auto reply = write(root, c.file, c.content, c.append);
    EXPECT_EQ(show(reply, c.file), c.reply);
    if (c.file.starts_with('/') || c.file.size() > 255) continue;
    if (c.disk) {
      EXPECT_EQ(get(c.file), *c.disk);
    } else if (c.former) {
      EXPECT_EQ(get(c.file), *c.former);
    } else {
      EXPECT_FALSE(fs::exists(folder / c.file));
    }
  }
  // Nothing but the written files is left behind: no temporary file.
  for (const auto& e : fs::recursive_directory_iterator(folder))
    EXPECT_FALSE(e.path().filename().string().starts_with(".quor-")) << e.path();
}

TEST_F(WriteTest, SaveCarriesCreatedCountAndHow) {
  put("s.txt", "one\r\ntwo\r\n");
  auto target = root.target("s.txt");
  ASSERT_TRUE(target);
  // An edit's label and count pass through; no former line count then.
  EXPECT_EQ(show(save(root, *target, "uno\ndos\ntres\n", false, 2, quor_remote::edit::kExact), "s.txt"),
            "wrote lines=3 bytes=16 created=0 count=2 how=" + std::string(quor_remote::edit::kExact));
  EXPECT_EQ(get("s.txt"), "uno\r\ndos\r\ntres\r\n");
  // A caller that found no file writes UTF-8 as it is, without looking at the old one.
  EXPECT_EQ(show(save(root, *target, "a\nb", true, 0, ""), "s.txt"), "wrote lines=2 bytes=3 created=1 count=0 how=");
  EXPECT_EQ(get("s.txt"), "a\nb");
}

TEST_F(WriteTest, ModeBitsAreKept) {
  put("tool.sh", "#!/bin/sh\n");
  fs::permissions(folder / "tool.sh", fs::perms(0751));
  ASSERT_TRUE(std::holds_alternative<Reply::Wrote>(write(root, "tool.sh", "#!/bin/sh\necho hi\n", false).kind));
  EXPECT_EQ(fs::status(folder / "tool.sh").permissions(), fs::perms(0751));
  ASSERT_TRUE(std::holds_alternative<Reply::Wrote>(edit(root, "tool.sh", "hi", "there", false, std::nullopt).kind));
  EXPECT_EQ(fs::status(folder / "tool.sh").permissions(), fs::perms(0751));
  EXPECT_EQ(get("tool.sh"), "#!/bin/sh\necho there\n");
}

TEST_F(WriteTest, ReadOnlyFilesAreLeftAlone) {
  // The rename could replace a file that may not be written; it must not.
  if (::geteuid() == 0) GTEST_SKIP() << "the superuser may write any file";
  put("ro.txt", "keep");
  fs::permissions(folder / "ro.txt", fs::perms(0444));
  EXPECT_EQ(show(write(root, "ro.txt", "new", false), "ro.txt"), "other: 쓰지 못했습니다: Permission denied");
  EXPECT_EQ(get("ro.txt"), "keep");
}

struct EditCase {
  const char* name;
  std::string file;
  std::optional<std::string> former;
  std::string old, repl;
  bool all;
  std::optional<std::string> expect;  // expect_sha256
  std::string reply;
  std::optional<std::string> disk;  // none: unchanged, or still no file
};

TEST_F(WriteTest, Edits) {
  const std::string text = "alpha\nbeta\n";
  const std::string digest = quor_snapshot::sha256_hex(text);
  std::string upper = digest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string exact(quor_remote::edit::kExact);
  const std::string head = "old_string 을 파일에서 찾지 못했습니다. 공백과 들여쓰기까지 그대로 맞아야 합니다";
  const EditCase cases[] = {
      {"no file", "e/none.txt", std::nullopt, "a", "b", false, std::nullopt,
       "not_found: 없는 파일입니다. 새 파일은 write_file 로 씁니다", std::nullopt},
      {"digest in lower case passes", "d1.txt", text, "beta", "gamma", false, digest,
       "wrote lines=2 bytes=12 created=0 count=1 how=" + exact, "alpha\ngamma\n"},
      {"digest in upper case is refused", "d2.txt", text, "beta", "gamma", false, upper,
       "refused: 마지막으로 읽거나 쓴 뒤 파일이 바뀌었습니다. read_file 로 다시 읽은 뒤 고치세요", std::nullopt},
      {"an empty digest never matches", "d3.txt", text, "beta", "gamma", false, "",
       "refused: 마지막으로 읽거나 쓴 뒤 파일이 바뀌었습니다. read_file 로 다시 읽은 뒤 고치세요", std::nullopt},
      {"every occurrence", "all.txt", "x=1\nx=1\n", "x=1", "x=2", true, std::nullopt,
       "wrote lines=2 bytes=8 created=0 count=2 how=" + exact, "x=2\nx=2\n"},
      {"CRLF file", "crlf.txt", "one\r\ntwo\r\n", "two\n", "2\n3\n", false, std::nullopt,
       "wrote lines=3 bytes=11 created=0 count=1 how=" + exact, "one\r\n2\r\n3\r\n"},
      {"EUC-KR file", "ko.txt", kHangulEuc, "한글", "한국어", false, std::nullopt,
       "wrote lines=1 bytes=7 created=0 count=1 how=" + exact, kKoreanEuc},
      {"not found: the message is masked", "m.txt", "password=hunter2\nhost=db\n", "password=hunter2\nhost=web", "x", false,
       std::nullopt, "other: " + head + "\n\n파일에서 가장 가까운 줄:\n    1\tpassword=[MASKED:secret]", std::nullopt},
      {"binary file", "b.bin", std::string("\xff\xfe\x00\x01", 4), "a", "b", false, std::nullopt,
       "other: 글자 코드가 UTF-8·EUC-KR 이 아니라 고치지 않았습니다", std::nullopt},
      {"over the limit", "huge.txt", std::string(kWriteLimit + 1, 'z'), "z", "y", true, std::nullopt, "other: " + kBig,
       std::nullopt},
      {"exactly the limit", "full.txt", std::string(kWriteLimit - 1, 'z') + "!", "!", "?", false, std::nullopt,
       "wrote lines=1 bytes=4194304 created=0 count=1 how=" + exact, std::string(kWriteLimit - 1, 'z') + "?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.former) put(c.file, *c.former);
    auto reply = edit(root, c.file, c.old, c.repl, c.all, c.expect);
    EXPECT_EQ(show(reply, c.file), c.reply);
    if (c.disk) {
      EXPECT_EQ(get(c.file), *c.disk);
    } else if (c.former) {
      EXPECT_EQ(get(c.file), *c.former);
    } else {
      EXPECT_FALSE(fs::exists(folder / c.file));
    }
  }
}

TEST_F(WriteTest, ConcurrentEditsOfOneFileAreSerialised) {
  put("log.txt", "END\n");
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string line = "t" + std::to_string(t) + "-" + std::to_string(i) + "\n";
        // Each edit reads, changes and saves the file: without the lock, two of them
        // would start from the same text and one line would be lost.
        auto r = edit(root, "log.txt", "END\n", line + "END\n", false, std::nullopt);
        if (!std::holds_alternative<Reply::Wrote>(r.kind)) ++failed;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed, 0);
  std::string got = get("log.txt");
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i)
      EXPECT_NE(got.find("t" + std::to_string(t) + "-" + std::to_string(i) + "\n"), std::string::npos) << t << " " << i;
  EXPECT_EQ(quor_remote::count_lines(got), std::uint64_t{kThreads * kEach + 1});
}

TEST_F(WriteTest, ReplyDigestsChainAndAStaleOneIsRefused) {
  put("c.txt", "v1\n");
  const std::string first = quor_snapshot::sha256_hex("v1\n");
  auto a = edit(root, "c.txt", "v1", "v2", false, first);
  ASSERT_TRUE(std::holds_alternative<Reply::Wrote>(a.kind)) << show(a, "c.txt");
  const std::string second = std::get<Reply::Wrote>(a.kind).sha256;
  EXPECT_EQ(second, sha256sum(folder / "c.txt"));
  // A second agent that read the first version is refused; the reply's digest works.
  EXPECT_EQ(show(edit(root, "c.txt", "v1", "v3", false, first), "c.txt"),
            "refused: 마지막으로 읽거나 쓴 뒤 파일이 바뀌었습니다. read_file 로 다시 읽은 뒤 고치세요");
  auto b = edit(root, "./c.txt", "v2", "v3", false, second);
  EXPECT_EQ(show(b, "c.txt"), "wrote lines=1 bytes=3 created=0 count=1 how=" + std::string(quor_remote::edit::kExact));
}

#if defined(__linux__)
// Atomic exchange of two names (renameat2) and inotify are Linux calls.
TEST_F(WriteTest, ParentSwappedForALinkNeverWritesOutside) {
  // "sub" and "a" flip, atomically and over and over, between real folders and links
  // to folders outside that have the same shape.
  fs::create_directories(folder / "sub");
  fs::create_directories(folder / "a" / "b");
  fs::create_directories(outside / "b");
  fs::create_directory_symlink(outside, folder / "sub-link");
  fs::create_directory_symlink(outside, folder / "a-link");
  int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, outside.c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO), 0);
  ASSERT_GE(::inotify_add_watch(watch, (outside / "b").c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO), 0);

  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    while (!stop) {
      ::renameat2(AT_FDCWD, (folder / "sub").c_str(), AT_FDCWD, (folder / "sub-link").c_str(), RENAME_EXCHANGE);
      ::renameat2(AT_FDCWD, (folder / "a").c_str(), AT_FDCWD, (folder / "a-link").c_str(), RENAME_EXCHANGE);
      ++swaps;
    }
  });
  int wrote = 0, refused = 0, other = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string path = i % 2 == 0 ? "sub/f.txt" : "a/b/g.txt";
    auto r = write(root, path, "round " + std::to_string(i) + "\n", false);
    if (std::holds_alternative<Reply::Wrote>(r.kind)) {
      ++wrote;
    } else if (std::get<Reply::Err>(r.kind).code == quor_remote::ErrCode::Outside) {
      ++refused;
    } else {
      ++other;
      ADD_FAILURE() << std::get<Reply::Err>(r.kind).message;
    }
  }
  stop = true;
  swapper.join();

  char buf[4096];
  EXPECT_LT(::read(watch, buf, sizeof buf), 0) << "something was created or changed outside";
  ::close(watch);
  EXPECT_TRUE(fs::is_empty(outside / "b"));
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  // Both kinds of outcome happened, so the swaps really raced with the writes.
  EXPECT_GT(wrote, 0);
  EXPECT_GT(refused, 0);
  EXPECT_GT(swaps, 1000);
  EXPECT_EQ(other, 0);
}
#endif

TEST(EucKr, EveryDecodablePairEncodesBack) {
  const std::string ga = "\xB0\xA1";
  int pairs = 0;
  for (unsigned lead = 0x81; lead <= 0xFE; ++lead) {
    for (unsigned trail = 0x41; trail <= 0xFE; ++trail) {
      std::string bytes = {static_cast<char>(lead), static_cast<char>(trail)};
      bytes += ga + ga;
      auto text = euc_kr_text(bytes);
      if (!text) continue;
      ++pairs;
      EXPECT_EQ(euc_kr_encode(*text), bytes) << lead << " " << trail;
      EXPECT_EQ(edit_text(bytes), text);
    }
  }
  EXPECT_GT(pairs, 17000);  // the Korean repertoire of the index, not a handful
  EXPECT_EQ(euc_kr_encode("abc 한국어\n"), "abc " + kKoreanEuc);
  EXPECT_EQ(euc_kr_encode("😀"), std::nullopt);
  EXPECT_EQ(euc_kr_encode("\uE000"), std::nullopt);
}

TEST(EditText, OnlyTextThatWritesBackUnchanged) {
  EXPECT_EQ(edit_text("plain 한글\n"), "plain 한글\n");
  EXPECT_EQ(edit_text(kHangulEuc), "한글\n");
  EXPECT_EQ(edit_text(kCircledOneEuc), std::nullopt);  // EUC-KR without Hangul is not Korean text
  EXPECT_EQ(edit_text(std::string("\xC7\xD1\0", 3)), std::nullopt);
  EXPECT_EQ(edit_text("\xff\xfe"), std::nullopt);
}

TEST(PathLock, DifferentFilesNeverWait) {
  auto a = quor_remote::edit::PathLock::acquire("/x/a");
  auto b = quor_remote::edit::PathLock::acquire("/x/b");
  EXPECT_EQ(a.key(), "/x/a");
  auto moved = std::move(b);
  EXPECT_EQ(moved.key(), "/x/b");
}

}  // namespace
}  // namespace quor_runner::files
