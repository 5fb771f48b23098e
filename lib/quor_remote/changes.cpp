#include "quor_remote/changes.hpp"

#include <string_view>

namespace quor_remote::changes {

std::pair<std::string, bool> clip_patch(std::string text) {
  if (text.size() <= kPatchBudget) return {std::move(text), false};
  // Back to the first byte of the character that the budget falls in. A character
  // has at most three continuation bytes; stray ones in ill-formed text do not make
  // the cut walk further back than that.
  std::size_t cut = kPatchBudget;
  for (int step = 0; step < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++step) --cut;
  const auto feed = std::string_view(text).substr(0, cut).rfind('\n');
  text.resize(feed == std::string_view::npos ? cut : feed + 1);
  text.shrink_to_fit();  // the whole patch may have been far larger
  return {std::move(text), true};
}

}  // namespace quor_remote::changes
