#pragma once
// The Windows cmd reader of the command safety policy: turns a cmd.exe text into the
// policy's common reading (commands, output targets, pipe links, opaque mark), in the
// same form as the PowerShell reader but without aliases. It never fails and runs
// nothing; a program chosen by a variable or code nested too deep only marks the
// reading opaque.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quor_remote/danger.hpp"
#include "quor_remote/ps.hpp"

namespace quor_remote::cmdexe {

// The reading of a cmd text; the policy calls it with depth 0.
danger::Parsed parse(std::string_view text, std::size_t depth = 0);
// Reads `text` at `depth`, appending to `out` (blocks and nested command lines).
void parse(std::string_view text, std::size_t depth, danger::Parsed& out);

// Completes one statement (if, for, else and start lead to the statement they run);
// appends its command, if any, and answers its position. `piped` is set when the
// statement follows a single pipe.
std::optional<std::size_t> statement(const std::vector<ps::Word>& words, bool piped, std::size_t depth,
                                     danger::Parsed& out);

// Position of the ")" that closes the block whose content begins at `start`, skipping
// quoted runs; the text length when there is none.
std::size_t block_end(std::u32string_view chars, std::size_t start);

// One argument word as switches: "/S/Q" gives "/s" and "/q"; a short switch such as
// "/Q" is lower-cased; any other word comes back unchanged.
std::vector<std::string> switches(std::string_view word);
// The pieces of a word that starts with "/", split at every later "/".
std::vector<std::string> switch_pieces(std::string_view word);
// "/" and each piece, ASCII-lower-cased.
std::vector<std::string> switch_texts(const std::vector<std::string>& pieces);
// The argument texts of the words after the program word.
std::vector<std::string> arg_texts(std::span<const ps::Word> words);

}  // namespace quor_remote::cmdexe
