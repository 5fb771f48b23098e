#include "quor_runner/upload.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "quor_runner/test_server.hpp"

namespace quor_runner::upload {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quor_remote::Reply;
using quor_remote::Result;

constexpr std::string_view kToken = "key = sk-abcdefghijklmnop\n";

void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (auto n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

struct Sent {
  std::string path;
  std::string text;
  std::optional<bool> append;
};

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    base = fs::canonical(fs::temp_directory_path()) / ("upload-" + std::to_string(rd()));
    folder = base / "proj";
    fs::create_directories(folder);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base, ec);
  }

  files::Root root() const { return *files::Root::make(folder); }

  // A scan that keeps what it was handed.
  Scan scan_all(std::vector<std::pair<std::string, std::string>>* got = nullptr) const {
    auto s = scan(folder, [&](std::string_view path, std::string_view text) -> Result<void> {
      if (got) got->emplace_back(path, text);
      return {};
    });
    EXPECT_TRUE(s.has_value());
    return s.value_or(Scan{});
  }

  // The server's side of an upload: "/api/uploads" answers `opened`, the finish answers
  // `finished`.
  void serve(json opened, json finished = {{"resource_id", 9}, {"run_id", 4}, {"message", "ok"}}) {
    server.can("/api/uploads", {200, opened.dump()});
    server.can("/api/uploads/5/files", {200, "{}"});
    server.can("/api/uploads/5/finish", {200, finished.dump()});
  }

  std::vector<test::Seen> requests(const std::string& path) const {
    std::vector<test::Seen> out;
    for (auto& s : server.seen())
      if (s.path == path) out.push_back(s);
    return out;
  }
  // Every record of every files request, in order.
  std::vector<Sent> sent() const {
    std::vector<Sent> out;
    for (auto& r : requests("/api/uploads/5/files")) {
      const auto body = json::parse(r.body);
      for (const auto& f : body["files"]) {
        Sent s{f["path"], f["text"], std::nullopt};
        if (f.contains("append")) s.append = f["append"].get<bool>();
        out.push_back(std::move(s));
      }
    }
    return out;
  }

  Reply push_now(const std::optional<std::string>& plan_hash = std::nullopt) {
    return push(api, root(), "desk", 12, plan_hash);
  }

  fs::path base, folder;
  test::TestServer server;
  client::Api api = *client::Api::make(server.url(), std::nullopt, std::chrono::seconds(30));
};

std::string err_text(const Reply& r) {
  if (const auto* e = std::get_if<Reply::Err>(&r.kind)) return std::string(e->code.name()) + ": " + e->message;
  return "(no error)";
}

const json& outcome(const Reply& r) {
  static const json none;
  const auto* u = std::get_if<Reply::Uploaded>(&r.kind);
  return u && u->outcome ? *u->outcome : none;
}

// A plain folder with one file of every kind the choice tells apart.
TEST_F(UploadTest, PlainFolderChoiceAndSummary) {
  put(folder / "src/main.c", "int main(void) { return 0; }\n");
  put(folder / "src/leak.py", kToken);
  put(folder / "config.yml", kToken);
  put(folder / ".env", "A=1\n");
  put(folder / "logo.PNG", "not really");
  put(folder / ".lock", "x");
  put(folder / "x.y/lock", "plain\n");
  put(folder / "nul.txt", std::string("a\0b", 3));      // UTF-8 with a zero byte: passed on
  put(folder / "bin.dat", std::string("\xff\0\x01", 3));  // neither: not text
  put(folder / "korean.txt", "\xc7\xd1\xb1\xdb\n");       // EUC-KR
  put(folder / "utf16.txt", std::string("\xff\xfe" "a\0", 4));
  put(folder / "node_modules/m/index.js", "x\n");
  put(folder / "target/out.txt", "x\n");
  put(folder / ".vscode/settings.json", "{}\n");
  put(folder / ".github/ci.yml", "on: push\n");
  put(folder / ".svn/entries", "x\n");
  fs::create_symlink("src/main.c", folder / "link.c");

  std::vector<std::pair<std::string, std::string>> got;
  auto s = scan_all(&got);
  std::vector<std::string> paths;
  for (auto& [p, t] : got) paths.push_back(p);
  EXPECT_EQ(paths, (std::vector<std::string>{".github/ci.yml", "config.yml", "korean.txt", "nul.txt", "src/main.c",
                                             "x.y/lock"}));
  EXPECT_EQ(got[1].second, "key = [MASKED:token]\n");
  EXPECT_EQ(got[2].second, "한글\n");

  auto sum = summary(s);
  EXPECT_EQ(sum["plan_hash"].get<std::string>().size(), 64u);
  sum.erase("plan_hash");
  EXPECT_EQ(sum, json::parse(R"({"binary":2,"bytes":)" + std::to_string(s.bytes) + R"(,"euckr":1,"files":6,"hits":1,
    "hit_paths":["src/leak.py"],"large":0,"links":1,"masked":1,"masked_paths":["config.yml"],"not_utf8":2,
    "secret_paths":[".env"],"secrets":1,"tool_dir_count":2,"tool_dirs":[".svn",".vscode"]})"));
  EXPECT_EQ(summary(s).dump().find("\"binary\""), 1u) << "keys go out in ascending order";
}

