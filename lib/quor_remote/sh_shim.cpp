// Temporary stand-ins for the sh reader's services until that reader lands.
#include "quor_remote/sh_shim.hpp"

#include "quor_remote/unicode.hpp"

namespace quor_remote::danger {

std::string program_name(std::string_view word) {
  auto cut = word.find_last_of("/\\");
  auto base = unicode::ascii_lower(cut == std::string_view::npos ? word : word.substr(cut + 1));
  if (base.size() >= 4 && base.ends_with(".exe")) base.resize(base.size() - 4);
  return base;
}

// Nothing can be read yet: the structure stays unknown.
void parse(std::string_view, std::size_t, Parsed& result) { result.opaque = true; }

}  // namespace quor_remote::danger

namespace quor_remote {

bool outside_path_word(std::string_view word) {
  auto eq = word.find('=');
  auto v = eq == std::string_view::npos ? word : word.substr(eq + 1);
  if (v.empty()) return false;
  auto low = unicode::ascii_lower(v);
  for (std::string_view p : {"$home", "${home}", "$env:userprofile", "%userprofile%"})
    if (low.starts_with(p)) return true;
  if (v[0] == '/' || v[0] == '~' || v.starts_with("\\\\")) return true;
  std::size_t start = 0;
  while (start <= v.size()) {
    auto end = v.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = v.size();
    if (v.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  return v.size() >= 2 && alpha(v[0]) && v[1] == ':';
}

}  // namespace quor_remote
