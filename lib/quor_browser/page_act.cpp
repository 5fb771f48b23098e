// The browser actions on an attached page: each ends with the page described, except
// screenshot and text, which give the image or the plain text instead.
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>

#include "quor_browser/page.hpp"
#include "quor_browser/page_detail.hpp"
#include "quor_remote/json.hpp"
#include "quor_remote/unicode.hpp"

namespace quor_browser::page {

using json = nlohmann::json;
using detail::dig;
using quor_remote::fail;
using quor_remote::Result;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kPageText = "document.body ? document.body.innerText : ''";
constexpr std::string_view kClear =
    "function(){this.focus();if('value' in this){this.value='';this.dispatchEvent(new "
    "Event('input',{bubbles:true}));}}";
constexpr std::string_view kSelect =
    "function(v){const o=[...(this.options||[])].find(o=>o.value===v||o.text.trim()===v);if(!o)return "
    "false;this.value=o.value;this.dispatchEvent(new Event('input',{bubbles:true}));this.dispatchEvent(new "
    "Event('change',{bubbles:true}));return true;}";
constexpr std::string_view kClick = "function(){this.click();}";

// 640 is written 640, 12.8 is written 12.8.
std::string shortest(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, end);
}

std::string point_describe(double x, double y) {
  return "(()=>{const e=document.elementFromPoint(" + shortest(x) + "," + shortest(y) +
         ");if(!e)return '';const t=(e.innerText||e.value||e.getAttribute('aria-label')||e.title||'').trim();"
         "return e.tagName.toLowerCase()+(t?' \"'+t.slice(0,80)+'\"':'');})()";
}


Outcome target_outcome(std::optional<std::string> target) {
  Outcome o;
  o.target = std::move(target);
  return o;
}

}  // namespace

