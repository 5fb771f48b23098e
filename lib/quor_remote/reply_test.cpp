// The written form of every reply kind and its payload records: exact text, keys in
// byte order, null where a value is missing and no key where it is left out.
#include "quor_remote/reply.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "quor_remote/json.hpp"

namespace quor_remote {
namespace {

template <class T>
std::string text(const T& record) {
  return dump_json(nlohmann::json(record)).value();
}

BgJob running_job() { return BgJob{.id = 3, .pid = 4242, .cmd = "npm run dev", .running = true, .elapsed_ms = 1500}; }

BgJob ended_job() {
  return BgJob{.id = 2,
               .pid = 77,
               .cmd = "make",
               .running = false,
               .exit = -1,
               .stopped = true,
               .elapsed_ms = 9,
               .output = "out\n[stderr]\nerr",
               .truncated = true};
}

TEST(Reply, EveryKindWritesItsExactText) {
  struct Case {
    const char* what;
    Reply reply;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"done", Reply::Done{}, R"({"kind":"done"})"},
      {"text", Reply::Text{.text = "héllo\n", .truncated = true},
       R"({"kind":"text","text":"héllo\n","truncated":true})"},
      {"bytes", Reply::Bytes{.b64 = "AAE=", .total = 2}, R"({"b64":"AAE=","kind":"bytes","total":2})"},
      {"lines", Reply::Lines{.lines = {"a", "b"}, .truncated = false},
       R"({"kind":"lines","lines":["a","b"],"truncated":false})"},
      {"lines empty", Reply::Lines{}, R"({"kind":"lines","lines":[],"truncated":false})"},
      {"line", Reply::Line{.text = "x = 1", .total = 10, .sha256 = "ab"},
       R"({"kind":"line","sha256":"ab","text":"x = 1","total":10})"},
      {"line past the end", Reply::Line{.text = std::nullopt, .total = 3, .sha256 = "cd"},
       R"({"kind":"line","sha256":"cd","text":null,"total":3})"},
      {"job running", Reply::Job{running_job()},
       R"({"cmd":"npm run dev","elapsed_ms":1500,"exit":null,"id":3,"kind":"job","pid":4242,"running":true})"},
      {"job ended", Reply::Job{ended_job()},
       R"({"cmd":"make","elapsed_ms":9,"exit":-1,"id":2,"kind":"job","output":"out\n[stderr]\nerr","pid":77,)"
       R"("running":false,"stopped":true,"truncated":true})"},
      {"job with empty output", Reply::Job{BgJob{.id = 1, .exit = 0, .output = ""}},
       R"({"cmd":"","elapsed_ms":0,"exit":0,"id":1,"kind":"job","pid":0,"running":false})"},
      {"jobs", Reply::Jobs{{running_job()}},
       R"({"jobs":[{"cmd":"npm run dev","elapsed_ms":1500,"exit":null,"id":3,"pid":4242,"running":true}],"kind":"jobs"})"},
      {"out", Reply::Out{"/tmp/out/r7"}, R"({"dir":"/tmp/out/r7","kind":"out"})"},
      {"files", Reply::Files{{{"a.png", 12}, {"b\xFF.txt", 0}}},
       R"({"files":[["a.png",12],["b)"
       "\uFFFD"
       R"(.txt",0]],"kind":"files"})"},
      {"files empty", Reply::Files{}, R"({"files":[],"kind":"files"})"},
      {"wrote new file", Reply::Wrote{.path = "a.txt", .lines = 2, .bytes = 4, .sha256 = "ff", .created = true},
       R"({"bytes":4,"count":0,"created":true,"how":"","kind":"wrote","lines":2,"path":"a.txt","sha256":"ff"})"},
      {"wrote over a file", Reply::Wrote{.path = "a.txt", .lines = 1, .bytes = 2, .sha256 = "ff", .before = 12},
       R"({"before":12,"bytes":2,"count":0,"created":false,"how":"","kind":"wrote","lines":1,"path":"a.txt",)"
       R"("sha256":"ff"})"},
      {"edit", Reply::Wrote{.path = "b", .lines = 5, .bytes = 9, .sha256 = "00", .count = 2, .how = "exact"},
       R"({"bytes":9,"count":2,"created":false,"how":"exact","kind":"wrote","lines":5,"path":"b","sha256":"00"})"},
      {"tree", Reply::Tree{"s-1"}, R"({"kind":"tree","tree":"s-1"})"},
      {"tree none", Reply::Tree{}, R"({"kind":"tree","tree":null})"},
      {"diffs",
       Reply::Diffs{{{.file = "a.c", .status = "modified", .additions = 3, .deletions = 1},
                     {.file = "logo.png", .status = "added", .binary = true}}},
       R"({"files":[{"additions":3,"deletions":1,"file":"a.c","status":"modified"},)"
       R"({"additions":0,"binary":true,"deletions":0,"file":"logo.png","status":"added"}],"kind":"diffs"})"},
      {"undone nothing", Reply::Undone{},
       R"({"kind":"undone","report":{"conflicts":[],"failed":[],"locked":[],"lost":[],"lost_total":0}})"},
      {"undone",
       Reply::Undone{{.conflicts = {"a"},
                      .locked = {"b"},
                      .lost = {{"c", "expired"}},
                      .lost_total = 250,
                      .failed = {{"d", "failed"}}}},
       R"({"kind":"undone","report":{"conflicts":["a"],"failed":[{"file":"d","why":"failed"}],"locked":["b"],)"
       R"("lost":[{"file":"c","why":"expired"}],"lost_total":250}})"},
      {"mode", Reply::Mode{.accepted = false, .mode = Mode::Ask}, R"({"accepted":false,"kind":"mode","mode":"ask"})"},
      {"mode with note", Reply::Mode{.accepted = true, .mode = Mode::ReadOnly, .note = "n"},
       R"({"accepted":true,"kind":"mode","mode":"read_only","note":"n"})"},
      {"err", Reply::Err{ErrCode::NotFound, "bg-9 없음"}, R"({"code":"not_found","kind":"err","message":"bg-9 없음"})"},
      {"err outside", Reply::Err{ErrCode::Outside, ""}, R"({"code":"outside","kind":"err","message":""})"},
      {"err refused", Reply::Err{ErrCode::Refused, "x"}, R"({"code":"refused","kind":"err","message":"x"})"},
      {"err other", Reply::Err{ErrCode::Other, "y"}, R"({"code":"other","kind":"err","message":"y"})"},
      {"uploaded", Reply::Uploaded{std::make_shared<const nlohmann::json>(nlohmann::json{{"z", 1}, {"a", {true}}})},
       R"({"kind":"uploaded","outcome":{"a":[true],"z":1}})"},
      {"uploaded without value", Reply::Uploaded{}, R"({"kind":"uploaded","outcome":null})"},
      {"planned", Reply::Planned{std::make_shared<const nlohmann::json>(nlohmann::json{{"files", 3}})},
       R"({"kind":"planned","summary":{"files":3}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.reply), c.json) << c.what;
}

