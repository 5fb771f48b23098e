#pragma once
// The snapshot sub-action of a snapshot tool call ("act", tagged by "do") and the
// undo plan it may carry. Snapshot ids are texts the runner handed out earlier and
// travel here unchecked; positions in a plan are not checked against its lists
// either: the snapshot store decides what an unusable one means.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quor_remote/error.hpp"

namespace quor_remote {

struct UndoItem {
  // "/" separated, relative to the runner's snapshot root: the attached folder in copy
  // mode, the top of its git work tree in git mode (also for a folder below the top),
  // as the listings give them; a trailing "/" names a folder.
  std::string file;
  std::uint32_t to = 0;               // position in UndoPlan::trees of the state to bring back
  std::optional<std::uint32_t> expect;  // position in trees of the state the path should have now
  std::optional<std::uint32_t> since;   // position in UndoPlan::spans where the history check starts

  friend bool operator==(const UndoItem&, const UndoItem&) = default;
};

struct UndoPlan {
  std::vector<std::string> trees;  // snapshot ids, named by position elsewhere in the plan
  // [before, after] positions in trees of each stretch of work, in time order.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
  std::vector<UndoItem> items;

  friend bool operator==(const UndoPlan&, const UndoPlan&) = default;
};

struct SnapAct {
  struct Track {
    friend bool operator==(const Track&, const Track&) = default;
  };
  struct Files {
    std::string from, to;
    friend bool operator==(const Files&, const Files&) = default;
  };
  struct Diff {
    std::string from, to;
    std::vector<std::string> paths;
    friend bool operator==(const Diff&, const Diff&) = default;
  };
  struct Patch {
    std::string from, to, path;
    friend bool operator==(const Patch&, const Patch&) = default;
  };
  struct Restore {
    std::vector<std::pair<std::string, std::string>> files;  // [path, snapshot id]
    friend bool operator==(const Restore&, const Restore&) = default;
  };
  struct Undo {
    UndoPlan plan;
    bool apply = false;
    bool overwrite = false;
    friend bool operator==(const Undo&, const Undo&) = default;
  };
  // In declared order: the index is the kind's position on the wire.
  using Kind = std::variant<Track, Files, Diff, Patch, Restore, Undo>;

  Kind kind;

  // "track", "files", "diff", "patch", "restore" or "undo".
  std::string_view name() const;

  friend bool operator==(const SnapAct&, const SnapAct&) = default;
};

// The kind names in declared order.
inline constexpr std::string_view kSnapActNames[] = {"track", "files", "diff", "patch", "restore", "undo"};

// Reads the value of a snapshot call's "act": an object tagged by "do" (name or
// position) or an array [tag, fields...]. Errors carry the protocol's reading texts.
Result<SnapAct> read_snap_act(const nlohmann::json& value);
Result<UndoPlan> read_undo_plan(const nlohmann::json& value);
Result<UndoItem> read_undo_item(const nlohmann::json& value);

// The plan that carries out a restore: each distinct snapshot id once in "trees"
// in order of first appearance, one item per pair, no spans.
UndoPlan restore_plan(const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace quor_remote
