// The block layer of the HTML renderers and the two entry points: headings, lists,
// definition lists, code blocks, tables, details and quotations keep their shape;
// paragraph content goes through the inline layer.
#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <expected>
#include <limits>
#include <optional>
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

// ---- The line writer ----
//
// Block output is written line by line, outward through a stack of stages: the
// innermost list item, definition or quotation first, the page last. A stage applies
// its rule to the lines as they pass (dropping, holding back or adding a prefix) and
// hands them on; only the last stage keeps text. A line therefore carries its prefixes
// as a chain on the stack and is written, indented, once: the cost follows the size of
// the input and of the output, however deep the nesting.
//
// ---- Cell texts ----
//
// A table cell is one line, and a cell may hold a table whose cells hold tables in
// turn. Were a cell's text copied into the cell around it, each level would handle the
// text of every level inside it again. So a cell's text is kept once, and the text
// around it holds a token in its place: the byte 0xFF, which UTF-8 never uses (the page
// and its address are made well-formed UTF-8 first), then the cell's number in five
// bytes from 0x80 to 0xBF. No byte of a token is white space, a line feed or "|", so a token
// passes every rule of the levels around it as the visible text it stands for (a cell
// that shows nothing gets no token); the page's own lines replace the tokens as they
// are written. In Markdown each cell level puts a backslash before every "|" inside
// it; a cell records its own level's, and the levels add up as tokens are replaced.
// Number 0 is no cell: it marks where a text rendered on its own was cut at the limit.

constexpr std::size_t kTokenLen = 6;
constexpr std::size_t kMaxCells = (std::size_t{1} << 30) - 1;

struct Cell {
  std::string text;            // white space collapsed, trimmed; "|" as written; tokens
  std::uint32_t escapes = 0;   // backslashes this level puts before each "|"
  std::size_t size = 0;        // bytes once written, without the backslashes of levels around it
  std::size_t pipes = 0;       // "|" in the text and in the cells inside it
};

// What the renders of one conversion share: its bounds, why it stopped, if it did, and
// the cell texts.
struct Budget {
  enum class Why : std::uint8_t { Running, Cut, Shown };
  detail::Meter* meter;
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
  Why why = Why::Running;
  bool probe = false;  // asks only whether anything shows: stops at the first visible line
  bool lost = false;   // cut where no token can mark the place: the page takes nothing more
  char lead = 0;       // the first byte of a token; 0: none are used
  std::vector<Cell> cells{};

  bool late() const { return meter->late(); }
  bool halted() const { return late() || why != Why::Running; }
  void spend(std::size_t bytes) { meter->spend(bytes); }
  // Once per node met.
  bool tick() { return meter->spend(detail::Meter::kNode) || halted(); }

  std::string token(std::size_t number) const {
    std::string t(1, lead);
    for (int shift = 24; shift >= 0; shift -= 6) t += static_cast<char>(0x80 | ((number >> shift) & 0x3F));
    return t;
  }
  std::size_t number_at(std::string_view text, std::size_t at) const {
    std::size_t n = 0;
    for (std::size_t k = 1; k < kTokenLen; ++k) n = (n << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
    return n;
  }

  // Appends the text with its tokens replaced and every "|" given `escapes` backslashes
  // (those of the levels around it); the cells inside add their own. With `at_mark`, it
  // stops at the mark of a cut and says so; otherwise the mark is copied.
  bool expand(std::string& out, std::string_view text, std::uint32_t escapes, bool at_mark) const {
    if (lead == 0 && escapes == 0) {
      out.append(text);
      return false;
    }
    const char specials[] = {lead == 0 ? '|' : lead, '|'};
    const std::string_view wanted(specials, escapes == 0 ? 1 : 2);
    std::size_t i = 0;
    while (i < text.size()) {
      const std::size_t j =
          std::min(wanted.size() == 1 ? text.find(wanted[0], i) : text.find_first_of(wanted, i), text.size());
      out.append(text, i, j - i);
      if (j == text.size()) break;
      if (text[j] == '|') {
        out.append(escapes, '\\').append(1, '|');
        i = j + 1;
        continue;
      }
      i = j + kTokenLen;
      const std::size_t number = number_at(text, j);
      if (number == 0) {
        if (at_mark) return true;
        out.append(text, j, kTokenLen);
        continue;
      }
      const Cell& c = cells[number - 1];
      if (expand(out, c.text, escapes + c.escapes, at_mark)) return true;
    }
    return false;
  }
};

// The written size of a text that holds tokens, counted as it grows.
struct Tally {
  std::size_t own = 0, own_pipes = 0;      // bytes of the text itself, tokens left out
  std::size_t inner = 0, inner_pipes = 0;  // of the cells its tokens stand for

