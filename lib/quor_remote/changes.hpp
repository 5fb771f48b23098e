#pragma once
// Bounding a patch text (the unified difference of one file between two snapshots)
// before it is sent back.
#include <cstddef>
#include <string>
#include <utility>

namespace quor_remote::changes {

// The largest patch text that clip_patch() returns.
inline constexpr std::size_t kPatchBudget = 262144;

// The text whole with false when it fits the budget; otherwise its longest head that
// fits, ends after a line feed when there is one and never splits a UTF-8 character,
// with true. Nothing is appended to mark the cut.
std::pair<std::string, bool> clip_patch(std::string text);

}  // namespace quor_remote::changes
