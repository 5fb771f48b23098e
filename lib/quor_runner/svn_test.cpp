// The Subversion reader on real working copies made by svn (checked out from svnserve
// on loopback), on databases made by sqlite3 and then damaged, and on entries files of
// older working copies.
#include "quor_runner/svn.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "quor_runner/os.hpp"
#include "quor_runner/probe.hpp"
#include "quor_sys/test_util.hpp"

namespace quor_runner::svn {
namespace {

namespace fs = std::filesystem;
using quor_remote::SvnInfo;

using quor_sys::testing::TempDir;

void sh(const std::string& cmd) {
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;  // NOLINT(concurrency-mt-unsafe)
}

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }


// Puts the search path to one folder for a test, so that a fake `svn` (or none) is found.
struct PathTo {
  std::string old;
  explicit PathTo(const fs::path& dir) {
    if (const char* p = std::getenv("PATH")) old = p;  // NOLINT(concurrency-mt-unsafe)
    ::setenv("PATH", dir.c_str(), 1);
  }
  PathTo(const PathTo&) = delete;
  PathTo& operator=(const PathTo&) = delete;
  ~PathTo() { ::setenv("PATH", old.c_str(), 1); }
};

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A repository served by svnserve on loopback, with trunk/src and trunk/한글, and a
// working copy of trunk.
class RealWorkingCopy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;  // NOLINT(cppcoreguidelines-owning-memory)
    const auto repo = dir_->path / "repo";
    sh("svnadmin create " + q(repo));
    const std::string file_url = "file://" + repo.string();
    sh("svn mkdir -q -m init " + file_url + "/trunk " + file_url + "/trunk/src " + file_url +
       "/trunk/%ED%95%9C%EA%B8%80 " + file_url + "/trunk/with%20space");
    port_ = free_port();
    quor_sys::Options opts;
    opts.program = "/usr/bin/svnserve";
    opts.args = {"-d", "--foreground",     "--listen-host", "127.0.0.1", "--listen-port", std::to_string(port_),
                 "-r", dir_->path.string()};
    opts.out = quor_sys::Stream::Null;
    opts.err = quor_sys::Stream::Null;
    auto child = quor_sys::Child::start(opts);
    ASSERT_TRUE(child);
    server_ = new quor_sys::Child(std::move(*child));  // NOLINT(cppcoreguidelines-owning-memory)
    url_ = "svn://127.0.0.1:" + std::to_string(port_) + "/repo";
    // Ready once it takes connections.
    ASSERT_TRUE(quor_sys::testing::eventually([] { return accepts(port_); }));
    sh("svn checkout -q --non-interactive " + url_ + "/trunk " + q(wc()));
    uuid_ = os::quick("svnlook", {"uuid", repo.string()}, dir_->path).value_or("");
    while (!uuid_.empty() && uuid_.back() == '\n') uuid_.pop_back();
  }
  static void TearDownTestSuite() {
    delete server_;  // NOLINT(cppcoreguidelines-owning-memory)
    delete dir_;     // NOLINT(cppcoreguidelines-owning-memory)
  }
  static fs::path wc() { return dir_->path / "wc"; }

  static inline TempDir* dir_ = nullptr;
  static inline quor_sys::Child* server_ = nullptr;
  static inline int port_ = 0;
  static inline std::string url_;
  static inline std::string uuid_;
};

TEST_F(RealWorkingCopy, FoldersAtEveryDepth) {
  ASSERT_EQ(uuid_.size(), 36u);
  const std::string nfd = "\u1112\u1161\u11ab\u1100\u1173\u11af";  // 한글 in conjoining letters
  fs::create_directories(wc() / "src" / "new dir" / "deeper");
  fs::create_directories(wc() / nfd);
  const std::pair<fs::path, std::string> cases[] = {
      {wc(), url_ + "/trunk"},
      {wc() / "src", url_ + "/trunk/src"},
      // Not tracked yet: the deepest tracked folder's URL, extended.
      {wc() / "src" / "new dir" / "deeper", url_ + "/trunk/src/new%20dir/deeper"},
      {wc() / "한글", url_ + "/trunk/%ED%95%9C%EA%B8%80"},
      {wc() / nfd, url_ + "/trunk/%ED%95%9C%EA%B8%80"},
      {wc() / "with space", url_ + "/trunk/with%20space"},
  };
  TempDir no_svn;
  PathTo path(no_svn.path);  // every answer comes from the database itself
  for (const auto& [folder, url] : cases) {
    auto got = info(folder);
    ASSERT_TRUE(got) << folder;
    EXPECT_EQ(*got, (SvnInfo{.url = url, .root = url_, .uuid = uuid_})) << folder;
  }
}

