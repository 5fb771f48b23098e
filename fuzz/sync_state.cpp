// The sync state file: the reader must stay total, and whatever it accepts must be
// written back to a text that reads as the same state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quor_remote/filesync.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quor_remote::filesync;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto state = read_state(in);
  if (!state) return 0;
  auto again = read_state(state_text(*state));
  if (!again || *again != *state) std::abort();
  return 0;
}