  void add(const Budget& b, std::string_view text, bool pipes) {
    own += text.size();
    if (pipes) own_pipes += static_cast<std::size_t>(std::count(text.begin(), text.end(), '|'));
    if (b.lead == 0) return;
    for (std::size_t at = 0; (at = text.find(b.lead, at)) != std::string_view::npos; at += kTokenLen) {
      own -= kTokenLen;
      if (const std::size_t n = b.number_at(text, at); n != 0) {
        inner += b.cells[n - 1].size;
        inner_pipes += b.cells[n - 1].pipes;
      }
    }
  }
  std::size_t size(std::uint32_t escapes) const { return own + inner + (own_pipes + inner_pipes) * escapes; }
};

// One prefix of a line on its way out; the head is the outermost.
struct Pre {
  std::string_view text;
  const Pre* inner;
};

// A line that a stage keeps until it knows whether another line follows it: a line
// that ends in "\r" loses it then (which can leave it empty).
struct Held {
  std::vector<std::string> pre;  // outermost first
  std::string content;
};

struct Stage {
  enum class Kind : std::uint8_t { Root, Item, Quote };
  Kind kind = Kind::Root;
  // Input: blocks set off by one empty line (stripped, blank ones never arrive), or
  // one piece passed on as it is.
  bool join = true;
  bool any = false;        // some piece has passed
  bool piece_any = false;  // the current piece has passed a line that is not empty
  std::size_t trailing = 0;  // empty lines of the current piece not yet passed
  // Item: each run of line feeds halved, then a marker before the first line and its
  // width of spaces before the later ones (when `prefixed`).
  bool seen = false;
  std::size_t run = 0;
  bool prefixed = false;
  std::string first{}, further{};
  std::size_t index = 0;
  std::optional<Held> held{};
  bool forwarded = false;  // something went out to the next stage
};

enum class Kind : std::uint8_t { Leaf, Lines, Joined };

// Where a renderer's lines end up.
enum class Into : std::uint8_t {
  Page,  // the page's own text: tokens replaced, cleaned up as finish() does, line by line
  Text,  // a text of its own: the lines joined with "\n" as they come, tokens kept
  Cell,  // a cell: one line, white space collapsed and trimmed as it comes, tokens kept
};

bool is_cell(const El* el) { return el != nullptr && (el->name == "td" || el->name == "th") && !hidden(*el); }

class Renderer {
 public:
  Renderer(Budget& budget, Into into) : budget_(budget), into_(into) {}

  void push_root(bool join) { stages_.push_back(Stage{.kind = Stage::Kind::Root, .join = join}); }

  void blocks_into(const std::vector<Node>& nodes, const Ctx& ctx, std::uint32_t depth, bool skip_summary);
  void block_into(const El& el, const Ctx& ctx, std::uint32_t depth);
  std::string leaf(const El& el, const Ctx& ctx, std::uint32_t depth);
  Kind kind_of(const El& el, const Ctx& ctx, std::uint32_t depth) const;

  // The text written; for the page, the note of a cut is added.
  std::string take();

 private:
  void input(std::size_t k, const Pre* pre, std::string_view content);
  void halve(std::size_t k, const Pre* pre, std::string_view content);
  void prefix(std::size_t k, const Pre* pre, std::string_view content);
  void prefix_now(std::size_t k, const Pre* pre, std::string_view content);
  void prefix_held(std::size_t k, Held held, bool followed);
  void forward(std::size_t k, const Pre* pre, std::string_view content);
  void write(const Pre* pre, std::string_view content);
  void write_page(const Pre* pre, std::string_view content);
  void write_own(const Pre* pre, std::string_view content);
  void collapse(std::string_view text);
  void passed_limit();
  // Takes no more lines: past the limit, the page's cut reached, or given up.
  bool closed() const { return full_ || budget_.late() || (into_ == Into::Page && budget_.lost); }

