// The wildcard matcher: pattern and name split at the first NUL byte. It must stay
// total and fast (one restart point), "*" must match every name whose base name
// holds no "*" (a "*" of the pattern first matches a literal "*" of the name as one
// byte, so "*" does not match "*ab"), and a pattern without wildcards must match
// exactly its own text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quor_remote/skipped.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quor_remote::skipped::glob_hit;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto cut = in.find('\0');
  std::string_view pattern = in.substr(0, cut);
  std::string_view name = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  (void)glob_hit(pattern, name);
  std::string_view base = name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
  if (base.find('*') == std::string_view::npos && !glob_hit("*", name)) std::abort();
  if (pattern.find_first_of("*?/") == std::string_view::npos && !glob_hit(pattern, pattern)) std::abort();
  return 0;
}
