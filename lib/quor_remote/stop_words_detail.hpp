#pragma once
// What the readers of stop names, of program code and of programs that only read
// their arguments share. Private to stop_words.
namespace quor_remote::stop_words::detail {

// A character that may begin or continue the name of a variable or a function.
constexpr bool name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
constexpr bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }

}  // namespace quor_remote::stop_words::detail
