// The activity line of a browser action, from its raw JSON value.
#include "quor_remote/browser_line.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string_view>

#include "quor_remote/test_util.hpp"

namespace quor_remote {
namespace {

TEST(BrowserLine, OneLinePerKindAndPlainFallback) {
  struct Case {
    std::string_view in, line;
  } cases[] = {
      {R"({"action": "open", "url": "https://a.example/x"})", "브라우저 열기 https://a.example/x"},
      {R"({"action": "snapshot"})", "브라우저 화면 보기"},
      {R"({"action": "click", "ref": "e3"})", "브라우저 누르기 e3"},
      {R"({"action": "click_xy", "x": 10, "y": 20.5})", "브라우저 누르기 화면 위치(10%, 20.5%)"},
      {R"({"action": "type", "ref": "e1", "text": "비밀번호"})", "브라우저 입력 e1"},
      {R"({"action": "select", "ref": "e12", "value": "서울"})", "브라우저 선택 e12 = 서울"},
      {R"({"action": "key", "key": "Enter"})", "브라우저 키 Enter"},
      {R"({"action": "back"})", "브라우저 뒤로"},
      {R"({"action": "screenshot"})", "브라우저 화면 캡처"},
      {R"({"action": "text"})", "브라우저 글 읽기"},
      {R"({"action": "close"})", "브라우저 닫기"},
      // text fields that are not strings come out empty
      {R"({"action": "select", "ref": "e12"})", "브라우저 선택 e12 = "},
      {R"({"action": "select", "ref": 5, "value": null})", "브라우저 선택  = "},
      {R"({"action": "open"})", "브라우저 열기 "},
      {R"({"action": "key", "key": ["Enter"]})", "브라우저 키 "},
      // x and y as their compact JSON text, whatever they hold; empty when absent
      {R"({"action": "click_xy", "x": "a b", "y": -1e3})", "브라우저 누르기 화면 위치(\"a b\"%, -1000.0%)"},
      {R"({"action": "click_xy", "x": null, "y": {"k": [1, true]}})", "브라우저 누르기 화면 위치(null%, {\"k\":[1,true]}%)"},
      {R"({"action": "click_xy"})", "브라우저 누르기 화면 위치(%, %)"},
      // no usable kind
      {R"({"action": "zoom"})", "브라우저"},
      {R"({"action": "Open", "url": "x"})", "브라우저"},
      {R"({"action": 0})", "브라우저"},
      {R"({"url": "x"})", "브라우저"},
      {R"(["open", "https://a.example"])", "브라우저"},
      {R"("open")", "브라우저"},
      {"null", "브라우저"},
      // left uncleaned: the tool-call line that embeds it cleans it
      {"{\"action\": \"click\", \"ref\": \"e\\u200B1\"}", "브라우저 누르기 e\u200B1"},
  };
  for (const auto& c : cases) EXPECT_EQ(browser_line(test_util::parse(c.in)), c.line) << c.in;
}

}  // namespace
}  // namespace quor_remote