// In a git work tree the ignore rules choose, dot folders are candidates like any other.
TEST_F(UploadTest, GitWorkTreeFollowsIgnoreRules) {
  put(folder / ".gitignore", "gen/\n");
  put(folder / "gen/made.c", "x\n");
  put(folder / "a.c", "a\n");
  put(folder / ".tool/conf.txt", "t\n");
  put(folder / "sub/CVS/Entries", "h\n");
  run("cd '" + folder.string() + "' && git init -q . 2>&1");
  std::vector<std::pair<std::string, std::string>> got;
  auto s = scan_all(&got);
  std::vector<std::string> paths;
  for (auto& [p, t] : got) paths.push_back(p);
  EXPECT_EQ(paths, (std::vector<std::string>{".gitignore", ".tool/conf.txt", "a.c"}));
  EXPECT_EQ(s.tool_dirs, (std::vector<std::string>{"sub/CVS"}));

  // A monitor hook set in the folder's git configuration is not run by the listing.
  put(folder / "hook.sh", "#!/bin/sh\ntouch '" + (base / "ran").string() + "'\n");
  fs::permissions(folder / "hook.sh", fs::perms::owner_all);
  run("cd '" + folder.string() + "' && git add -A && git -c user.name=t -c user.email=t@t commit -qm x && git config "
      "core.fsmonitor \"$PWD/hook.sh\"");
  scan_all();
  EXPECT_FALSE(fs::exists(base / "ran"));
}

