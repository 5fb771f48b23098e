#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "quor_browser/page.hpp"

namespace {

using nlohmann::json;
using quor_browser::page::snapshot_text;

const std::string kCut = "(화면이 길어 여기서 잘랐다. 필요한 부분은 text 로 읽거나 아래로 스크롤(key PageDown)한다)\n";
const std::string kEmpty = "(화면에 읽을 글이나 누를 것이 없다. 캔버스로 그린 화면이면 screenshot 으로 본다)\n";

json ax(json v) { return {{"type", "string"}, {"value", std::move(v)}}; }

// A node with the role, the name and the children; `extra` members are merged in.
json node(std::string id, std::string role, std::string name, std::vector<std::string> children = {},
          json extra = json::object()) {
  json n = {{"nodeId", id}, {"role", ax(role)}, {"name", ax(name)}, {"childIds", children}};
  if (id != "1") n["parentId"] = "p";
  n.update(extra);
  return n;
}
json prop(std::string name, json value) { return {{"name", name}, {"value", {{"value", value}}}}; }
json tree(std::vector<json> nodes) { return {{"nodes", nodes}}; }

TEST(PageSnapshot, ShopExample) {
  auto r = snapshot_text(
      tree({node("1", "RootWebArea", "Shop", {"2", "3", "5", "6"}),
            node("2", "heading", "Shop", {}, {{"properties", {prop("level", 1)}}}),
            node("3", "link", "Cart", {"4"}, {{"backendDOMNodeId", 12}}), node("4", "StaticText", "Cart"),
            node("5", "checkbox", "Remember", {}, {{"backendDOMNodeId", 15}, {"properties", {prop("checked", "true")}}}),
            node("6", "StaticText", "Welcome")}),
      12000);
  EXPECT_EQ(r.first,
            "- heading \"Shop\" [h1]\n- link \"Cart\" [ref=e12]\n- checkbox \"Remember\" [선택됨] [ref=e15]\n"
            "- Welcome\n");
  EXPECT_FALSE(r.second);
}

TEST(PageSnapshot, LinesOfOneNode) {
  struct Case {
    const char* what;
    json node;
    std::string want;
  };
  std::string long_text(200, 'x');
  const Case cases[] = {
      {"button without name", node("2", "button", "", {}, {{"backendDOMNodeId", 7}}), "  - button [ref=e7]\n"},
      {"no backend id", node("2", "link", "Go"), "  - link \"Go\"\n"},
      {"value equal to name", node("2", "textbox", "q", {}, {{"value", ax("q")}}), "  - textbox \"q\"\n"},
      {"long value and name",
       node("2", "textbox", long_text, {}, {{"value", ax(long_text + "y")}}),
       "  - textbox \"" + std::string(160, 'x') + "\" 값=\"" + std::string(120, 'x') + "\"\n"},
      {"mixed is no state", node("2", "checkbox", "c", {}, {{"properties", {prop("checked", "mixed")}}}),
       "  - checkbox \"c\"\n"},
      {"states in order",
       node("2", "option", "o", {},
            {{"properties", {prop("required", true), prop("selected", true), prop("disabled", true)}}}),
       "  - option \"o\" [비활성] [고름] [필수]\n"},
      {"focusable other role", node("2", "img", "", {}, {{"backendDOMNodeId", 3}, {"properties", {prop("focusable", true)}}}),
       "  - img [ref=e3]\n"},
      {"named other role", node("2", "img", "logo", {}, {{"backendDOMNodeId", 3}}), "  - img \"logo\"\n"},
      {"row without name", node("2", "row", ""), "  - row\n"},
      {"white space collapsed", node("2", "button", "  a \n\t b  "), "  - button \"a b\"\n"},
  };
  for (const auto& c : cases) {
    // Under a named structure line so the line sits at depth 1.
    auto r = snapshot_text(tree({node("1", "main", "M", {"2"}), c.node}), 12000);
    EXPECT_EQ(r.first, "- main \"M\"\n" + c.want) << c.what;
  }
}

TEST(PageSnapshot, NamesHandedDownAndWrappers) {
  // The link's text arrives through a paragraph; an ignored node hands its own name on;
  // a nameless heading writes nothing but its text does, at the heading's depth.
  auto r = snapshot_text(tree({node("1", "RootWebArea", "", {"2", "5", "7"}),
                               node("2", "link", "Next", {"3"}), node("3", "paragraph", "", {"4"}),
                               node("4", "StaticText", "Next"), node("5", "generic", "Same", {"6"}, {{"ignored", true}}),
                               node("6", "StaticText", "Same"), node("7", "heading", "", {"8"}),
                               node("8", "StaticText", "Title")}),
                      12000);
  EXPECT_EQ(r.first, "- link \"Next\"\n- Title\n");
}

TEST(PageSnapshot, EmptyNoteAndRoots) {
  for (const json& result : {json::object(), json{{"nodes", "x"}}, tree({}),
                             tree({node("1", "RootWebArea", "", {"2"}), node("2", "generic", "", {"3"}),
                                   node("3", "StaticText", "")})}) {
    auto r = snapshot_text(result, 12000);
    EXPECT_EQ(r.first, kEmpty) << result.dump();
    EXPECT_FALSE(r.second);
  }
  // Every node has a parent: the first is the root.
  json a = node("1", "button", "A", {"2"});
  a["parentId"] = "x";
  auto r = snapshot_text(tree({a, node("2", "StaticText", "B")}), 12000);
  EXPECT_EQ(r.first, "- button \"A\"\n  - B\n");
}

TEST(PageSnapshot, BudgetCutsAtTheFirstLineThatPasses) {
  // Each line "- button \"bN\"\n" has 14 characters.
  std::vector<json> nodes = {node("1", "RootWebArea", "", {"2", "3", "4"})};
  for (int i = 2; i <= 4; ++i) nodes.push_back(node(std::to_string(i), "button", "b" + std::to_string(i)));
  auto exact = snapshot_text(tree(nodes), 42);
  EXPECT_FALSE(exact.second);
  EXPECT_EQ(exact.first, "- button \"b2\"\n- button \"b3\"\n- button \"b4\"\n");
  auto cut = snapshot_text(tree(nodes), 41);
  EXPECT_TRUE(cut.second);
  EXPECT_EQ(cut.first, "- button \"b2\"\n- button \"b3\"\n" + kCut);
  // Korean syllables count as one character each.
  auto korean = snapshot_text(tree({node("1", "RootWebArea", "", {"2"}), node("2", "StaticText", "가나다")}), 6);
  EXPECT_FALSE(korean.second);
}

TEST(PageSnapshot, DeepAndCyclicTreesAreWalkedOnce) {
  // 20 named levels, then 30000 nested wrappers, then a button: no recursion, and
  // the indent stops at 24 spaces.
  json result = {{"nodes", json::array()}};
  json& nodes = result["nodes"];
  const int depth = 30020;
  for (int i = 1; i < depth; ++i) {
    json n = {{"nodeId", std::to_string(i)}, {"childIds", {std::to_string(i + 1)}}};
    n["role"] = ax(i <= 20 ? "main" : "generic");
    if (i <= 20) n["name"] = ax("m");
    if (i > 1) n["parentId"] = "p";
    nodes.push_back(std::move(n));
  }
  nodes.push_back(node(std::to_string(depth), "button", "deep"));
  auto deep = snapshot_text(result, 12000);
  EXPECT_NE(deep.first.find(std::string(24, ' ') + "- button \"deep\"\n"), std::string::npos);
  EXPECT_EQ(deep.first.find(std::string(25, ' ')), std::string::npos);

  // 2 -> 3 -> 2 and a child listed twice: each node writes once.
  auto cyclic = snapshot_text(tree({node("1", "RootWebArea", "", {"2", "3"}), node("2", "button", "a", {"3"}),
                                    node("3", "button", "b", {"2", "3"})}),
                              12000);
  EXPECT_EQ(cyclic.first, "- button \"a\"\n  - button \"b\"\n");
}

TEST(PageSnapshot, TakeChars) {
  EXPECT_EQ(quor_browser::page::take_chars("가나다", 2), "가나");
  EXPECT_EQ(quor_browser::page::take_chars("ab", 5), "ab");
  EXPECT_EQ(quor_browser::page::take_chars("ab", 0), "");
}

TEST(PageRef, Parse) {
  using quor_browser::page::parse_ref;
  for (const char* ok : {"e12", "ee12", "12", "e+12", "  e12 \n"}) EXPECT_EQ(parse_ref(ok), 12) << ok;
  EXPECT_EQ(parse_ref("e-3"), -3);
  for (const char* bad : {"E12", "e", "", "e12a", "e+-3", "e99999999999999999999"}) {
    auto r = parse_ref(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "ref 는 snapshot 에 나온 e<숫자> 모양이어야 한다");
  }
}

}  // namespace
