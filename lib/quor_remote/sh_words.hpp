#pragma once
// The words a sh text computes from pieces it writes itself: variables it assigns
// (=, +=, arrays, printf -v, read from a here-string) put in where they are expanded,
// with the expansions that only rework a known value (${c/abc/kill}, ${c#x},
// ${a[1]}, ${c:0:4}), and command substitutions whose output is literal ($(echo
// kill), `:`). Every reader of a text reads it after this step, so a program word
// made of such pieces is the program it makes.
//
// A value is only put in where the text fixes it: assigned in sequence before the
// place of use, never in a branch, a loop, a function, a subshell or a pipeline, and
// never by what sets variables at run time (read from input, eval, source, for,
// arithmetic). Anything else stays as written, for the readers that follow what it
// may hold.
#include <string>
#include <string_view>

namespace quor_remote::sh_words {

// The text with every expansion whose value the text fixes replaced by that value,
// quoted so that the shell would read the same words; the text itself when it has
// none, or when the values would make it longer than twice its length and 256 bytes.
std::string computed(std::string_view text);

// The text holds something the shell expands ("$" or a backquote); without it the
// computed text is the text itself.
bool expands(std::string_view text);

}  // namespace quor_remote::sh_words
