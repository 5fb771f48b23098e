// The block layer of the HTML renderers and the two entry points: headings, lists,
// definition lists, code blocks, tables, details and quotations keep their shape;
// paragraph content goes through the inline layer.
#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "quor_remote/unicode.hpp"
#include "quor_web/html.hpp"
#include "quor_web/html_detail.hpp"

namespace quor_web::html {
namespace {

namespace u = quor_remote::unicode;

std::string_view strip_line_feeds(std::string_view s) {
  while (s.starts_with('\n')) s.remove_prefix(1);
  while (s.ends_with('\n')) s.remove_suffix(1);
  return s;
}

// The rule for collecting blocks: a blank piece adds nothing, others are set off from
// what came before by one empty line. The first piece is moved in, not copied, so a
// chain of nested blocks hands its text up without copying it at every level.
void add(std::string& out, std::string&& piece) {
  const std::string_view kept = strip_line_feeds(piece);
  if (u::trim(kept).empty()) return;
  if (out.empty()) {
    if (kept.size() != piece.size()) {
      piece.erase(0, static_cast<std::size_t>(kept.data() - piece.data()));
      piece.resize(kept.size());
    }
    out = std::move(piece);
    return;
  }
  out += "\n\n";
  out += kept;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  for (std::size_t hit; (hit = s.find(from, i)) != std::string_view::npos; i = hit + from.size())
    out.append(s.substr(i, hit - i)).append(to);
  out.append(s.substr(i));
  return out;
}

std::string one_line(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

// Lines at "\n", a "\r" before it dropped, no extra line after a final "\n".
template <typename F>
void for_each_line(std::string_view s, F&& f) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t nl = s.find('\n', i);
    if (nl == std::string_view::npos) {
      f(s.substr(i));
      return;
    }
    std::string_view line = s.substr(i, nl - i);
    if (line.ends_with('\r')) line.remove_suffix(1);
    f(line);
    i = nl + 1;
  }
}

// The words of a text between runs of white space.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size())
      if (const std::size_t w = detail::ws_len(s, i))
        i += w;
      else
        break;
    const std::size_t start = i;
    while (i < s.size() && detail::ws_len(s, i) == 0) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (k > 0) out += sep;
    out += items[k];
  }
  return out;
}

bool named(const Node& node, std::string_view name) {
  const El* el = node.el();
  return el != nullptr && el->name == name;
}

// blocks() over the children, optionally passing over summary elements (the body of a
// details element).
std::string blocks_of(const std::vector<Node>& nodes, const Ctx& ctx, std::uint32_t depth, bool skip_summary) {
  std::string out, run;
  for (const Node& node : nodes) {
    if (skip_summary && named(node, "summary")) continue;
    const El* el = node.el();
    if (el != nullptr && is_block(el->name) && !hidden(*el)) {
      add(out, tidy_lines(run));
      run.clear();
      add(out, block(*el, ctx, depth + 1));
    } else {
      detail::append_inline(run, node, ctx, depth + 1);
    }
  }
  add(out, tidy_lines(run));
  return out;
}

// The counter start of an ordered list: an unsigned decimal number, else 1.
std::uint64_t list_start(const El& el) {
  auto v = attr(el, "start");
  if (!v) return 1;
  std::string_view s = *v;
  if (s.starts_with('+')) s.remove_prefix(1);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return 1;
  return n;
}

std::string list(const El& el, const Ctx& ctx, std::uint32_t depth) {
  const bool numbered = el.name == "ol";
  std::uint64_t n = numbered ? list_start(el) : 1;
  std::vector<std::string> items;
  for (const Node& child : el.children) {
    if (const std::string* text = child.text()) {
      const std::string_view t = u::trim(*text);
      if (!t.empty()) items.emplace_back(collapse_ws(t));
      continue;
    }
    const El& c = *child.el();
    if (hidden(c)) continue;
    const bool li = c.name == "li";
    const std::string s = replace_all(li ? blocks(c.children, ctx, depth + 1) : block(c, ctx, depth + 1), "\n\n", "\n");
    if (u::trim(s).empty()) continue;
    if (!li) {
      items.push_back(s);
      continue;
    }
    const std::string marker = numbered ? std::to_string(n++) + ". " : std::string("- ");
    items.push_back(prefix_lines(s, marker, std::string(marker.size(), ' ')));
  }
  return join(items, "\n");
}

