// The page session and the element operations the browser actions are built from.
#include "quor_browser/page.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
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

// Reads of a page that keeps moving are tried this often before the action fails.
constexpr int kReadTries = 4;

// The frames that the browser moves into a process of their own, at any depth, each
// get a session here, so that the look after reading can list what they show. They
// are not held up: the browser's guard holds them until their documents are guarded.
const json& listing_attach() {
  static const json params = {{"autoAttach", true}, {"flatten", true}, {"waitForDebuggerOnStart", false}};
  return params;
}

}  // namespace

struct Watch {
  // The loader of each document the main frame moved to, in order.
  std::vector<std::string> navigations;
  std::string main_session;
  // The sessions of the frames that run in processes of their own.
  std::set<std::string> frames;
  // The listings of frames asked for whose answers are still to come.
  std::set<std::uint64_t> listing;

  bool ours(const std::string& session) const { return session == main_session || frames.contains(session); }

  void on_message(cdp::Conn& conn, const json& message);
};

void Watch::on_message(cdp::Conn& conn, const json& message) {
  if (const json& id = dig(message, {"id"}); id.is_number_unsigned()) {
    listing.erase(id.get<std::uint64_t>());
    return;
  }
  std::string session = into_string(dig(message, {"sessionId"})).value_or("");
  const json& method = dig(message, {"method"});
  const json& params = dig(message, {"params"});
  if (method == json("Page.javascriptDialogOpening") && session == main_session) {
    // A JavaScript dialog stops the page until someone answers it, and every later
    // call on the page would wait for it. Alerts (and leaving the page) are accepted,
    // confirm and prompt dismissed, as a careful user would.
    const json& type = dig(params, {"type"});
    bool accept = type == json("alert") || type == json("beforeunload");
    (void)conn.post(session, "Page.handleJavaScriptDialog", {{"accept", accept}});
  } else if (method == json("Page.frameNavigated") && session == main_session &&
             dig(params, {"frame", "parentId"}).is_null()) {
    // A new document in the main frame, a restored one included.
    navigations.push_back(into_string(dig(params, {"frame", "loaderId"})).value_or(""));
  } else if (method == json("Target.attachedToTarget") && ours(session) &&
             dig(params, {"targetInfo", "type"}) == json("iframe")) {
    std::optional<std::string> child = into_string(dig(params, {"sessionId"}));
    if (!child) return;
    frames.insert(*child);
    if (auto id = conn.post(*child, "Target.setAutoAttach", listing_attach())) listing.insert(*id);
  } else if (method == json("Target.detachedFromTarget")) {
    frames.erase(into_string(dig(params, {"sessionId"})).value_or(""));
  }
}

Page::Page(cdp::Duration limit, cdp::Conn conn, std::uint64_t text_budget, std::filesystem::path profile,
           std::function<bool(std::string_view url)> allowed, std::shared_ptr<keeper::Keeper> keeper)
    : watch_(std::make_shared<Watch>()),
      limit_(limit),
      conn_(std::move(conn)),
      text_budget_(text_budget),
      profile_(std::move(profile)),
      allowed_(std::move(allowed)),
      keeper_(std::move(keeper)) {}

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
  // The browser's guard takes this action's rule before anything else happens on it;
  // the tab is found (or made: the guard holds a new one too) after.
  auto keeper = keeper::hold(config.profile_dir, endpoint, config.document_allowed, limit);
  if (!keeper) return std::unexpected(std::move(keeper.error()));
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
  Page page(limit, std::move(conn), config.text_budget, config.profile_dir, config.document_allowed,
            *std::move(keeper));
  if (auto driving = page.drive(*target); !driving) return std::unexpected(std::move(driving.error()));
  return page;
}

