// Arbitrary bytes through the display helpers and the patch clipper. visible() must
// give valid UTF-8 that a second pass leaves alone (so no hidden character survives);
// clip_patch() must keep a prefix within the budget that splits no character of a
// valid text.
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

  // Repeat the input past the budget so that the cut lands somewhere inside it.
  if (!input.empty()) {
    std::string patch;
    while (patch.size() <= quor_remote::changes::kPatchBudget + 4) patch.append(input);
    const bool valid = u::valid_utf8(patch);
    auto [kept, cut] = quor_remote::changes::clip_patch(patch);
    check(cut);
    check(kept.size() <= quor_remote::changes::kPatchBudget);
    check(std::string_view(patch).starts_with(kept));
    if (valid) check(u::valid_utf8(kept));
  }
  return 0;
}
