#include "quor_browser/action.hpp"

#include <nlohmann/json.hpp>

#include "quor_remote/wire_read.hpp"

namespace quor_browser {

namespace wire = quor_remote::wire;
using quor_remote::Result;

namespace {

// Only names: a position in place of the kind is refused.
constexpr wire::Tags kTags{"action", "Action", kActionNames, false};

template <class Kind>
Result<Action> as_action(Result<Kind> kind) {
  if (!kind) return std::unexpected(std::move(kind.error()));
  return Action{std::move(*kind)};
}

template <class Kind>
Result<Action> unit_kind(const wire::Fields& fields) {
  if (auto u = wire::unit(fields); !u) return std::unexpected(std::move(u.error()));
  return Action{Kind{}};
}

}  // namespace

std::string_view Action::name() const { return kActionNames[kind.index()]; }

bool Action::acts_on_page() const {
  return std::holds_alternative<Click>(kind) || std::holds_alternative<ClickXy>(kind) ||
         std::holds_alternative<Type>(kind) || std::holds_alternative<Select>(kind) ||
         std::holds_alternative<Key>(kind);
}

Result<Action> read_action(const nlohmann::json& value) {
  auto t = wire::tagged(value, kTags);
  if (!t) return std::unexpected(std::move(t.error()));
  const wire::Fields& f = t->fields;
  using A = Action;
  switch (t->kind) {
    case 0:
      return as_action(wire::record<A::Open>(f, wire::variant("Action::Open"),
                                             wire::req("url", &A::Open::url, wire::text)));
    case 1:
      return unit_kind<A::Snapshot>(f);
    case 2:
      return as_action(wire::record<A::Click>(f, wire::variant("Action::Click"),
                                              wire::req("ref", &A::Click::ref, wire::text)));
    case 3:
      return as_action(wire::record<A::ClickXy>(f, wire::variant("Action::ClickXy"),
                                                wire::req("x", &A::ClickXy::x, wire::f64),
                                                wire::req("y", &A::ClickXy::y, wire::f64)));
    case 4:
      return as_action(wire::record<A::Type>(f, wire::variant("Action::Type"),
                                             wire::req("ref", &A::Type::ref, wire::text),
                                             wire::req("text", &A::Type::text, wire::text),
                                             wire::def("submit", &A::Type::submit, wire::boolean)));
    case 5:
      return as_action(wire::record<A::Select>(f, wire::variant("Action::Select"),
                                               wire::req("ref", &A::Select::ref, wire::text),
                                               wire::req("value", &A::Select::value, wire::text)));
    case 6:
      return as_action(wire::record<A::Key>(f, wire::variant("Action::Key"),
                                            wire::req("key", &A::Key::key, wire::text)));
    case 7:
      return unit_kind<A::Back>(f);
    case 8:
      return unit_kind<A::Screenshot>(f);
    case 9:
      return unit_kind<A::Text>(f);
    default:
      return unit_kind<A::Close>(f);
  }
}

}  // namespace quor_browser
