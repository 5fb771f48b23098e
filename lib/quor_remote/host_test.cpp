// The page's route rules: the method table checked row by row against the server's
// route list as the server team writes it, the path check, and the rules for figures,
// streams, downloads, file names, web pages, answers and link targets.
#include "quor_remote/host.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "quor_remote/json.hpp"

namespace quor_remote::host {
namespace {

using nlohmann::json;
using namespace std::string_literals;

// The server's list of page routes other than the method-independent ones, in its
// own notation: "pattern" for GET alone, "pattern (METHOD, ...)" otherwise.
constexpr std::string_view kServerRoutes =
    "audit/model-calls; audit/model-calls/summary; audit/events; admin/reads; admin/harness/overview; admin/harness/events; admin/harness/export; sandboxes; sandboxes/{id} (DELETE); sandboxes/{id}/browser (DELETE); settings/websearch (GET, PUT, DELETE); permission-rules (GET, POST); permission-rules/{n} (DELETE); me/devices; me/devices/{id}/revoke (POST); me/devices/{id}/restore (POST); admin/devices; admin/devices/{name}/{id}/revoke (POST); admin/devices/{name}/{id}/restore (POST); knowledge (GET, POST); knowledge/import (POST); knowledge/bulk (POST); knowledge/folder (POST); knowledge/bulk-zip (POST); knowledge/{n} (GET, PUT, DELETE); knowledge/{n}/versions; knowledge/{n}/versions/{n}; knowledge/{n}/revert (POST); documents/{n}; documents/{n}/diff; documents/{n}/versions/{n}/chunks; documents/{n}/versions/{n}/restore (POST); flow/blocks; flow/waits; flow/connections; flow/knowledge-stores; flows (GET, POST); flows/templates; flows/import (POST); flows/{n} (GET, PUT); flows/{n}/n2sf (PUT); flows/{n}/draft (PUT); flows/{n}/draft/ops (POST); flows/{n}/draft/undo (POST); flows/{n}/draft/redo (POST); flows/{n}/draft/layout (POST); flows/{n}/pins; flows/{n}/pins/{id} (PUT, DELETE); flows/{n}/draft/scene; flows/{n}/check; flows/{n}/export; flows/{n}/code/check (POST); flows/{n}/publish (POST); flows/{n}/versions; flows/{n}/versions/{n}; flows/{n}/versions/{n}/scene; flows/{n}/versions/{n}/pin (POST); flows/{n}/versions/{n}/restore (POST); flows/{n}/runs (GET, POST); flows/{n}/uploads (POST); flows/{n}/uploads/{n}; flow-runs/{n}; flow-runs/{n}/files/{n}; flow-runs/{n}/log; flow-runs/{n}/var-changes; flow-runs/{n}/cancel (POST); flow-waits/{n}/answer (POST); flow-waits/{n}/upload (POST); key-providers; me/accounts; me/accounts/{n} (PUT, DELETE); me/keys (GET, POST); me/keys/discover (POST); me/keys/{n} (PUT, DELETE); me/keys/{n}/test (POST); admin/personal-keys; admin/personal-keys/{n} (DELETE); groups/{n}/models (GET, PUT); groups/{n}/external (PUT); projects/{n}/share (GET, POST); groups/{n}/share-requests; groups/{n}/share-requests/{n} (POST); projects/{n}/repo-creds (GET, POST); projects/{n}/repo-creds/{n} (PUT, DELETE); resources/{n}/repos/register (POST); documents/{n} (DELETE); documents/{n}/merge (POST); documents/{n}/reindex (POST); code-envs; code-envs/install (POST); code-envs/upload (POST); code-envs/builtins/{name} (PUT); code-envs/{name} (PUT, DELETE); workspaces; workspaces/settings (PUT); workspaces/{n}/{id} (DELETE); flows/callable; flows/draft-rules (POST); flow/connections (POST); flow/connections/{n} (PUT, DELETE); flow/connections/{n}/test (POST); flow/connections/{n}/routines; flow/connections/{n}/check (POST); knowledge-stores (GET, POST); knowledge-stores/{n} (PUT, DELETE); knowledge-stores/{n}/check (POST); admin/schedules; admin/schedules/{n}/pause (POST); scan/rulesets; admin/scan/exceptions; admin/scan/exceptions/{n} (POST); admin/scan/rules (POST); admin/scan/rules/{name} (DELETE); admin/scan/config (PUT); admin/scan/projects/{n} (PUT).";

struct Listed {
  std::uint8_t methods = 0;
  std::string pattern;
};

std::vector<Listed> listed_routes() {
  std::vector<Listed> out;
  std::string_view text = kServerRoutes;
  text.remove_suffix(1);  // the final "."
  while (!text.empty()) {
    auto end = text.find("; ");
    auto row = text.substr(0, end);
    Listed l;
    auto open = row.find(" (");
    l.pattern = std::string(row.substr(0, open));
    if (open == std::string_view::npos) {
      l.methods = kGet;
    } else {
      auto ms = row.substr(open + 2, row.size() - open - 3);
      while (!ms.empty()) {
        auto comma = ms.find(", ");
        l.methods |= method_bit(ms.substr(0, comma));
        ms = comma == std::string_view::npos ? std::string_view() : ms.substr(comma + 2);
      }
    }
    out.push_back(l);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 2);
  }
  return out;
}

std::string written(const std::vector<Seg>& segs) {
  std::string out;
  for (const auto& s : segs) {
    if (!out.empty()) out += '/';
    switch (s.kind) {
      case SegKind::Literal: out += s.text; break;
      case SegKind::Digits: out += "{n}"; break;
      case SegKind::Any: out += "{any}"; break;
      case SegKind::Id: out += "{id}"; break;
      case SegKind::Slug: out += "{slug}"; break;
      case SegKind::Name: out += "{name}"; break;
    }
  }
  return out;
}

// A path that the segment list matches, and one where the first placeholder is
// filled with a text it must refuse (none when the list has only literals).
std::string sample(const std::vector<Seg>& segs, bool broken = false) {
  std::string out = "/api";
  bool broke = false;
  for (const auto& s : segs) {
    out += '/';
    bool bad = broken && !broke && s.kind != SegKind::Literal && s.kind != SegKind::Any;
    broke = broke || bad;
    switch (s.kind) {
      case SegKind::Literal: out += s.text; break;
      case SegKind::Digits: out += bad ? "1x" : "12"; break;
      case SegKind::Any: out += "p-1"; break;
      case SegKind::Id: out += bad ? "a.b" : "Ab_9-x"; break;
      case SegKind::Slug: out += bad ? "aB" : "a-b"; break;
      case SegKind::Name: out += bad ? ".hidden" : "a.b@c_1-2"; break;
    }
  }
  return out;
}

constexpr std::string_view kMethods[] = {"GET", "PUT", "POST", "PATCH", "DELETE"};

TEST(MethodTable, HoldsEveryRouteOfTheServersListInItsOrder) {
  auto listed = listed_routes();
  const auto& table = routes();
  ASSERT_EQ(listed.size(), 115u);
  ASSERT_EQ(table.size(), listed.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(written(table[i].segs), listed[i].pattern) << "row " << i;
    EXPECT_EQ(table[i].methods, listed[i].methods) << listed[i].pattern;
  }
}

TEST(MethodTable, EachRowAllowsItsMethodsOnly) {
  const auto& table = routes();
  // The methods that any row allows for a path: a pattern may have rows for different
  // methods, and a placeholder row may cover a literal one (code-envs/{name} and
  // code-envs/install).
  auto allowed_by_rows = [&](const std::string& path) {
    auto segs = *api_segments(path);
    std::uint8_t out = 0;
    for (const auto& r : table) {
      bool hit = r.segs.size() == segs.size();
      for (std::size_t i = 0; hit && i < segs.size(); ++i) hit = seg_matches(r.segs[i].kind, r.segs[i].text, segs[i]);
      if (hit) out |= r.methods;
    }
    return out;
  };
  for (const auto& r : table) {
    auto path = sample(r.segs);
    auto allowed = allowed_by_rows(path);
    EXPECT_EQ(allowed & r.methods, r.methods) << path;
    for (auto m : kMethods) {
      bool want = (allowed & method_bit(m)) != 0 || api_path(path);
      EXPECT_EQ(api_request(m, path), want) << m << " " << path;
    }
    EXPECT_TRUE(api_request(kMethods[std::countr_zero(r.methods)], path + "?limit=5&q=a%2Fb"));
    auto lower = std::string(kMethods[std::countr_zero(r.methods)]);
    for (auto& c : lower) c = static_cast<char>(c - 'A' + 'a');
    EXPECT_FALSE(api_request(lower, path)) << path;
    auto broken = sample(r.segs, true);
    if (broken != path) {
      for (auto m : kMethods) EXPECT_FALSE(api_request(m, broken)) << m << " " << broken;
    }
    EXPECT_FALSE(api_request("GET", path + "/extra")) << path;
  }
}

TEST(OpenPaths, AllowEveryMethodAndTheirTailsUpToTheirLimit) {
  struct Case {
    std::string_view path;
    bool allowed;
  } cases[] = {
      {"/api/me", true},
      {"/api/resources/upload", true},
      {"/api/provider-presets", true},
      {"/api/projects/abc/policy", true},
      {"/api/projects/abc", false},
      {"/api/projects/7", true},
      {"/api/projects/x/pr-checks/3", true},
      {"/api/projects/x/pr-checks/y", false},
      {"/api/groups/3/members/a.b@c", true},
      {"/api/groups/3/members/.a", false},
      {"/api/namespaces/3", true},
      {"/api/namespaces/3/a/B_c/d-e/0", true},
      {"/api/namespaces/3/a.b", false},
      {"/api/namespaces/x", false},
      {"/api/resources/3/a-b", true},
      {"/api/resources/3/a-b/c", false},
      {"/api/resources/3/AB", false},
      {"/api/users/5", true},
      {"/api/users/5/some-slug", true},
      {"/api/models/gpt-4.1", true},
      {"/api/models/gpt-4.1/default", true},
      {"/api/provider-models/x/y/z", false},
      {"/api/runs/9/events", true},
      {"/api/runs/9/stream", false},
      {"/api/runners/r_1-A/mode", true},
      {"/api/figures/2/image", true},
      {"/api/doc-files/f:1/chunks", true},
      {"/api/me/", false},
      {"/api/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api_path(c.path), c.allowed) << c.path;
    for (auto m : kMethods) EXPECT_EQ(api_request(m, c.path), c.allowed) << m << " " << c.path;
  }
  for (auto m : {"HEAD", "get", "OPTIONS", "Get", ""}) EXPECT_FALSE(api_request(m, "/api/me")) << m;
}

TEST(PathCheck, RefusesEveryBrokenForm) {
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {"/api/me", true},
      {"/api/me?q=%2e", true},
      {"/api/me?q=a/../b", true},
      {"/api/me?x=1;y=2", true},
      {"/api//me", false},
      {"/api/./me", false},
      {"/api/a/../me", false},
      {"/api/me;x", false},
      {"/api/me%2Ex", false},
      {"/api/me%2fx", false},
      {"/api/me%5Cx", false},
      {"/api/me%25", false},
      {"/api/me#top", false},
      {"/api/me?#", false},
      {"/api/me\\x", false},
      {"/api/me x", false},
      {"/api/me?q=a b", false},
      {"/api/me\t", false},
      {"/api/me\x7F", false},
      {std::string("/api/me\0", 8), false},
      {"/api/m\xC3\xA9", false},
      {"/api/me?q=\xC3\xA9", false},
      {"/apix/me", false},
      {"api/me", false},
      {"/API/me", false},
  };
  for (const auto& c : cases) EXPECT_EQ(api_segments(c.path).has_value(), c.ok) << c.path;
  EXPECT_EQ(api_segments("/api/flows/12/runs?limit=20"), (std::vector<std::string>{"flows", "12", "runs"}));
  EXPECT_EQ(api_segments("/api/me/"), (std::vector<std::string>{"me", ""}));

  std::string at_limit = "/api/me?q=" + std::string(4095 - 10, 'a');
  ASSERT_EQ(at_limit.size(), 4095u);
  EXPECT_TRUE(api_request("GET", at_limit));
  EXPECT_FALSE(api_request("GET", at_limit + "a"));
}

TEST(PathKinds, FiguresStreamsAndDownloads) {
  EXPECT_TRUE(figure_path("/api/figures/3/image"));
  EXPECT_FALSE(figure_path("/api/figures/3/image?x=1"));
  EXPECT_FALSE(figure_path("/api/figures/x/image"));
  EXPECT_TRUE(stream_path("/api/runs/9/stream"));
  EXPECT_TRUE(stream_path("/api/flow-runs/9/stream"));
  EXPECT_FALSE(stream_path("/api/runs/9/stream?after=3"));
  EXPECT_FALSE(stream_path("/api/runs/9/events"));
  EXPECT_FALSE(stream_path("/api/runs/9/stream/x"));

  struct Case {
    std::string_view path;
    bool ok;
  } downloads[] = {
      {"/api/namespaces/1/files/2", true},
      {"/api/namespaces/1/files/2?inline=0", true},
      {"/api/namespaces/1/exports/full", true},
      {"/api/namespaces/1/exports/full/2", true},
      {"/api/namespaces/1/exports/Full/2", false},
      {"/api/namespaces/1/home/zip", true},
      {"/api/namespaces/1/scan/report", true},
      {"/api/knowledge/export", true},
      {"/api/knowledge/4/export", true},
      {"/api/audit/model-calls/export?from=1", true},
      {"/api/admin/harness/export", true},
      {"/api/flow-runs/3/outputs/out_1", true},
      {"/api/flow-runs/3/files/4", true},
      {"/api/clients/quor-1.2.3_arm64.dmg", true},
      {"/api/clients/.hidden", false},
      {"/api/clients/a@b", false},
      {"/api/clients/quor.dmg?v=1", false},
      {"/api/clients", false},
      {"/api/clients/a/b", false},
      {"/api/namespaces/1/files/../2", false},
  };
  for (const auto& c : downloads) EXPECT_EQ(download_path(c.path), c.ok) << c.path;
}

TEST(SaveName, KeepsASafeLocalName) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"dir/sub\\보고서.txt", "보고서.txt"},
      {"a/", "file"},
      {". . ..", "file"},
      {"", "file"},
      {"con.txt", "_con.txt"},
      {"COM1.log", "_COM1.log"},
      {"lpt\u00B9", "_lpt\u00B9"},
      {"COM10", "COM10"},
      {"CONIN$", "_CONIN$"},
      {"nul", "_nul"},
      {"console", "console"},
      {"a:b", "a_b"},
      {"q?\"<>|*.txt", "q______.txt"},
      {"x\u202Egnp.exe", "x_gnp.exe"},
      {"tab\there\u0085", "tab_here_"},
      {"name. . ", "name"},
      {"\U000E0041x", "_x"},
  };
  for (const auto& c : cases) EXPECT_EQ(save_name(c.in), c.out) << c.in;
  // Cut to 200 characters before the trailing dots and spaces go.
  std::string long_name;
  for (int i = 0; i < 198; ++i) long_name += "\uAC00";
  long_name += ". x";
  auto got = save_name(long_name + std::string(100, 'y'));
  EXPECT_EQ(got, std::string(long_name.substr(0, long_name.size() - 3)));
}