TEST_F(UploadTest, PlanHashIsStableAndFollowsEveryByte) {
  put(folder / "a.txt", "alpha\n");
  put(folder / "b/c.txt", "gamma\n");
  const auto h = scan_all().plan_hash;
  EXPECT_EQ(scan_all().plan_hash, h);

  put(folder / "a.txt", "alphb\n");
  const auto changed = scan_all().plan_hash;
  EXPECT_NE(changed, h);
  put(folder / "a.txt", "alpha\n");
  EXPECT_EQ(scan_all().plan_hash, h);

  fs::rename(folder / "a.txt", folder / "a2.txt");
  EXPECT_NE(scan_all().plan_hash, h);
  fs::rename(folder / "a2.txt", folder / "a.txt");
  put(folder / "skip.png", "image");  // a file that does not pass leaves the hash alone
  EXPECT_EQ(scan_all().plan_hash, h);

  fs::remove_all(folder / "b");
  fs::remove(folder / "a.txt");
  EXPECT_EQ(scan_all().plan_hash, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// A file too large to be source text is not read at all.
TEST_F(UploadTest, HugeFileIsLeftOut) {
  put(folder / "a.txt", "a\n");
  put(folder / "dump.log", "");
  fs::resize_file(folder / "dump.log", kMaxFileBytes + 1);  // sparse: no disk used
  auto s = scan_all();
  EXPECT_EQ(s.files, 1u);
  EXPECT_EQ(s.bytes, 2u);
}

TEST_F(UploadTest, SinkErrorEndsTheScan) {
  put(folder / "a.txt", "a\n");
  put(folder / "b.txt", "b\n");
  int calls = 0;
  auto s = scan(folder, [&](std::string_view, std::string_view) -> Result<void> {
    ++calls;
    return quor_remote::fail("멈춤");
  });
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "멈춤");
  EXPECT_EQ(calls, 1);
}

TEST_F(UploadTest, PlanReply) {
  put(folder / "a.txt", "a\n");
  auto r = plan(root());
  const auto* p = std::get_if<Reply::Planned>(&r.kind);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ((*p->summary)["files"], 1);
  EXPECT_EQ((*p->summary)["plan_hash"], scan_all().plan_hash);
}

TEST(UploadSplit, PiecesNeverCutACharacter) {
  const std::string text = "ab한글cd";  // 한 and 글 are three bytes each
  for (std::size_t max = 3; max <= text.size() + 1; ++max) {
    std::string joined;
    for (auto piece : split(text, max)) {
      EXPECT_LE(piece.size(), max);
      EXPECT_TRUE(quor_remote::unicode::valid_utf8(piece)) << max;
      joined += piece;
    }
    EXPECT_EQ(joined, text);
  }
  EXPECT_EQ(split("abc", 3).size(), 1u);
  EXPECT_EQ(split("", 3).size(), 1u);
}

// The whole transfer: what leaves, what stays, the batches, the pieces and the answer.
TEST_F(UploadTest, PushSendsChosenFilesInPieces) {
  serve({{"upload_id", 5}, {"parts", true}});
  put(folder / "a.c", "int a;\n");
  put(folder / "config.yml", kToken);
  put(folder / "leak.py", kToken);
  put(folder / ".env", "TOKEN=sk-abcdefghijklmnop\n");
  // 5 MiB where each 2 MiB mark falls inside a three-byte character.
  std::string big(2 * 1024 * 1024 - 1, 'x');
  big += "한";
  big += std::string(5 * 1024 * 1024 - big.size(), 'y');
  put(folder / "big.txt", big);

  auto r = push_now();
  ASSERT_EQ(err_text(r), "(no error)");

  auto open = requests("/api/uploads");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(json::parse(open[0].body), (json{{"folder", root().shown}, {"host", "desk"}, {"namespace_id", 12}}));

  auto files = requests("/api/uploads/5/files");
  ASSERT_EQ(files.size(), 5u);  // a.c alone before the pieces, one request per piece, config.yml
  auto records = sent();
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0].path, "a.c");
  std::string joined;
  for (std::size_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(records[i].path, "big.txt");
    EXPECT_EQ(records[i].append, i > 1);
    EXPECT_LE(records[i].text.size(), 2u * 1024 * 1024);
    joined += records[i].text;
  }
  EXPECT_EQ(records[1].text.size(), 2u * 1024 * 1024 - 1);
  EXPECT_EQ(joined, big);
  EXPECT_EQ(records[4].path, "config.yml");
  EXPECT_EQ(records[4].text, "key = [MASKED:token]\n");
  EXPECT_FALSE(records[4].append.has_value());
  for (auto& s : server.seen()) {
    EXPECT_EQ(s.body.find("sk-abcdefghijklmnop"), std::string::npos) << s.path;
    EXPECT_EQ(s.body.find(".env"), std::string::npos) << s.path;
    EXPECT_EQ(s.body.find("leak.py"), std::string::npos) << s.path;
  }

  ASSERT_EQ(requests("/api/uploads/5/finish").size(), 1u);
  EXPECT_EQ(requests("/api/uploads/5/finish")[0].body, "{}");
  EXPECT_EQ(outcome(r), json::parse(R"({"bytes":)" + std::to_string(7 + 21 + big.size()) + R"(,"files":3,
    "message":"ok","resource_id":9,"run_id":4,"skipped":{"binary":0,"euckr":0,"hits":1,"large":1,"links":0,
    "masked":1,"not_utf8":0,"secrets":1}})"));
}

