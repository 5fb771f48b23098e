#pragma once
// The write side of the file tools: writing a whole file, appending to it, and
// editing it by the tolerant replacement, all under the process-wide per-file lock.
//
// Every store goes through the target's parent folder opened component by component
// from the attached folder without following links, into a temporary file beside the
// target that a rename then puts in place: a command that swaps a parent folder for a
// link in the meantime makes the write fail instead of landing outside, and a failed
// write never leaves a half-written file. The stored file keeps the former file's
// line-break style, its EUC-KR encoding and its mode bits.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quor_remote/reply.hpp"
#include "quor_runner/files.hpp"

namespace quor_runner::files {

// The largest content of a write, file that is edited, and file after an append.
inline constexpr std::uint64_t kWriteLimit = 4 * 1024 * 1024;

// The text in EUC-KR (the WHATWG encoder: each character's first pointer), or nothing
// when some character has no EUC-KR form.
std::optional<std::string> euc_kr_encode(std::string_view text);

// The text of a file's bytes when they can be edited as text and written back
// unchanged: valid UTF-8, or Korean EUC-KR text that encodes back to the same bytes.
std::optional<std::string> edit_text(std::string_view bytes);

// Stores `text` at a write target and answers "wrote" with the display path, the
// line count of `text`, the size and SHA-256 of the bytes stored and, for a plain
// write (`how` empty), the former file's line count. `created`, `count` and `how` are
// passed through to the reply.
quor_remote::Reply save(const Root& root, const Target& target, std::string_view text, bool created,
                        std::uint64_t count, std::string_view how);

// The "write" tool: the whole file, or `content` appended to it.
quor_remote::Reply write(const Root& root, std::string_view tool_path, std::string_view content, bool append);

// The "edit" tool: `old` replaced by `replacement` in an existing file (every
// occurrence when `all`), only when the file's SHA-256 is `expect_sha256` if one is
// given.
quor_remote::Reply edit(const Root& root, std::string_view tool_path, std::string_view old,
                        std::string_view replacement, bool all, const std::optional<std::string>& expect_sha256);

}  // namespace quor_runner::files