TEST(WebPage, BuildsTheBrowserAddressOfAPageRoute) {
  struct Case {
    std::string server;
    std::string page;
    std::optional<std::string> out;
  } cases[] = {
      {"https://quor.example///", "#/", "https://quor.example/#/"},
      {"https://quor.example", "#/flows/3?tab=runs", std::nullopt},
      {"https://quor.example", "#/flows/3/x=1&y=%20_-.", "https://quor.example/#/flows/3/x=1&y=%20_-."},
      {"http://127.0.0.1:8080", "#/me", "http://127.0.0.1:8080/#/me"},
      {"https://quor.example", "/flows", std::nullopt},
      {"https://quor.example", "#", std::nullopt},
      {"https://quor.example", "#/a b", std::nullopt},
      {"https://quor.example", "#/" + std::string(510, 'a'), "https://quor.example/#/" + std::string(510, 'a')},
      {"https://quor.example", "#/" + std::string(511, 'a'), std::nullopt},
      {"https://quor.example?x", "#/", std::nullopt},
      {"https://quor.example#x", "#/", std::nullopt},
      {"https://quor ex", "#/", std::nullopt},
      {"ftp://quor.example", "#/", std::nullopt},
      {"javascript:alert(1)//", "#/", std::nullopt},
      {"https://q\xC3\xA9.example", "#/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(web_page(c.server, c.page), c.out) << c.server << " " << c.page;
}

TEST(Scrub, TakesLoginSecretsOutOfAnswers) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      // JSON without such members passes byte for byte, spacing and key order kept.
      {R"({ "b": 1,  "a": [1, 2.50] })", R"({ "b": 1,  "a": [1, 2.50] })"},
      {R"("a token")", R"("a token")"},
      {"42", "42"},
      {R"({"user":{"name":"kim","Token":"t"},"z":1})", R"({"user":{"name":"kim"},"z":1})"},
      {R"({"b":[{"SET-COOKIE":"x","k":{"session":1}}],"a":"tokens"})", R"({"a":"tokens","b":[{"k":{}}]})"},
      {R"([{"cookie":null}])", R"([{}])"},
      {R"({"tokens":1,"my_token":2})", R"({"tokens":1,"my_token":2})"},
      // Not JSON.
      {"plain text", "plain text"},
      {"Your Session expired", std::nullopt},
      {"bad TOKEN", std::nullopt},
      {"cookie", std::nullopt},
      {"  [1, 2", std::nullopt},
      {"\n{broken", std::nullopt},
      {R"(escaped \u0041)", std::nullopt},
      {R"(path \ under)", R"(path \ under)"},
      {"", ""},
      // A NUL byte makes any text not JSON, however JSON the bytes before it look.
      {"{}\0{\"token\":\"S3CRET\"}"s, std::nullopt},
      {"{\"ok\":true}\0"s, std::nullopt},
      {"fine\0text"s, "fine\0text"s},
      // A lone surrogate escape is JSON: kept as it is, or U+FFFD once rewritten.
      {R"({"a":"\ud83d"})", R"({"a":"\ud83d"})"},
      {R"({"Token":1,"a":"x\udc00"})", "{\"a\":\"x\xEF\xBF\xBD\"}"},      // Numbers beyond the double range are JSON too: kept as written, or the nearest
      // double once rewritten.
      {R"({"n":1e400, "m": [-1E+999, 1e-400]})", R"({"n":1e400, "m": [-1E+999, 1e-400]})"},
      {R"({"n":1e400,"token":"t"})", R"({"n":1.7976931348623157e+308})"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub(c.in), c.out) << c.in;
}

TEST(Scrub, AnswersNestedBeyondTheBoundAreRefusedAndNeverOverflow) {
  auto nested = [](std::size_t depth, const std::string& inside) {
    return std::string(depth, '[') + inside + std::string(depth, ']');
  };
  for (const auto& deep : {nested(100000, ""), nested(100000, R"({"token":1})"), nested(quor_remote::kMaxJsonDepth + 1, "")})
    EXPECT_EQ(scrub(deep), std::nullopt);
  auto at_bound = nested(quor_remote::kMaxJsonDepth, "");
  EXPECT_EQ(scrub(at_bound), at_bound);
  auto secret = nested(quor_remote::kMaxJsonDepth - 1, R"({"token":1,"a":2})");
  EXPECT_EQ(scrub(secret), nested(quor_remote::kMaxJsonDepth - 1, R"({"a":2})"));
}

#if defined(__SANITIZE_ADDRESS__)
}  // namespace
}  // namespace quor_remote::host

