// The page description: the browser's accessibility tree as indented lines, one per
// element the agent can act on (with its reference), per named structure and per
// piece of visible text; wrappers write nothing.
#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "quor_browser/page.hpp"
#include "quor_remote/unicode.hpp"

namespace quor_browser::page {

namespace {

using json = nlohmann::json;

constexpr std::string_view kCutNote =
    "(화면이 길어 여기서 잘랐다. 필요한 부분은 text 로 읽거나 아래로 스크롤(key PageDown)한다)\n";
constexpr std::string_view kEmptyNote =
    "(화면에 읽을 글이나 누를 것이 없다. 캔버스로 그린 화면이면 screenshot 으로 본다)\n";

constexpr std::string_view kInteractive[] = {
    "link",     "button",       "textbox",          "searchbox",     "TextField", "combobox", "ComboBoxSelect",
    "checkbox", "radio",        "menuitem",         "menuitemcheckbox", "menuitemradio", "tab", "switch",
    "slider",   "spinbutton",   "option",           "listbox",       "treeitem"};
constexpr std::string_view kTextRoles[] = {"text", "StaticText"};
constexpr std::string_view kTransparent[] = {
    "generic",         "none",         "presentation", "GenericContainer", "Div",      "LineBreak",  "paragraph",
    "InlineTextBox",   "WebArea",      "RootWebArea",  "LayoutTable",      "LayoutTableRow", "LayoutTableCell",
    "Section",         "group",        "list",         "listitem",         "ListMarker", "strong",   "emphasis"};

struct State {
  std::string_view property;
  std::string_view label;
};
constexpr State kStates[] = {{"checked", "선택됨"},
                             {"disabled", "비활성"},
                             {"expanded", "펼침"},
                             {"selected", "고름"},
                             {"required", "필수"}};

template <std::size_t N>
bool one_of(const std::string_view (&list)[N], std::string_view role) {
  return std::find(std::begin(list), std::end(list), role) != std::end(list);
}

std::uint64_t count_chars(std::string_view text) {
  std::uint64_t n = 0;
  for (std::size_t at = 0; at < text.size(); at += quor_remote::unicode::next(text, at).len) ++n;
  return n;
}

const json* member(const json& node, std::string_view key) {
  if (!node.is_object()) return nullptr;
  auto it = node.find(key);
  return it == node.end() ? nullptr : &*it;
}

bool is_true(const std::optional<json>& v) { return v && (*v == json(true) || *v == json("true")); }

// One step of the walk: a node and what it inherits.
struct Visit {
  const json* node;
  std::size_t depth;
  std::string parent_name;
};

}  // namespace

std::string ax_text(const json* value) {
  std::string raw;
  if (value && value->is_object()) {
    auto it = value->find("value");
    if (it != value->end() && !it->is_null()) raw = it->is_string() ? it->get<std::string>() : it->dump();
  }
  std::string out;
  std::size_t at = 0;
  bool pending_space = false;
  while (at < raw.size()) {
    auto step = quor_remote::unicode::next(raw, at);
    if (quor_remote::unicode::is_white_space(step.cp)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(raw, at, step.len);
    }
    at += step.len;
  }
  return out;
}

std::optional<json> ax_prop(const json& node, std::string_view name) {
  const json* props = member(node, "properties");
  if (!props || !props->is_array()) return std::nullopt;
  for (const json& p : *props) {
    const json* n = member(p, "name");
    if (!n || !n->is_string() || n->get_ref<const std::string&>() != name) continue;
    const json* v = member(p, "value");
    const json* datum = v ? member(*v, "value") : nullptr;
    return datum ? *datum : json(nullptr);
  }
  return std::nullopt;
}

std::string take_chars(std::string_view text, std::uint64_t n) {
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < n && at < text.size(); ++i) at += quor_remote::unicode::next(text, at).len;
  return std::string(text.substr(0, at));
}

