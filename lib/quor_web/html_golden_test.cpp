// Pages and fragments under testdata/html against their expected renderings, one
// expected file per view beside each input:
//   <case>.tree         the parsed tree (see dump below)
//   <case>.md, .txt     to_markdown with the address https://h/a/b, and to_text
//   <case>.inline.md    the first top-level node through the inline layer at depth 1
//   <case>.inline.txt   the same in plain-text mode
// QUOR_HTML_UPDATE_GOLDEN=1 rewrites the expected files that exist instead of comparing;
// review the diff before committing it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "quor_web/html.hpp"

namespace quor_web::html {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBase = "https://h/a/b";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string quoted(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// One line per node, two spaces of indent per level: an element as its name and
// attributes (name=value, values quoted), a text node quoted.
void dump(const std::vector<Node>& nodes, int level, std::string& out) {
  for (const Node& n : nodes) {
    out.append(static_cast<std::size_t>(2 * level), ' ');
    if (const El* el = n.el()) {
      out += el->name;
      for (const auto& [k, v] : el->attrs) out += " " + k + "=" + quoted(v);
      out += '\n';
      dump(el->children, level + 1, out);
    } else {
      out += quoted(*n.text()) + "\n";
    }
  }
}

std::string view(const std::string& kind, const std::string& html) {
  if (kind == ".tree") {
    std::string out;
    dump(parse(html), 0, out);
    return out;
  }
  if (kind == ".md") return to_markdown(html, kBase);
  if (kind == ".txt") return to_text(html);
  const auto nodes = parse(html);
  if (nodes.empty()) return "(no node)";
  const Ctx ctx{.base = kind == ".inline.md" ? std::string(kBase) : std::string(), .markdown = kind == ".inline.md"};
  return inline_(nodes.front(), ctx, 1);
}

TEST(HtmlGolden, Files) {
  const bool update = std::getenv("QUOR_HTML_UPDATE_GOLDEN") != nullptr;
  int inputs = 0;
  for (const auto& e : fs::recursive_directory_iterator("testdata/html")) {
    if (e.path().extension() != ".html") continue;
    ++inputs;
    SCOPED_TRACE(e.path().string());
    const std::string html = slurp(e.path());
    int views = 0;
    for (const std::string kind : {".tree", ".md", ".txt", ".inline.md", ".inline.txt"}) {
      fs::path expected = e.path();
      expected.replace_extension(kind);
      if (!fs::exists(expected)) continue;
      ++views;
      const std::string got = view(kind, html);
      if (update)
        std::ofstream(expected, std::ios::binary) << got;
      else
        EXPECT_EQ(got, slurp(expected)) << kind;
    }
    EXPECT_GT(views, 0) << "no expected file";
  }
  EXPECT_GT(inputs, 0);
}

}  // namespace
}  // namespace quor_web::html
