#pragma once
// Bringing files of the attached folder back to what snapshots hold: the planned steps
// of an undo and the writing phases that carry them out.
//
// Everything written goes through folders opened one component at a time without
// following links, so nothing is ever written below a link, and through temporary
// siblings created exclusively, never through an existing name.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "quor_snapshot/query.hpp"

namespace quor_snapshot {

// True when every parent of the path below `base` is a real folder or missing (links
// not followed).
bool parents_real(const std::filesystem::path& base, std::string_view rel);

}  // namespace quor_snapshot

namespace quor_snapshot::local {

// One planned step of an undo.
struct Todo {
  PathState target;        // the state the path must get
  std::string item_file;   // the item's file as given (a trailing "/" kept)
  std::string rel_path;    // without the trailing "/"
  const View* in_view = nullptr;  // the target snapshot; its base is what rel_path is relative to
  bool is_folder = false;
};

// Removals, writes, folder creation and verification, in that order. Files that could
// not be brought back go into `failed` with the reason word "link" or "failed".
void carry_out(const std::vector<Todo>& todos, std::map<std::string, std::string>& failed);

// Whether the present file differs from the target only in its permission bits: the
// recorded mode of a copy-store file is part of what undo brings back.
bool mode_differs(const View& view, const std::string& rel, const PathState& target);

}  // namespace quor_snapshot::local
