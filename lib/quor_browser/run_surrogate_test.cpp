// Texts with lone UTF-16 surrogates, against real headless Chromium: the browser
// writes them into its answers as lone escapes ("\ud83d"), which the answers' reader
// must take as U+FFFD instead of waiting for an answer it cannot read.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "quor_browser/browser_fixture.hpp"
#include "quor_browser/run.hpp"
#include "quor_browser/test_pages.hpp"
#include "quor_browser/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using quor_browser::Action;
using quor_browser::Outcome;

const std::string kFffd = "\xEF\xBF\xBD";
// 79 letters and an emoji: UTF-16 units 79 and 80 are the emoji's two halves.
const std::string kLabel = std::string(79, 'a') + "\xF0\x9F\x98\x80" + "b";

quor_test::Page site(const std::string& target) {
  if (target == "/button")
    return {"<!doctype html><html><head><title>단추</title></head><body><p id=\"out\">아직</p>"
            "<button onclick=\"document.getElementById('out').textContent='눌렀다'\">" +
            kLabel + "</button></body></html>"};
  if (target == "/lone")
    return {R"(<!doctype html><html><head><title>외톨이</title></head><body><p id="x"></p>
<script>document.getElementById('x').textContent = 'a\uD800b'; document.title = '외톨이\uDC00';</script>
</body></html>)"};
  return {"not found", "text/plain", 404};
}

class LoneSurrogates : public quor_test::BrowserSuite<site> {
};

// The element description is cut at 80 UTF-16 units, between the emoji's halves.
TEST_F(LoneSurrogates, AButtonWhoseTextIsCutInsideAnEmojiIsClicked) {
  Outcome page = act(Action::Open{site_->origin() + "/button"});
  ASSERT_TRUE(page.ok) << page.error.value_or("");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page.text, m, std::regex("- button [^\\n]*\\[ref=(e[0-9]+)\\]"))) << page.text;

  Outcome clicked = act(Action::Click{m[1].str()});
  ASSERT_TRUE(clicked.ok) << clicked.error.value_or("");
  EXPECT_EQ(clicked.target, "button \"" + std::string(79, 'a') + kFffd + "\"");
  EXPECT_NE(clicked.text.find("- 눌렀다\n"), std::string::npos) << clicked.text;
}

TEST_F(LoneSurrogates, APageHoldingALoneSurrogateCanBeRead) {
  Outcome page = act(Action::Open{site_->origin() + "/lone"});
  ASSERT_TRUE(page.ok) << page.error.value_or("");
  EXPECT_EQ(page.title, "외톨이" + kFffd);
  EXPECT_NE(page.text.find("a" + kFffd + "b"), std::string::npos) << page.text;

  Outcome text = act(Action::Text{});
  ASSERT_TRUE(text.ok) << text.error.value_or("");
  EXPECT_NE(text.text.find("a" + kFffd + "b"), std::string::npos) << text.text;
}

}  // namespace