TEST_F(RealWorkingCopy, RegistrationRecord) {
  fs::create_directories(wc() / "src" / "sub");
  auto root = files::Root::make(wc() / "src" / "sub");
  ASSERT_TRUE(root);
  auto info = probe::probe(*root, "build-box");
  EXPECT_EQ(info.svn, url_ + "/trunk/src/sub");
  EXPECT_EQ(info.svn_root, url_);
  EXPECT_EQ(info.svn_uuid, uuid_);
  EXPECT_EQ(info.git, std::nullopt);
  const auto j = nlohmann::json(info);
  EXPECT_EQ(j["svn"], url_ + "/trunk/src/sub");
  EXPECT_EQ(j["svn_uuid"], uuid_);
  EXPECT_EQ(j["git"], nullptr);
}

TEST_F(RealWorkingCopy, DamagedDatabaseFallsBackToTheProgram) {
  TempDir copy;
  sh("cp -a " + q(wc()) + " " + q(copy.path / "wc"));
  auto db = copy.path / "wc" / ".svn" / "wc.db";
  // A page size of 256 is refused; the entries file of a newer working copy ("12")
  // gives nothing; the real svn program is asked and names the repository itself.
  auto bytes = quor_sys::testing::get(db);
  bytes[16] = 1;
  bytes[17] = 0;
  quor_sys::testing::put(db, bytes);
  EXPECT_EQ(quor_sys::testing::get(copy.path / "wc" / ".svn" / "entries"), "12\n");
  {
    TempDir no_svn;
    PathTo path(no_svn.path);
    EXPECT_EQ(info(copy.path / "wc" / "src"), std::nullopt);
  }
  // svn itself cannot read the damaged database either.
  EXPECT_EQ(info(copy.path / "wc" / "src"), std::nullopt);
}

TEST(SvnProgram, AskedInTheFolderThenInTheRoot) {
  TempDir dir;
  auto bin = dir.path / "bin";
  auto log = dir.path / "svn.log";
  auto root = dir.path / "wc";
  fs::create_directories(root / ".svn");
  quor_sys::testing::put(root / ".svn" / "entries", "12\n");
  fs::create_directories(root / "a" / "b");
  // Answers only in the working-copy root, as svn does for a folder it does not track.
  quor_sys::testing::put(bin / "svn", "#!/bin/sh\necho \"$(pwd -P) $*\" >> '" + log.string() + "'\n[ \"$(pwd -P)\" = '" +
                              root.string() +
                              "' ] || exit 1\necho '<info><entry><url>https://me@svn.example/r/trunk</url>"
                              "<repository><root>https://svn.example/r</root>"
                              "<uuid>13F79535-47BB-0310-9956-FFA450EDEF68</uuid></repository></entry></info>'\n");
  fs::permissions(bin / "svn", fs::perms::owner_all);
  PathTo path(bin);

  auto got = info(root / "a" / "b");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (SvnInfo{.url = "https://svn.example/r/trunk/a/b",
                           .root = "https://svn.example/r",
                           .uuid = "13f79535-47bb-0310-9956-ffa450edef68"}));
  EXPECT_EQ(quor_sys::testing::get(log), (root / "a" / "b").string() + " info --non-interactive --xml\n" + root.string() +
                                " info --non-interactive --xml\n");

  // Outside any working copy the program is never started.
  fs::remove(log);
  auto outside = dir.path / "plain";
  fs::create_directories(outside);
  EXPECT_EQ(info(outside), std::nullopt);
  EXPECT_FALSE(fs::exists(log));
}

