#pragma once
// The marker that stands in captured command output where bytes were left out.
#include <cstdint>
#include <string>

namespace quor_remote::clip {

// "\n... (가운데 {n}바이트 생략) ...\n" for n bytes left out.
std::string marker(std::uint64_t omitted);

}  // namespace quor_remote::clip
