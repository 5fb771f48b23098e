// The page session and the element operations the browser actions are built from.
#include "quor_browser/page.hpp"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <thread>

#include "quor_browser/page_detail.hpp"
#include "quor_remote/json.hpp"
#include "quor_remote/unicode.hpp"

namespace quor_browser::page {

using json = nlohmann::json;
using quor_remote::fail;
using quor_remote::Result;
using detail::dig;

namespace {

constexpr std::string_view kLocation = "JSON.stringify([location.href, document.title])";
constexpr std::string_view kReadiness = "document.readyState";
constexpr std::string_view kDescribe =
    R"JS(function(){const t=(this.innerText||this.value||this.getAttribute('aria-label')||this.title||this.name||'').trim();return (this.tagName||'').toLowerCase()+(t?' "'+t.slice(0,80)+'"':'');})JS";

struct KeyDef {
  std::string_view names[2];
  std::string_view key;
  std::string_view code;
  int vk;
  std::string_view text;  // empty: no text
};

constexpr KeyDef kKeys[] = {
    {{"enter", "return"}, "Enter", "Enter", 13, "\r"},
    {{"tab", ""}, "Tab", "Tab", 9, ""},
    {{"escape", "esc"}, "Escape", "Escape", 27, ""},
    {{"backspace", ""}, "Backspace", "Backspace", 8, ""},
    {{"arrowdown", "down"}, "ArrowDown", "ArrowDown", 40, ""},
    {{"arrowup", "up"}, "ArrowUp", "ArrowUp", 38, ""},
    {{"pagedown", ""}, "PageDown", "PageDown", 34, ""},
    {{"pageup", ""}, "PageUp", "PageUp", 33, ""},
    {{"space", ""}, " ", "Space", 32, " "},
};

const KeyDef* find_key(std::string_view name) {
  std::string wanted = quor_remote::unicode::ascii_lower(quor_remote::unicode::trim(name));
  if (wanted.empty()) return nullptr;
  for (const KeyDef& k : kKeys)
    if (k.names[0] == wanted || k.names[1] == wanted) return &k;
  return nullptr;
}

}  // namespace

std::optional<std::string> into_string(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

Result<std::int64_t> parse_ref(std::string_view ref) {
  std::string_view t = quor_remote::unicode::trim(ref);
  while (t.starts_with('e')) t.remove_prefix(1);
  std::string_view digits = t;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // from_chars takes a "-" but not a "+"; a sign followed by another sign is refused.
  bool ok = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size() &&
            !(t.starts_with('+') && digits.starts_with('-'));
  if (!ok) return fail("ref 는 snapshot 에 나온 e<숫자> 모양이어야 한다");
  return id;
}

Result<Page> attach(std::string_view endpoint, const Config& config) {
  cdp::Duration limit = std::chrono::seconds(std::max<std::uint64_t>(config.time_budget, 5));
  auto socket = cdp::connect(endpoint, limit);
  if (!socket) return std::unexpected(std::move(socket.error()));
  cdp::Conn conn(std::move(*socket), limit);

  auto targets = conn.call(std::nullopt, "Target.getTargets", json::object());
  if (!targets) return std::unexpected(std::move(targets.error()));
  std::optional<std::string> target;
  if (const json& infos = dig(*targets, {"targetInfos"}); infos.is_array()) {
    for (const json& info : infos) {
      if (dig(info, {"type"}) != json("page")) continue;
      target = into_string(dig(info, {"targetId"}));
      break;
    }
  }
  if (!target) {
    auto made = conn.call(std::nullopt, "Target.createTarget", {{"url", "about:blank"}});
    if (!made) return std::unexpected(std::move(made.error()));
    target = into_string(dig(*made, {"targetId"})).value_or("");
  }
  auto attached = conn.call(std::nullopt, "Target.attachToTarget", {{"flatten", true}, {"targetId", *target}});
  if (!attached) return std::unexpected(std::move(attached.error()));
  std::optional<std::string> session = into_string(dig(*attached, {"sessionId"}));
  if (!session) return fail("브라우저 탭에 붙지 못했다");

  Page page(*session, limit, std::move(conn), config.text_budget);
  (void)page.call("Emulation.setDeviceMetricsOverride",
                  {{"deviceScaleFactor", 1}, {"height", 800}, {"mobile", false}, {"width", 1280}});
  return page;
}

Result<json> Page::call(std::string_view method, const json& params) {
  return conn_.call(session_id_, method, params);
}

Result<json> Page::evaluate(std::string_view expression) {
  auto answer = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
  if (!answer) return std::unexpected(std::move(answer.error()));
  return dig(*answer, {"result", "value"});
}

std::pair<std::string, std::string> Page::location() {
  auto value = evaluate(kLocation);
  if (!value || !value->is_string()) return {};
  auto list = quor_remote::parse_json(value->get<std::string>()).value_or(json());
  if (!list.is_array() || !std::all_of(list.begin(), list.end(), [](const json& e) { return e.is_string(); }))
    return {};
  std::pair<std::string, std::string> out;
  if (list.size() > 0) out.first = list[0].get<std::string>();
  if (list.size() > 1) out.second = list[1].get<std::string>();
  return out;
}

Result<json> Page::call_on_ref(std::string_view ref, std::string_view function, const std::vector<json>& args) {
  auto id = parse_ref(ref);
  if (!id) return std::unexpected(std::move(id.error()));
  auto node = call("DOM.resolveNode", {{"backendNodeId", *id}});
  if (!node) return fail(std::string(ref) + " 는 지금 화면에 없다. snapshot 을 다시 보고 고른다");
  const json& object_id = dig(*node, {"object", "objectId"});
  if (!object_id.is_string()) return fail(std::string(ref) + " 는 지금 화면에 없다");
  json arguments = json::array();
  for (const json& a : args) arguments.push_back({{"value", a}});
  auto answer = call("Runtime.callFunctionOn", {{"arguments", arguments},
                                                {"functionDeclaration", function},
                                                {"objectId", object_id},
                                                {"returnByValue", true}});
  if (!answer) return std::unexpected(std::move(answer.error()));
  return dig(*answer, {"result", "value"});
}

std::optional<std::string> Page::describe(std::string_view ref) {
  auto value = call_on_ref(ref, kDescribe, {});
  if (!value) return std::nullopt;
  return into_string(*value);
}

Result<void> Page::press_key(std::string_view name) {
  const KeyDef* k = find_key(name);
  if (!k) return fail("key 는 Enter·Tab·Escape·Backspace·ArrowDown·ArrowUp·PageDown·PageUp·Space 가운데 하나다");
  json down = {{"code", k->code}, {"key", k->key}, {"type", "keyDown"}, {"windowsVirtualKeyCode", k->vk}};
  if (!k->text.empty()) down["text"] = k->text;
  if (auto r = call("Input.dispatchKeyEvent", down); !r) return std::unexpected(std::move(r.error()));
  json up = {{"code", k->code}, {"key", k->key}, {"type", "keyUp"}, {"windowsVirtualKeyCode", k->vk}};
  if (auto r = call("Input.dispatchKeyEvent", up); !r) return std::unexpected(std::move(r.error()));
  return {};
}

Result<void> Page::click_at(double x, double y) {
  struct Step {
    const char* type;
    int count;
  };
  for (Step s : {Step{"mouseMoved", 0}, Step{"mousePressed", 1}, Step{"mouseReleased", 1}}) {
    auto r = call("Input.dispatchMouseEvent",
                  {{"button", "left"}, {"clickCount", s.count}, {"type", s.type}, {"x", x}, {"y", y}});
    if (!r) return std::unexpected(std::move(r.error()));
  }
  return {};
}

void Page::wait_load(std::chrono::milliseconds pause) {
  std::this_thread::sleep_for(pause);
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < limit_) {
    auto state = evaluate(kReadiness);
    if (state && *state == json("complete")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
}

Result<Outcome> Page::snapshot(Outcome outcome) {
  auto [url, title] = location();
  auto tree = call("Accessibility.getFullAXTree", json::object());
  if (!tree) return std::unexpected(std::move(tree.error()));
  auto [text, truncated] = snapshot_text(*tree, text_budget_);
  outcome.ok = true;
  outcome.url = std::move(url);
  outcome.title = std::move(title);
  outcome.text = std::move(text);
  outcome.truncated = truncated;
  return outcome;
}

}  // namespace quor_browser::page