// Records gather until their accounted size reaches 1 MiB; a server without pieces
// takes files of at most 1 MiB.
TEST_F(UploadTest, BatchesStayWithinTheirLimits) {
  serve({{"upload_id", 5}});
  for (int i = 0; i < 10; ++i) {
    std::string text;
    while (text.size() < 300 * 1024) text += "line " + std::to_string(text.size()) + " of file " + std::to_string(i) + "\n";
    put(folder / ("f" + std::to_string(i) + ".txt"), text);
  }
  put(folder / "whole.txt", std::string(1024 * 1024 - 1, ' ') + "\n");

  auto r = push_now();
  ASSERT_EQ(err_text(r), "(no error)");
  auto files = requests("/api/uploads/5/files");
  ASSERT_FALSE(files.empty());
  std::size_t records = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::uint64_t accounted = 0;
    auto list = json::parse(files[i].body)["files"];
    for (auto& f : list) accounted += f["path"].get<std::string>().size() + f["text"].get<std::string>().size() + 32;
    records += list.size();
    // Below 1 MiB before the last record went in, so never more than 1 MiB plus one file.
    auto last = list.back()["path"].get<std::string>().size() + list.back()["text"].get<std::string>().size() + 32;
    EXPECT_LT(accounted - last, 1024u * 1024) << i;
    if (i + 1 < files.size()) {
      EXPECT_GE(accounted, 1024u * 1024) << i;
    }
  }
  EXPECT_EQ(records, 11u);

  put(folder / "whole.txt", std::string(1024 * 1024, ' ') + "\n");
  r = push_now();
  EXPECT_EQ(err_text(r),
            "other: 이전 버전 서버에서는 대용량 파일을 업로드할 수 없습니다. 서버를 업데이트한 뒤 다시 "
            "업로드하십시오.");
}

TEST_F(UploadTest, PlanHashDecidesWhetherAnythingIsSent) {
  serve({{"upload_id", 5}}, {{"resource_id", 1}});
  put(folder / "a.txt", "alpha\n");
  const auto h = scan_all().plan_hash;

  put(folder / "a.txt", "alphb\n");
  auto r = push_now(h);
  EXPECT_EQ(err_text(r), "other: 올릴 파일 목록이 확인한 뒤에 바뀌었습니다");
  EXPECT_TRUE(server.seen().empty()) << "nothing leaves when the folder no longer matches the plan";

  put(folder / "a.txt", "alpha\n");
  r = push_now(h);
  ASSERT_EQ(err_text(r), "(no error)");
  EXPECT_EQ(outcome(r)["message"], nullptr);
  EXPECT_EQ(outcome(r)["run_id"], nullptr);
  EXPECT_EQ(requests("/api/uploads/5/finish").size(), 1u);
}

TEST_F(UploadTest, FailuresOfTheServerAndTheFolder) {
  put(folder / "a.txt", "a\n");
  struct Case {
    const char* name;
    int status;
    std::string opened;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no id", 200, R"({"parts":true})", "other: 서버가 사본 id 를 주지 않았습니다"},
      {"float id", 200, R"({"upload_id":12.0})", "other: 서버가 사본 id 를 주지 않았습니다"},
      {"text id", 200, R"({"upload_id":"12"})", "other: 서버가 사본 id 를 주지 않았습니다"},
      {"id past the signed range", 200, R"({"upload_id":9223372036854775808})",
       "other: 서버가 사본 id 를 주지 않았습니다"},
      {"refused", 403, R"({"error":"권한이 없습니다"})", "other: 권한이 없습니다"},
  };
  for (const auto& c : cases) {
    server.can("/api/uploads", {c.status, c.opened});
    EXPECT_EQ(err_text(push_now()), c.error) << c.name;
  }
  for (auto& s : server.seen()) EXPECT_EQ(s.path, "/api/uploads");

  // An empty folder opens the upload and sends nothing.
  fs::remove(folder / "a.txt");
  serve({{"upload_id", 5}});
  EXPECT_EQ(err_text(push_now()), "other: 올릴 파일이 없습니다");
  EXPECT_TRUE(requests("/api/uploads/5/files").empty());
  EXPECT_TRUE(requests("/api/uploads/5/finish").empty());

  // A files request that fails stops the upload without finishing it.
  put(folder / "a.txt", "a\n");
  server.can("/api/uploads/5/files", {500, R"({"error":"가득 찼습니다"})"});
  EXPECT_EQ(err_text(push_now()), "other: 가득 찼습니다");
  EXPECT_TRUE(requests("/api/uploads/5/finish").empty());
}

}  // namespace
}  // namespace quor_runner::upload
