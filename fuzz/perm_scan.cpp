// Arbitrary bytes through the permission rules' command scan in all three shells, the
// decisions built on it, and the wildcard matcher. Nothing may crash, hang or recurse
// without bound; the matcher must agree with a plain table-driven wildcard match.
//
// Input: the command line, then optionally a NUL byte and a rule pattern.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quor_remote/mode.hpp"
#include "quor_remote/perm.hpp"
#include "quor_remote/perm_scan.hpp"
#include "quor_remote/unicode.hpp"

namespace {

namespace perm = quor_remote::perm;
using quor_remote::Shell;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// The reference: can text[i..] match pattern[j..]? Filled from the ends, |t| x |p|.
bool table_match(std::u32string_view t, std::u32string_view p) {
  std::vector<std::vector<char>> m(t.size() + 1, std::vector<char>(p.size() + 1, 0));
  m[t.size()][p.size()] = 1;
  for (std::size_t j = p.size(); j-- > 0;) m[t.size()][j] = p[j] == U'*' && m[t.size()][j + 1];
  for (std::size_t i = t.size(); i-- > 0;) {
    for (std::size_t j = p.size(); j-- > 0;) {
      if (p[j] == U'*') {
        m[i][j] = m[i][j + 1] || m[i + 1][j];
      } else {
        m[i][j] = (p[j] == U'?' || p[j] == t[i]) && m[i + 1][j + 1];
      }
    }
  }
  return m[0][0];
}

std::u32string normal(std::string_view s) {
  std::string t(s);
  for (auto& c : t)
    if (c == '\\') c = '/';
  return quor_remote::unicode::decode(t);
}

bool reference(std::string_view text, std::string_view pattern) {
  const auto t = normal(text);
  const auto p = normal(pattern);
  if (p.size() >= 2 && p.ends_with(U" *") && table_match(t, p.substr(0, p.size() - 2))) return true;
  return table_match(t, p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nul = input.find('\0');
  const std::string_view line = input.substr(0, nul);
  const std::string_view pattern = nul == std::string_view::npos ? std::string_view("rm *") : input.substr(nul + 1);

  const perm::PermSet set{{{"shell", "*", perm::Effect::Allow},
                           {"shell", std::string(pattern), perm::Effect::Deny},
                           {"sh*", "git *", perm::Effect::Ask},
                           {"read", std::string(pattern), perm::Effect::Ask}},
                          {{"*", "npm test *", perm::Effect::Deny}}};

  for (auto shell : {Shell::Sh, Shell::PowerShell, Shell::Cmd}) {
    auto cmds = perm::scan(line, shell);
    if (cmds) {
      for (const auto& c : *cmds) check(!c.words.empty());
      (void)perm::shell_patterns(*cmds);
    } else {
      check(!cmds.error().empty());
    }
    (void)set.shell(line, shell);
  }

  const auto target = perm::abs_path("/p", line);
  check(target.starts_with('/') || (target.size() >= 2 && target[1] == ':'));
  check(target.find("//") == std::string::npos && target.find("/./") == std::string::npos && !target.ends_with("/."));
  (void)set.path("read", "/p", line, true);

  // The reference is quadratic in memory: only short texts are compared with it.
  const bool fold = !line.empty() && (line.front() & 1);
  const bool got = perm::matches(line, pattern, fold);
  if (!fold && line.size() <= 256 && pattern.size() <= 256) check(got == reference(line, pattern));
  check(perm::matches(line, "*", fold));
  return 0;
}
