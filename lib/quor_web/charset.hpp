#pragma once
// Character encodings by the labels of the WHATWG Encoding Standard, the way browsers
// read them, decoded to UTF-8 with U+FFFD for malformed input.
#include <optional>
#include <string>
#include <string_view>

namespace quor_web::charset {

// The encoding's name for a label ("ks_c_5601-1987" -> "EUC-KR", "latin1" ->
// "windows-1252"); the label is trimmed of ASCII white space and compared without
// ASCII case. Nothing for a label the standard does not know.
std::optional<std::string_view> lookup(std::string_view label);

// The bytes decoded with the named encoding (a name that lookup gives); no byte order
// mark is looked for or removed.
std::string decode(std::string_view bytes, std::string_view encoding);

// The same decoding for input that must be well formed: nothing when any sequence is
// malformed or unmapped, where decode would put U+FFFD.
std::optional<std::string> decode_exact(std::string_view bytes, std::string_view encoding);

}  // namespace quor_web::charset
