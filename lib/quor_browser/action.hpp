#pragma once
// One action for the automation browser, tagged by "action". It travels unread in
// the browser call and is read only when the call runs.
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "quor_remote/error.hpp"

namespace quor_browser {

struct Action {
  struct Open {
    std::string url;
    friend bool operator==(const Open&, const Open&) = default;
  };
  struct Snapshot {
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };
  struct Click {
    std::string ref;
    friend bool operator==(const Click&, const Click&) = default;
  };
  struct ClickXy {
    double x = 0;  // percent of the page view's width
    double y = 0;  // percent of its height
    friend bool operator==(const ClickXy&, const ClickXy&) = default;
  };
  struct Type {
    std::string ref;
    std::string text;
    bool submit = false;  // press Enter after the text
    friend bool operator==(const Type&, const Type&) = default;
  };
  struct Select {
    std::string ref;
    std::string value;
    friend bool operator==(const Select&, const Select&) = default;
  };
  struct Key {
    std::string key;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct Back {
    friend bool operator==(const Back&, const Back&) = default;
  };
  struct Screenshot {
    friend bool operator==(const Screenshot&, const Screenshot&) = default;
  };
  struct Text {
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Close {
    friend bool operator==(const Close&, const Close&) = default;
  };
  // In declared order.
  using Kind = std::variant<Open, Snapshot, Click, ClickXy, Type, Select, Key, Back, Screenshot, Text, Close>;

  Kind kind;

  // The kind's name as on the wire, e.g. "click_xy".
  std::string_view name() const;
  // click, click_xy, type, select and key change the page on the user's behalf;
  // the other kinds only load, read or close.
  bool acts_on_page() const;

  friend bool operator==(const Action&, const Action&) = default;
};

// The kind names in declared order.
inline constexpr std::string_view kActionNames[] = {"open", "snapshot", "click",      "click_xy", "type", "select",
                                                    "key",  "back",     "screenshot", "text",     "close"};

// Reads a browser call's raw "action" value: an object tagged by "action" (a name;
// positions are refused) or an array [name, fields...].
quor_remote::Result<Action> read_action(const nlohmann::json& value);

}  // namespace quor_browser