  void push_item(bool join, std::string first = {}) {
    Stage s{.kind = Stage::Kind::Item, .join = join};
    if (!first.empty()) {
      s.prefixed = true;
      s.further.assign(first.size(), ' ');
      s.first = std::move(first);
    }
    stages_.push_back(std::move(s));
  }
  void push_quote() { stages_.push_back(Stage{.kind = Stage::Kind::Quote, .join = true}); }
  bool pop();

  // One piece for the innermost stage: its lines, the empty ones at its ends dropped.
  void begin_piece() { stages_.back().piece_any = false, stages_.back().trailing = 0; }
  void end_piece() { begin_piece(); }
  void lines(std::string_view text);
  void piece(std::string_view text) {
    budget_.spend(text.size());
    if (u::trim(text).empty()) return;
    begin_piece();
    lines(text);
    end_piece();
  }

  void list(const El& el, const Ctx& ctx, std::uint32_t depth);
  void definitions(const El& el, const Ctx& ctx, std::uint32_t depth);
  void quotation(const El& el, const Ctx& ctx, std::uint32_t depth);
  void details(const El& el, const Ctx& ctx, std::uint32_t depth);
  std::string table(const El& el, const Ctx& ctx, std::uint32_t depth);
  // A cell's text for its row: a token, or the text itself when tokens cannot be had.
  std::string cell(const El& el, const Ctx& ctx, std::uint32_t depth);
  // Whether a cell shows anything, found out by rendering it until its first visible line.
  bool shows(const El& el, const Ctx& ctx, std::uint32_t depth);
  // blocks() of the nodes as a text of its own, within this conversion's bounds; with
  // `halved`, each run of line feeds halved as a list item's text is.
  std::string nested(const std::vector<Node>& nodes, const Ctx& ctx, std::uint32_t depth, bool halved);