Result<void> Page::drive(const std::string& target) {
  auto attached = conn_.call(std::nullopt, "Target.attachToTarget", {{"flatten", true}, {"targetId", target}});
  if (!attached) return std::unexpected(std::move(attached.error()));
  std::optional<std::string> session = into_string(dig(*attached, {"sessionId"}));
  if (!session) return fail("브라우저 탭에 붙지 못했다");
  if (!session_id_.empty())
    (void)conn_.post(std::nullopt, "Target.detachFromTarget", {{"sessionId", session_id_}});
  if (target != read_tab(profile_)) write_tab(profile_, target);
  target_id_ = target;
  session_id_ = *session;
  // What was seen of the tab left behind is not this one's.
  *watch_ = Watch{};
  watch_->main_session = session_id_;
  watch_events();
  (void)call("Emulation.setDeviceMetricsOverride",
             {{"deviceScaleFactor", 1}, {"height", 800}, {"mobile", false}, {"width", 1280}});
  // A pop-up comes to the front and leaves the driven tab hidden, where the browser
  // slows it down and draws nothing for a screenshot.
  (void)call("Page.bringToFront", json::object());
  return {};
}

std::optional<std::set<std::string>> Page::tabs() {
  auto targets = conn_.call(std::nullopt, "Target.getTargets", json::object());
  if (!targets) return std::nullopt;
  std::set<std::string> ids;
  if (const json& infos = dig(*targets, {"targetInfos"}); infos.is_array())
    for (const json& info : infos)
      if (dig(info, {"type"}) == json("page"))
        if (auto id = into_string(dig(info, {"targetId"}))) ids.insert(std::move(*id));
  return ids;
}

Result<Outcome> Page::after_input(Outcome outcome, const std::optional<std::set<std::string>>& before) {
  // A tab that came up for what the agent did on the page (a link to a new tab,
  // window.open, from the page or any frame in it) took the page it led to with it: the
  // actions follow it, as a person's eyes would. Calls on the profile take turns, so no
  // other action opened it. The tab left behind stays open, out of the actions' reach.
  std::optional<std::string> opened;
  if (before)
    if (auto now = tabs())
      for (const std::string& id : *now)
        if (!before->contains(id)) opened = id;
  if (opened && drive(*opened)) {
    if (auto guarded = guard_documents(); !guarded) return std::unexpected(std::move(guarded.error()));
    wait_load(std::chrono::milliseconds(0), true);
    if (auto refused = refused_main()) {
      outcome.ok = true;
      outcome.url = std::move(*refused);
      return outcome;
    }
  }
  return snapshot(std::move(outcome));
}

std::optional<std::string> Page::refused_main() {
  if (!allowed_) return std::nullopt;
  auto frame = main_frame();
  if (!frame || allowed_(frame->first)) return std::nullopt;
  return std::move(frame->first);
}

void Page::watch_events() {
  conn_.listen([watch = watch_](cdp::Conn& c, const json& message) { watch->on_message(c, message); });
  // Dialogs and navigations are announced only to a session that has the page's events
  // on. Not waited for: a page already stopped by a dialog would hold the answer back,
  // and open can still take the tab elsewhere.
  (void)conn_.post(session_id_, "Page.enable", json::object());
}

Result<void> Page::guard_documents() {
  if (!allowed_) return {};
  // Checking an address after the page was read comes too late: the request has left,
  // and the page may move between any two looks, or between two actions. The browser's
  // guard asks the rule before any document's request of the tab is sent, in every
  // frame, as long as the browser runs; nothing is done on a tab it does not hold.
  if (!keeper_ || !keeper::holds(*keeper_, target_id_, std::chrono::steady_clock::now() + limit_)) {
    unguarded_ = true;
    return fail("페이지의 문서를 지키지 못해 아무것도 하지 않았다");
  }
  if (auto r = call("Target.setAutoAttach", listing_attach()); !r) return std::unexpected(std::move(r.error()));
  settle_frames();
  // What a frame loaded under an earlier action's rule goes.
  if (!empty_refused_frames()) {
    if (timed_out()) return fail(*timeout());
    return fail("허용하지 않은 주소의 프레임을 비우지 못해 아무것도 하지 않았다");
  }
  return {};
}

std::optional<std::string> Page::take_refused_main() {
  if (!keeper_) return std::nullopt;
  return keeper::take_refused(*keeper_, target_id_);
}

void Page::settle_frames() {
  // The answers come in on any call; one the browser answers itself suffices.
  for (int round = 0; round < 100 && !watch_->listing.empty() && !timed_out(); ++round)
    (void)conn_.call(std::nullopt, "Browser.getVersion", json::object());
}

