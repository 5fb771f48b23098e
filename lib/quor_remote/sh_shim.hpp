#pragma once
// Temporary stand-ins for the sh reader's services until that reader lands.
#include <cstddef>
#include <string>
#include <string_view>

#include "quor_remote/danger.hpp"

namespace quor_remote::danger {
std::string program_name(std::string_view word);
void parse(std::string_view text, std::size_t depth, Parsed& result);
}  // namespace quor_remote::danger

namespace quor_remote {
bool outside_path_word(std::string_view word);
}  // namespace quor_remote
