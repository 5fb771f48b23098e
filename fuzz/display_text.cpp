// Arbitrary bytes through the display helpers and the patch clipper. visible() must
// give valid UTF-8 that a second pass leaves alone (so no hidden character survives);
// clip_patch() must keep a prefix within the budget that splits no character of a
// valid text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quor_remote/changes.hpp"
#include "quor_remote/text.hpp"
#include "quor_remote/unicode.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  namespace u = quor_remote::unicode;

  const auto shown = quor_remote::visible(input);
  check(u::valid_utf8(shown));
  check(quor_remote::visible(shown) == shown);

  const auto composed = quor_remote::compose_hangul(input);
  check(u::valid_utf8(composed));
  check(u::decode(composed).size() <= u::decode(input).size());

  (void)quor_remote::media_head(input);

  // Inputs that begin with "P" also go through the patch clipper (it walks the whole
  // budget each time, so not every input does): the rest of the input, padded in
  // front so that the budget falls in its middle.
  if (input.size() >= 2 && input.size() < quor_remote::changes::kPatchBudget && input[0] == 'P') {
    const auto tail = input.substr(1);
    constexpr auto kBudget = quor_remote::changes::kPatchBudget;
    const std::size_t pad = kBudget - tail.size() / 2;
    std::string patch(pad, 'a');
    patch.append(tail);
    auto [kept, cut] = quor_remote::changes::clip_patch(patch);
    check(cut);
    check(kept.size() <= kBudget);
    check(std::string_view(patch).starts_with(kept));
    if (u::valid_utf8(tail)) check(u::valid_utf8(std::string_view(kept).substr(std::min(pad, kept.size()))));
  }
  return 0;
}