TEST(Reply, ExecRanRefusedAndInTheBackground) {
  ExecOut ran{.exit = 0, .stdout_text = "ok\n", .stderr_text = "warn\t\x01", .elapsed_ms = 12};
  EXPECT_EQ(text(Reply{ran}),
            R"({"elapsed_ms":12,"exit":0,"kind":"exec","refused":null,"stderr":"warn\t\u0001","stdout":"ok\n",)"
            R"("timed_out":false,"truncated":false})");

  ExecOut refused{.refused = "승인이 필요합니다"};
  EXPECT_EQ(text(Reply{refused}),
            R"({"elapsed_ms":0,"exit":null,"kind":"exec","refused":"승인이 필요합니다","stderr":"","stdout":"",)"
            R"("timed_out":false,"truncated":false})");

  ExecOut killed{.stdout_text = "a", .truncated = true, .timed_out = true, .elapsed_ms = 30000};
  killed.set_finished({ended_job()});
  EXPECT_EQ(text(Reply{killed}),
            R"({"bg":{"finished":[{"cmd":"make","elapsed_ms":9,"exit":-1,"id":2,"output":"out\n[stderr]\nerr",)"
            R"("pid":77,"running":false,"stopped":true,"truncated":true}]},"elapsed_ms":30000,"exit":null,)"
            R"("kind":"exec","refused":null,"stderr":"","stdout":"a","timed_out":true,"truncated":true})");

  ExecOut started = ExecOut{}.with_job(running_job());
  EXPECT_EQ(text(Reply{started}),
            R"({"bg":{"job":{"cmd":"npm run dev","elapsed_ms":1500,"exit":null,"id":3,"pid":4242,"running":true}},)"
            R"("elapsed_ms":0,"exit":null,"kind":"exec","refused":null,"stderr":"","stdout":"","timed_out":false,)"
            R"("truncated":false})");
}