// The address sanitizer's allocator calls these on every allocation and release.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void*);

namespace quor_remote::host {
namespace {

// Counted on the measuring thread only: whatever another thread of the test program
// does meanwhile is not the step's.
thread_local bool t_counting = false;
thread_local long long t_live = 0, t_peak = 0;

void count_alloc(const volatile void*, std::size_t size) {
  if (!t_counting) return;
  t_live += static_cast<long long>(size);
  t_peak = std::max(t_peak, t_live);
}
void count_free(const volatile void* p) {
  if (t_counting) t_live -= static_cast<long long>(__sanitizer_get_allocated_size(p));
}

// The most heap bytes `step` held at once beyond those held before it.
std::size_t peak_heap(const std::function<void()>& step) {
  [[maybe_unused]] static bool hooked = __sanitizer_install_malloc_and_free_hooks(count_alloc, count_free) != 0;
  t_live = 0;
  t_peak = 0;
  t_counting = true;
  step();
  t_counting = false;
  return static_cast<std::size_t>(t_peak);
}

// An answer with a secret is written again without building its value, which took some
// tens of bytes for every byte of an answer of many small values: what the filter holds
// at once beyond what the reader itself holds stays near the size of the text.
TEST(Scrub, AnAnswerWithASecretIsFilteredInMemoryNearItsSize) {
  struct Case {
    std::string what;
    std::string text;
    double most;  // held at once beyond the reader, in bytes of text
  } cases[] = {
      {"empty objects", R"([{"token":"x"})", 1.5},
      {"records", R"({"token":"t","items":[)", 1.5},
      // Its members are sorted when it closes, beside their keys and places.
      {"one wide object", R"({"token":"t")", 6},
  };
  for (auto& c : cases) {
    for (int i = 0; c.text.size() < (std::size_t{1} << 20); ++i) {
      auto n = std::to_string(i);
      if (c.what == "empty objects") c.text += ",{}";
      if (c.what == "records") c.text += (i ? ",{\"name\":\"flow " : "{\"name\":\"flow ") + n + R"(","id":)" + n + R"(,"tags":["a"]})";
      if (c.what == "one wide object") c.text += ",\"k" + std::to_string(999999 - i) + "\":{}";
    }
    c.text += c.what == "records" ? "],\"total\":1}" : c.what == "one wide object" ? "}" : "]";
    auto reading = peak_heap([&] {
      TakeJsonEvents<> events;
      ASSERT_TRUE(read_json_events(c.text, events));
    });
    std::optional<std::string> out;
    auto held = peak_heap([&] { out = scrub(c.text); });
    ASSERT_TRUE(out) << c.what;
    EXPECT_EQ(out->find("token"), std::string::npos) << c.what;
    EXPECT_LT(static_cast<double>(held - std::min(held, reading)), c.most * static_cast<double>(c.text.size())) << c.what;
  }
}
#endif

