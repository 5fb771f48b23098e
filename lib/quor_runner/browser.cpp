#include "quor_runner/browser.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "quor_browser/action.hpp"
#include "quor_browser/host.hpp"
#include "quor_browser/launch.hpp"
#include "quor_browser/run.hpp"
#include "quor_mask/mask.hpp"
#include "quor_remote/unicode.hpp"
#include "quor_runner/os.hpp"

namespace quor_runner::browser {

namespace fs = std::filesystem;
using quor_remote::ErrCode;
using quor_remote::Reply;

namespace {

Reply err(ErrCode code, std::string message) { return Reply::Err{.code = code, .message = std::move(message)}; }

fs::path profile_dir() { return os::config_dir() / "browser-profile"; }

// The settings of every call; the executable is left to the caller.
quor_browser::Config settings() {
  return quor_browser::Config{.profile_dir = profile_dir(), .text_budget = 12000, .time_budget = 20};
}

}  // namespace

fs::path store_dir() { return os::config_dir() / "browser"; }

fs::path system_file() { return store_dir() / "system-browser"; }

std::optional<fs::path> binary() {
  if (auto found = quor_browser::launch::find_binary(store_dir(), false)) return found;
  std::ifstream in(system_file(), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  fs::path chosen(std::string(quor_remote::unicode::trim(ss.str())));
  std::error_code ec;
  if (!chosen.empty() && fs::is_regular_file(chosen, ec)) return chosen;
  return std::nullopt;
}

bool page_allowed(const std::vector<std::string>& allow, std::string_view url) {
  std::string_view u = quor_remote::unicode::trim(url);
  if (u == "about:blank") return true;
  auto hp = quor_browser::host::split(u);
  if (!hp) return false;
  return quor_browser::host::allowed(allow, hp->first, hp->second);
}

Reply handle(quor_remote::Mode mode, const nlohmann::json& value, bool approved, const std::vector<std::string>& allow) {
  auto action = quor_browser::read_action(value);
  if (!action) return err(ErrCode::Other, "브라우저 요청 모양이 맞지 않습니다: " + action.error().text());

  if (action->acts_on_page()) {
    if (mode == quor_remote::Mode::ReadOnly)
      return err(ErrCode::Refused, "이 컴퓨터의 실행 권한이 '읽기 전용'이라 브라우저에서 누르거나 입력하지 않습니다");
    if (mode != quor_remote::Mode::Auto && !approved) return err(ErrCode::Refused, "승인이 필요한 브라우저 조작입니다");
  }
  if (const auto* open = std::get_if<quor_browser::Action::Open>(&action->kind); open && !page_allowed(allow, open->url))
    return err(ErrCode::Refused, "이번 작업에서 허용하지 않은 주소입니다");

  auto exe = binary();
  if (!exe) return err(ErrCode::NotFound, "이 컴퓨터에 쓸 수 있는 브라우저가 없습니다");
  quor_browser::Config config = settings();
  config.executable = *exe;
  // Every document the tab loads, in any frame, answers to the same hosts as open.
  config.document_allowed = [allow](std::string_view url) { return page_allowed(allow, url); };

  quor_browser::Outcome outcome = quor_browser::run(config, *action);
  bool closed = std::holds_alternative<quor_browser::Action::Close>(action->kind);
  if (outcome.ok && !closed && !page_allowed(allow, outcome.url)) {
    // A link or a script took the tab off the allowed hosts, or the address could not
    // be read: back to the blank page, and nothing of the page that was reached goes out.
    (void)quor_browser::run(config, quor_browser::Action{quor_browser::Action::Open{"about:blank"}});
    auto hp = quor_browser::host::split(quor_remote::unicode::trim(outcome.url));
    outcome = quor_browser::Outcome{};
    outcome.error = "허용하지 않은 주소(" + (hp ? hp->first : std::string()) + ")로 넘어가 빈 페이지로 되돌렸습니다";
  }
  // What the page says, in any field, goes out masked; the address stays as the page
  // check judged it.
  outcome.text = quor_mask::mask(outcome.text).text;
  outcome.title = quor_mask::mask(outcome.title).text;
  if (outcome.target) outcome.target = quor_mask::mask(*outcome.target).text;
  return Reply::Browser{.outcome = std::move(outcome)};
}

void close() {
  std::error_code ec;
  if (!fs::is_regular_file(profile_dir() / "DevToolsActivePort", ec)) return;
  (void)quor_browser::run(settings(), quor_browser::Action{quor_browser::Action::Close{}});
}

}  // namespace quor_runner::browser