bool replace_tab(std::string_view endpoint, const Config& config) {
  constexpr cdp::Duration kLimit = std::chrono::seconds(5);
  auto socket = cdp::connect(endpoint, kLimit);
  if (!socket) return false;
  cdp::Conn conn(std::move(*socket), kLimit);
  std::optional<std::string> stuck = read_tab(config.profile_dir);
  auto made = conn.call(std::nullopt, "Target.createTarget", {{"url", "about:blank"}});
  if (!made) return false;
  auto fresh = into_string(dig(*made, {"targetId"}));
  if (!fresh) return false;
  write_tab(config.profile_dir, *fresh);
  if (!stuck) return true;
  // The stuck page's process is ended first (the crash is served off the page's own
  // thread), so that nothing of it can hold up the page that takes its place.
  if (auto attached = conn.call(std::nullopt, "Target.attachToTarget", {{"flatten", true}, {"targetId", *stuck}}))
    if (auto session = into_string(dig(*attached, {"sessionId"})))
      (void)conn.post(*session, "Page.crash", json::object());
  (void)conn.call(std::nullopt, "Target.closeTarget", {{"targetId", *stuck}});
  return true;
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
  // The browser's page for an address it could not load (or was kept from loading)
  // stands for that address.
  if (auto failed = into_string(dig(frame, {"unreachableUrl"})); failed && !failed->empty())
    return std::pair{*failed, into_string(dig(frame, {"loaderId"})).value_or("")};
  return std::pair{*url + into_string(dig(frame, {"urlFragment"})).value_or(""),
                   into_string(dig(frame, {"loaderId"})).value_or("")};
}

std::optional<std::vector<Page::Frame>> Page::refused_frames() {
  struct Seen {
    std::string session;
    std::string id;
    std::string parent;
    std::string url;
    bool failed = false;
    bool main = false;
  };
  std::vector<Seen> seen;
  // The page's own process lists the frames it draws, at any depth; each frame that
  // runs in a process of its own lists itself and those it draws.
  std::vector<std::string> sessions = {session_id_};
  sessions.insert(sessions.end(), watch_->frames.begin(), watch_->frames.end());
  for (const std::string& session : sessions) {
    auto tree = conn_.call(session, "Page.getFrameTree", json::object());
    bool main = session == session_id_;
    if (!tree) {
      // A frame's process may have gone with the frame.
      if (main || timed_out()) return std::nullopt;
      continue;
    }
    std::vector<std::pair<const json*, bool>> todo = {{&dig(*tree, {"frameTree"}), main}};
    while (!todo.empty()) {
      auto [node, root] = todo.back();
      todo.pop_back();
      const json& frame = dig(*node, {"frame"});
      seen.push_back({.session = session,
                      .id = into_string(dig(frame, {"id"})).value_or(""),
                      .parent = into_string(dig(frame, {"parentId"})).value_or(""),
                      .url = into_string(dig(frame, {"url"})).value_or(""),
                      .failed = !into_string(dig(frame, {"unreachableUrl"})).value_or("").empty(),
                      .main = root});
      if (const json& children = dig(*node, {"childFrames"}); children.is_array())
        for (const json& child : children) todo.emplace_back(&child, false);
    }
  }
  std::map<std::string, std::size_t> by_id;
  for (std::size_t i = 0; i < seen.size(); ++i) by_id.emplace(seen[i].id, i);

  // Whether the frame may show what it shows. The main frame is the caller's page
  // check's. A frame that the page filled itself (a new frame's empty document, a
  // document written into it, a data: address, the browser's page for a request it did
  // not send) is judged by the frame it lies in, and a blob: address by the page that
  // made it, whose address it carries; every other one by its own address.
  std::map<std::size_t, bool> judged;
  std::function<bool(std::size_t, int)> may_show = [&](std::size_t i, int depth) -> bool {
    if (auto it = judged.find(i); it != judged.end()) return it->second;
    const Seen& f = seen[i];
    const bool blank = f.url.empty() || f.url == "about:blank" || f.url == "about:srcdoc";
    std::optional<std::string_view> maker;
    if (f.url.starts_with("blob:http://") || f.url.starts_with("blob:https://"))
      maker = std::string_view(f.url).substr(5);
    bool ok = false;
    if (f.main) {
      ok = true;
    } else if (maker) {
      ok = allowed_(*maker);
    } else if (blank || f.failed || f.url.starts_with("data:") || f.url.starts_with("blob:")) {
      auto parent = by_id.find(f.parent);
      // Frames nest only so deep; a loop in what the browser said is no parent.
      if (parent != by_id.end() && parent->second != i && depth < 64) ok = may_show(parent->second, depth + 1);
      else ok = blank || f.failed || allowed_(f.url);
    } else {
      ok = allowed_(f.url);
    }
    judged[i] = ok;
    return ok;
  };

  std::vector<Frame> out;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const Seen& f = seen[i];
    if (may_show(i, 0)) continue;
    // A frame refused only because it lies in a refused one goes with that one.
    auto parent = by_id.find(f.parent);
    bool own = f.url.starts_with("http://") || f.url.starts_with("https://") || f.url.starts_with("blob:http") ||
               parent == by_id.end() || may_show(parent->second, 0);
    if (own) out.push_back({f.session, f.id, f.url});
  }
  return out;
}

