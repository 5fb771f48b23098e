// Arbitrary bytes through the HTML reader and both renderers: no crash, no hang, a tree
// no deeper than the open-element limit with lower-case names, and a rendering that
// the final clean-up leaves as it is (no line ends in white space, never two empty
// lines in a row, nothing blank at either end); and, held to a small size, the same
// rendering or exactly its beginning up to that size with the note, in both forms.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "quor_remote/unicode.hpp"
#include "quor_web/html.hpp"

namespace {

namespace html = quor_web::html;

void check(bool ok) {
  if (!ok) std::abort();
}

bool lower_ascii(std::string_view s) {
  for (char c : s)
    if (c >= 'A' && c <= 'Z') return false;
  return true;
}

// Walks the tree with an explicit stack and gives its depth in elements.
std::size_t check_tree(const std::vector<html::Node>& top) {
  std::vector<std::pair<const html::Node*, std::size_t>> todo;
  for (const auto& n : top) todo.emplace_back(&n, 1);
  std::size_t deepest = 0;
  while (!todo.empty()) {
    auto [n, depth] = todo.back();
    todo.pop_back();
    const html::El* el = n->el();
    if (el == nullptr) continue;
    deepest = std::max(deepest, depth);
    check(!el->name.empty() && lower_ascii(el->name));
    for (const auto& [k, v] : el->attrs) check(!k.empty() && lower_ascii(k));
    for (const auto& c : el->children) todo.emplace_back(&c, depth + 1);
  }
  return deepest;
}

void check_finished(const std::string& out) {
  check(html::finish(out) == out);
  check(out.find("\n\n\n") == std::string::npos);
  check(quor_remote::unicode::trim(out).size() == out.size());
}

constexpr std::size_t kHeld = 64;

// Held to a small size: the same text when it fits; otherwise exactly its beginning up
// to that size (on a character boundary, without the white space before the cut) and
// the cut note.
void check_held(const std::string& whole, const std::expected<std::string, html::Late>& held) {
  check(held.has_value());
  if (whole.size() <= kHeld) return check(*held == whole);
  std::size_t end = kHeld;
  while (end > 0 && (static_cast<unsigned char>(whole[end]) & 0xC0) == 0x80) --end;
  const std::string_view kept = quor_remote::unicode::trim_end(std::string_view(whole).substr(0, end));
  check(*held == (kept.empty() ? std::string(html::CUT_NOTE) : std::string(kept) + "\n\n" + std::string(html::CUT_NOTE)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check(check_tree(html::parse(input)) <= html::MAX_OPEN + 1);
  const std::string md = html::to_markdown(input, "https://example.com/a/b?q");
  check_finished(md);
  const std::string text = html::to_text(input);
  check_finished(text);
  check_held(md, html::to_markdown(input, "https://example.com/a/b?q", html::Bounds{.max_bytes = kHeld}));
  check_held(text, html::to_text(input, html::Bounds{.max_bytes = kHeld}));
  return 0;
}
