// The text-level pieces of the HTML reader and renderers: character references, the
// charset sniff, the line helpers, link resolution, and trees far deeper than any page.
// Whole pages and fragments are checked against golden files (html_golden_test.cpp).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <string_view>

#include "quor_remote/unicode.hpp"
#include "quor_web/html.hpp"
#include "quor_web/html_detail.hpp"

namespace quor_web::html {
namespace {

struct Case {
  std::string_view in;
  std::string_view want;
};

TEST(HtmlEntities, References) {
  const std::string long_name(40, 'a');
  const Case cases[] = {
      {"no references", "no references"},
      {"&amp;", "&"},
      {"&amp", "&"},  // the semicolon is optional
      {"&ampx", "&ampx"},
      {"&AMP;", "&AMP;"},  // names are case-sensitive
      {"&amp;lt;", "&lt;"},  // decoded once
      {"&#65;&#x42;&#X43;", "ABC"},
      {"&#0065", "A"},
      {"&#0;", "\uFFFD"},
      {"&#xD800;", "\uFFFD"},
      {"&#x110000;", "\uFFFD"},
      {"&#xFFFFFFFF;", "\uFFFD"},
      {"&#4294967296;", "&#4294967296;"},  // does not fit in 32 bits
      {"&#x;", "&#x;"},
      {"&#;", "&#;"},
      {"&#12a;", "&#12a;"},
      {"& b", "& b"},
      {"&;", "&;"},
      {"a&&lt;", "a&<"},
      {"&copy 2024", "\u00A9 2024"},
      {"&copy2024", "&copy2024"},  // the name runs on through the digits
      {"x&nbsp;y", "x\u00A0y"},
      {"&ensp;&emsp;&thinsp;", "   "},
      {"a&shy;b&zwj;c&zwnj;d&lrm;e&rlm;f", "abcdef"},
      {"&hellip;&mdash;&euro;&rarr;", "\u2026\u2014\u20AC\u2192"},
      {"&lt;p&gt; &quot;q&quot; &apos;", "<p> \"q\" '"},
      {"&unknown; stays", "&unknown; stays"},
      {"caf\xC3\xA9&amp;\xED\x95\x9C", "caf\xC3\xA9&\xED\x95\x9C"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_entities(c.in), c.want) << c.in;
}

// A reference is looked for in the next 32 characters only; a name that fills them
// is a reference only when it is the whole rest of the text.
TEST(HtmlEntities, Window) {
  const std::string pad31(31, '0');
  const std::string pad29(29, '0');
  EXPECT_EQ(decode_entities("&#" + pad29 + "65"), "A");          // 32 name characters, then the end
  EXPECT_EQ(decode_entities("&#" + pad29 + "65;"), "&#" + pad29 + "65;");  // the ";" is the 33rd character
  EXPECT_EQ(decode_entities("&#" + pad31 + "65"), "&#" + pad31 + "65");  // 34 characters to the end
  EXPECT_EQ(decode_entities("&#" + pad31 + "65;"), "&#" + pad31 + "65;");  // no stop within 32
  const std::string letters(40, 'a');
  EXPECT_EQ(decode_entities("&" + letters + "&amp;"), "&" + letters + "&");
}

TEST(HtmlEntities, Table) {
  EXPECT_EQ(entity("amp"), "&");
  EXPECT_EQ(entity("shy"), "");
  EXPECT_EQ(entity("Amp"), std::nullopt);
  EXPECT_EQ(entity("#65"), std::nullopt);  // numbers are not names
}

TEST(HtmlCharset, Declared) {
  const struct {
    std::string_view in;
    std::optional<std::string> want;
  } cases[] = {
      {"<meta charset='EUC-KR'>", "euc-kr"},
      {"<meta content='text/html; charset=utf-8'>", "utf-8"},
      {"<META CHARSET=\"\"Windows-1252\">", "windows-1252"},
      {"<meta charset=shift_jis>", "shift_jis"},
      {"<p>charset=x-user-defined;</p><meta charset=utf-8>", "x-user-defined"},  // the first wins, anywhere
      {"<meta charset=\" euc-kr \">", "euc-kr"},
      {"<meta charset='\t\nutf-8'>", "utf-8"},
      {"<meta charset= utf-8>", std::nullopt},
      {"<meta charset=\"  \">", std::nullopt},
      {"<meta charset=", std::nullopt},
      {"<meta charset=\"'\"", std::nullopt},
      {"<meta charset=>", std::nullopt},
      {"<meta http-equiv=content-type>", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(meta_charset(c.in), c.want) << c.in;
}

// Nesting far past the open-element limit: the reader stays flat, the renderers stay
// within their depth, and the tree is no deeper than the limit (so tearing it down
// does not recurse deeply either).
TEST(HtmlDepth, TenThousandNested) {
  for (std::string_view tag : {"div", "span", "blockquote", "li", "b", "td"}) {
    std::string page;
    for (int k = 0; k < 10000; ++k) page += "<" + std::string(tag) + ">";
    page += "deep &amp; down";
    for (int k = 0; k < 10000; ++k) page += "</" + std::string(tag) + ">";
    const auto nodes = parse(page);
    std::size_t depth = 0;
    for (const Node* n = nodes.empty() ? nullptr : &nodes.front(); n != nullptr && n->el() != nullptr;) {
      ++depth;
      const auto& kids = n->el()->children;
      n = kids.empty() ? nullptr : &kids.front();
    }
    EXPECT_LE(depth, MAX_OPEN + 1) << tag;
    EXPECT_NE(to_markdown(page, "https://h/").find("deep & down"), std::string::npos) << tag;
    EXPECT_NE(to_text(page).find("deep & down"), std::string::npos) << tag;
  }
}

// Past the depth limit a block renders as its collapsed text. The reader never nests
// that deep, so the tree is built by hand.
TEST(HtmlDepth, DeepBlocksBecomeText) {
  const auto el = [](std::string name, std::vector<Node> children) {
    return Node(El{.name = std::move(name), .attrs = {}, .children = std::move(children)});
  };
  const std::vector<Node> content = {el("h1", {Node("a")}), el("ul", {el("li", {Node("b")})})};
  EXPECT_EQ(finish(blocks(content, Ctx{}, 0)), "# a\n\n- b");
  Node deep = el("div", content);
  for (int k = 0; k < 203; ++k) deep = el("div", {std::move(deep)});
  // The 201st div is past the limit: everything in it is one run of text.
  EXPECT_EQ(finish(blocks({deep}, Ctx{}, 0)), "ab");
}

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int k = 0; k < times; ++k) out += piece;
  return out;
}

// Pages whose nesting multiplies the output: every line of the innermost level is
// indented by all the levels around it. The text is written once, so it grows with
// the output, and a conversion with a limit stops there and says so.
TEST(HtmlBounds, DeepNestingIsCutAtTheLimit) {
  const std::string items = repeat("<li>x", 2000);
  const struct {
    std::string_view name;
    std::string page;
  } pages[] = {
      {"numbered", repeat("<ol start=18446744073709551615><li>", 100) + items},
      {"bulleted", repeat("<ul><li>", 100) + items},
      {"definitions", repeat("<dl><dd>", 100) + repeat("<dd>x", 2000)},
      {"quotations", repeat("<blockquote>", 150) + repeat("<p>x</p>", 2000)},
      {"mixed", repeat("<ul><li><blockquote><dl><dd>", 30) + repeat("<p>x<br>y</p>", 2000)},
  };
  constexpr std::size_t kLimit = 64 * 1024;
  for (const auto& p : pages) {
    for (const bool md : {true, false}) {
      const std::string whole = md ? to_markdown(p.page, "https://h/") : to_text(p.page);
      const Bounds bounds{.max_bytes = kLimit, .deadline = std::nullopt};
      const auto cut = md ? to_markdown(p.page, "https://h/", bounds) : to_text(p.page, bounds);
      ASSERT_TRUE(cut) << p.name;
      if (whole.size() <= kLimit) {
        EXPECT_EQ(*cut, whole) << p.name << md;
        continue;
      }
      ASSERT_TRUE(cut->ends_with(std::string("\n\n") + std::string(CUT_NOTE))) << p.name << md;
      const std::string kept = cut->substr(0, cut->size() - CUT_NOTE.size() - 2);
      EXPECT_LE(kept.size(), kLimit) << p.name << md;
      EXPECT_GT(kept.size(), kLimit - 4096) << p.name << md;
      EXPECT_TRUE(whole.starts_with(kept)) << p.name << md;
    }
  }
  // Every item line carries one marker or indent per level, and nothing more.
  const std::string bulleted = to_markdown(pages[1].page, "https://h/");
  EXPECT_EQ(bulleted.size(), 2000u * (2 * 100 + 2) - 1);
  EXPECT_TRUE(bulleted.starts_with(repeat("- ", 100) + "x\n" + repeat("  ", 99) + "- x\n"));
  // Past eight levels a quotation adds no further prefix.
  EXPECT_TRUE(to_markdown(pages[3].page, "https://h/").starts_with(repeat("> ", 8) + "x\n" + repeat("> ", 7) + ">\n"));
}

// The deadline holds through the conversion: once it has passed, the conversion gives
// up instead of handing back a text, whatever the size of the page.
TEST(HtmlBounds, PastTheDeadline) {
  const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  const auto future = std::chrono::steady_clock::now() + std::chrono::hours(1);
  for (const std::string& page : {std::string("<p>a</p>"), repeat("<ul><li>", 100) + repeat("<li>x", 5000)}) {
    EXPECT_FALSE(to_markdown(page, "https://h/", Bounds{.deadline = past}));
    EXPECT_FALSE(to_text(page, Bounds{.deadline = past}));
    EXPECT_EQ(to_markdown(page, "https://h/", Bounds{.deadline = future}), to_markdown(page, "https://h/"));
    EXPECT_EQ(to_text(page, Bounds{.deadline = future}), to_text(page));
  }
}

// A clock that is on time at its first reading, as the conversion starts, and an hour
// late at every reading after that: a conversion gives up exactly when it looks at the
// clock again while it reads or renders the page.
constexpr auto kClockStart = std::chrono::steady_clock::time_point{} + std::chrono::hours(24);
int g_clock_reads = 0;
std::chrono::steady_clock::time_point second_reading_late() {
  return kClockStart + std::chrono::hours(g_clock_reads++ == 0 ? 0 : 1);
}

// The clock is read by the work done, not by the nodes met: pages of few nodes and
// lines but megabytes of text, however it is nested, notice a deadline that passes
// while they are rendered, and pages whose megabytes render to nothing notice it while
// they are read.
TEST(HtmlBounds, DeadlineReadByWorkDone) {
  const std::string words = repeat("word ", 400'000);  // 2 MB on one line
  const struct {
    std::string_view name;
    std::string page;
    bool late;
  } pages[] = {
      {"deep tables", repeat("<table><tr><td>", 66) + words, true},
      {"deep tables, text at every level", repeat("<table><tr><td>" + repeat("word ", 6'000), 66), true},
      {"paragraph", "<p>" + words + "</p>", true},
      {"code block", "<pre>" + words + "</pre>", true},
      {"heading", "<h2>" + words + "</h2>", true},
      {"emphasis", repeat("<b>", 100) + words, true},
      {"link text", "<a href=/x>" + words + "</a>", true},
      {"comments", repeat("<!-- a comment -->", 120'000), true},
      {"script", "<script>" + words + "</script>", true},
      {"declarations", repeat("<!x>", 500'000), true},
      {"small page", "<table><tr><td>a</td></tr></table><p>b</p>", false},
  };
  for (const auto& p : pages) {
    for (const bool md : {true, false}) {
      const Bounds bounds{.deadline = kClockStart + std::chrono::minutes(1), .now = &second_reading_late};
      g_clock_reads = 0;
      const auto got = md ? to_markdown(p.page, "https://h/", bounds) : to_text(p.page, bounds);
      EXPECT_EQ(!got.has_value(), p.late) << p.name << (md ? " (Markdown)" : " (text)");
    }
  }
}

std::chrono::steady_clock::time_point counted_never_late() {
  ++g_clock_reads;
  return kClockStart;
}

// One start tag of megabytes of attributes is work like any other: the clock is read
// while they are read, and what the conversion keeps of them is what it looks at (the
// first of each name it reads), not a copy of every one.
TEST(HtmlBounds, OneTagOfMegabytesOfAttributes) {
  const struct {
    std::string_view name;
    std::string page;
  } pages[] = {
      {"one name again and again", "<p " + repeat("a=v ", 1'300'000) + ">text</p>"},
      {"names never read", [] {
         std::string out = "<p";
         for (int k = 0; k < 600'000; ++k) out += " a" + std::to_string(k) + "=v";
         return out + ">text</p>";
       }()},
      {"names read, repeated", "<a " + repeat("href=/x title=t class=c ", 220'000) + ">text</a>"},
      {"quoted values, no end", "<p " + repeat("a='v' ", 900'000)},
  };
  for (const auto& p : pages) {
    for (const bool md : {true, false}) {
      const Bounds bounds{.deadline = kClockStart + std::chrono::minutes(1), .now = &second_reading_late};
      g_clock_reads = 0;
      const auto got = md ? to_markdown(p.page, "https://h/", bounds) : to_text(p.page, bounds);
      EXPECT_FALSE(got) << p.name << (md ? " (Markdown)" : " (text)");
    }
    // Never late, the clock is still read as the tag is read: at least once a megabyte.
    g_clock_reads = 0;
    detail::Meter unhurried(kClockStart + std::chrono::minutes(1), &counted_never_late);
    const auto nodes = detail::parse(p.page, unhurried);
    EXPECT_GE(g_clock_reads, static_cast<int>(p.page.size() >> 20)) << p.name;
    ASSERT_FALSE(nodes.empty()) << p.name;
    const El* el = nodes.front().el();
    ASSERT_NE(el, nullptr) << p.name;
    EXPECT_LE(el->attrs.size(), 3u) << p.name;
  }
}

// A cut inside a text that is rendered on its own before it joins the page (a table
// cell, a caption, a heading, a summary, a term) keeps everything before it: the page
// up to the limit, exactly as the whole rendering begins, then the note.
TEST(HtmlBounds, CutInsideNestedTexts) {
  const std::string links = repeat("<a href=/l>linked words</a> and text ", 1'000);
  const struct {
    std::string_view name, open, close;
  } wrappers[] = {
      {"division", "<div>", "</div>"},
      {"cell", "<table><tr><td>", "</td></tr></table>"},
      {"header cell, more cells", "<table><tr><th>h</th><th>", "</th><th>t</th></tr><tr><td>x</td></tr></table>"},
      // The rows before the cut are as wide as the widest row that shows, after it too.
      {"second row, wider rows after it", "<table><tr><td>a</td></tr><tr><td>",
       "</td></tr><tr><td> </td><td></td><td><br></td></tr><tr><td>b</td><td> </td></tr></table>"},
      {"caption after the rows", "<table><tr><td>", "</td></tr><caption>cap</caption></table>"},
      {"caption", "<table><caption>", "</caption><tr><td>a</td></tr></table>"},
      // In text, an empty first cell leads the caption with a tab, which goes when rows show.
      {"caption led by an empty cell", "<table><caption><table><tr><td></td><td>",
       "</td></tr></table></caption><tr><td>a</td></tr></table>"},
      {"cell of a cell", "<table><tr><td>a</td><td><table><tr><td>b|c</td></tr><tr><td>",
       "</td></tr></table></td></tr><tr><td>1</td><td>2</td><td>3</td></tr></table>"},
      {"cell in a list item", "<ul><li>a<table><tr><td>x|y</td><td><blockquote>",
       "</blockquote></td></tr></table></li></ul>"},
      {"heading", "<h2>", "</h2>"},
      {"summary", "<details><summary>", "</summary><p>body</p></details>"},
      {"term", "<dl><dt>", "</dt><dd>def</dd></dl>"},
  };
  constexpr std::size_t kLimit = 16 * 1024;
  for (const auto& w : wrappers) {
    const std::string page = "<p>before</p>" + std::string(w.open) + links + std::string(w.close) + "<p>after</p>";
    for (const bool md : {true, false}) {
      const std::string how = std::string(w.name) + (md ? " (Markdown)" : " (text)");
      const std::string whole = md ? to_markdown(page, "https://h/") : to_text(page);
      ASSERT_GT(whole.size(), kLimit) << how;
      const Bounds bounds{.max_bytes = kLimit, .deadline = std::nullopt};
      const auto cut = md ? to_markdown(page, "https://h/", bounds) : to_text(page, bounds);
      ASSERT_TRUE(cut) << how;
      ASSERT_TRUE(cut->ends_with("\n\n" + std::string(CUT_NOTE))) << how;
      const std::string kept = cut->substr(0, cut->size() - CUT_NOTE.size() - 2);
      EXPECT_LE(kept.size(), kLimit) << how;
      EXPECT_GT(kept.size(), kLimit - 4096) << how;
      EXPECT_TRUE(whole.starts_with(kept)) << how;
    }
  }
}

// Small random pages of the shapes whose texts are rendered on their own before they
// join the page (cells, captions, headings, summaries, terms), nested in one another
// and in lists and quotations, around short runs of lines: inline markup, "|",
// multi-byte characters, white space of every kind and lines of nothing else.
class PageMaker {
 public:
  explicit PageMaker(std::uint32_t seed) : rng_(seed) {}

  std::string page() { return phrase(0) + nest(pick(1, 3)) + (chance(30) ? "<p>" + phrase(0) + "</p>" : ""); }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(int percent) { return pick(1, 100) <= percent; }

  std::string words() {
    static constexpr std::string_view kWords[] = {
        "a",  "bc",   "x|y",   "\xea\xb0\x80", "\xc3\xa9", "|",   " ",          "  d ",
        "\t", "\n",   "e\n f", "\xc2\xa0",     "r\r\n",    "\xe3\x80\x80", " \n\t\n "};
    std::string out;
    for (int n = pick(0, 2); n > 0; --n) out += kWords[pick(0, static_cast<int>(std::size(kWords)) - 1)];
    return out;
  }

  std::string phrase(int depth) {
    std::string out = words();
    if (depth < 2 && chance(40)) {
      switch (pick(0, 3)) {
        case 0: out += "<b>" + phrase(depth + 1) + "</b>"; break;
        case 1: out += "<a href=/l>" + phrase(depth + 1) + "</a>"; break;
        case 2: out += "<code>" + words() + "</code>"; break;
        default: out += "<br>"; break;
      }
      out += words();
    }
    return out;
  }

  std::string blank() {
    static constexpr std::string_view kBlank[] = {"", " ", "\t", "\xc2\xa0", "\xe3\x80\x80 ", "\r"};
    return std::string(kBlank[pick(0, static_cast<int>(std::size(kBlank)) - 1)]);
  }

  // A few lines of content; blank lines the most often.
  std::string lines() {
    switch (pick(0, 5)) {
      case 0: case 1: return "<pre>" + words() + "\n" + blank() + "\n" + words() + "\n" + blank() + "</pre>";
      case 2: return "<pre>" + words() + "\n" + words() + "\n" + words() + "</pre>";
      case 3: return "<p>" + phrase(0) + "</p><p>" + phrase(0) + "</p>";
      case 4: return phrase(0) + "<br>" + phrase(0) + "<br>" + phrase(0);
      default: return "<ol><li>" + phrase(0) + "<li>" + phrase(0) + "</ol>";
    }
  }

  // Levels of containers around some lines, with text beside them at every level;
  // terms the most often, as only they hand on their lines one by one.
  std::string nest(int levels) {
    if (levels == 0) return lines();
    const std::string inner = phrase(0) + nest(levels - 1) + (chance(30) ? lines() : "");
    switch (pick(0, 10)) {
      case 0: case 1: case 2: case 3: return "<dl><dt>" + inner + "</dt><dd>" + phrase(0) + "</dd></dl>";
      case 4: return "<h2>" + inner + "</h2>";
      case 5: return "<details><summary>" + inner + "</summary>" + phrase(0) + "</details>";
      case 6: return "<table><caption>" + inner + "</caption><tr><td>" + phrase(0) + "</td></tr></table>";
      case 7:
        return "<table><tr><th>" + phrase(0) + "</th><td>" + inner + "</td></tr>" +
               (chance(50) ? "<tr><td>" + phrase(0) + "<td>" + phrase(0) + "<td>" + phrase(0) : "") + "</table>";
      case 8: return "<table><tr><td><h3>" + inner + "</h3></td></tr></table>";
      case 9: return "<ul><li>" + inner + "</li><li>" + phrase(0) + "</li></ul>";
      default: return "<blockquote>" + inner + "</blockquote>";
    }
  }

  std::mt19937 rng_;
};

// What a conversion held to `limit` bytes gives: the whole rendering when it fits;
// otherwise its beginning up to the limit (on a character boundary, without the white
// space before the cut) and the note.
std::string held_to(std::string_view whole, std::size_t limit) {
  if (whole.size() <= limit) return std::string(whole);
  while (limit > 0 && (static_cast<unsigned char>(whole[limit]) & 0xC0) == 0x80) --limit;
  const std::string_view kept = quor_remote::unicode::trim_end(whole.substr(0, limit));
  return kept.empty() ? std::string(CUT_NOTE) : std::string(kept) + "\n\n" + std::string(CUT_NOTE);
}

// Held to every size from nothing to the whole, both forms of the page keep exactly
// what held_to() says.
void expect_held_at_every_size(const std::string& page) {
  for (const bool md : {true, false}) {
    const std::string whole = md ? to_markdown(page, "https://h/") : to_text(page);
    for (std::size_t limit = 0; limit <= whole.size(); ++limit) {
      const Bounds bounds{.max_bytes = limit, .deadline = std::nullopt};
      const auto held = md ? to_markdown(page, "https://h/", bounds) : to_text(page, bounds);
      ASSERT_TRUE(held);
      ASSERT_EQ(*held, held_to(whole, limit)) << (md ? "Markdown" : "text") << ", limit " << limit << ": " << page;
    }
  }
}

// At every size, a conversion keeps exactly the beginning of the whole rendering, and
// notes a cut only when something was left out: however texts rendered on their own
// nest, none of them stops before the page has passed the limit, and nothing that the
// levels around a stopped text add after it reaches the page.
TEST(HtmlBounds, HeldToAnySizeKeepsTheBeginningOfTheWhole) {
  for (std::uint32_t seed = 0; seed < 256; ++seed) {
    expect_held_at_every_size(PageMaker(seed).page());
    if (HasFatalFailure()) return;
  }
}

// A page may hold bytes that UTF-8 never uses, every one of them, even where nothing of
// it shows (here in a comment): the cut still falls at the limit, as the whole
// rendering begins.
TEST(HtmlBounds, BytesThatUtf8NeverUsesLeaveTheCutWhereItWas) {
  const std::string marks = "<!--\xFF\xFE\xFD\xFC\xFB\xFA\xF9\xF8\xF7\xF6\xF5\xC1\xC0-->";
  for (std::uint32_t seed = 0; seed < 64; ++seed) {
    expect_held_at_every_size(marks + PageMaker(seed).page());
    if (HasFatalFailure()) return;
  }
  // In the page's text such bytes read as U+FFFD, in the address for links as well.
  EXPECT_EQ(to_text("<p>a\xFF" "b\xC0</p>"), "a\uFFFD" "b\uFFFD");
  EXPECT_EQ(to_markdown("<a href=x>l</a>", "https://h/\xFE/"), "[l](https://h/\uFFFD/x)");
}

TEST(HtmlLines, TidyPrefixFinish) {
  EXPECT_EQ(tidy_lines("  a   b \n\n c\t d  "), "a b\n\nc\t d");
  EXPECT_EQ(prefix_lines("a\r\n\nb\n", "- ", "  "), "- a\n\n  b");
  EXPECT_EQ(prefix_lines("", "- ", "  "), "");
  EXPECT_EQ(prefix_lines("\nb", "1. ", "   "), "\n   b");
  // Trailing white space (no-break and ideographic spaces too) goes, one empty line of
  // a run stays, and the ends are trimmed.
  EXPECT_EQ(finish("\n\n a \xC2\xA0\r\n\n\n\nb\xE3\x80\x80\n  \n\nc\n\n"), "a\n\nb\n\nc");
}

TEST(HtmlInline, Helpers) {
  EXPECT_EQ(collapse_ws("  a \n b "), " a b ");
  EXPECT_EQ(collapse_ws("a\xC2\xA0\xE3\x80\x80\xE2\x80\xAF" "b\xE2\x80\x8B" "c"), "a b\xE2\x80\x8B" "c");  // ZWSP is no space
  EXPECT_EQ(collapse_ws("\xC2\xFF x"), "\xC2\xFF x");  // broken bytes are copied
  EXPECT_EQ(wrap("**", "\tx\t"), "**x**");  // only a plain space is kept outside
  EXPECT_EQ(wrap("*", " x "), " *x* ");
}

TEST(HtmlInline, Resolve) {
  const struct {
    std::string_view base, ref;
    std::optional<std::string> want;
  } cases[] = {
      {"https://h/a/b", "../x", "https://h/x"},
      {"https://h/a/b", "  ", std::nullopt},
      {"https://h/a/b", "DATA:text/html,x", std::nullopt},
      {"https://h/a/b", "vbscript:x", std::nullopt},
      {"https://h/a/b", "MailTo:a@b", "MailTo:a@b"},
      {"https://h/a/b", "#frag", "#frag"},
      {"https://h/a/b", "//cdn/x.png", "https://cdn/x.png"},
      {"https://h/a/b", "ftp://f/x", "ftp://f/x"},
      {"", "rel/x", "rel/x"},      // no page address: as written
      {"not a url", "rel/x", "rel/x"},  // a base without a scheme joins to nothing
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(c.base, c.ref), c.want) << c.base << " + " << c.ref;
}

TEST(HtmlInline, Hidden) {
  const auto first = [](std::string_view html) { return *parse(html).front().el(); };
  EXPECT_TRUE(hidden(first("<template>x</template>")));
  EXPECT_TRUE(hidden(first("<p hidden=false>x</p>")));
  EXPECT_TRUE(hidden(first("<p style='color:red;VISIBILITY:\xC2\xA0hidden'>x</p>")));
  EXPECT_FALSE(hidden(first("<p aria-hidden=false aria-hidden=true>x</p>")));
  EXPECT_FALSE(hidden(first("<p style='visibility:visible'>x</p>")));
  EXPECT_EQ(attr(first("<p a=1 a=2>"), "a"), "1");
}

}  // namespace
}  // namespace quor_web::html