  Budget& budget_;
  Into into_;
  std::vector<Stage> stages_;
  std::string out_;
  std::string line_;         // scratch for one line of the page
  bool gap_ = false;         // an empty line is due before the next line of the page
  std::size_t written_ = 0;  // lines of a text or cell
  bool full_ = false;
  bool space_ = false;       // white space in a text or cell since its last visible byte
  bool shown_ = false;       // a text or cell has shown a visible byte
  Tally tally_;              // of a text or cell, collapsed
};

void Renderer::input(std::size_t k, const Pre* pre, std::string_view content) {
  Stage& s = stages_[k];
  if (s.join) {
    if (pre == nullptr && content.empty()) {
      if (s.piece_any) ++s.trailing;
      return;
    }
    if (!s.piece_any) {
      s.piece_any = true;
      if (s.any) halve(k, nullptr, {});
      s.any = true;
    }
    for (; s.trailing > 0; --s.trailing) halve(k, nullptr, {});
  }
  halve(k, pre, content);
}

// In an item every run of line feeds is halved, from the left: "\n\n" becomes "\n".
void Renderer::halve(std::size_t k, const Pre* pre, std::string_view content) {
  Stage& s = stages_[k];
  if (s.kind != Stage::Kind::Item) return prefix(k, pre, content);
  if (pre == nullptr && content.empty()) {
    ++s.run;
    return;
  }
  // A run of e empty lines between two lines is e + 1 line feeds, e before the first.
  std::size_t keep = s.seen ? s.run / 2 : (s.run + 1) / 2;
  s.run = 0;
  s.seen = true;
  for (; keep > 0; --keep) prefix(k, nullptr, {});
  prefix(k, pre, content);
}

void Renderer::prefix(std::size_t k, const Pre* pre, std::string_view content) {
  Stage& s = stages_[k];
  if (s.kind == Stage::Kind::Root || (s.kind == Stage::Kind::Item && !s.prefixed)) return forward(k, pre, content);
  if (s.held) {
    Held h = *std::move(s.held);
    s.held.reset();
    prefix_held(k, std::move(h), true);
  }
  if (content.ends_with('\r')) {
    Held h;
    for (const Pre* p = pre; p != nullptr; p = p->inner) h.pre.emplace_back(p->text);
    h.content = content;
    stages_[k].held = std::move(h);
    return;
  }
  prefix_now(k, pre, content);
}

void Renderer::prefix_held(std::size_t k, Held held, bool followed) {
  if (followed) held.content.pop_back();
  std::vector<Pre> chain(held.pre.size());
  for (std::size_t i = chain.size(); i-- > 0;)
    chain[i] = Pre{held.pre[i], i + 1 < chain.size() ? &chain[i + 1] : nullptr};
  prefix_now(k, chain.empty() ? nullptr : chain.data(), held.content);
}

void Renderer::prefix_now(std::size_t k, const Pre* pre, std::string_view content) {
  Stage& s = stages_[k];
  const bool empty = pre == nullptr && content.empty();
  std::string_view p;
  if (s.kind == Stage::Kind::Quote)
    p = empty ? ">" : "> ";
  else if (!empty)
    p = s.index == 0 ? std::string_view(s.first) : std::string_view(s.further);
  ++s.index;
  if (p.empty()) return forward(k, pre, content);
  const Pre head{p, pre};
  forward(k, &head, content);
}

void Renderer::forward(std::size_t k, const Pre* pre, std::string_view content) {
  if (k == 0) return write(pre, content);
  stages_[k].forwarded = true;
  input(k - 1, pre, content);
}

// Lines keep coming after a cut inside a text of its own: the text up to the cut still
// has to reach the page through every level around it. Only the page decides where the
// output ends (at the limit or at the mark), and a text past the limit takes no more.
void Renderer::write(const Pre* pre, std::string_view content) {
  if (closed()) return;
  std::size_t bytes = content.size();
  for (const Pre* p = pre; p != nullptr; p = p->inner) bytes += p->text.size();
  budget_.spend(bytes);
  switch (into_) {
    case Into::Page:
      return write_page(pre, content);
    case Into::Text:
    case Into::Cell:
      return write_own(pre, content);
  }
}

void Renderer::write_page(const Pre* pre, std::string_view content) {
  line_.clear();
  for (const Pre* p = pre; p != nullptr; p = p->inner) line_.append(p->text);
  const bool mark = budget_.expand(line_, content, 0, true);
  // Lines lose their trailing blanks, the first its leading ones too, so that the
  // text is final as it grows and the limit measures what is returned.
  const std::string_view kept = out_.empty() ? u::trim(line_) : u::trim_end(line_);
  if (kept.empty()) {
    gap_ = !out_.empty();
  } else {
    if (!out_.empty()) out_.append(gap_ ? "\n\n" : "\n");
    gap_ = false;
    out_.append(kept);
  }
  if (mark || out_.size() > budget_.max_bytes) {
    full_ = true;
    budget_.why = Budget::Why::Cut;
  }
}

// A text keeps its lines as they come; a cell keeps them collapsed into one line. Both
// measure their lines collapsed: that is the least they add to the page, since the
// levels around them may trim lines, collapse white space and drop empty lines, but
// keep every visible byte and some break between any two words.
void Renderer::write_own(const Pre* pre, std::string_view content) {
  if (written_++ > 0) {
    space_ = true;
    if (into_ == Into::Text) out_ += '\n';
  }
  for (const Pre* p = pre; p != nullptr; p = p->inner) collapse(p->text);
  collapse(content);
  if (budget_.probe && budget_.why == Budget::Why::Running && shown_) budget_.why = Budget::Why::Shown;
  if (tally_.size(0) > budget_.max_bytes) passed_limit();
}

// Counts a piece of a line as a cell shows it: its words, one space between any two.
// A cell keeps it so; a text keeps it as it is.
void Renderer::collapse(std::string_view text) {
  const bool cell = into_ == Into::Cell;
  if (!cell) out_.append(text);
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    while (j < text.size() && detail::ws_len(text, j) == 0) ++j;
    if (j > i) {
      if (space_ && shown_) {
        if (cell) out_ += ' ';
        tally_.own += 1;
      }
      space_ = false;
      shown_ = true;
      const std::string_view word = text.substr(i, j - i);
      if (cell) out_.append(word);
      tally_.add(budget_, word, true);
      i = j;
    }
    if (i < text.size()) {
      space_ = true;
      i += detail::ws_len(text, i);
    }
  }
}

// A text or cell that passes the limit stops there, and so does every text around it
// that passes it in turn. Each marks where it stopped: what the levels around it add
// after that point (a cell's closing " |", the "**" after a term) is not how the whole
// rendering goes on, and the page stops at the first mark it meets. Every text measures
// the least that it adds to the page, so the page is past the limit at any mark and the
// cut falls at the limit, inside the text before the mark.
void Renderer::passed_limit() {
  full_ = true;
  if (budget_.why == Budget::Why::Running) budget_.why = Budget::Why::Cut;
  if (budget_.lead != 0)
    out_ += budget_.token(0);
  else
    budget_.lost = true;
}

