// Reading jobs: the envelope, every kind of tool call, defaults, the error texts and
// the order in which faults are reported.
#include "quor_remote/job.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quor_remote/test_util.hpp"

namespace quor_remote {
namespace {

using nlohmann::json;

Result<Job> read(std::string_view text) { return read_job(test_util::parse(text)); }

std::string error_of(std::string_view text) {
  auto r = read(text);
  return r ? "ok" : r.error().message();
}

Op op(Op::Kind k) { return Op{std::move(k)}; }

TEST(ReadJob, EveryKindReadsItsFields) {
  struct Case {
    std::string json;
    Op want;
  } cases[] = {
      {R"({"id":1,"op":"read","path":"a.txt","max_bytes":0})", op(Op::Read{"a.txt", 0})},
      {R"({"id":1,"op":"read_bytes","path":"b.bin","offset":18446744073709551615})",
       op(Op::ReadBytes{"b.bin", 18446744073709551615ULL})},
      {R"({"id":1,"op":"search","pattern":"fn \\w+","path":"src","glob":"*.rs","per_file":3,"max_lines":50})",
       op(Op::Search{"fn \\w+", "src", "*.rs", 3, 50})},
      {R"({"id":1,"op":"search","pattern":"x","path":".","per_file":1,"max_lines":2})",
       op(Op::Search{"x", ".", std::nullopt, 1, 2})},
      {R"({"id":1,"op":"search","pattern":"x","path":".","glob":null,"per_file":1,"max_lines":2})",
       op(Op::Search{"x", ".", std::nullopt, 1, 2})},
      {R"({"id":1,"op":"find_name","name":"Cargo.toml","max":10})", op(Op::FindName{"Cargo.toml", 10})},
      {R"({"id":1,"op":"glob","pattern":"**/*.md","path":"docs","hidden":true,"max":5})",
       op(Op::Glob{"**/*.md", "docs", true, 5})},
      {R"({"id":1,"op":"list","path":"src","max":100})", op(Op::List{"src", 100})},
      {R"({"id":1,"op":"dot_scan","max":20})", op(Op::DotScan{20})},
      {R"({"id":1,"line":42,"op":"line","path":"a.c"})", op(Op::Line{"a.c", 42})},
      {R"({"id":1,"op":"commits","hashes":["abc123","def"]})", op(Op::Commits{{"abc123", "def"}})},
      {R"({"id":1,"op":"commits","hashes":[]})", op(Op::Commits{})},
      {R"({"id":1,"op":"exec","cmd":"ls","timeout_s":0,"approved":false,"run_id":-7})",
       op(Op::Exec{"ls", 0, false, std::nullopt, -7, false, false, 0, std::nullopt})},
      {R"({"id":1,"op":"exec","cmd":"make","timeout_s":60,"approved":true,"run_id":9223372036854775807,
           "background":true,"keep":true,"conv":-3,"workdir":"sub","remember":null})",
       op(Op::Exec{"make", 60, true, std::nullopt, INT64_MAX, true, true, -3, "sub"})},
      {R"({"id":1,"op":"exec","cmd":"git status","timeout_s":5,"approved":true,"run_id":1,"workdir":null,
           "remember":{"tokens":["git","status"],"prefix":false}})",
       op(Op::Exec{"git status", 5, true, Rule{{"git", "status"}, false}, 1, false, false, 0, std::nullopt})},
      {R"({"id":1,"op":"bg_read","conv":4,"bg":2,"max_bytes":4096})", op(Op::BgRead{4, 2, 4096})},
      {R"({"id":1,"op":"bg_list","conv":-1})", op(Op::BgList{-1})},
      {R"({"id":1,"op":"prepare_out","run_id":12})", op(Op::PrepareOut{12})},
      {R"({"id":1,"op":"list_out","run_id":12})", op(Op::ListOut{12})},
      {R"({"id":1,"op":"fetch_out","run_id":12,"name":"report.csv","max_bytes":1000})",
       op(Op::FetchOut{12, "report.csv", 1000})},
      {R"({"id":1,"op":"clear_out","run_id":12})", op(Op::ClearOut{12})},
      {R"({"id":1,"op":"set_mode","mode":"read_only"})", op(Op::SetMode{Mode::ReadOnly})},
      {R"({"id":1,"op":"set_mode","mode":{"ask":null}})", op(Op::SetMode{Mode::Ask})},
      {R"({"id":1,"op":"raise_mode","mode":"auto","by":"김철수"})", op(Op::RaiseMode{Mode::Auto, "김철수"})},
      {R"({"id":1,"op":"notice","text":"hello"})", op(Op::Notice{"hello"})},
      {R"({"id":1,"op":"cancel","run_id":-3})", op(Op::Cancel{-3})},
      // The browser action travels unread, whatever it holds.
      {R"({"id":1,"op":"browser","action":{"action":"open","url":"https://a.example"},"approved":false,
           "allow":["a.example","*.b.example:8080"],"run_id":9})",
       op(Op::Browser{wire::RawJson(json{{"action", "open"}, {"url", "https://a.example"}}), false,
                      {"a.example", "*.b.example:8080"}, 9})},
      {R"({"id":1,"op":"browser","action":5,"approved":true,"allow":[],"run_id":9})",
       op(Op::Browser{wire::RawJson(json(5)), true, {}, 9})},
      {R"({"id":1,"op":"browser_install","run_id":0})", op(Op::BrowserInstall{0})},
      {R"({"id":1,"op":"fetch","url":"https://x.example/","format":"md","timeout_s":0,"hosts":[],"extra":[],
           "run_id":3})",
       op(Op::Fetch{"https://x.example/", "md", 0, {}, {}, 3})},
      {R"({"id":1,"op":"write","path":"a.txt","content":"x\ny\n","approved":true,"run_id":2})",
       op(Op::Write{"a.txt", "x\ny\n", false, true, 2})},
      {R"({"id":1,"op":"write","path":"a.txt","content":"","append":true,"approved":false,"run_id":2})",
       op(Op::Write{"a.txt", "", true, false, 2})},
      {R"({"id":1,"op":"edit","path":"m.go","old":"a","new":"b","all":false,"approved":false,"run_id":2})",
       op(Op::Edit{"m.go", "a", "b", false, std::nullopt, false, 2})},
      {R"({"id":1,"op":"edit","path":"m.go","old":"a","new":"b","all":true,"expect_sha256":null,
           "approved":false,"run_id":2})",
       op(Op::Edit{"m.go", "a", "b", true, std::nullopt, false, 2})},
      {R"({"id":1,"op":"edit","path":"m.go","old":"","new":"","all":true,"expect_sha256":"ab12",
           "approved":true,"run_id":2})",
       op(Op::Edit{"m.go", "", "", true, "ab12", true, 2})},
      {R"({"id":1,"op":"perm","set":{}})", op(Op::Perm{})},
      {R"({"id":1,"op":"perm","set":{"rules":[{"action":"shell","pattern":"git *","effect":"allow"}],
           "saved":[["edit","src/**",{"deny":null}]]}})",
       op(Op::Perm{perm::PermSet{{perm::PermRule{"shell", "git *", perm::Effect::Allow}},
                                 {perm::PermRule{"edit", "src/**", perm::Effect::Deny}}}})},
      {R"({"id":1,"op":"snapshot","act":{"do":"track"}})", op(Op::Snapshot{SnapAct{SnapAct::Track{}}})},
      {R"({"id":1,"op":"snapshot","act":["files","t1","t2"]})",
       op(Op::Snapshot{SnapAct{SnapAct::Files{"t1", "t2"}}})},
      {R"({"id":1,"op":"upload","namespace_id":5,"run_id":6})", op(Op::Upload{5, 6, std::nullopt})},
      {R"({"id":1,"op":"upload","namespace_id":5,"run_id":6,"plan_hash":null})", op(Op::Upload{5, 6, std::nullopt})},
      {R"({"id":1,"op":"upload","namespace_id":5,"run_id":6,"plan_hash":"h"})", op(Op::Upload{5, 6, "h"})},
      {R"({"id":1,"op":"upload_plan"})", op(Op::UploadPlan{})},
      // A kind without fields skips whatever else the job holds.
      {R"({"id":1,"op":"upload_plan","run_id":"x","path":null})", op(Op::UploadPlan{})},
  };
  for (const auto& c : cases) {
    auto r = read(c.json);
    ASSERT_TRUE(r) << c.json << ": " << r.error().message();
    EXPECT_EQ(r->id, 1u);
    EXPECT_TRUE(r->op == c.want) << c.json;
    EXPECT_EQ(r->op.name(), kOpNames[c.want.kind.index()]);
  }
}