TEST(Reply, EmptyBackgroundPartIsAnEmptyObject) { EXPECT_EQ(text(BgOut{}), "{}"); }

TEST(Reply, BrowserOutcome) {
  quor_browser::Outcome failed{.ok = false, .error = "페이지를 열지 못했습니다"};
  EXPECT_EQ(
      text(Reply{Reply::Browser{failed}}),
      R"({"kind":"browser","outcome":{"error":"페이지를 열지 못했습니다","ok":false,"title":"","truncated":false,)"
      R"("url":""}})");

  quor_browser::Outcome clicked{.ok = true,
                                .url = "https://example.com/",
                                .title = "Example",
                                .text = "- button [ref=e1]",
                                .truncated = true,
                                .target = "button \"OK\""};
  EXPECT_EQ(text(clicked),
            R"({"ok":true,"target":"button \"OK\"","text":"- button [ref=e1]","title":"Example","truncated":true,)"
            R"("url":"https://example.com/"})");

  quor_browser::Outcome shot{.ok = true, .url = "u", .title = "t", .jpeg_b64 = "/9j/"};
  EXPECT_EQ(text(shot), R"({"jpeg_b64":"/9j/","ok":true,"title":"t","truncated":false,"url":"u"})");
}

TEST(Reply, FetchedOutcome) {
  quor_web::Fetched f{.url = "https://b.example/final",
                      .status = 200,
                      .content_type = "text/html; charset=utf-8",
                      .format = quor_web::Format::Text,
                      .output = "hi",
                      .bytes = 120,
                      .hops = {"https://a.example/next", "https://b.example/final"}};
  EXPECT_EQ(text(Reply{Reply::Fetched{f}}),
            R"({"kind":"fetched","outcome":{"bytes":120,"content_type":"text/html; charset=utf-8","format":"text",)"
            R"("hops":["https://a.example/next","https://b.example/final"],"output":"hi","status":200,)"
            R"("url":"https://b.example/final"}})");
  EXPECT_EQ(text(quor_web::Fetched{}),
            R"({"bytes":0,"content_type":"","format":"markdown","hops":[],"output":"","status":0,"url":""})");
}

TEST(Reply, FormatNamesAndLenientReading) {
  EXPECT_EQ(text(quor_web::Format(quor_web::Format::Html)), R"("html")");
  struct Case {
    const char* in;
    std::optional<quor_web::Format> out;
  } cases[] = {
      {"", quor_web::Format::Markdown},
      {"  MD ", quor_web::Format::Markdown},
      {"markdown", quor_web::Format::Markdown},
      {"TXT", quor_web::Format::Text},
      {"text", quor_web::Format::Text},
      {"Html", quor_web::Format::Html},
      {"pdf", std::nullopt},
      {"mark down", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = quor_web::Format::parse(c.in);
    ASSERT_EQ(got.has_value(), c.out.has_value()) << c.in;
    if (got) {
      EXPECT_EQ(got->value, c.out->value) << c.in;
    }
  }
}

TEST(Reply, KindNamesInDeclaredOrder) {
  const char* names[] = {"done",  "text",    "bytes",   "lines",    "line",    "exec", "job",
                         "jobs",  "browser", "fetched", "uploaded", "planned", "out",  "files",
                         "wrote", "tree",    "diffs",   "undone",   "mode",    "err"};
  Reply::Kind probe;
  for (std::size_t i = 0; i < std::size(names); ++i) {
    // Build the i-th alternative default-constructed and check its tag.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((I == i ? (void)(probe = std::variant_alternative_t<I, Reply::Kind>{}) : void()), ...);
    }
    (std::make_index_sequence<std::variant_size_v<Reply::Kind>>{});
    Reply r{probe};
    EXPECT_EQ(r.name(), names[i]);
    EXPECT_EQ(nlohmann::json(r).at("kind"), names[i]);
  }
}

TEST(JobResult, WrapsTheReply) {
  EXPECT_EQ(text(JobResult{.id = 18446744073709551615u, .reply = Reply::Done{}}),
            R"({"id":18446744073709551615,"reply":{"kind":"done"}})");
  EXPECT_EQ(text(JobResult{.id = 7, .reply = Reply::Err{ErrCode::Other, "작업을 읽지 못했습니다"}}),
            R"({"id":7,"reply":{"code":"other","kind":"err","message":"작업을 읽지 못했습니다"}})");
}

}  // namespace
}  // namespace quor_remote
