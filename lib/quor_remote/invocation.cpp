// Program calls of a sh text, read the light way: segments, words, wrappers.
#include "quor_remote/invocation.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor_remote/danger.hpp"
#include "quor_remote/policy_text.hpp"
#include "quor_remote/unicode.hpp"
#include "quor_remote/wrappers.hpp"

namespace quor_remote {
namespace {

// Separators become newlines; "${" keeps its braces so a braced variable stays one
// word, any other brace cuts the text like a list separator.
std::string segmented(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t braces = 0;
  char32_t prev = 0;
  // The ASCII bytes that cut or keep a word together here; runs of other ASCII bytes
  // are copied as they stand.
  static constexpr auto kMarks = [] {
    std::array<bool, 128> table{};
    for (char c : std::string_view("\n\r`&();|{}")) table[static_cast<unsigned char>(c)] = true;
    return table;
  }();
  auto plain = [&text](std::size_t at) {
    auto byte = static_cast<unsigned char>(text[at]);
    return byte < 0x80 && !kMarks[byte];
  };
  std::size_t i = 0;
  while (i < text.size()) {
    if (plain(i)) {
      std::size_t end = i + 1;
      while (end < text.size() && plain(end)) ++end;
      out.append(text.substr(i, end - i));
      prev = static_cast<unsigned char>(text[end - 1]);
      i = end;
      continue;
    }
    // An ASCII byte is its own character: only the others need decoding.
    auto byte = static_cast<unsigned char>(text[i]);
    auto st = byte < 0x80 ? unicode::Step{byte, 1} : unicode::next(text, i);
    char32_t c = st.cp;
    switch (c) {
      case '\n': case '\r': case '`': case '&': case '(': case ')': case ';': case '|':
        out += '\n';
        break;
      case '{':
        if (prev == '$') {
          ++braces;
          out += '{';
        } else {
          out += '\n';
        }
        break;
      case '}':
        if (braces > 0) {
          --braces;
          out += '}';
        } else {
          out += '\n';
        }
        break;
      default:
        unicode::append(out, c);
    }
    prev = c;
    i += st.len;
  }
  return out;
}

bool starts_with_dash(std::string_view w) { return !w.empty() && w.front() == '-'; }

std::string last_component_lower(std::string_view word) {
  auto cut = word.find_last_of("/\\");
  return unicode::ascii_lower(cut == std::string_view::npos ? word : word.substr(cut + 1));
}

std::optional<Invocation> program_call(std::vector<std::string> words) {
  std::size_t k = 0;
  const std::size_t n = words.size();
  while (k < n) {
    const std::string& w = words[k];
    if (w.find('=') != std::string::npos && !starts_with_dash(w)) {
      ++k;
      continue;
    }
    // Wrappers (env, nohup, timeout, flock, setsid, ...) with their options, option
    // values and operands; a script they hand to a shell is already split into words
    // here, so its first word is examined next.
    if (auto skip = wrappers::skip(last_component_lower(w), words, k, true)) {
      k = skip->next;
      continue;
    }
    Invocation call;
    call.name = danger::program_name(w);
    call.word = w;
    call.args.assign(std::make_move_iterator(words.begin() + static_cast<std::ptrdiff_t>(k) + 1),
                     std::make_move_iterator(words.end()));
    return call;
  }
  return std::nullopt;
}

}  // namespace

std::vector<Invocation> unwrapped_commands(std::string_view text) {
  std::vector<Invocation> out;
  std::string copy = segmented(text);
  std::string_view rest = copy;
  while (true) {
    auto nl = rest.find('\n');
    std::string_view segment = rest.substr(0, nl);
    if (auto call = program_call(plain_words(segment))) out.push_back(std::move(*call));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

bool python_name(std::string_view name) {
  if (name == "py") return true;
  if (!name.starts_with("python")) return false;
  name.remove_prefix(6);
  return std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

namespace {

using unicode::ascii_letter;

bool ascii_alnum(char c) { return ascii_letter(c) || (c >= '0' && c <= '9'); }

// PowerShell drives that are no folder of the disk: the registry, the environment,
// certificates and the shell's own tables.
bool provider_drive(std::string_view lower) {
  for (std::string_view d : {"hklm:", "hkcu:", "env:", "cert:", "variable:", "function:", "alias:", "wsman:", "temp:"})
    if (lower.starts_with(d)) return true;
  return false;
}

// One value, tested as a path.
bool outside_value(std::string_view value, int depth) {
  if (value.empty()) return false;
  std::string lower = unicode::ascii_lower(value);
  for (std::string_view home : {"$home", "${home}", "$env:userprofile", "%userprofile%", "${env:userprofile}"})
    if (lower.starts_with(home)) return true;
  // ${HOME:?}, ${X:-/etc}: the spellings the expansion stands for.
  if (depth > 0)
    for (const auto& spelling : expansion_spellings(value))
      if (outside_value(spelling, depth - 1)) return true;
  // A single leading backslash is the root of the current drive on Windows; two begin
  // a network path.
  if (value.front() == '/' || value.front() == '~' || value.front() == '\\') return true;
  std::size_t start = 0;
  while (true) {
    auto sep = value.find_first_of("/\\", start);
    if (value.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start) == "..") return true;
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  if (value.size() >= 2 && ascii_letter(value[0]) && value[1] == ':') return true;
  if (provider_drive(lower)) return true;
  // A PowerShell provider-qualified path: "FileSystem::C:\x",
  // "Microsoft.PowerShell.Core\Registry::HKEY_LOCAL_MACHINE\...": a file-system path
  // is judged by what follows, any other provider is outside the folder.
  if (auto qual = value.find("::"); qual != std::string_view::npos && qual > 0) {
    std::string_view provider = std::string_view(lower).substr(0, qual);
    if (auto cut = provider.find_last_of('\\'); cut != std::string_view::npos) provider.remove_prefix(cut + 1);
    if (provider == "filesystem") return outside_value(value.substr(qual + 2), depth);
    for (std::string_view other : {"registry", "alias", "environment", "function", "variable", "certificate", "wsman"})
      if (provider == other) return true;
  }
  // file: URLs name files of this computer.
  if (lower.starts_with("file:")) return outside_value(value.substr(5), depth);
  return false;
}

}  // namespace

bool outside_path_word(std::string_view word) {
  constexpr int kDepth = 4;
  std::string_view value = word;
  if (auto eq = word.find('='); eq != std::string_view::npos) value = word.substr(eq + 1);
  if (outside_value(value, kDepth)) return true;
  // A response or data file: "@/etc/x", "--data=@/etc/x".
  if (value.starts_with('@') && outside_value(value.substr(1), kDepth)) return true;
  // A value glued to a short option or a cluster of them ("-C/", "-t/etc",
  // "-xf/abs/x.tar"), and PowerShell's "-Param:value".
  if (word.size() > 2 && word[0] == '-' && word[1] != '-') {
    for (std::size_t p = 2; p < word.size() && ascii_alnum(word[p - 1]); ++p)
      if (outside_value(word.substr(p), kDepth)) return true;
    auto colon = word.find(':');
    if (colon != std::string_view::npos &&
        std::all_of(word.begin() + 1, word.begin() + static_cast<std::ptrdiff_t>(colon), ascii_letter) &&
        outside_value(word.substr(colon + 1), kDepth))
      return true;
  }
  return false;
}

}  // namespace quor_remote