std::string definitions(const El& el, const Ctx& ctx, std::uint32_t depth) {
  std::vector<std::string> items;
  for (const Node& child : el.children) {
    const El* c = child.el();
    if (c == nullptr || hidden(*c)) continue;
    const std::string s = replace_all(blocks(c->children, ctx, depth + 1), "\n\n", "\n");
    const std::string_view t = u::trim(s);
    if (t.empty()) continue;
    if (ctx.markdown && c->name == "dt")
      items.push_back("**" + std::string(t) + "**");
    else if (ctx.markdown && c->name == "dd")
      items.push_back(prefix_lines(s, ": ", "  "));
    else
      items.push_back(s);
  }
  return join(items, "\n");
}

// The language of a code block from its class words: "language-sh" or "lang-go".
std::string_view language(std::optional<std::string_view> class_text) {
  if (!class_text) return {};
  for (std::string_view w : words(*class_text)) {
    if (w.starts_with("language-")) return w.substr(9);
    if (w.starts_with("lang-")) return w.substr(5);
  }
  return {};
}

std::string code_block(const El& el, const Ctx& ctx) {
  std::string text;
  for (const Node& child : el.children) detail::append_text_of(text, child);
  const std::string_view code = strip_line_feeds(text);
  if (!ctx.markdown) return std::string(code);
  std::optional<std::string_view> class_text;
  for (const Node& child : el.children) {
    if (const El* c = child.el(); c != nullptr && c->name == "code") {
      if ((class_text = attr(*c, "class"))) break;
    }
  }
  if (!class_text) class_text = attr(el, "class");
  // The fence is longer than any run of backticks in the code, and at least three.
  std::size_t longest = 0;
  for (std::size_t i = 0, run = 0; i < code.size(); ++i) {
    run = code[i] == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  const std::string fence(std::max<std::size_t>(3, longest + 1), '`');
  std::string out = fence;
  out.append(language(class_text)).append("\n").append(code).append("\n").append(fence);
  return out;
}

struct TableParts {
  std::vector<const El*> rows;
  const El* caption = nullptr;
};

void collect_rows(const El& el, TableParts& parts) {
  for (const Node& child : el.children) {
    const El* c = child.el();
    if (c == nullptr) continue;
    if (c->name == "tr")
      parts.rows.push_back(c);
    else if (c->name == "thead" || c->name == "tbody" || c->name == "tfoot")
      collect_rows(*c, parts);
    else if (c->name == "caption")
      parts.caption = c;
  }
}

std::string table(const El& el, const Ctx& ctx, std::uint32_t depth) {
  TableParts parts;
  collect_rows(el, parts);
  std::vector<std::vector<std::string>> rows;
  std::size_t width = 0;
  for (const El* tr : parts.rows) {
    std::vector<std::string> cells;
    bool any = false;
    for (const Node& child : tr->children) {
      const El* c = child.el();
      if (c == nullptr || (c->name != "td" && c->name != "th") || hidden(*c)) continue;
      const std::string rendered = blocks(c->children, ctx, depth + 1);
      std::string cell;
      for (std::string_view w : words(rendered)) {
        if (!cell.empty()) cell += ' ';
        cell += w;
      }
      if (ctx.markdown) cell = replace_all(cell, "|", "\\|");
      any = any || !cell.empty();
      cells.push_back(std::move(cell));
    }
    if (!any) continue;
    width = std::max(width, cells.size());
    rows.push_back(std::move(cells));
  }
  std::string caption;
  if (parts.caption != nullptr) {
    caption = one_line(blocks(parts.caption->children, ctx, depth + 1));
    if (u::trim(caption).empty()) caption.clear();
  }
  if (rows.empty()) return caption;
  std::string out;
  if (!caption.empty()) out.append(u::trim(caption)).append("\n\n");
  if (!ctx.markdown) {
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (r > 0) out += '\n';
      out += join(rows[r], "\t");
    }
    return out;
  }
  const auto write_row = [&](const std::vector<std::string>& cells) {
    out += "| ";
    for (std::size_t k = 0; k < width; ++k) {
      if (k > 0) out += " | ";
      if (k < cells.size()) out += cells[k];
    }
    out += " |";
  };
  write_row(rows[0]);
  out += "\n|";
  for (std::size_t k = 0; k < width; ++k) out += " --- |";
  for (std::size_t r = 1; r < rows.size(); ++r) {
    out += '\n';
    write_row(rows[r]);
  }
  return out;
}