Result<Outcome> Page::act(const Action& action) {
  using A = Action;
  if (auto guarded = guard_documents(); !guarded) return std::unexpected(std::move(guarded.error()));
  // A main frame that a script took to a refused address between two actions is not
  // acted on or read: the outcome names only the address, and the caller's page check
  // takes it from there. Open leaves it anyway.
  if (!std::holds_alternative<A::Open>(action.kind))
    if (auto refused = refused_main()) return Outcome{.ok = true, .url = std::move(*refused)};
  // What the page gets as input may open a tab.
  std::optional<std::set<std::string>> before;
  if (std::holds_alternative<A::Click>(action.kind) || std::holds_alternative<A::ClickXy>(action.kind) ||
      std::holds_alternative<A::Type>(action.kind) || std::holds_alternative<A::Select>(action.kind) ||
      std::holds_alternative<A::Key>(action.kind))
    before = tabs();
  return std::visit(
      [&](const auto& a) -> Result<Outcome> {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, A::Open>) {
          std::string url(quor_remote::unicode::trim(a.url));
          (void)take_refused_main();
          auto answer = call("Page.navigate", {{"url", url}});
          if (!answer) return std::unexpected(std::move(answer.error()));
          if (const json& err = dig(*answer, {"errorText"}); err.is_string() && !err.get_ref<const std::string&>().empty()) {
            // Sent to a refused address (a redirect): its request was never sent, and the
            // caller's page check answers for it.
            if (auto refused = take_refused_main()) return Outcome{.ok = true, .url = std::move(*refused)};
            return fail("페이지를 열지 못했다: " + err.get<std::string>());
          }
          wait_load(300ms);
          return snapshot(Outcome{});
        } else if constexpr (std::is_same_v<T, A::Snapshot>) {
          return snapshot(Outcome{});
        } else if constexpr (std::is_same_v<T, A::Click>) {
          auto target = describe(a.ref);
          auto id = parse_ref(a.ref);
          if (!id) return std::unexpected(std::move(id.error()));
          (void)call("DOM.scrollIntoViewIfNeeded", {{"backendNodeId", *id}});
          bool clicked = false;
          if (auto quads = call("DOM.getContentQuads", {{"backendNodeId", *id}})) {
            const json& list = dig(*quads, {"quads"});
            if (list.is_array() && !list.empty() && list[0].is_array() && list[0].size() >= 8) {
              double sx = 0, sy = 0;
              int nx = 0, ny = 0;
              for (std::size_t i = 0; i < list[0].size(); ++i) {
                if (!list[0][i].is_number()) continue;
                (i % 2 == 0 ? sx : sy) += list[0][i].get<double>();
                ++(i % 2 == 0 ? nx : ny);
              }
              double x = nx ? sx / nx : 0, y = ny ? sy / ny : 0;
              if (auto r = click_at(x, y); !r) return std::unexpected(std::move(r.error()));
              clicked = true;
            }
          }
          if (!clicked)
            if (auto r = call_on_ref(a.ref, kClick, {}); !r) return std::unexpected(std::move(r.error()));
          wait_load(400ms);
          return after_input(target_outcome(std::move(target)), before);
        } else if constexpr (std::is_same_v<T, A::ClickXy>) {
          if (!(a.x >= 0 && a.x <= 100 && a.y >= 0 && a.y <= 100))
            return fail("x·y 는 화면 너비·높이에 대한 0~100 사이 백분율이다");
          double x = a.x / 100 * 1280, y = a.y / 100 * 800;
          std::optional<std::string> target;
          if (auto d = evaluate(point_describe(x, y)); d && d->is_string() && !d->get_ref<const std::string&>().empty())
            target = d->get<std::string>();
          if (auto r = click_at(x, y); !r) return std::unexpected(std::move(r.error()));
          wait_load(400ms);
          return after_input(target_outcome(std::move(target)), before);
        } else if constexpr (std::is_same_v<T, A::Type>) {
          auto target = describe(a.ref);
          if (auto r = call_on_ref(a.ref, kClear, {}); !r) return std::unexpected(std::move(r.error()));
          if (auto r = call("Input.insertText", {{"text", a.text}}); !r) return std::unexpected(std::move(r.error()));
          if (a.submit) {
            if (auto r = press_key("enter"); !r) return std::unexpected(std::move(r.error()));
            wait_load(400ms);
          } else {
            std::this_thread::sleep_for(150ms);
          }
          return after_input(target_outcome(std::move(target)), before);
        } else if constexpr (std::is_same_v<T, A::Select>) {
          auto target = describe(a.ref);
          auto picked = call_on_ref(a.ref, kSelect, {json(a.value)});
          if (!picked) return std::unexpected(std::move(picked.error()));
          if (*picked != json(true)) return fail(a.value + " 라는 선택지가 없다");
          wait_load(200ms);
          return after_input(target_outcome(std::move(target)), before);
        } else if constexpr (std::is_same_v<T, A::Key>) {
          if (auto r = press_key(a.key); !r) return std::unexpected(std::move(r.error()));
          wait_load(300ms);
          return after_input(Outcome{}, before);
        } else if constexpr (std::is_same_v<T, A::Back>) {
          auto history = call("Page.getNavigationHistory", json::object());
          if (!history) return std::unexpected(std::move(history.error()));
          std::int64_t current = quor_remote::json_i64(dig(*history, {"currentIndex"})).value_or(0);
          std::int64_t wanted = current > 0 ? current - 1 : 0;
          const json& entries = dig(*history, {"entries"});
          std::optional<std::int64_t> entry;
          if (entries.is_array() && static_cast<std::uint64_t>(wanted) < entries.size())
            entry = quor_remote::json_i64(dig(entries[static_cast<std::size_t>(wanted)], {"id"}));
          if (!entry || current <= 0) return fail("뒤로 갈 페이지가 없다");
          if (auto r = call("Page.navigateToHistoryEntry", {{"entryId", *entry}}); !r)
            return std::unexpected(std::move(r.error()));
          wait_load(300ms);
          return snapshot(Outcome{});
        } else if constexpr (std::is_same_v<T, A::Screenshot>) {
          json shot;
          auto seen = read_steady([&] { return capture(); }, shot);
          if (!seen) return std::unexpected(std::move(seen.error()));
          Outcome o;
          o.ok = true;
          o.url = std::move(seen->first);
          o.title = std::move(seen->second);
          o.jpeg_b64 = into_string(dig(shot, {"data"}));
          return o;
        } else if constexpr (std::is_same_v<T, A::Text>) {
          json value;
          auto seen = read_steady([&] { return evaluate(kPageText); }, value);
          if (!seen) return std::unexpected(std::move(seen.error()));
          std::string text = into_string(value).value_or("");
          Outcome o;
          o.ok = true;
          o.url = std::move(seen->first);
          o.title = std::move(seen->second);
          o.text = take_chars(text, text_budget_);
          o.truncated = o.text.size() < text.size();
          return o;
        } else {
          // Close never reaches a page: the runner shuts the browser down instead.
          return Outcome{.ok = true};
        }
      },
      action.kind);
}

}  // namespace quor_browser::page