TEST(OpenTarget, ResolvesLinkTargetsInsideTheFolder) {
  using R = TargetRefusal;
  struct Case {
    std::string root;
    std::string target;
    bool fold;
    bool windows;
    std::expected<std::string, R> out;
  } cases[] = {
      {"/Users/kim/proj", "a/../b", false, false, "b"},
      {"/Users/kim/proj", "src//main.c", false, false, "src/main.c"},
      {"/Users/kim/proj", "./src/./a\\b.c", false, false, "src/a/b.c"},
      {"/Users/kim/proj", "../x", false, false, std::unexpected(R::Outside)},
      {"/Users/kim/proj", "a/../../x", false, false, std::unexpected(R::Outside)},
      {"/Users/kim/proj", ".", false, false, std::unexpected(R::Outside)},
      {"/Users/kim/proj", "/Users/kim/proj/src/a.c", false, false, "src/a.c"},
      {"/Users/kim/proj", "/users/KIM/proj/src/a.c", true, false, "src/a.c"},
      {"/Users/kim/proj", "/users/KIM/proj/src/a.c", false, false, std::unexpected(R::Outside)},
      {"/Users/kim/proj", "/Users/kim/proj", false, false, std::unexpected(R::Outside)},
      {"/Users/kim/proj", "/Users/kim/projx/a", false, false, std::unexpected(R::Outside)},
      {"/Users/kim/proj", "/Users/kim/proj/../other/a", false, false, std::unexpected(R::Outside)},
      {"/Users/kim/proj", "//host/share", false, false, std::unexpected(R::NetworkForm)},
      {"/Users/kim/proj", "\\/host", false, false, std::unexpected(R::NetworkForm)},
      {"/Users/kim/proj", "a\u200Bb", false, false, std::unexpected(R::Invalid)},
      {"/Users/kim/proj", "a\nb", false, false, std::unexpected(R::Invalid)},
      {"/Users/kim/proj", "", false, false, std::unexpected(R::Invalid)},
      {"/Users/kim/proj", std::string(4097, 'a'), false, false, std::unexpected(R::Invalid)},
      {"/..", "a", false, false, std::unexpected(R::Invalid)},
      {"/Users/kim/proj", "C:x", false, false, "C:x"},
      // Windows rules.
      {"C:\\w\\proj", "C:x", true, true, std::unexpected(R::NetworkForm)},
      {"C:\\w\\proj", "c:\\W\\Proj\\a.txt", true, true, "a.txt"},
      {"C:\\w\\proj", "D:\\w\\proj\\a.txt", true, true, std::unexpected(R::Outside)},
      {"C:\\w\\proj", "\\w\\proj\\a.txt", true, true, std::unexpected(R::Outside)},
      {"C:\\w\\proj", "src\\a.txt", true, true, "src/a.txt"},
      {"C:\\w\\proj", "src\\a.txt:stream", true, true, std::unexpected(R::Invalid)},
      {"C:\\w\\proj", "src\\dot.", true, true, std::unexpected(R::Invalid)},
      {"C:\\w\\proj", "src\\aux.c", true, true, std::unexpected(R::Invalid)},
  };
  for (const auto& c : cases) EXPECT_EQ(open_target(c.root, c.target, c.fold, c.windows), c.out) << c.target;
}

TEST(MenuRequest, OnlyTheBooleanTrueOpens) {
  EXPECT_TRUE(menu_request(json{{"type", "place-menu"}, {"open", true}}));
  EXPECT_FALSE(menu_request(json{{"open", false}}));
  EXPECT_FALSE(menu_request(json{{"open", "true"}}));
  EXPECT_FALSE(menu_request(json{{"open", 1}}));
  EXPECT_FALSE(menu_request(json::object()));
  EXPECT_FALSE(menu_request(json::array({true})));
}

}  // namespace
}  // namespace quor_remote::host