void render_node(const json& node, const NodeMap& nodes, std::size_t depth, std::string& out, std::uint64_t budget,
                 bool& truncated, std::string_view parent_name) {
  std::uint64_t used = count_chars(out);
  std::unordered_set<const json*> seen;
  std::vector<Visit> stack;
  stack.push_back({&node, depth, std::string(parent_name)});

  // Writes the line at the depth; false when it would pass the budget (the walk ends).
  auto write = [&](std::size_t d, std::string_view line) {
    std::string full(2 * std::min<std::size_t>(d, 12), ' ');
    full.append(line);
    full.push_back('\n');
    std::uint64_t n = count_chars(full);
    if (used + n > budget) {
      truncated = true;
      out.append(kCutNote);
      return false;
    }
    out.append(full);
    used += n;
    return true;
  };

  while (!stack.empty() && !truncated) {
    Visit v = std::move(stack.back());
    stack.pop_back();
    if (!seen.insert(v.node).second) continue;  // a node listed twice, or a cycle
    const json& n = *v.node;

    std::string role = ax_text(member(n, "role"));
    std::string name = ax_text(member(n, "name"));
    std::size_t child_depth = v.depth;
    std::string child_parent = name;  // what most nodes hand down

    const json* ignored = member(n, "ignored");
    if (!(ignored && *ignored == json(true))) {
      bool interactive = one_of(kInteractive, role);
      if (one_of(kTextRoles, role)) {
        if (!name.empty() && name != v.parent_name) {
          if (!write(v.depth, "- " + name)) break;
          continue;  // a text line ends its branch
        }
      } else {
        bool other = !interactive && !one_of(kTransparent, role);
        if (other && is_true(ax_prop(n, "focusable"))) interactive = true;
        bool plain = other && !interactive && (!name.empty() || role == "row" || role == "table");
        if (interactive || plain) {
          std::string line = "- " + role;
          if (!name.empty()) line += " \"" + take_chars(name, 160) + "\"";
          if (role == "heading")
            if (auto level = ax_prop(n, "level"); level && level->is_number()) line += " [h" + level->dump() + "]";
          std::string value = ax_text(member(n, "value"));
          if (!value.empty() && value != name) line += " 값=\"" + take_chars(value, 120) + "\"";
          for (const State& s : kStates)
            if (is_true(ax_prop(n, s.property))) line += " [" + std::string(s.label) + "]";
          if (interactive) {
            const json* id = member(n, "backendDOMNodeId");
            if (id && (id->is_number_integer() &&
                       (id->is_number_unsigned() ? id->get<std::uint64_t>() <=
                                                       static_cast<std::uint64_t>(
                                                           std::numeric_limits<std::int64_t>::max())
                                                 : true)))
              line += " [ref=e" + id->dump() + "]";
          }
          if (!write(v.depth, line)) break;
          child_depth = v.depth + 1;
        } else {
          child_parent = v.parent_name;  // wrappers pass the name from above through
        }
      }
    }

    const json* children = member(n, "childIds");
    if (!children || !children->is_array() || children->empty() || nodes.empty()) continue;
    // Pushed last to first, so the first child is rendered next.
    for (auto it = children->rbegin(); it != children->rend(); ++it) {
      if (!it->is_string()) continue;
      auto found = nodes.find(it->get_ref<const std::string&>());
      if (found == nodes.end() || seen.contains(found->second)) continue;
      stack.push_back({found->second, child_depth, child_parent});
    }
  }
}

std::pair<std::string, bool> snapshot_text(const json& result, std::uint64_t budget) {
  const json* list = member(result, "nodes");
  static const json& kNone = *new json(json::array());  // outlives the exit, as job threads may
  const json& nodes = list && list->is_array() ? *list : kNone;

  NodeMap map;
  for (const json& n : nodes)
    if (const json* id = member(n, "nodeId"); id && id->is_string()) map[id->get<std::string>()] = &n;

  const json* root = nullptr;
  for (const json& n : nodes)
    if (!member(n, "parentId")) {
      root = &n;
      break;
    }
  if (!root && !nodes.empty()) root = &nodes[0];

  std::string out;
  bool truncated = false;
  if (root) render_node(*root, map, 0, out, budget, truncated, "");
  if (quor_remote::unicode::trim(out).empty()) out = kEmptyNote;
  return {std::move(out), truncated};
}

}  // namespace quor_browser::page
