// The page session and the element operations the browser actions are built from.
#include "quor_browser/page.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>
#include <nlohmann/json.hpp>
#include <thread>

#include "quor_browser/page_detail.hpp"
#include "quor_remote/unicode.hpp"

namespace quor_browser::page {

using json = nlohmann::json;
using quor_remote::fail;
using quor_remote::Result;
using detail::dig;

namespace {

constexpr std::string_view kTitle = "document.title";
// A page may name itself at any length; this much of its title is enough.
constexpr std::uint64_t kTitleChars = 1000;
// The id of the tab the actions drive, so that a pop-up never takes its place.
constexpr std::string_view kTabFile = "quor-browser.tab";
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

std::optional<std::string> read_tab(const std::filesystem::path& profile) {
  std::ifstream in(profile / kTabFile, std::ios::binary);
  std::string id;
  if (!std::getline(in, id) || id.empty()) return std::nullopt;
  return id;
}

void write_tab(const std::filesystem::path& profile, const std::string& id) {
  std::ofstream out(profile / kTabFile, std::ios::binary | std::ios::trunc);
  out << id;
}

// A JavaScript dialog stops the page until someone answers it, and every later call
// on the page would wait for it. Alerts (and leaving the page) are accepted, confirm
// and prompt dismissed, as a careful user would.
void answer_dialogs(cdp::Conn& conn, const json& event, const std::string& session) {
  if (dig(event, {"method"}) != json("Page.javascriptDialogOpening") || dig(event, {"sessionId"}) != json(session))
    return;
  const json& type = dig(event, {"params", "type"});
  bool accept = type == json("alert") || type == json("beforeunload");
  (void)conn.post(session, "Page.handleJavaScriptDialog", {{"accept", accept}});
}

// The loader of a new document in the main frame (a frame without a parent), a
// restored one included; none for other events.
std::optional<std::string> main_frame_moved(const json& event, const std::string& session) {
  if (dig(event, {"method"}) != json("Page.frameNavigated") || dig(event, {"sessionId"}) != json(session) ||
      !dig(event, {"params", "frame", "parentId"}).is_null())
    return std::nullopt;
  return into_string(dig(event, {"params", "frame", "loaderId"})).value_or("");
}

// Reads of a page that keeps moving are tried this often before the action fails.
constexpr int kReadTries = 4;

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
  // The tab driven before, while it is still there; else the first page tab.
  std::optional<std::string> target;
  std::optional<std::string> driven = read_tab(config.profile_dir);
  if (const json& infos = dig(*targets, {"targetInfos"}); infos.is_array()) {
    bool first = true;
    for (const json& info : infos) {
      if (dig(info, {"type"}) != json("page")) continue;
      std::optional<std::string> id = into_string(dig(info, {"targetId"}));
      if (std::exchange(first, false)) target = id;
      if (!driven) break;
      if (id == driven) {
        target = id;
        break;
      }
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
  if (target != driven) write_tab(config.profile_dir, *target);

  Page page(*session, limit, std::move(conn), config.text_budget, config.frame_allowed);
  page.watch_events();
  (void)page.call("Emulation.setDeviceMetricsOverride",
                  {{"deviceScaleFactor", 1}, {"height", 800}, {"mobile", false}, {"width", 1280}});
  // A pop-up comes to the front and leaves the driven tab hidden, where the browser
  // slows it down and draws nothing for a screenshot.
  (void)page.call("Page.bringToFront", json::object());
  return page;
}

void Page::watch_events() {
  conn_.listen([session = session_id_, moved = navigations_](cdp::Conn& c, const json& event) {
    answer_dialogs(c, event, session);
    if (auto loader = main_frame_moved(event, session)) moved->push_back(std::move(*loader));
  });
  // Dialogs and navigations are announced only to a session that has the page's events
  // on. Not waited for: a page already stopped by a dialog would hold the answer back,
  // and open can still take the tab elsewhere.
  (void)conn_.post(session_id_, "Page.enable", json::object());
}

void replace_tab(std::string_view endpoint, const Config& config) {
  constexpr cdp::Duration kLimit = std::chrono::seconds(5);
  auto socket = cdp::connect(endpoint, kLimit);
  if (!socket) return;
  cdp::Conn conn(std::move(*socket), kLimit);
  std::optional<std::string> stuck = read_tab(config.profile_dir);
  auto made = conn.call(std::nullopt, "Target.createTarget", {{"url", "about:blank"}});
  if (!made) return;
  auto fresh = into_string(dig(*made, {"targetId"}));
  if (!fresh) return;
  write_tab(config.profile_dir, *fresh);
  if (!stuck) return;
  // The stuck page's process is ended first (the crash is served off the page's own
  // thread), so that nothing of it can hold up the page that takes its place.
  if (auto attached = conn.call(std::nullopt, "Target.attachToTarget", {{"flatten", true}, {"targetId", *stuck}}))
    if (auto session = into_string(dig(*attached, {"sessionId"})))
      (void)conn.post(*session, "Page.crash", json::object());
  (void)conn.call(std::nullopt, "Target.closeTarget", {{"targetId", *stuck}});
}

Result<json> Page::call(std::string_view method, const json& params) {
  return conn_.call(session_id_, method, params);
}

Result<json> Page::evaluate(std::string_view expression) {
  auto answer = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
  if (!answer) return std::unexpected(std::move(answer.error()));
  return dig(*answer, {"result", "value"});
}

std::optional<std::pair<std::string, std::string>> Page::main_frame() {
  // The address is the browser's record of the main frame: the page's scripts can
  // change what any script of ours reads (JSON.stringify, location), never this.
  auto tree = call("Page.getFrameTree", json::object());
  if (!tree) return std::nullopt;
  const json& frame = dig(*tree, {"frameTree", "frame"});
  auto url = into_string(dig(frame, {"url"}));
  if (!url) return std::nullopt;
  return std::pair{*url + into_string(dig(frame, {"urlFragment"})).value_or(""),
                   into_string(dig(frame, {"loaderId"})).value_or("")};
}

std::optional<std::vector<std::pair<std::string, std::string>>> Page::refused_frames() {
  std::vector<std::pair<std::string, std::string>> out;
  auto refused = [&](const std::string& url) {
    // A new frame's empty document and a document written by the page itself (srcdoc)
    // are the page's own.
    return !url.empty() && url != "about:blank" && url != "about:srcdoc" && !frame_allowed_(url);
  };
  // Frames drawn by the page's own process, at any depth...
  auto tree = call("Page.getFrameTree", json::object());
  if (!tree) return std::nullopt;
  std::set<std::string> ours;
  std::vector<const json*> todo = {&dig(*tree, {"frameTree"})};
  while (!todo.empty()) {
    const json& node = *todo.back();
    todo.pop_back();
    const json& frame = dig(node, {"frame"});
    std::string id = into_string(dig(frame, {"id"})).value_or("");
    std::string url = into_string(dig(frame, {"url"})).value_or("");
    if (!ours.empty() && refused(url)) out.emplace_back(id, url);
    ours.insert(id);
    if (const json& children = dig(node, {"childFrames"}); children.is_array())
      for (const json& child : children) todo.push_back(&child);
  }
  // ...and those of other sites, which the browser runs in processes of their own: the
  // ones whose parent is a frame of this page, found again from each one added.
  auto targets = call("Target.getTargets", json::object());
  if (!targets) return std::nullopt;
  for (bool added = true; added;) {
    added = false;
    for (const json& info : dig(*targets, {"targetInfos"})) {
      if (dig(info, {"type"}) != json("iframe")) continue;
      std::string id = into_string(dig(info, {"targetId"})).value_or("");
      std::optional<std::string> parent = into_string(dig(info, {"parentFrameId"}));
      if (ours.contains(id) || !parent || !ours.contains(*parent)) continue;
      ours.insert(id);
      added = true;
      std::string url = into_string(dig(info, {"url"})).value_or("");
      if (refused(url)) out.emplace_back(id, url);
    }
  }
  return out;
}

Result<json> Page::capture() {
  const json params = {{"format", "jpeg"}, {"quality", 70}};
  if (!frame_allowed_) return call("Page.captureScreenshot", params);
  // A frame of a refused address is sent to the blank page before the capture, and the
  // capture counts only when no such frame is there after it either: the page may
  // load the frame again at any moment.
  for (int attempt = 0; attempt < kReadTries; ++attempt) {
    auto refused = refused_frames();
    if (!refused) break;
    if (!refused->empty()) {
      for (const auto& [id, url] : *refused)
        (void)call("Page.navigate", {{"frameId", id}, {"url", "about:blank"}});
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (std::chrono::steady_clock::now() < until) {
        refused = refused_frames();
        if (!refused || refused->empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (!refused || !refused->empty()) continue;
      // Time for the blank documents to be drawn in place of what the frames showed.
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    auto shot = call("Page.captureScreenshot", params);
    if (!shot) return shot;
    if (auto after = refused_frames(); after && after->empty()) return shot;
  }
  return fail("허용하지 않은 주소의 프레임을 가릴 수 없어 화면을 찍지 않았다");
}

std::pair<std::string, std::string> Page::location() {
  std::pair<std::string, std::string> out;
  if (auto frame = main_frame()) out.first = std::move(frame->first);
  if (auto title = evaluate(kTitle)) out.second = take_chars(into_string(*title).value_or(""), kTitleChars);
  return out;
}

Result<std::pair<std::string, std::string>> Page::read_steady(const std::function<Result<json>()>& read,
                                                              json& value) {
  // A navigation can commit between any two calls. Content read while another page was
  // shown must never go out under the address of the page before or after it.
  for (int attempt = 0; attempt < kReadTries; ++attempt) {
    std::size_t seen = navigations_->size();
    auto before = main_frame();
    auto done = read();
    auto title = done ? evaluate(kTitle) : Result<json>(json());
    auto after = main_frame();
    // The loaders compare documents: a page that went away and came back to the same
    // address is another document. A navigation announced meanwhile counts too (the
    // page may have been restored from the history), unless it is the late news of
    // the document that was there all along.
    bool steady = before && after && *before == *after &&
                  std::all_of(navigations_->begin() + static_cast<std::ptrdiff_t>(seen), navigations_->end(),
                              [&](const std::string& loader) { return loader == before->second; });
    // A read cut short by the page moving away is tried again; any other failure is
    // the action's.
    if (!done && (steady || !before || !after)) return std::unexpected(std::move(done.error()));
    if (steady) {
      value = std::move(*done);
      return std::pair{std::move(after->first),
                       title ? take_chars(into_string(*title).value_or(""), kTitleChars) : std::string()};
    }
  }
  return fail("페이지가 읽는 사이에 계속 바뀌어 읽지 못했다");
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
  json tree;
  auto seen = read_steady([&] { return call("Accessibility.getFullAXTree", json::object()); }, tree);
  if (!seen) return std::unexpected(std::move(seen.error()));
  auto [text, truncated] = snapshot_text(tree, text_budget_);
  outcome.ok = true;
  outcome.url = std::move(seen->first);
  outcome.title = std::move(seen->second);
  outcome.text = std::move(text);
  outcome.truncated = truncated;
  return outcome;
}

}  // namespace quor_browser::page
