#include "config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include "quor_runner/os.hpp"
#include "test_util.hpp"

namespace quor_app::config {
namespace {

using test::ConfigDir;
using Config_ = ConfigDir;

std::string label(const std::filesystem::path& p) { return quor_runner::os::show_path(p); }

std::string no_server(const std::string& l) {
  return "서버 주소가 설정되지 않았습니다. 메뉴의 설정…에서 서버 주소를 입력하십시오(설정 파일 " + l + ").";
}

std::string server_error(const Config& c) {
  auto* e = std::get_if<quor_remote::Error>(&c.server);
  return e ? e->message() : "(address " + std::get<std::string>(c.server) + ")";
}

TEST_F(Config_, GuardedReaderRefusesLinksForeignModesAndOtherKinds) {
  write("real.json", "{}");
  std::filesystem::create_symlink(dir / "real.json", dir / "desktop.json");
  std::string l = label(dir / "desktop.json");
  EXPECT_EQ(read_private(dir / "desktop.json", l).error().message(),
            "설정 파일(" + l + ")이 링크이므로 읽지 않았습니다. 링크가 아닌 일반 파일로 두십시오.");

  struct Case {
    mode_t file_mode;
    mode_t dir_mode;
    std::string who;  // empty: read
  } cases[] = {{0600, 0700, ""}, {0644, 0700, ""}, {0664, 0700, "설정 파일이"}, {0666, 0700, "설정 파일이"},
               {0600, 0775, "설정 폴더가"}, {0600, 0702, "설정 폴더가"}};
  for (const auto& c : cases) {
    write("x.json", "{}", c.file_mode);
    ::chmod(dir.c_str(), c.dir_mode);
    auto got = read_private(dir / "x.json", "L");
    ::chmod(dir.c_str(), 0700);
    if (c.who.empty()) {
      EXPECT_EQ(got.value_or("failed"), "{}") << std::oct << c.file_mode;
    } else {
      ASSERT_FALSE(got) << std::oct << c.file_mode << " " << c.dir_mode;
      EXPECT_EQ(got.error().message(), c.who +
                                           " 지금 사용자의 것이 아니거나 다른 사용자도 고칠 수 있어 설정 파일(L)을 "
                                           "읽지 않았습니다. 본인 소유로 두고 chmod 600(폴더는 700)으로 변경하십시오.");
    }
  }
  std::filesystem::create_directory(dir / "d.json");
  EXPECT_EQ(read_private(dir / "d.json", "L").error().message(), "설정 파일(L)이 일반 파일이 아니라 읽지 않았습니다.");
  EXPECT_EQ(read_private(dir / "none.json", "L").error().message(), no_server("L"));
  EXPECT_EQ(read_private(dir / "nodir" / "x.json", "L").error().message(), no_server("L"));
}

TEST_F(Config_, OnlyTheFirst64KiBAreRead) {
  std::string text = "{\"server\":\"https://h\",\"pad\":\"" + std::string(70000, 'a') + "\"}";
  write("desktop.json", text);
  EXPECT_EQ(read_private(dir / "desktop.json", "L")->size(), 65536u);
  EXPECT_EQ(server_error(load()), "설정 파일(" + label(dir / "desktop.json") + ")을 JSON 으로 읽지 못했습니다.");
}

TEST_F(Config_, MissingFileGivesTheBuiltInServerOrTheNoServerMessage) {
  set_address_rules(test::fake_rules("https://built.in"));
  Config c = load();
  EXPECT_EQ(std::get<std::string>(c.server), "https://built.in");
  EXPECT_EQ(c.server_text, "https://built.in");
  EXPECT_EQ(c.mode, quor_remote::Mode::Auto);
  EXPECT_TRUE(c.reopen);
  EXPECT_TRUE(c.editor.empty());
  EXPECT_TRUE(is_missing());

  set_address_rules(test::fake_rules());
  c = load();
  EXPECT_EQ(server_error(c), no_server(label(dir / "desktop.json")));
  EXPECT_EQ(c.server_text, "");
}

TEST_F(Config_, LoadReadsEachKeyAndMigratesTheOldAsk) {
  std::string l = label(dir / "desktop.json");
  struct Case {
    std::string text;
    std::string server;  // the address, or the error message
    quor_remote::Mode mode;
    bool migrated;
  } cases[] = {
      {R"({"server":"h.example"})", "https://h.example", quor_remote::Mode::Auto, false},
      {R"({"server":"https://h","mode":"ask"})", "https://h", quor_remote::Mode::Auto, true},
      {R"({"server":"https://h","mode":"ask","mode_v":2})", "https://h", quor_remote::Mode::Ask, false},
      {R"({"server":"https://h","mode":"ask","mode_v":2.0})", "https://h", quor_remote::Mode::Auto, true},
      {R"({"server":"https://h","mode":"read_only"})", "https://h", quor_remote::Mode::ReadOnly, false},
      {R"({"server":"https://h","mode":"nonsense"})", "https://h", quor_remote::Mode::Auto, false},
      {R"({"server":"https://h/base"})", "서버 주소에는 경로를 붙이지 않습니다: https://h/base", quor_remote::Mode::Auto,
       false},
      {R"({"server":"http://10.0.0.5"})",
       "http://10.0.0.5 는 암호화되지 않은 http 입니다. 비밀번호와 대화가 평문으로 전송됩니다. https 주소를 "
       "사용하십시오. 위험을 감수하고 사용하려면 설정 파일(" +
           l + ")에 \"insecure_http\": true 를 추가하십시오.",
       quor_remote::Mode::Auto, false},
      {R"({"server":"http://10.0.0.5","insecure_http":true})", "http://10.0.0.5", quor_remote::Mode::Auto, false},
      {R"({"server":"ftp://h"})", "서버 주소는 http:// 나 https:// 로 시작해야 합니다: ftp://h", quor_remote::Mode::Auto,
       false},
      {R"({"server":5})", "설정 파일(" + l + ")에 server(서버 주소)가 없습니다.", quor_remote::Mode::Auto, false},
      {R"([1,2])", "설정 파일(" + l + ")에 server(서버 주소)가 없습니다.", quor_remote::Mode::Auto, false},
  };
  for (const auto& c : cases) {
    write("desktop.json", c.text);
    Config got = load();
    std::string server = got.address() ? *got.address() : server_error(got);
    EXPECT_EQ(server, c.server) << c.text;
    EXPECT_EQ(got.mode, c.mode) << c.text;
    EXPECT_EQ(got.mode_migrated, c.migrated) << c.text;
  }

  write("desktop.json", R"({"server":"https://h","editor":["code",5,"-g"],"reopen":false,"insecure_http":"yes"})");
  Config c = load();
  EXPECT_THAT(c.editor, ::testing::ElementsAre("code", "-g"));
  EXPECT_FALSE(c.reopen);
  EXPECT_FALSE(c.insecure_http);
  EXPECT_EQ(c.server_text, "https://h");
}

TEST_F(Config_, SaveWritesThePrettyObjectOrRefuses) {
  ASSERT_TRUE(save(" h.example/ ", false, quor_remote::Mode::Ask, {"code", "-g"}, true));
  EXPECT_EQ(read("desktop.json"),
            "{\n  \"editor\": [\n    \"code\",\n    \"-g\"\n  ],\n  \"insecure_http\": false,\n  \"mode\": \"ask\",\n"
            "  \"mode_v\": 2,\n  \"reopen\": true,\n  \"server\": \"https://h.example\"\n}");
  EXPECT_EQ(load().mode, quor_remote::Mode::Ask);

  // A plain http address that the next load would refuse is refused at save, with
  // the load's message; allowed, it is saved and loads.
  ::testing::internal::CaptureStderr();
  auto plain = save("http://10.0.0.5", false, quor_remote::Mode::Auto, {}, true);
  ASSERT_FALSE(plain);
  EXPECT_EQ(load().mode, quor_remote::Mode::Ask);  // the file kept its content
  write("desktop.json", R"({"server":"http://10.0.0.5","mode":"auto","mode_v":2})");
  EXPECT_EQ(plain.error().message(), std::get<quor_remote::Error>(load().server).message());
  EXPECT_TRUE(save("http://10.0.0.5", true, quor_remote::Mode::Auto, {}, true));
  EXPECT_TRUE(load().address());
  ::testing::internal::GetCapturedStderr();

  std::filesystem::remove(dir / "desktop.json");
  const std::string editor_msg = "편집기 명령이 너무 길거나 제어 문자가 있습니다";
  std::vector<std::vector<std::string>> refused = {
      std::vector<std::string>(33, "w"), {std::string(1025, 'a')}, {"a\tb"}, {"a\x7f"}, {"a\xc2\x85"}};
  for (const auto& words : refused) {
    auto r = save("https://h", false, quor_remote::Mode::Auto, words, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), editor_msg);
  }
  EXPECT_TRUE(save("https://h", false, quor_remote::Mode::Auto, std::vector<std::string>(32, std::string(1024, 'a')), true));
  EXPECT_EQ(save("https://h/x", false, quor_remote::Mode::Auto, {}, true).error().message(),
            "서버 주소에는 경로를 붙이지 않습니다: https://h/x");
}

TEST_F(Config_, WriteFailuresAreSaidWithTheirReason) {
  // A configuration folder below a plain file cannot be written.
  write("blocker", "x");
  ::setenv("QUOR_CONFIG_DIR", (dir / "blocker" / "config").c_str(), 1);
  EXPECT_EQ(save("https://h", false, quor_remote::Mode::Auto, {}, true).error().message(),
            "설정 파일을 쓰지 못했습니다: Not a directory");

  ::testing::internal::CaptureStderr();
  save_window({std::nullopt, 800, 600, false});
  save_window({std::nullopt, 900, 600, false});
  remember_folder("https://h", "u", "/f", std::nullopt, true);
  std::string log = ::testing::internal::GetCapturedStderr();
  std::string base = label(dir / "blocker" / "config");
  EXPECT_EQ(log, "quor-desktop: 설정 파일(" + base + "/desktop-window.json)을 쓰지 못했습니다: Not a directory\n" +
                     "quor-desktop: 설정 파일(" + base + "/desktop-folders.json)을 쓰지 못했습니다: Not a directory\n");
}

TEST_F(Config_, ReloadFollowsTheStamp) {
  write("desktop.json", R"({"server":"https://a"})");
  std::pair<Config, std::optional<Stamp>> held{Config{}, stamp()};
  held.first.server_text = "held";
  reload_if_changed(held);
  EXPECT_EQ(held.first.server_text, "held");  // unchanged: not re-read

  struct timespec times[2] = {{1, 0}, {1, 0}};
  ::utimensat(AT_FDCWD, (dir / "desktop.json").c_str(), times, 0);
  reload_if_changed(held);
  EXPECT_EQ(held.first.server_text, "https://a");

  std::filesystem::remove(dir / "desktop.json");
  reload_if_changed(held);
  EXPECT_FALSE(held.second);
  EXPECT_EQ(server_error(held.first), no_server(label(dir / "desktop.json")));
}

TEST_F(Config_, RecentFoldersMoveToTheFrontAndKeepForty) {
  remember_folder("https://h", "", "/a", std::nullopt, true);
  EXPECT_FALSE(std::filesystem::exists(dir / "desktop-folders.json"));

  remember_folder("https://h", "u", "/a", quor_remote::Mode::ReadOnly, true);
  remember_folder("https://h", "u", "/b", std::nullopt, false);
  remember_folder("https://h", "u", "/a", std::nullopt, false);
  EXPECT_EQ(read("desktop-folders.json"),
            R"([{"folder":"/a","mode":"read_only","open":false,"server":"https://h","user":"u","v":2},)"
            R"({"folder":"/b","mode":"auto","open":false,"server":"https://h","user":"u","v":2}])");

  for (int i = 0; i < 40; ++i) remember_folder("https://h", "u", "/n" + std::to_string(i), std::nullopt, true);
  auto all = load_recent_folders();
  ASSERT_EQ(all.size(), 40u);
  EXPECT_EQ(all.front().folder, "/n39");
  EXPECT_EQ(all.back().folder, "/n0");  // /a and /b were pushed out

  write("desktop-folders.json",
        R"([{"folder":"/old","mode":"ask","server":"s","user":"u"},{"folder":"/old2","mode":"Ask","server":"s","user":"u"},)"
        R"({"folder":"/new","mode":"ask","server":"s","user":"u","v":2},{"folder":"","user":"u"},7,)"
        R"({"folder":"/other","server":"s","user":"v","open":true}])");
  auto got = recent_folders_for("s", "u");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].mode, "");
  EXPECT_EQ(got[1].mode, "Ask");
  EXPECT_EQ(got[2].mode, "ask");
  EXPECT_TRUE(recent_folders_for("s", "").empty());
}

TEST_F(Config_, WindowGeometryLimits) {
  EXPECT_EQ(window_text({Position{10, -20.5}, 1280, 860, true}), R"({"h":860.0,"max":true,"w":1280.0,"x":10.0,"y":-20.5})");
  save_window({std::nullopt, 1280, 860, false});
  EXPECT_EQ(read("desktop-window.json"), R"({"h":860.0,"max":false,"w":1280.0})");
  EXPECT_EQ(load_window(), (WindowGeometry{std::nullopt, 1280, 860, false}));

  struct Case {
    std::string text;
    std::optional<WindowGeometry> want;
  } cases[] = {
      {R"({"w":300,"h":600})", std::nullopt},
      {R"({"w":320,"h":240,"x":1,"y":2,"max":true})", WindowGeometry{Position{1, 2}, 320, 240, true}},
      {R"({"w":800,"h":600,"x":70000,"y":0})", WindowGeometry{std::nullopt, 800, 600, false}},
      {R"({"w":800,"h":600,"x":5})", WindowGeometry{std::nullopt, 800, 600, false}},
      {R"({"w":"800","h":600})", std::nullopt},
      {R"({"w":16385,"h":600})", std::nullopt},
      {R"([800,600])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_window(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace quor_app::config
