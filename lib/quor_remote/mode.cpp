#include "quor_remote/mode.hpp"

#include "quor_remote/unicode.hpp"

namespace quor_remote {

std::string_view Shell::name() const {
  switch (value) {
    case Sh: return "sh";
    case PowerShell: return "power_shell";
    case Cmd: return "cmd";
  }
  return "sh";
}

std::string_view Mode::name() const { return kModeNames[value]; }

std::string_view Mode::label() const {
  switch (value) {
    case ReadOnly: return "읽기 전용";
    case Ask: return "실행 전 승인";
    case Allowlist: return "허용 목록 자동 실행";
    case Auto: return "전체 자동 실행";
  }
  return "읽기 전용";
}

std::optional<Mode> Mode::parse(std::string_view text) {
  auto t = unicode::ascii_lower(unicode::trim(text));
  if (t == "read" || t == "readonly" || t == "read_only") return ReadOnly;
  if (t == "ask") return Ask;
  if (t == "allow" || t == "allowlist") return Allowlist;
  if (t == "auto") return Auto;
  return std::nullopt;
}

std::string Mode::quoted_ro() const {
  std::string lbl(label());
  // The particle follows the last syllable: "으로" after a final consonant other
  // than ㄹ, else "로".
  char32_t last = 0;
  for (std::size_t i = 0; i < lbl.size();) {
    auto st = unicode::next(lbl, i);
    last = st.cp;
    i += st.len;
  }
  bool euro = last >= 0xAC00 && last <= 0xD7A3 && (last - 0xAC00) % 28 != 0 && (last - 0xAC00) % 28 != 8;
  return "'" + lbl + "'" + (euro ? "으로" : "로");
}

}  // namespace quor_remote