bool Renderer::pop() {
  const std::size_t k = stages_.size() - 1;
  if (stages_[k].held) {
    Held h = *std::move(stages_[k].held);
    stages_[k].held.reset();
    prefix_held(k, std::move(h), false);
  }
  const bool any = stages_[k].forwarded;
  stages_.pop_back();
  return any;
}

void Renderer::lines(std::string_view text) {
  for (std::size_t i = 0;;) {
    const std::size_t nl = text.find('\n', i);
    input(stages_.size() - 1, nullptr, text.substr(i, nl == std::string_view::npos ? nl : nl - i));
    if (nl == std::string_view::npos || closed()) return;
    i = nl + 1;
  }
}

std::string Renderer::take() {
  if (into_ != Into::Page || budget_.why != Budget::Why::Cut) return std::move(out_);
  // Cut at the limit, on a character boundary, and say so.
  std::size_t end = std::min(out_.size(), budget_.max_bytes);
  while (end > 0 && end < out_.size() && (static_cast<unsigned char>(out_[end]) & 0xC0) == 0x80) --end;
  out_.resize(u::trim_end(std::string_view(out_).substr(0, end)).size());
  if (!out_.empty()) out_.append("\n\n");
  return std::move(out_.append(CUT_NOTE));
}

// ---- Blocks ----

