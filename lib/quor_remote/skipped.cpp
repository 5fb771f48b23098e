#include "quor_remote/skipped.hpp"

namespace quor_remote::skipped {

void Skipped::note(std::string_view path) {
  if (!example) example = std::string(path);
}

std::optional<std::string> Skipped::notice() const {
  std::string parts;
  if (binary > 0) parts += "바이너리(xlsx·pdf·이미지 등) " + std::to_string(binary) + "개";
  if (big > 0) {
    if (!parts.empty()) parts += ", ";
    parts += "2MB 넘는 파일 " + std::to_string(big) + "개";
  }
  if (parts.empty()) return std::nullopt;
  std::string eg = example ? " (예: " + *example + ")" : "";
  return "[검색은 글자 파일의 내용만 본다. 이 범위에서 보지 않은 파일: " + parts + eg +
         ". 파일이 없다고 판단하지 말고 파일 이름·폴더는 sh 의 ls·find 로 본다]";
}

bool glob_hit(std::string_view pattern, std::string_view name) {
  if (pattern.find('/') == std::string_view::npos) {
    auto slash = name.rfind('/');
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  }
  std::string pat;
  pat.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    pat += pattern[i];
    if (pattern[i] == '*' && i + 1 < pattern.size() && pattern[i + 1] == '*') ++i;
  }
  std::size_t p = 0, n = 0;
  std::size_t star = std::string::npos, mark = 0;
  while (n < name.size()) {
    if (p < pat.size() && (pat[p] == name[n] || pat[p] == '?')) {
      ++p, ++n;
    } else if (p < pat.size() && pat[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

}  // namespace quor_remote::skipped