bool Page::empty_refused_frames() {
  // Frames that loaded before the guard may still be arriving: each one found is sent
  // away once, all of them again now and then.
  std::set<std::string> sent;
  auto resend = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  auto until = std::chrono::steady_clock::now() + limit_;
  for (;;) {
    auto refused = refused_frames();
    if (refused && refused->empty()) return true;
    if (!refused || timed_out() || std::chrono::steady_clock::now() >= until) return false;
    if (std::chrono::steady_clock::now() >= resend) {
      sent.clear();
      resend = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    }
    for (const Frame& f : *refused)
      if (sent.insert(f.session + "/" + f.id).second)
        (void)conn_.post(f.session, "Page.navigate", {{"frameId", f.id}, {"url", "about:blank"}});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    settle_frames();
  }
}

Result<json> Page::capture() {
  const json params = {{"format", "jpeg"}, {"quality", 70}};
  if (!allowed_) return call("Page.captureScreenshot", params);
  // No refused document loads while the action runs; this look before and after the
  // capture is the second line.
  for (int attempt = 0; attempt < kReadTries && !timed_out(); ++attempt) {
    auto before = refused_frames();
    if (!before) break;
    if (!before->empty()) {
      if (!empty_refused_frames()) continue;
      // Time for the blank documents to be drawn in place of what the frames showed.
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    auto shot = call("Page.captureScreenshot", params);
    if (!shot) return shot;
    settle_frames();
    if (auto after = refused_frames(); after && after->empty()) return shot;
  }
  if (timed_out()) return fail(*timeout());
  return fail("허용하지 않은 주소의 프레임을 가릴 수 없어 화면을 찍지 않았다");
}

Result<std::pair<std::string, std::string>> Page::read_steady(const std::function<Result<json>()>& read,
                                                              json& value) {
  // A navigation can commit between any two calls. Content read while another page was
  // shown must never go out under the address of the page before or after it.
  for (int attempt = 0; attempt < kReadTries; ++attempt) {
    std::size_t seen = watch_->navigations.size();
    auto before = main_frame();
    auto done = read();
    auto title = done ? evaluate(kTitle) : Result<json>(json());
    auto after = main_frame();
    // The loaders compare documents: a page that went away and came back to the same
    // address is another document. A navigation announced meanwhile counts too (the
    // page may have been restored from the history), unless it is the late news of
    // the document that was there all along.
    bool steady = before && after && *before == *after &&
                  std::all_of(watch_->navigations.begin() + static_cast<std::ptrdiff_t>(seen), watch_->navigations.end(),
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

void Page::wait_load(std::chrono::milliseconds pause, bool fresh_tab) {
  std::this_thread::sleep_for(pause);
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < limit_ && !timed_out()) {
    auto state = evaluate(kReadiness);
    bool ready = state && *state == json("complete");
    // A new tab holds a complete blank document before the one it was opened for.
    if (ready && fresh_tab) {
      auto frame = main_frame();
      ready = frame && !frame->first.empty() && frame->first != "about:blank";
    }
    if (ready) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (!timed_out()) std::this_thread::sleep_for(std::chrono::milliseconds(250));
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