Kind Renderer::kind_of(const El& el, const Ctx& ctx, std::uint32_t depth) const {
  if (depth > MAX_DEPTH) return Kind::Leaf;
  const std::string_view name = el.name;
  if ((name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') || name == "hr" || name == "pre" ||
      name == "table")
    return Kind::Leaf;
  if (name == "ul" || name == "ol" || name == "menu" || name == "dl") return Kind::Lines;
  if (name == "blockquote" && ctx.markdown && ctx.quote_depth < MAX_QUOTE_DEPTH) return Kind::Lines;
  return Kind::Joined;
}

void Renderer::blocks_into(const std::vector<Node>& nodes, const Ctx& ctx, std::uint32_t depth, bool skip_summary) {
  std::string run;
  for (const Node& node : nodes) {
    if (budget_.tick()) return;
    if (skip_summary && named(node, "summary")) continue;
    const El* el = node.el();
    if (el != nullptr && is_block(el->name) && !hidden(*el)) {
      piece(tidy_lines(run));
      run.clear();
      block_into(*el, ctx, depth + 1);
    } else {
      detail::append_inline(run, node, ctx, depth + 1, budget_.meter);
    }
  }
  piece(tidy_lines(run));
}

void Renderer::block_into(const El& el, const Ctx& ctx, std::uint32_t depth) {
  switch (kind_of(el, ctx, depth)) {
    case Kind::Leaf:
      return piece(leaf(el, ctx, depth));
    case Kind::Lines:
      begin_piece();
      if (el.name == "dl")
        definitions(el, ctx, depth);
      else if (el.name == "blockquote")
        quotation(el, ctx, depth);
      else
        list(el, ctx, depth);
      return end_piece();
    case Kind::Joined:
      if (el.name == "details") return details(el, ctx, depth);
      return blocks_into(el.children, ctx, depth, false);
  }
}

std::string Renderer::leaf(const El& el, const Ctx& ctx, std::uint32_t depth) {
  if (depth > MAX_DEPTH) {
    std::string text;
    for (const Node& child : el.children) detail::append_text_of(text, child);
    budget_.spend(text.size());
    return collapse_ws(text);
  }
  const std::string_view name = el.name;
  if (name == "hr") return ctx.markdown ? "---" : "";
  if (name == "pre") {
    std::string code = code_block(el, ctx);
    budget_.spend(code.size());
    return code;
  }
  if (name == "table") return table(el, ctx, depth);
  std::string s = nested(el.children, ctx, depth, false);
  // Past the deadline nothing is kept, so the levels around stop copying too.
  if (budget_.late()) return {};
  budget_.spend(s.size());
  s = one_line(s);
  const std::string_view t = u::trim(s);
  if (t.empty() || !ctx.markdown) return std::string(t);
  return std::string(static_cast<std::size_t>(name[1] - '0'), '#') + " " + std::string(t);
}

void Renderer::list(const El& el, const Ctx& ctx, std::uint32_t depth) {
  const bool numbered = el.name == "ol";
  std::uint64_t n = numbered ? list_start(el) : 1;
  for (const Node& child : el.children) {
    if (budget_.tick()) return;
    if (const std::string* text = child.text()) {
      const std::string_view t = u::trim(*text);
      if (!t.empty()) lines(collapse_ws(t));
      continue;
    }
    const El& c = *child.el();
    if (hidden(c)) continue;
    if (c.name != "li") {
      push_item(kind_of(c, ctx, depth + 1) == Kind::Joined);
      block_into(c, ctx, depth + 1);
      pop();
      continue;
    }
    push_item(true, numbered ? std::to_string(n) + ". " : std::string("- "));
    blocks_into(c.children, ctx, depth + 1, false);
    if (pop() && numbered) ++n;
  }
}

void Renderer::definitions(const El& el, const Ctx& ctx, std::uint32_t depth) {
  for (const Node& child : el.children) {
    if (budget_.tick()) return;
    const El* c = child.el();
    if (c == nullptr || hidden(*c)) continue;
    if (ctx.markdown && c->name == "dt") {
      const std::string s = nested(c->children, ctx, depth + 1, true);
      if (budget_.late()) return;
      budget_.spend(s.size());
      const std::string_view t = u::trim(s);
      if (!t.empty()) lines("**" + std::string(t) + "**");
      continue;
    }
    push_item(true, ctx.markdown && c->name == "dd" ? ": " : "");
    blocks_into(c->children, ctx, depth + 1, false);
    pop();
  }
}

void Renderer::quotation(const El& el, const Ctx& ctx, std::uint32_t depth) {
  Ctx inner = ctx;
  ++inner.quote_depth;
  push_quote();
  blocks_into(el.children, inner, depth, false);
  pop();
}

void Renderer::details(const El& el, const Ctx& ctx, std::uint32_t depth) {
  for (const Node& child : el.children) {
    if (!named(child, "summary")) continue;
    std::string s = nested(child.el()->children, ctx, depth + 1, false);
    if (budget_.late()) return;
    budget_.spend(s.size());
    s = one_line(s);
    const std::string_view t = u::trim(s);
    if (t.empty()) continue;
    piece(ctx.markdown ? "**" + std::string(t) + "**" : s);
  }
  blocks_into(el.children, ctx, depth, true);
}

std::string Renderer::nested(const std::vector<Node>& nodes, const Ctx& ctx, std::uint32_t depth, bool halved) {
  Renderer sub(budget_, Into::Text);
  sub.push_root(!halved);
  if (halved) sub.push_item(true);
  sub.blocks_into(nodes, ctx, depth, false);
  if (halved) sub.pop();
  return sub.take();
}

std::string Renderer::cell(const El& el, const Ctx& ctx, std::uint32_t depth) {
  Renderer sub(budget_, Into::Cell);
  sub.push_root(true);
  sub.blocks_into(el.children, ctx, depth + 1, false);
  if (sub.out_.empty() || budget_.late()) return {};
  const std::uint32_t escapes = ctx.markdown ? 1 : 0;
  if (budget_.lead == 0 || budget_.cells.size() >= kMaxCells) {
    budget_.spend(sub.out_.size());
    std::string text;
    budget_.expand(text, sub.out_, escapes, false);
    return text;
  }
  budget_.cells.push_back(Cell{.text = std::move(sub.out_),
                               .escapes = escapes,
                               .size = sub.tally_.size(escapes),
                               .pipes = sub.tally_.own_pipes + sub.tally_.inner_pipes});
  return budget_.token(budget_.cells.size());
}

bool Renderer::shows(const El& el, const Ctx& ctx, std::uint32_t depth) {
  Budget probe{.meter = budget_.meter, .probe = true, .lead = budget_.lead};
  Renderer sub(probe, Into::Cell);
  sub.push_root(true);
  sub.blocks_into(el.children, ctx, depth + 1, false);
  return probe.why == Budget::Why::Shown || !sub.out_.empty();
}

std::string Renderer::table(const El& el, const Ctx& ctx, std::uint32_t depth) {
  const bool running = !budget_.halted();
  TableParts parts;
  collect_rows(el, parts);
  // The caption comes first in the output wherever it stands, so it is rendered first:
  // a cut among the rows then finds it whole.
  std::string caption;
  if (parts.caption != nullptr) {
    caption = one_line(nested(parts.caption->children, ctx, depth + 1, false));
    if (u::trim(caption).empty()) caption.clear();
  }
  if (budget_.late()) return {};
  std::vector<std::vector<std::string>> rows;
  std::size_t width = 0;
  std::size_t next = 0;
  for (; next < parts.rows.size() && !budget_.halted(); ++next) {
    std::vector<std::string> cells;
    bool any = false;
    for (const Node& child : parts.rows[next]->children) {
      if (!is_cell(child.el())) continue;
      cells.push_back(cell(*child.el(), ctx, depth));
      any = any || !cells.back().empty();
    }
    if (!any) continue;
    width = std::max(width, cells.size());
    rows.push_back(std::move(cells));
  }
  // Cut inside this table: the rows after the cut are never written, but what stands
  // before the cut may depend on them. A cut in the caption leaves no row written, and
  // the caption is trimmed when some row shows; a cut in a row leaves the rows before
  // it padded to the width of the widest row that shows, wherever it is. Whether a row
  // shows is enough to know either.
  if (running && budget_.why == Budget::Why::Cut && !budget_.lost) {
    for (; next < parts.rows.size() && !budget_.late(); ++next) {
      std::vector<const El*> cells;
      for (const Node& child : parts.rows[next]->children)
        if (is_cell(child.el())) cells.push_back(child.el());
      if (!rows.empty() && cells.size() <= width) continue;
      const bool any = std::any_of(cells.begin(), cells.end(), [&](const El* c) { return shows(*c, ctx, depth); });
      if (any && rows.empty()) return std::string(u::trim(caption));
      if (any) width = cells.size();
    }
  }
  if (budget_.late()) return {};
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

// Pages and addresses are read as UTF-8, ill-formed bytes as U+FFFD (a fetched page is
// decoded so already): then no byte of them is 0xFF, which marks the cell tokens.
std::string_view well_formed(std::string_view text, std::string& fixed) {
  if (u::valid_utf8(text)) return text;
  fixed = u::lossy(text);
  return fixed;
}

std::expected<std::string, Late> render(std::string_view html, const Ctx& ctx, const Bounds& bounds) {
  detail::Meter meter(bounds.deadline, bounds.now);
  if (meter.read()) return std::unexpected(Late{});
  Budget budget{.meter = &meter, .max_bytes = bounds.max_bytes, .lead = '\xFF'};
  std::string fixed;
  const std::vector<Node> nodes = detail::parse(well_formed(html, fixed), meter);
  if (meter.late()) return std::unexpected(Late{});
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
  Renderer r(budget, Into::Page);
  r.push_root(true);
  r.blocks_into(*chosen, ctx, 0, false);
  if (meter.late()) return std::unexpected(Late{});
  return r.take();
}

Ctx markdown_ctx(std::string_view base) {
  std::string fixed;
  return Ctx{.base = std::string(well_formed(base, fixed)), .quote_depth = 0, .markdown = true};
}
Ctx text_ctx() { return Ctx{.base = {}, .quote_depth = 0, .markdown = false}; }

}  // namespace

std::expected<std::string, Late> to_markdown(std::string_view html, std::string_view base, const Bounds& bounds) {
  return render(html, markdown_ctx(base), bounds);
}

std::expected<std::string, Late> to_text(std::string_view html, const Bounds& bounds) {
  return render(html, text_ctx(), bounds);
}

std::string to_markdown(std::string_view html, std::string_view base) { return *render(html, markdown_ctx(base), {}); }

std::string to_text(std::string_view html) { return *render(html, text_ctx(), {}); }

std::string blocks(const std::vector<Node>& nodes, const Ctx& ctx, std::uint32_t depth) {
  detail::Meter meter;
  Budget budget{.meter = &meter};
  Renderer r(budget, Into::Text);
  r.push_root(true);
  r.blocks_into(nodes, ctx, depth, false);
  return r.take();
}

std::string block(const El& el, const Ctx& ctx, std::uint32_t depth) {
  detail::Meter meter;
  Budget budget{.meter = &meter};
  Renderer r(budget, Into::Text);
  const Kind kind = r.kind_of(el, ctx, depth);
  if (kind == Kind::Leaf) return r.leaf(el, ctx, depth);
  r.push_root(kind == Kind::Joined);
  r.block_into(el, ctx, depth);
  return r.take();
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
