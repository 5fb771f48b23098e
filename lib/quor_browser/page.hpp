#pragma once
// One page session of the automation browser for one action: DevTools calls on the
// tab, element references ("e" + backend node id), the page operations the actions
// are built from, and the text description of the page from its accessibility tree.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quor_browser/action.hpp"
#include "quor_browser/cdp.hpp"
#include "quor_browser/config.hpp"
#include "quor_browser/keeper.hpp"
#include "quor_browser/outcome.hpp"
#include "quor_remote/error.hpp"

namespace quor_browser::page {

// What the session's listener keeps track of between calls (page.cpp).
struct Watch;

class Page {
 public:
  // Drives no tab until `drive`. `profile` is the browser's, where the driven tab is
  // remembered. `allowed` judges the address of every document the tab loads, in any
  // frame; unset, every document loads. `keeper` is the browser's document guard,
  // which holds the tab to it.
  Page(cdp::Duration limit, cdp::Conn conn, std::uint64_t text_budget, std::filesystem::path profile,
       std::function<bool(std::string_view url)> allowed = {}, std::shared_ptr<keeper::Keeper> keeper = {});

  // Attaches to the tab (`target_id` names it and its main frame) and drives it from now
  // on, in this action and the next ones: its events watched, its 1280 x 800 viewport
  // set and the tab in front. On failure the tab driven before stays.
  quor_remote::Result<void> drive(const std::string& target_id);

  // A DevTools method on the page's session: its result, or the message.
  quor_remote::Result<nlohmann::json> call(std::string_view method, const nlohmann::json& params);
  // The value of a script expression (null when the answer carries none).
  quor_remote::Result<nlohmann::json> evaluate(std::string_view expression);
  // Reads with `read` between two looks at the main frame, and again while a navigation
  // came between them: what `read` gave counts only when both looks find the same
  // document at the same address, and is then put in `value`; the address is given with
  // that document's title. A page that keeps moving fails the read.
  quor_remote::Result<std::pair<std::string, std::string>> read_steady(
      const std::function<quor_remote::Result<nlohmann::json>()>& read, nlohmann::json& value);
  // Runs the function with the referenced element as `this`; each argument goes as a
  // value. Gives what the function returns.
  quor_remote::Result<nlohmann::json> call_on_ref(std::string_view ref, std::string_view function,
                                                  const std::vector<nlohmann::json>& args);
  // A few words about the element: tag name and its text in quotes. None on any failure.
  std::optional<std::string> describe(std::string_view ref);
  // Key down and key up of one key of the key table.
  quor_remote::Result<void> press_key(std::string_view name);
  // A left click at the point, in CSS pixels.
  quor_remote::Result<void> click_at(double x, double y);
  // Pauses, then waits (within the limit) for the document to be complete; in a tab
  // just opened, for the one it was opened for. Never fails; ends at once when a call
  // went unanswered.
  void wait_load(std::chrono::milliseconds pause, bool fresh_tab = false);
  // Fills in url, title, text, truncated and ok from the page.
  quor_remote::Result<Outcome> snapshot(Outcome outcome);
  // Carries out one action. With `allowed` set, nothing is done before the browser's
  // guard holds the tab's documents.
  quor_remote::Result<Outcome> act(const Action& action);

  const std::string& session_id() const { return session_id_; }
  cdp::Duration limit() const { return limit_; }

  // The browser's guard did not hold the tab when the action began, so nothing was done.
  bool unguarded() const { return unguarded_; }

  // A call of this session went unanswered within the limit, and its message.
  bool timed_out() const { return conn_.timed_out(); }
  const std::optional<std::string>& timeout() const { return conn_.timeout(); }

  // Answers every JavaScript dialog of the tab, and counts the navigations of its main
  // frame, while the session's calls run.
  void watch_events();

 private:
  // With `allowed` set: the browser's guard holds the tab, so that no frame of it, at
  // any depth, sends the request of a document that `allowed` refuses (redirects
  // included), and frames that already show one are emptied.
  quor_remote::Result<void> guard_documents();
  // The main frame's address and the loader of the document shown there.
  std::optional<std::pair<std::string, std::string>> main_frame();
  // The frames inside the page that show a document `allowed_` refuses: the session
  // that reports each, its id and its address. None when the page's own frames cannot
  // be listed.
  struct Frame {
    std::string session;
    std::string id;
    std::string url;
  };
  std::optional<std::vector<Frame>> refused_frames();
  // Sends every refused frame to the blank page and waits (within the limit) until none
  // is left; false when some still are.
  bool empty_refused_frames();
  // The newest address the main frame was kept from loading, forgotten as it is given.
  std::optional<std::string> take_refused_main();
  // The main frame's address, when `allowed` refuses it.
  std::optional<std::string> refused_main();
  // The browser's page tabs; none when they cannot be listed.
  std::optional<std::set<std::string>> tabs();
  // Ends an action that gave the page input: drives the tab that the input opened, if
  // any (`before` lists the tabs from before the input), and describes the page.
  quor_remote::Result<Outcome> after_input(Outcome outcome, const std::optional<std::set<std::string>>& before);
  // Reads the answers to the listing of new frames until every frame is listed.
  void settle_frames();
  // The viewport as JPEG, without the pixels of any refused frame.
  quor_remote::Result<nlohmann::json> capture();

  std::shared_ptr<Watch> watch_;
  std::string target_id_;
  std::string session_id_;
  cdp::Duration limit_;
  cdp::Conn conn_;
  std::uint64_t text_budget_;
  std::filesystem::path profile_;
  std::function<bool(std::string_view url)> allowed_;
  std::shared_ptr<keeper::Keeper> keeper_;
  bool unguarded_ = false;
};

// Attaches a session to the tab the actions drove before, else to the browser's first
// page tab (made when there is none), sets the 1280 x 800 viewport, and answers every
// JavaScript dialog of the tab while the session's calls run. With a document rule set,
// the browser's guard takes it first (started when the browser has none).
quor_remote::Result<Page> attach(std::string_view endpoint, const Config& config);

// Puts a fresh blank tab in place of the driven one and closes that one: a tab whose
// page stopped answering would hold up every later action. False when the browser
// did not make the new tab.
bool replace_tab(std::string_view endpoint, const Config& config);

// The backend node id of a reference such as "e12"; or the reference message.
quor_remote::Result<std::int64_t> parse_ref(std::string_view ref);

// The text of a JSON string; none for any other value.
std::optional<std::string> into_string(const nlohmann::json& value);

// ---- The page description ----

// Node id to node, over the nodes of the accessibility tree.
using NodeMap = std::unordered_map<std::string, const nlohmann::json*>;

// The indented description of an Accessibility.getFullAXTree result within `budget`
// characters, and whether it was cut.
std::pair<std::string, bool> snapshot_text(const nlohmann::json& result, std::uint64_t budget);

// Writes the lines of the node and of everything below it to `out`. The walk keeps
// its own stack and visits every node once, so no tree, however deep or cyclic, can
// exhaust the call stack.
void render_node(const nlohmann::json& node, const NodeMap& nodes, std::size_t depth, std::string& out,
                 std::uint64_t budget, bool& truncated, std::string_view parent_name);

// The datum of an accessibility value as text, white space collapsed; "" for none.
std::string ax_text(const nlohmann::json* value);
// The datum of the node's named property (null when it has none); none without the property.
std::optional<nlohmann::json> ax_prop(const nlohmann::json& node, std::string_view name);
// The first n characters (Unicode scalar values) of the text.
std::string take_chars(std::string_view text, std::uint64_t n);

}  // namespace quor_browser::page
