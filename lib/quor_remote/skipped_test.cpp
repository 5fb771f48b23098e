#include "quor_remote/skipped.hpp"

#include <gtest/gtest.h>

namespace quor_remote::skipped {
namespace {

TEST(GlobHit, Wildcards) {
  struct Case {
    std::string pattern, name;
    bool want;
  };
  for (const auto& c : std::vector<Case>{
           {"*.rs", "src/deep/a.rs", true},     // no slash: base name only
           {"*.rs", "a.rs.bak", false},
           {"a*", "dir/b/a", true},
           {"a*", "a/b", false},                // base name is "b"
           {"src/*.rs", "src/a/b.rs", true},    // a star spans slashes
           {"src/**/x.rs", "src//x.rs", true},
           {"src/**/x.rs", "src/x.rs", false},  // glob_match's "/**/" rule is the caller's
           {"?.md", "ab.md", false},
           {"?.md", "é.md", false},             // "?" is one byte
           {"??.md", "é.md", true},
           {"*", "", true},
           {"", "", true},
           {"a*b*c", "axxbyyc", true},
           {"a*b*c", "axxbyy", false},
           {"*.RS", "a.rs", false},
           {"a\\*", "a\\xyz", true},
       })
    EXPECT_EQ(glob_hit(c.pattern, c.name), c.want) << c.pattern << " ~ " << c.name;
}

TEST(Skipped, Notice) {
  Skipped s;
  EXPECT_EQ(s.notice(), std::nullopt);
  s.note("/p/a.png");
  s.note("/p/b.png");
  s.binary = 2;
  EXPECT_EQ(s.notice(), "[검색은 글자 파일의 내용만 본다. 이 범위에서 보지 않은 파일: 바이너리(xlsx·pdf·이미지 등) 2개 (예: /p/a.png). "
                        "파일이 없다고 판단하지 말고 파일 이름·폴더는 sh 의 ls·find 로 본다]");
  s.big = 1;
  EXPECT_EQ(s.notice(), "[검색은 글자 파일의 내용만 본다. 이 범위에서 보지 않은 파일: 바이너리(xlsx·pdf·이미지 등) 2개, 2MB 넘는 파일 1개 "
                        "(예: /p/a.png). 파일이 없다고 판단하지 말고 파일 이름·폴더는 sh 의 ls·find 로 본다]");
  Skipped only_big;
  only_big.big = 3;
  EXPECT_EQ(only_big.notice(), "[검색은 글자 파일의 내용만 본다. 이 범위에서 보지 않은 파일: 2MB 넘는 파일 3개. "
                               "파일이 없다고 판단하지 말고 파일 이름·폴더는 sh 의 ls·find 로 본다]");
}

}  // namespace
}  // namespace quor_remote::skipped