TEST(ReadJob, EnvelopeAndTag) {
  // The same job in any key order, with keys no kind knows, and a repeated key.
  const char* same[] = {
      R"({"id":7,"op":"read","path":"a","max_bytes":5})",
      R"({"op":"read","max_bytes":5,"path":"a","id":7})",
      R"({"path":"a","max_bytes":5,"id":7,"op":"read"})",
      R"({"id":7,"op":"read","path":"a","max_bytes":5,"trace":[1,{"x":null}],"Op":"zz"})",
      R"({"id":7,"op":"read","path":"old","max_bytes":5,"path":"a"})",
      R"({"id":7,"op":0,"path":"a","max_bytes":5})",
  };
  for (const char* text : same) {
    auto r = read(text);
    ASSERT_TRUE(r) << text << ": " << r.error().message();
    EXPECT_EQ(*r, (Job{7, op(Op::Read{"a", 5})})) << text;
  }
  auto find = read(R"({"id":18446744073709551615,"op":3,"name":"x","max":1})");
  ASSERT_TRUE(find);
  EXPECT_EQ(*find, (Job{18446744073709551615ULL, op(Op::FindName{"x", 1})}));
  auto last = read(R"({"id":0,"op":28})");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->op.name(), "upload_plan");
}

TEST(ReadJob, ErrorTexts) {
  const std::string all29 =
      "one of `read`, `read_bytes`, `search`, `find_name`, `glob`, `list`, `dot_scan`, `line`, `commits`, "
      "`exec`, `bg_read`, `bg_list`, `prepare_out`, `list_out`, `fetch_out`, `clear_out`, `set_mode`, "
      "`raise_mode`, `notice`, `cancel`, `browser`, `browser_install`, `fetch`, `write`, `edit`, `perm`, "
      "`snapshot`, `upload`, `upload_plan`";
  struct Case {
    std::string json;
    std::string error;
  } cases[] = {
      // Envelope.
      {"[]", "invalid type: sequence, expected struct Job"},
      {R"("job")", "invalid type: string \"job\", expected struct Job"},
      {"null", "invalid type: null, expected struct Job"},
      {"{}", "missing field `id`"},
      {R"({"op":"read","path":"a","max_bytes":1})", "missing field `id`"},
      {R"({"id":-1,"op":"read"})", "invalid value: integer `-1`, expected u64"},
      {R"({"id":1.0,"op":"read"})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"id":18446744073709551616,"op":"read"})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"id":"7","op":"read"})", "invalid type: string \"7\", expected u64"},
      {R"({"id":null})", "invalid type: null, expected u64"},
      {R"({"id":7})", "missing field `op`"},
      {R"({"id":7,"path":"a","max_bytes":1})", "missing field `op`"},
      // Tag.
      {R"({"id":7,"op":"Read"})", "unknown variant `Read`, expected " + all29},
      {R"({"id":7,"op":""})", "unknown variant ``, expected " + all29},
      {R"({"id":7,"op":29})", "invalid value: integer `29`, expected variant index 0 <= i < 29"},
      {R"({"id":7,"op":18446744073709551615})",
       "invalid value: integer `18446744073709551615`, expected variant index 0 <= i < 29"},
      {R"({"id":7,"op":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"id":7,"op":3.0})", "invalid type: floating point `3.0`, expected variant identifier"},
      {R"({"id":7,"op":null})", "invalid type: null, expected variant identifier"},
      {R"({"id":7,"op":["read"]})", "invalid type: sequence, expected variant identifier"},
      {R"({"id":7,"op":{"read":null}})", "invalid type: map, expected variant identifier"},
      // File, search and listing calls.
      {R"({"id":7,"op":"read","path":"a"})", "missing field `max_bytes`"},
      {R"({"id":7,"op":"read"})", "missing field `path`"},
      {R"({"id":7,"op":"read","path":null,"max_bytes":1})", "invalid type: null, expected a string"},
      {R"({"id":7,"op":"read","path":"a","max_bytes":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"id":7,"op":"read","path":"a","max_bytes":1.5})", "invalid type: floating point `1.5`, expected usize"},
      {R"({"id":7,"op":"read","path":"a","max_bytes":"5"})", "invalid type: string \"5\", expected usize"},
      {R"({"id":7,"op":"read_bytes","path":"a","offset":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"id":7,"op":"search","pattern":"p","path":".","glob":5,"per_file":1,"max_lines":1})",
       "invalid type: integer `5`, expected a string"},
      {R"({"id":7,"op":"search","pattern":"p","path":".","max_lines":1})", "missing field `per_file`"},
      {R"({"id":7,"op":"glob","pattern":"*","path":".","hidden":null,"max":1})",
       "invalid type: null, expected a boolean"},
      {R"({"id":7,"op":"glob","pattern":"*","path":".","hidden":"false","max":1})",
       "invalid type: string \"false\", expected a boolean"},
      {R"({"id":7,"op":"commits","hashes":"abc"})", "invalid type: string \"abc\", expected a sequence"},
      {R"({"id":7,"op":"commits","hashes":["abc",7]})", "invalid type: integer `7`, expected a string"},
      {R"({"id":7,"op":"commits","hashes":null})", "invalid type: null, expected a sequence"},
      {R"({"id":7,"op":"list","Path":"a","max":1})", "missing field `path`"},
      {R"({"id":7,"op":"dot_scan"})", "missing field `max`"},
      // Command, background-job and output calls.
      {R"({"id":7,"op":"exec","cmd":"ls","timeout_s":1,"run_id":1})", "missing field `approved`"},
      {R"({"id":7,"op":"exec","timeout_s":1,"approved":true})", "missing field `cmd`"},
      {R"({"id":7,"op":"exec","cmd":"ls","timeout_s":1,"approved":true,"run_id":1,"conv":null})",
       "invalid type: null, expected i64"},
      {R"({"id":7,"op":"exec","cmd":"ls","timeout_s":1,"approved":true,"run_id":1,"background":null})",
       "invalid type: null, expected a boolean"},
      {R"({"id":7,"op":"exec","cmd":"ls","timeout_s":1,"approved":true,"run_id":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"id":7,"op":"exec","cmd":"ls","timeout_s":-1,"approved":true,"run_id":1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"id":7,"op":"exec","cmd":"ls","timeout_s":1,"approved":true,"run_id":1,"remember":"git"})",
       "invalid type: string \"git\", expected struct Rule"},
      {R"({"id":7,"op":"exec","cmd":"ls","timeout_s":1,"approved":true,"run_id":1,"remember":{"tokens":[]}})",
       "missing field `prefix`"},
      {R"({"id":7,"op":"exec","cmd":"ls","timeout_s":1,"approved":true,"run_id":1,"workdir":7})",
       "invalid type: integer `7`, expected a string"},
      {R"({"id":7,"op":"bg_read","conv":1,"bg":-1,"max_bytes":1})", "invalid value: integer `-1`, expected u64"},
      {R"({"id":7,"op":"bg_read","conv":1,"bg":1,"max_bytes":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"id":7,"op":"bg_read","max_bytes":1})", "missing field `conv`"},
      {R"({"id":7,"op":"fetch_out","run_id":1,"name":"a","max_bytes":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"id":7,"op":"fetch_out","max_bytes":1})", "missing field `run_id`"},
      {R"({"id":7,"op":"bg_list","conv":"1"})", "invalid type: string \"1\", expected i64"},
      {R"({"id":7,"op":"clear_out"})", "missing field `run_id`"},
      // Control, web and change calls.
      {R"({"id":7,"op":"set_mode","mode":"Auto"})",
       "unknown variant `Auto`, expected one of `read_only`, `ask`, `allowlist`, `auto`"},
      {R"({"id":7,"op":"set_mode","mode":{"ask":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"id":7,"op":"set_mode","mode":{}})", "invalid value: map, expected map with a single key"},
      {R"({"id":7,"op":"set_mode","mode":3})", "invalid type: integer `3`, expected string or map"},
      {R"({"id":7,"op":"raise_mode","mode":"auto"})", "missing field `by`"},
      {R"({"id":7,"op":"notice","text":null})", "invalid type: null, expected a string"},
      {R"({"id":7,"op":"browser","action":{},"allow":null,"approved":true,"run_id":1})",
       "invalid type: null, expected a sequence"},
      {R"({"id":7,"op":"browser","action":{},"allow":["a",1],"approved":true,"run_id":1})",
       "invalid type: integer `1`, expected a string"},
      {R"({"id":7,"op":"browser","action":{},"allow":[]})", "missing field `approved`"},
      {R"({"id":7,"op":"browser","allow":[],"approved":true,"run_id":1})", "missing field `action`"},
      {R"({"id":7,"op":"fetch","format":"md","timeout_s":1,"extra":[],"run_id":1})", "missing field `url`"},
      {R"({"id":7,"op":"fetch","url":"u","format":"md","timeout_s":2.5,"hosts":[],"extra":[],"run_id":1})",
       "invalid type: floating point `2.5`, expected u64"},
      {R"({"id":7,"op":"write","path":"a","content":"x","append":null,"approved":true,"run_id":1})",
       "invalid type: null, expected a boolean"},
      {R"({"id":7,"op":"write","path":"a","content":"x","approved":"true","run_id":1})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"id":7,"op":"write","path":"a","content":"x","approved":true,"run_id":"7"})",
       "invalid type: string \"7\", expected i64"},
      {R"({"id":7,"op":"write","path":"a","content":"x","approved":true})", "missing field `run_id`"},
      {R"({"id":7,"op":"edit","path":"a","old":"x","new":"y","approved":true,"run_id":1})",
       "missing field `all`"},
      {R"({"id":7,"op":"perm","set":"x"})", "invalid type: string \"x\", expected struct PermSet"},
      {R"({"id":7,"op":"perm"})", "missing field `set`"},
      {R"({"id":7,"op":"snapshot","act":{}})", "missing field `do`"},
      {R"({"id":7,"op":"snapshot","act":["track",1]})", "invalid length 1, expected 0 elements in sequence"},
      {R"({"id":7,"op":"snapshot","act":{"do":6}})", "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {R"({"id":7,"op":"upload","run_id":1})", "missing field `namespace_id`"},
      {R"({"id":7,"op":"upload","namespace_id":1,"run_id":1,"plan_hash":false})",
       "invalid type: boolean `false`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.json), c.error) << c.json;
}

TEST(ReadJob, FaultsAreReportedInFixedOrder) {
  struct Case {
    std::string json;
    std::string error;
  } cases[] = {
      // A bad id beats a bad tag and bad fields; a missing id beats them too.
      {R"({"id":-1,"op":"nope","path":5})", "invalid value: integer `-1`, expected u64"},
      {R"({"op":"nope","path":5})", "missing field `id`"},
      // A bad tag beats bad fields, even those whose keys sort first.
      {R"({"id":1,"op":"nope","a":1,"cmd":5})", "unknown variant `nope`, expected one of `read`, `read_bytes`, "
                                                "`search`, `find_name`, `glob`, `list`, `dot_scan`, `line`, "
                                                "`commits`, `exec`, `bg_read`, `bg_list`, `prepare_out`, "
                                                "`list_out`, `fetch_out`, `clear_out`, `set_mode`, `raise_mode`, "
                                                "`notice`, `cancel`, `browser`, `browser_install`, `fetch`, "
                                                "`write`, `edit`, `perm`, `snapshot`, `upload`, `upload_plan`"},
      {R"({"id":1,"cmd":5})", "missing field `op`"},
      // The first bad field in ascending key order, before any missing field.
      {R"({"id":1,"op":"exec","run_id":"x","cmd":5})", "invalid type: integer `5`, expected a string"},
      {R"({"id":1,"op":"exec","workdir":5,"approved":"no"})", "invalid type: string \"no\", expected a boolean"},
      {R"({"id":1,"op":"exec","workdir":5})", "invalid type: integer `5`, expected a string"},
      // Nested records are read where their key falls.
      {R"({"id":1,"op":"exec","approved":true,"remember":{},"timeout_s":-1})", "missing field `tokens`"},
      {R"({"id":1,"op":"exec","approved":1,"remember":{}})", "invalid type: integer `1`, expected a boolean"},
      // Then the first missing required field in declared order.
      {R"({"id":1,"op":"exec","run_id":1,"approved":true})", "missing field `cmd`"},
      {R"({"id":1,"op":"fetch_out","name":"a"})", "missing field `run_id`"},
      {R"({"id":1,"op":"bg_read","conv":1,"max_bytes":1})", "missing field `bg`"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.json), c.error) << c.json;
}

TEST(ReadMode, PlainChoice) {
  struct Case {
    std::string json;
    std::string result;
  } cases[] = {
      {R"("read_only")", "read_only"},
      {R"("ask")", "ask"},
      {R"("allowlist")", "allowlist"},
      {R"("auto")", "auto"},
      {R"({"ask":null})", "ask"},
      {R"({"auto":{}})", "auto"},
      {R"("Auto")", "unknown variant `Auto`, expected one of `read_only`, `ask`, `allowlist`, `auto`"},
      {R"("readonly")", "unknown variant `readonly`, expected one of `read_only`, `ask`, `allowlist`, `auto`"},
      {R"({"ask":1})", "invalid type: integer `1`, expected unit"},
      {R"({"ask":null,"auto":null})", "invalid value: map, expected map with a single key"},
      {"{}", "invalid value: map, expected map with a single key"},
      {"null", "invalid type: null, expected string or map"},
      {"1", "invalid type: integer `1`, expected string or map"},
  };
  for (const auto& c : cases) {
    auto r = read_mode(test_util::parse(c.json));
    EXPECT_EQ(r ? std::string(r->name()) : r.error().message(), c.result) << c.json;
  }
}

}  // namespace
}  // namespace quor_remote
