// The inline layer of the HTML renderers: text as it reads inside a paragraph, with
// emphasis, code spans, links and images in Markdown, or bare in plain text; and the
// tests and helpers that the block layer shares.
#include <algorithm>
#include <string>
#include <string_view>

#include "quor_browser/host.hpp"
#include "quor_remote/unicode.hpp"
#include "quor_web/html.hpp"
#include "quor_web/html_detail.hpp"

namespace quor_web::html {
namespace {

namespace u = quor_remote::unicode;

bool is_any(std::string_view name, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

// True for the bytes that can begin a White_Space character: the ASCII ones, and the
// lead bytes of U+0085, U+00A0, U+1680, U+2000..U+205F and U+3000.
constexpr bool may_begin_ws(unsigned char c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xC2 || c == 0xE1 || c == 0xE2 || c == 0xE3;
}

std::string children_or_nothing(const El& el, const Ctx& ctx, std::uint32_t depth, detail::Meter* meter) {
  std::string out;
  if (depth <= MAX_DEPTH) detail::append_inline_children(out, el, ctx, depth, meter);
  return out;
}

bool late(const detail::Meter* meter) { return meter != nullptr && meter->late(); }
void spend(detail::Meter* meter, std::size_t bytes) {
  if (meter != nullptr) meter->spend(bytes);
}

// An element wrapped around its children's text copies it: that counts as work, and
// past the deadline the copy is not made (nothing of the conversion is kept then).
void append_wrapped(std::string& out, std::string_view marker, const El& el, const Ctx& ctx, std::uint32_t depth,
                    detail::Meter* meter) {
  const std::string inner = children_or_nothing(el, ctx, depth, meter);
  if (late(meter)) return;
  spend(meter, inner.size());
  out += wrap(marker, inner);
}

std::string replace_char(std::string_view s, char from, char to) {
  std::string out(s);
  std::replace(out.begin(), out.end(), from, to);
  return out;
}

// An address written inside "(...)": spaces and ")" would end it.
std::string link_address(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  for (char c : url) {
    if (c == ' ')
      out += "%20";
    else if (c == ')')
      out += "%29";
    else
      out += c;
  }
  return out;
}

std::string code_span(const El& el, detail::Meter* meter) {
  std::string text;
  for (const Node& child : el.children) detail::append_text_of(text, child);
  spend(meter, text.size());
  const std::string t(u::trim(collapse_ws(text)));
  if (t.empty()) return t;
  const std::string_view fence = t.find('`') != std::string::npos ? "``" : "`";
  return std::string(fence) + t + std::string(fence);
}

std::string link(const El& el, const Ctx& ctx, std::uint32_t depth, detail::Meter* meter) {
  const std::string children = children_or_nothing(el, ctx, depth, meter);
  if (late(meter)) return {};
  spend(meter, children.size());
  const std::string_view s = u::trim(children);
  std::optional<std::string> url;
  if (auto href = attr(el, "href")) url = resolve(ctx.base, *href);
  if (url && !s.empty() && !url->starts_with('#')) {
    std::string out = "[";
    out.append(replace_char(s, '\n', ' ')).append("](").append(link_address(*url)).append(")");
    return out;
  }
  return std::string(s);
}

std::string image(const El& el, const Ctx& ctx) {
  const std::string alt(u::trim(collapse_ws(attr(el, "alt").value_or(""))));
  std::optional<std::string> url;
  if (auto src = attr(el, "src")) url = resolve(ctx.base, *src);
  if (url && !url->starts_with('#')) {
    std::string label = replace_char(alt, '[', '(');
    std::replace(label.begin(), label.end(), ']', ')');
    std::string out = "![";
    out.append(label).append("](").append(link_address(*url)).append(")");
    return out;
  }
  return alt;
}

}  // namespace

std::size_t detail::ws_len(std::string_view text, std::size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (!may_begin_ws(c)) return 0;
  if (c < 0x80) return 1;
  const auto step = u::next(text, at);
  return u::is_white_space(step.cp) ? step.len : 0;
}

bool is_block(std::string_view name) { return std::find(BLOCK_TAGS.begin(), BLOCK_TAGS.end(), name) != BLOCK_TAGS.end(); }

std::string inline_(const Node& node, const Ctx& ctx, std::uint32_t depth) {
  std::string out;
  detail::append_inline(out, node, ctx, depth);
  return out;
}

// Appends rather than returns, so that text inside a chain of plain inline elements
// is written once into the paragraph and not copied again at every level.
void detail::append_inline(std::string& out, const Node& node, const Ctx& ctx, std::uint32_t depth, Meter* meter) {
  if (const std::string* text = node.text()) {
    spend(meter, text->size());
    append_collapsed(out, *text);
    return;
  }
  spend(meter, Meter::kNode);
  if (late(meter)) return;
  const El& el = *node.el();
  if (hidden(el)) return;
  const std::string_view name = el.name;
  if (name == "br") {
    out += '\n';
    return;
  }
  if (ctx.markdown) {
    if (is_any(name, {"em", "i", "cite", "dfn"})) return append_wrapped(out, "*", el, ctx, depth, meter);
    if (is_any(name, {"strong", "b"})) return append_wrapped(out, "**", el, ctx, depth, meter);
    if (is_any(name, {"s", "del", "strike"})) return append_wrapped(out, "~~", el, ctx, depth, meter);
    if (is_any(name, {"code", "kbd", "samp", "tt"})) return void(out += code_span(el, meter));
    if (name == "a") return void(out += link(el, ctx, depth, meter));
    if (name == "img") return void(out += image(el, ctx));
  } else if (name == "img") {
    return;
  }
  if (depth <= MAX_DEPTH) append_inline_children(out, el, ctx, depth, meter);
}

std::string inline_children(const El& el, const Ctx& ctx, std::uint32_t depth) {
  std::string out;
  detail::append_inline_children(out, el, ctx, depth);
  return out;
}

void detail::append_inline_children(std::string& out, const El& el, const Ctx& ctx, std::uint32_t depth,
                                    Meter* meter) {
  for (const Node& child : el.children) {
    if (late(meter)) return;
    const El* c = child.el();
    const bool spaced = c != nullptr && is_block(c->name) && !hidden(*c);
    if (spaced) out += ' ';
    append_inline(out, child, ctx, depth + 1, meter);
    if (spaced) out += ' ';
  }
}

bool hidden(const El& el) {
  static constexpr std::string_view kNeverShown[] = {
      "script", "style", "noscript", "template", "iframe", "object", "embed",  "svg",    "math",
      "canvas", "head",  "meta",     "link",     "title",  "button", "select", "input", "textarea"};
  if (std::find(std::begin(kNeverShown), std::end(kNeverShown), el.name) != std::end(kNeverShown)) return true;
  if (attr(el, "hidden")) return true;
  if (auto aria = attr(el, "aria-hidden"); aria && aria->size() == 4 && u::ascii_iequals(*aria, "true")) return true;
  if (auto style = attr(el, "style")) {
    std::string squeezed;
    for (std::size_t i = 0; i < style->size();) {
      if (const std::size_t w = detail::ws_len(*style, i)) {
        i += w;
      } else {
        squeezed += (*style)[i++];
      }
    }
    squeezed = u::ascii_lower(squeezed);
    if (squeezed.find("display:none") != std::string::npos || squeezed.find("visibility:hidden") != std::string::npos)
      return true;
  }
  return false;
}

std::optional<std::string> resolve(std::string_view base, std::string_view ref) {
  const std::string_view t = u::trim(ref);
  if (t.empty()) return std::nullopt;
  const std::string low = u::ascii_lower(t.substr(0, std::min<std::size_t>(t.size(), 16)));
  for (std::string_view scheme : {"javascript:", "data:", "vbscript:"})
    if (low.starts_with(scheme)) return std::nullopt;
  if (t.starts_with('#') || low.starts_with("mailto:") || low.starts_with("tel:")) return std::string(t);
  if (base.empty()) return std::string(t);
  if (auto joined = quor_browser::host::join(base, t)) return joined;
  return std::string(t);
}

std::optional<std::string_view> attr(const El& el, std::string_view name) {
  for (const auto& [k, v] : el.attrs)
    if (k == name) return std::string_view(v);
  return std::nullopt;
}

std::string collapse_ws(std::string_view text) {
  std::string out;
  detail::append_collapsed(out, text);
  return out;
}

void detail::append_collapsed(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  bool in_ws = false;
  std::size_t i = 0;
  while (i < text.size()) {
    // Copy the run up to the next byte that may begin white space in one piece.
    std::size_t j = i;
    while (j < text.size() && !may_begin_ws(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i) {
      out.append(text, i, j - i);
      in_ws = false;
      i = j;
      continue;
    }
    if (const std::size_t w = ws_len(text, i)) {
      if (!in_ws) out += ' ';
      in_ws = true;
      i += w;
    } else {
      out += text[i++];
      in_ws = false;
    }
  }
}

std::string text_of(const Node& node) {
  std::string out;
  detail::append_text_of(out, node);
  return out;
}

void detail::append_text_of(std::string& out, const Node& node) {
  if (const std::string* text = node.text()) {
    out += *text;
    return;
  }
  const El& el = *node.el();
  if (el.name == "br") {
    out += '\n';
    return;
  }
  if (hidden(el)) return;
  for (const Node& child : el.children) append_text_of(out, child);
}

std::string wrap(std::string_view marker, std::string_view inner) {
  const std::string_view t = u::trim(inner);
  if (t.empty()) return std::string(inner);
  std::string out;
  if (inner.starts_with(' ')) out += ' ';
  out.append(marker).append(t).append(marker);
  if (inner.ends_with(' ')) out += ' ';
  return out;
}

}  // namespace quor_web::html
