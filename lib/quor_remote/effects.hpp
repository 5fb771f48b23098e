#pragma once
// Commands whose effect reaches beyond the folder and is hard to undo: rewriting
// remote history, throwing work away, deleting containers or outside resources,
// publishing, running or sending things on other computers, dropping databases,
// emptying files, changing the whole folder's permissions, deleting what a find
// matches. The table is keyed by program name and looks at that one command only.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quor_remote {

// The fixed Korean reason for one command (name in program_name() form, arguments
// as written and ASCII-lower-cased), or nothing.
std::optional<std::string> external_effect(std::string_view name, const std::vector<std::string>& args,
                                           const std::vector<std::string>& lowered);

// The table has a row for this program name (callers skip lowering the arguments
// of every other command).
bool has_external_effect_row(std::string_view name);

// The operands of a command whose value options take the next argument: an
// argument equal to `address_option` hands the next one over as an operand; a
// value option swallows the next one; other options are dropped; empty words,
// "-" and words not beginning with "-" are operands.
std::vector<std::string> value_operands(const std::vector<std::string>& args,
                                        const std::vector<std::string_view>& value_options,
                                        std::optional<std::string_view> address_option = std::nullopt);

// The host of a word (an address, "user@host:path", "host:port") is localhost,
// 127.0.0.1 or [::1].
bool local_host(std::string_view word);

// Some argument names a place on another computer ("user@build:/srv/x",
// "rsync://mirror/x"); local paths, drive letters and local hosts do not count.
bool remote_location(const std::vector<std::string>& args);

}  // namespace quor_remote
