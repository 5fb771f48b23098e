// Arbitrary bytes into the cmd reader and the process-id list reader: they must
// return, never crash, hang or recurse without bound, and every pipe link must name
// commands that exist.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quor_remote/cmdexe.hpp"
#include "quor_remote/pid_list.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto p = quor_remote::cmdexe::parse(text);
  for (auto [a, b] : p.pipes)
    if (a >= b || b >= p.cmds.size()) std::abort();
  if (auto ids = quor_remote::pid_list(text))
    for (auto id : *ids)
      if (id < 2) std::abort();
  return 0;
}