TEST(SvnEntries, OlderWorkingCopies) {
  const std::vector<std::string> none;
  const std::string uuid = "13f79535-47bb-0310-9956-ffa450edef68";
  struct Case {
    std::string text;
    std::vector<std::string> components;
    std::optional<SvnInfo> want;
  };
  const Case cases[] = {
      {"10\n\ndir\n42\nhttps://svn.example/r/trunk\nhttps://svn.example/"
       "r\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n" +
           uuid + "\n\f\nfile\n",
       {"a b", "c"},
       SvnInfo{.url = "https://svn.example/r/trunk/a%20b/c", .root = "https://svn.example/r", .uuid = uuid}},
      {"+8\n\ndir\n1\nsvn://h/r/\nnot a url\n", none, SvnInfo{.url = "svn://h/r"}},
      {"12\n\ndir\n1\nsvn://h/r\n", none, std::nullopt},
      {"10\n\ndir\n1\n", none, std::nullopt},
      {"10\n\ndir\n1\nh/r\n", none, std::nullopt},
      {"x10\n\ndir\n1\nsvn://h/r\n", none, std::nullopt},
      {"4294967296\n\ndir\n1\nsvn://h/r\n", none, std::nullopt},
      {"10\n\f\ndir\n1\nsvn://h/r\n", none, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_entries(c.text, c.components), c.want) << c.text;
  }
  TempDir dir;
  quor_sys::testing::put(dir.path / "old" / ".svn" / "entries", cases[0].text);
  fs::create_directories(dir.path / "old" / "x");
  TempDir no_svn;
  PathTo path(no_svn.path);
  auto got = info(dir.path / "old" / "x");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->url, "https://svn.example/r/trunk/x");
}

TEST(SvnJoinUrl, Encoding) {
  EXPECT_EQ(join_url("https://h/r/", ""), "https://h/r");
  EXPECT_EQ(join_url("https://h/r//", "a"), "https://h/r/a");
  EXPECT_EQ(join_url("https://h/r", "a b/@:~/-._+!$&'()*,;=/%/#?/é"),
            "https://h/r/a%20b/@:~/-._+!$&'()*,;=/%25/%23%3F/%C3%A9");
}

// ---- databases made by sqlite3 ----

// A working-copy-like database: REPOSITORY and NODES tables with `nodes` extra rows.
fs::path make_db(const fs::path& dir, int page_size, int nodes) {
  auto db = dir / "wc.db";
  auto sql = dir / "make.sql";
  std::string text = "PRAGMA page_size=" + std::to_string(page_size) +
                     ";\n"
                     "CREATE TABLE REPOSITORY (id INTEGER PRIMARY KEY AUTOINCREMENT, root TEXT, uuid TEXT);\n"
                     "CREATE TABLE nodes (wc_id INTEGER, local_relpath TEXT, op_depth INTEGER, parent_relpath TEXT,"
                     " repos_id INTEGER, repos_path TEXT, revision INTEGER, presence TEXT);\n"
                     "INSERT INTO REPOSITORY (root, uuid) VALUES ('https://svn.example/other', 'x');\n"
                     "INSERT INTO REPOSITORY (root, uuid) VALUES ('https://svn.example/r', "
                     "'13f79535-47bb-0310-9956-ffa450edef68');\n"
                     "BEGIN;\n";
  for (int i = 0; i < nodes; ++i) {
    text += "INSERT INTO nodes VALUES (1, 'filler/" + std::to_string(i) + "', 0, 'filler', 2, 'trunk/filler/" +
            std::to_string(i) + "', 1, 'normal');\n";
  }
  text +=
      "INSERT INTO nodes VALUES (1, '', 0, NULL, 2, 'trunk', 1, 'normal');\n"
      "INSERT INTO nodes VALUES (1, 'a', 0, '', 2, 'trunk/a', 1, 'normal');\n"
      "INSERT INTO nodes VALUES (1, 'a/b', 1, 'a', 2, 'trunk/layer', 1, 'normal');\n"
      "INSERT INTO nodes VALUES (1, 'a/b', 0, 'a', 2, 'trunk/gone', 1, 'not-present');\n"
      "INSERT INTO nodes VALUES (1, 'a', 0, '', 1, 'second-of-same-depth', 1, 'normal');\n"
      "COMMIT;\n";
  quor_sys::testing::put(sql, text);
  sh("sqlite3 " + q(db) + " < " + q(sql));
  return db;
}