std::string details(const El& el, const Ctx& ctx, std::uint32_t depth) {
  std::string out;
  for (const Node& child : el.children) {
    if (!named(child, "summary")) continue;
    const std::string s = one_line(blocks(child.el()->children, ctx, depth + 1));
    const std::string_view t = u::trim(s);
    if (t.empty()) continue;
    add(out, ctx.markdown ? "**" + std::string(t) + "**" : std::string(s));
  }
  add(out, blocks_of(el.children, ctx, depth, true));
  return out;
}

std::string quotation(const El& el, const Ctx& ctx, std::uint32_t depth) {
  if (!ctx.markdown || ctx.quote_depth >= MAX_QUOTE_DEPTH) return blocks(el.children, ctx, depth);
  Ctx inner = ctx;
  ++inner.quote_depth;
  const std::string body = blocks(el.children, inner, depth);
  std::string out;
  bool first = true;
  for_each_line(body, [&](std::string_view line) {
    if (!first) out += '\n';
    first = false;
    out += line.empty() ? std::string_view(">") : std::string_view("> ");
    out += line;
  });
  return out;
}

std::string render(std::string_view html, const Ctx& ctx) {
  const std::vector<Node> nodes = parse(html);
  const std::vector<Node>* chosen = &nodes;
  for (const Node& node : nodes) {
    if (!named(node, "html")) continue;
    const El& root = *node.el();
    chosen = &root.children;
    for (const Node& child : root.children) {
      if (named(child, "body")) {
        chosen = &child.el()->children;
        break;
      }
    }
    break;
  }
  return finish(blocks(*chosen, ctx, 0));
}

}  // namespace

std::string to_markdown(std::string_view html, std::string_view base) {
  return render(html, Ctx{.base = std::string(base), .quote_depth = 0, .markdown = true});
}

std::string to_text(std::string_view html) { return render(html, Ctx{.base = {}, .quote_depth = 0, .markdown = false}); }

std::string blocks(const std::vector<Node>& nodes, const Ctx& ctx, std::uint32_t depth) {
  return blocks_of(nodes, ctx, depth, false);
}

std::string block(const El& el, const Ctx& ctx, std::uint32_t depth) {
  if (depth > MAX_DEPTH) {
    std::string text;
    for (const Node& child : el.children) detail::append_text_of(text, child);
    return collapse_ws(text);
  }
  const std::string_view name = el.name;
  if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') {
    const std::string s = one_line(blocks(el.children, ctx, depth));
    const std::string_view t = u::trim(s);
    if (t.empty() || !ctx.markdown) return std::string(t);
    return std::string(static_cast<std::size_t>(name[1] - '0'), '#') + " " + std::string(t);
  }
  if (name == "hr") return ctx.markdown ? "---" : "";
  if (name == "ul" || name == "ol" || name == "menu") return list(el, ctx, depth);
  if (name == "dl") return definitions(el, ctx, depth);
  if (name == "pre") return code_block(el, ctx);
  if (name == "table") return table(el, ctx, depth);
  if (name == "details") return details(el, ctx, depth);
  if (name == "blockquote") return quotation(el, ctx, depth);
  return blocks(el.children, ctx, depth);
}

std::string tidy_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (true) {
    const std::size_t nl = text.find('\n', i);
    const std::string_view line = text.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
    bool first = true;
    for (std::size_t k = 0; k < line.size();) {
      if (line[k] == ' ') {
        ++k;
        continue;
      }
      const std::size_t end = std::min(line.find(' ', k), line.size());
      if (!first) out += ' ';
      first = false;
      out.append(line.substr(k, end - k));
      k = end;
    }
    if (nl == std::string_view::npos) break;
    out += '\n';
    i = nl + 1;
  }
  return out;
}

std::string prefix_lines(std::string_view text, std::string_view first, std::string_view further) {
  std::string out;
  std::size_t index = 0;
  for_each_line(text, [&](std::string_view line) {
    if (index > 0) out += '\n';
    if (!line.empty()) out.append(index == 0 ? first : further).append(line);
    ++index;
  });
  return out;
}

std::string finish(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool kept_empty = false;
  for_each_line(text, [&](std::string_view line) {
    const std::string_view kept = u::trim(line);
    line = kept.empty() ? std::string_view() : line.substr(0, static_cast<std::size_t>(kept.data() - line.data()) + kept.size());
    if (!line.empty()) {
      out.append(line).append("\n");
      kept_empty = false;
    } else if (!kept_empty) {
      out += '\n';
      kept_empty = true;
    }
  });
  return std::string(u::trim(out));
}

}  // namespace quor_web::html
