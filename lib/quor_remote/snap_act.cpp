#include "quor_remote/snap_act.hpp"

#include <nlohmann/json.hpp>

#include "quor_remote/wire_read.hpp"

namespace quor_remote {

namespace {

constexpr wire::Tags kTags{"do", "SnapAct", kSnapActNames, true};

auto id_pair() { return wire::pair(wire::text, wire::text); }

template <class Kind>
Result<SnapAct> as_act(Result<Kind> kind) {
  if (!kind) return std::unexpected(std::move(kind.error()));
  return SnapAct{std::move(*kind)};
}

}  // namespace

std::string_view SnapAct::name() const { return kSnapActNames[kind.index()]; }

Result<UndoItem> read_undo_item(const nlohmann::json& value) {
  return wire::record<UndoItem>(value, wire::structure("UndoItem"),
                                wire::req("file", &UndoItem::file, wire::text),
                                wire::req("to", &UndoItem::to, wire::u32),
                                wire::def("expect", &UndoItem::expect, wire::optional(wire::u32)),
                                wire::def("since", &UndoItem::since, wire::optional(wire::u32)));
}

Result<UndoPlan> read_undo_plan(const nlohmann::json& value) {
  return wire::record<UndoPlan>(value, wire::structure("UndoPlan"),
                                wire::req("trees", &UndoPlan::trees, wire::list(wire::text)),
                                wire::req("spans", &UndoPlan::spans, wire::list(wire::pair(wire::u32, wire::u32))),
                                wire::req("items", &UndoPlan::items, wire::list(read_undo_item)));
}

Result<SnapAct> read_snap_act(const nlohmann::json& value) {
  auto t = wire::tagged(value, kTags);
  if (!t) return std::unexpected(std::move(t.error()));
  const wire::Fields& f = t->fields;
  using S = SnapAct;
  switch (t->kind) {
    case 0: {
      if (auto u = wire::unit(f); !u) return std::unexpected(std::move(u.error()));
      return SnapAct{S::Track{}};
    }
    case 1:
      return as_act(wire::record<S::Files>(f, wire::variant("SnapAct::Files"),
                                           wire::req("from", &S::Files::from, wire::text),
                                           wire::req("to", &S::Files::to, wire::text)));
    case 2:
      return as_act(wire::record<S::Diff>(f, wire::variant("SnapAct::Diff"),
                                          wire::req("from", &S::Diff::from, wire::text),
                                          wire::req("to", &S::Diff::to, wire::text),
                                          wire::req("paths", &S::Diff::paths, wire::list(wire::text))));
    case 3:
      return as_act(wire::record<S::Patch>(f, wire::variant("SnapAct::Patch"),
                                           wire::req("from", &S::Patch::from, wire::text),
                                           wire::req("to", &S::Patch::to, wire::text),
                                           wire::req("path", &S::Patch::path, wire::text)));
    case 4:
      return as_act(wire::record<S::Restore>(f, wire::variant("SnapAct::Restore"),
                                             wire::req("files", &S::Restore::files, wire::list(id_pair()))));
    default:
      return as_act(wire::record<S::Undo>(f, wire::variant("SnapAct::Undo"),
                                          wire::req("plan", &S::Undo::plan, read_undo_plan),
                                          wire::req("apply", &S::Undo::apply, wire::boolean),
                                          wire::req("overwrite", &S::Undo::overwrite, wire::boolean)));
  }
}

UndoPlan restore_plan(const std::vector<std::pair<std::string, std::string>>& files) {
  UndoPlan plan;
  for (const auto& [path, tree] : files) {
    std::uint32_t at = 0;
    while (at < plan.trees.size() && plan.trees[at] != tree) ++at;
    if (at == plan.trees.size()) plan.trees.push_back(tree);
    plan.items.push_back(UndoItem{path, at, std::nullopt, std::nullopt});
  }
  return plan;
}

}  // namespace quor_remote