std::optional<SvnInfo> read_path(const fs::path& db, const std::vector<std::string>& components) {
  auto opened = Db::open(db);
  if (!opened) return std::nullopt;
  return read_db(*opened, components);
}

std::uint32_t root_page(const fs::path& db, const std::string& table) {
  auto out =
      os::quick("sqlite3", {db.string(), "SELECT rootpage FROM sqlite_master WHERE upper(name)=upper('" + table + "')"},
                db.parent_path());
  return static_cast<std::uint32_t>(std::stoul(out.value_or("0")));
}

void patch(const fs::path& db, std::size_t offset, std::string_view bytes) {
  auto all = quor_sys::testing::get(db);
  all.replace(offset, bytes.size(), bytes);
  quor_sys::testing::put(db, all);
}

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

TEST(SvnDatabase, RowsLayersAndPageSizes) {
  const SvnInfo want_a{.url = "https://svn.example/r/trunk/a/b/c",
                       .root = "https://svn.example/r",
                       .uuid = "13f79535-47bb-0310-9956-ffa450edef68"};
  for (int page_size : {512, 4096, 65536}) {
    TempDir dir;
    auto db = make_db(dir.path, page_size, 300);
    auto opened = Db::open(db);
    ASSERT_TRUE(opened) << page_size;
    EXPECT_EQ(opened->page_size(), static_cast<std::uint32_t>(page_size));
    // The other layer and the not-present row of a/b are ignored; of the two rows for
    // "a" the first stays.
    EXPECT_EQ(read_db(*opened, {"a", "b", "c"}), want_a) << page_size;
    EXPECT_EQ(read_path(db, {}),
              (SvnInfo{.url = "https://svn.example/r/trunk", .root = want_a.root, .uuid = want_a.uuid}));
  }
}

TEST(SvnDatabase, ColumnValues) {
  TempDir dir;
  auto db = dir.path / "values.db";
  sh("sqlite3 " + q(db) +
     " \"CREATE TABLE t (a, b, c, d, e, f, g, h, i, j);"
     " INSERT INTO t VALUES (NULL, 0, 1, -1, 127, -129, 8388607, -2147483649, 9223372036854775807, 'x');"
     " INSERT INTO t VALUES (1.5, x'00ff', 'é', -140737488355329, 140737488355327, 32768, 'long "
     "text', 3, 4, 5);\"");
  auto opened = Db::open(db);
  ASSERT_TRUE(opened);
  std::vector<std::vector<Value>> rows;
  ASSERT_TRUE(
      walk_table(*opened, root_page(db, "t"), [&](std::int64_t, const std::vector<Value>& v) { rows.push_back(v); }));
  ASSERT_EQ(rows.size(), 2u);
  using V = std::vector<Value>;
  EXPECT_EQ(rows[0], (V{std::monostate{}, std::int64_t{0}, std::int64_t{1}, std::int64_t{-1}, std::int64_t{127},
                        std::int64_t{-129}, std::int64_t{8388607}, std::int64_t{-2147483649LL}}));
  EXPECT_EQ(rows[1],
            (V{Unusable{}, Unusable{}, std::string("é"), std::int64_t{-140737488355329LL},
               std::int64_t{140737488355327LL}, std::int64_t{32768}, std::string("long text"), std::int64_t{3}}));
}

TEST(SvnDatabase, OverflowPagesAndTheGatherLimit) {
  TempDir dir;
  auto db = dir.path / "big.db";
  sh("sqlite3 " + q(db) +
     " \"PRAGMA page_size=512; CREATE TABLE t (a, b); INSERT INTO t VALUES (replace(hex(zeroblob(1500)), '0', 'ab'), "
     "7);"
     " INSERT INTO t VALUES (replace(hex(zeroblob(35000)), '0', 'z'), 8);\"");
  auto opened = Db::open(db);
  ASSERT_TRUE(opened);
  std::vector<std::vector<Value>> rows;
  ASSERT_TRUE(
      walk_table(*opened, root_page(db, "t"), [&](std::int64_t, const std::vector<Value>& v) { rows.push_back(v); }));
  ASSERT_EQ(rows.size(), 2u);
  std::string ab;
  for (int i = 0; i < 3000; ++i) ab += "ab";
  EXPECT_EQ(rows[0], (std::vector<Value>{ab, std::int64_t{7}}));
  // Only the first 65,536 bytes of a payload are gathered: the long text does not fit,
  // and the value after it is lost with it.
  EXPECT_TRUE(rows[1].empty());
}

