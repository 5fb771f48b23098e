#include "quor_remote/near.hpp"

#include <gtest/gtest.h>

namespace quor_remote::near {
namespace {

TEST(SimilarNames, Ranking) {
  const std::vector<std::string> names = {"Config.json", "config.yaml", "configs", "conf.d", "main.rs",
                                          "mian.rs",     "CONFIG.JSON", "ab",      "abc.txt"};
  // Exact match in another case first, then the same stem, then containment.
  EXPECT_EQ(similar_names("config.json", names, 3), (std::vector<std::string>{"CONFIG.JSON", "Config.json", "config.yaml"}));
  EXPECT_EQ(similar_names("main.rs", {"mian.rs", "main.py", "maim.rs", "xyz.rs"}, 3),
            (std::vector<std::string>{"main.py", "maim.rs", "mian.rs"}));
  // Two-character names: only exact, same-stem and containment with a longer stem.
  EXPECT_EQ(similar_names("ab", {"ab.txt", "abc.txt", "ax", "b"}, 5), (std::vector<std::string>{"ab.txt", "abc.txt"}));
  // Edit distances: one edit needs a stem of three characters, two edits four.
  EXPECT_EQ(similar_names("abc", {"abd", "xyd"}, 5), (std::vector<std::string>{"abd"}));
  EXPECT_EQ(similar_names("abcd", {"abxy", "xycd", "wxyz"}, 5), (std::vector<std::string>{"abxy", "xycd"}));
  EXPECT_EQ(similar_names("", names, 3), std::vector<std::string>{});
  EXPECT_EQ(similar_names("한글파일.txt", {"한글파일.md", "영어.txt"}, 3), std::vector<std::string>{"한글파일.md"});
}

TEST(Locate, DeepestFolderAndNames) {
  auto ok = [](std::string_view rel) { return rel.empty() || rel == "src" || rel == "src/app"; };
  auto names = [](std::string_view rel) -> std::vector<std::string> {
    if (rel == "src") return {"app", "main.rs"};
    if (rel.empty()) return {"README.md", "src"};
    return {};
  };
  auto at = locate("src/mian.rs", ok, names);
  EXPECT_EQ(at.folder, "src");
  EXPECT_EQ(at.names, std::vector<std::string>{"src/main.rs"});
  at = locate("lib/x.rs", ok, names);
  EXPECT_EQ(at.folder, "");
  EXPECT_EQ(at.names, std::vector<std::string>{});
  at = locate("./src//", ok, names);
  EXPECT_EQ(at.folder, "src");
  EXPECT_EQ(at.names, (std::vector<std::string>{"src/app", "src/main.rs"}));
}

TEST(Hint, Texts) {
  Located at{"src", {"src/main.rs"}};
  EXPECT_EQ(hint(at, {"src/a.rs"}, false, "/p"),
            "\n- 소스 위치를 바로잡은 경로(있는 파일): /p/src/a.rs"
            "\n- 가장 가까운 있는 폴더: /p/src"
            "\n- 그 폴더의 닮은 이름: /p/src/main.rs"
            "\n- 이 중 하나면 그 경로로 다시 읽고, 아니면 검색으로 위치를 먼저 찾는다(경로를 지어내지 않는다).");
  EXPECT_EQ(hint(Located{"", {}}, {}, false, "/p"),
            "\n- 가장 가까운 있는 폴더: /p"
            "\n- 이 중 하나면 그 경로로 다시 읽고, 아니면 검색으로 위치를 먼저 찾는다(경로를 지어내지 않는다).");
  EXPECT_EQ(hint(Located{"", {"a", "b/"}}, {}, true, ""),
            "\n- 폴더입니다(파일이 아님): \n- 그 안의 것: /a, /b/\n- 이 중 읽을 파일의 경로로 다시 읽는다.");
}

}  // namespace
}  // namespace quor_remote::near
