#include "menus.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quor_app::menus {
namespace {

using platform::MenuItem;

std::vector<std::string> ids(const std::vector<MenuItem> &items) {
  std::vector<std::string> out;
  for (const auto &i : items)
    out.push_back(i.kind == MenuItem::Kind::Separator ? "-" : i.id);
  return out;
}

TEST(Menus, RecentIdIsSipHash13OfTheTextAndAnFFByte) {
  // Values of the same hash as another implementation gives them.
  struct Case {
    std::string text;
    std::uint64_t want;
  } cases[] = {
      {"", 0x30406ea523c53defULL},
      {"a", 0x719b50b9a4f0e9f3ULL},
      {"/home/u/proj", 0xf7ec17cf9b1f905cULL},
      {"/Users/kim/코드/앱", 0xcab1e7bdc8c9cc09ULL},
      {"0123456789abcdef-long-path", 0x691009f84d179fb2ULL},
  };
  for (const auto &c : cases)
    EXPECT_EQ(recent_id(c.text), c.want) << c.text;
}

class HomeMenus : public ::testing::Test {
protected:
  void SetUp() override {
    if (const char *h = std::getenv("HOME"))
      saved = h;
    home = std::filesystem::temp_directory_path() /
           ("quor-menu-home-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    home = std::filesystem::canonical(home);
    ::setenv("HOME", home.c_str(), 1);
  }
  void TearDown() override {
    if (saved)
      ::setenv("HOME", saved->c_str(), 1);
    std::filesystem::remove_all(home);
  }
  std::optional<std::string> saved;
  std::filesystem::path home;
};

TEST_F(HomeMenus, FolderLabelsShortenHomeAndLongPaths) {
  std::string h = home.string();
  EXPECT_EQ(folder_label(h + "/proj/"), "proj  \u2014  ~/proj/");
  EXPECT_EQ(folder_label(h), home.filename().string() + "  \u2014  ~");
  std::string longp = "/srv/" + std::string(60, 'x') + "/last";
  EXPECT_EQ(folder_label(longp),
            "last  \u2014  …" + longp.substr(longp.size() - 49));
  EXPECT_EQ(folder_label("plain"), "plain  \u2014  plain");
  // A folder beside the home folder whose name begins like it is no path inside it.
  EXPECT_EQ(home_short(h + "chi-project"), h + "chi-project");
  EXPECT_EQ(home_short(h + "chi-project/src"), h + "chi-project/src");
  EXPECT_EQ(home_short(h + "/x"), "~/x");
}

TEST(Menus, TheMenuBarAndTheFolderList) {
  auto bar = build_menu_bar();
  ASSERT_EQ(bar.size(), 3u);
  EXPECT_EQ(bar[0].text, "Malvora Quor");
  EXPECT_EQ(bar[1].text, "파일");
  EXPECT_EQ(ids(bar[1].children),
            (std::vector<std::string>{"attach", "detach", "-", "settings",
                                      "update", "logout", "-", "quit"}));
  EXPECT_EQ(bar[1].children[1].children[0].text, "열린 폴더 없음");
  EXPECT_FALSE(bar[1].children[1].children[0].enabled);
  EXPECT_EQ(bar[2].text, "편집");
  EXPECT_EQ(bar[2].children.size(), 7u);

  std::string seventy = "/" + std::string(69, 'p');
  auto items = build_folder_items({{1, "/a", SlotState::Connecting},
                                   {2, "/b", SlotState::Running},
                                   {3, seventy, SlotState::Stopped}});
  EXPECT_EQ(ids(items),
            (std::vector<std::string>{"detach:1", "detach:2", "detach:3"}));
  EXPECT_EQ(items[0].text, "닫기: /a (여는 중)");
  EXPECT_EQ(items[1].text, "닫기: /b");
  EXPECT_EQ(items[2].text, "닫기: " + std::string(60, 'p') + " (연결 해제됨)");
}

TEST(Menus, ThePlaceMenu) {
  std::vector<config::RecentFolder> recent;
  for (int i = 0; i < 11; ++i)
    recent.push_back({"s", "u", "/r" + std::to_string(i), "", false});
  recent[1].folder = "/open";

  // Nothing open: the virtual environment is marked, eight recent folders,
  // open.
  auto none = build_place_menu({}, recent, "");
  EXPECT_TRUE(none[0].checked);
  auto got = ids(none);
  ASSERT_EQ(got.size(), 13u);
  EXPECT_EQ(got[2], "pm:h2");
  EXPECT_EQ(
      got[3], "pm:recent:" + [] {
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx",
                      static_cast<unsigned long long>(recent_id("/r0")));
        return std::string(hex);
      }());
  EXPECT_EQ(got.back(), "pm:open");

  // One of two open folders shown: its modes, its close item and the others.
  std::vector<FolderEntry> entries = {
      {"/open", "r1", 4, quor_remote::Mode::Ask},
      {"/two", "r2", 5, quor_remote::Mode::Auto}};
  auto sel = build_place_menu(entries, recent, "r1");
  EXPECT_FALSE(sel[0].checked);
  auto sel_ids = ids(sel);
  // The open "/open" is not repeated among the recent folders.
  EXPECT_EQ(sel_ids.size(), 1u + 4u + 10u + 2u + 9u);
  std::vector<std::string> tail(sel_ids.end() - 9, sel_ids.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "-", "pm:h3", "pm:mode:4:read_only", "pm:mode:4:ask",
                      "pm:mode:4:allowlist", "pm:mode:4:auto", "-",
                      "pm:close:4", ""}));
  EXPECT_EQ(sel[sel.size() - 8].text, "실행 권한 · open");
  EXPECT_TRUE(sel[sel.size() - 6].checked);
  EXPECT_EQ(ids(sel.back().children), (std::vector<std::string>{"pm:close:5"}));

  // Open folders but none shown: every one under "다른 폴더 닫기".
  auto unsel = build_place_menu(entries, {}, "");
  EXPECT_EQ(unsel.back().text, "다른 폴더 닫기");
  EXPECT_EQ(ids(unsel.back().children),
            (std::vector<std::string>{"pm:close:4", "pm:close:5"}));
}

TEST(Menus, CommandIds) {
  using namespace command;
  EXPECT_TRUE(std::holds_alternative<Attach>(*parse_command("attach")));
  EXPECT_TRUE(std::holds_alternative<Attach>(*parse_command("pm:open")));
  EXPECT_EQ(std::get<Close>(*parse_command("detach:+7")).slot, 7u);
  EXPECT_EQ(std::get<Close>(*parse_command("pm:close:3")).slot, 3u);
  EXPECT_EQ(std::get<Slot>(*parse_command("pm:slot:2")).slot, 2u);
  EXPECT_EQ(std::get<Recent>(*parse_command("pm:recent:00000000000000ff")).id,
            255u);
  auto mode = std::get<SetMode>(*parse_command("pm:mode:3:allowlist"));
  EXPECT_EQ(mode.slot, 3u);
  EXPECT_EQ(mode.mode, quor_remote::Mode::Allowlist);
  for (const char *nothing :
       {"none", "pm:h1", "pm:h3", "detach:", "detach:x", "pm:mode:3",
        "pm:mode:x:auto", "pm:mode:3:nonsense", "pm:slot:-1", "attach2",
        "pm:recent:zz"})
    EXPECT_FALSE(parse_command(nothing)) << nothing;
}

} // namespace
} // namespace quor_app::menus