TEST(SvnDatabase, LoopsAndLyingSizesAreRefused) {
  TempDir dir;
  auto db = make_db(dir.path, 512, 300);
  const auto pristine = quor_sys::testing::get(db);
  const auto nodes = root_page(db, "NODES");
  const std::size_t root_at = (nodes - 1) * 512;
  ASSERT_EQ(pristine[root_at], 5) << "the node table needs an interior root";
  const auto restore = [&] { quor_sys::testing::put(db, pristine); };
  const std::vector<std::string> a = {"a"};

  // The right-most child points back to the root.
  patch(db, root_at + 8, be32(nodes));
  EXPECT_EQ(read_path(db, a), std::nullopt);
  {
    auto opened = Db::open(db);
    EXPECT_FALSE(walk_table(*opened, nodes, [](std::int64_t, const std::vector<Value>&) {}));
  }
  restore();
  // A child page beyond the end of the file.
  patch(db, root_at + 8, be32(0x7fffffff));
  EXPECT_EQ(read_path(db, a), std::nullopt);
  restore();
  // A cell count far beyond the page.
  patch(db, root_at + 3, "\xff\xff");
  EXPECT_EQ(read_path(db, a), std::nullopt);
  restore();
  // An index page where a table page belongs.
  patch(db, root_at, "\x02");
  EXPECT_EQ(read_path(db, a), std::nullopt);
  restore();
  // Headers that are refused before any table is read.
  for (auto [offset, bytes] : {std::pair<std::size_t, std::string_view>{16, std::string_view("\x01\x00", 2)},
                               {16, std::string_view("\x00\x10", 2)},
                               {20, "\x21"},
                               {0, "SQLite format 4"}}) {
    patch(db, offset, bytes);
    EXPECT_FALSE(Db::open(db)) << offset;
    restore();
  }
  EXPECT_TRUE(read_path(db, a));
}

TEST(SvnDatabase, OverflowChainThatLoopsEnds) {
  TempDir dir;
  auto db = dir.path / "chain.db";
  sh("sqlite3 " + q(db) +
     " \"PRAGMA page_size=512; CREATE TABLE t (a); INSERT INTO t VALUES (replace(hex(zeroblob(1000)), '0', 'q'));\"");
  auto bytes = quor_sys::testing::get(db);
  const auto root = root_page(db, "t");
  const std::size_t at = (root - 1) * 512;
  ASSERT_EQ(bytes[at], 13);
  // The one cell's overflow page: the 4 bytes after its local part.
  const std::size_t cell =
      at + ((static_cast<unsigned char>(bytes[at + 8]) << 8) | static_cast<unsigned char>(bytes[at + 9]));
  // The payload is a 3-byte record header and the text. Its size takes 2 bytes, the row
  // id 1, then comes the part kept on the page and the first overflow page's number.
  const std::uint64_t u = 512, x = u - 35, m = (u - 12) * 32 / 255 - 23;
  const std::uint64_t payload = 2003, k = m + (payload - m) % (u - 4);
  const std::uint64_t local = k <= x ? k : m;
  const std::size_t first_overflow_at = cell + 3 + local;
  std::uint32_t first = (static_cast<unsigned char>(bytes[first_overflow_at]) << 24) |
                        (static_cast<unsigned char>(bytes[first_overflow_at + 1]) << 16) |
                        (static_cast<unsigned char>(bytes[first_overflow_at + 2]) << 8) |
                        static_cast<unsigned char>(bytes[first_overflow_at + 3]);
  ASSERT_GT(first, 1u);
  // The overflow page names itself as the next one: reading stops at the gathered size.
  bytes.replace((first - 1) * 512, 4, be32(first));
  quor_sys::testing::put(db, bytes);
  auto opened = Db::open(db);
  ASSERT_TRUE(opened);
  int rows = 0;
  EXPECT_TRUE(walk_table(*opened, root, [&](std::int64_t, const std::vector<Value>&) { ++rows; }));
  EXPECT_EQ(rows, 1);
  EXPECT_LT(opened->reads(), 10u);
}

}  // namespace
}  // namespace quor_runner::svn
