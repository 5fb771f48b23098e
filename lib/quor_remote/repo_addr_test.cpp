// Cleaning repository addresses and reading Subversion's info XML.
#include "quor_remote/repo_addr.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "quor_remote/device.hpp"

namespace quor_remote {
namespace {

using Opt = std::optional<std::string>;

struct Case {
  std::string in;
  Opt want;
};

TEST(GitOrigin, Cases) {
  const Case cases[] = {
      {"https://user:secret@github.com/a/b.git", "https://github.com/a/b.git"},
      {"ssh://git@host.example:2222/team/repo.git", "ssh://host.example:2222/team/repo.git"},
      {"  git://host/r  ", "git://host/r"},
      {"https://host", "https://host/"},
      {"https://a@b@host/p?x#y", "https://host/p?x#y"},
      {"git@github.com:a/b.git", "git@github.com:a/b.git"},
      {"@host:path", "@host:path"},
      {"github.com:a/b.git", std::nullopt},
      {"a/b@host:path", std::nullopt},
      {"git@host:", std::nullopt},
      {"git@:path", std::nullopt},
      {"/home/me/repo", std::nullopt},
      {"file:///home/me/repo", std::nullopt},
      {"HTTPS://host/x", std::nullopt},
      {"ftp://host/x", std::nullopt},
      {"https://user@/x", std::nullopt},
      {"https://host/a b", std::nullopt},
      {"https://host/a\tb", std::nullopt},
      {"https://host/a\u00a0b", std::nullopt},
      {"https://host/a\u0085b", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(git_origin(c.in), c.want) << c.in;
}

TEST(GitOrigin, LengthLimitAfterTrimming) {
  const std::string base = "https://host/";
  const std::string at_limit = base + std::string(500 - base.size(), 'a');
  EXPECT_EQ(git_origin("  " + at_limit + "  "), at_limit);
  EXPECT_EQ(git_origin(at_limit + "a"), std::nullopt);
}

TEST(SvnOrigin, Cases) {
  const Case cases[] = {
      {"svn+ssh://me@svn.example/repo/trunk/", "svn+ssh://svn.example/repo/trunk"},
      {"https://svn.example:8443/repo?p=1#top", "https://svn.example:8443/repo"},
      {"https://svn.example:8443?p=1", "https://svn.example:8443"},
      {"http://host///", "http://host"},
      {"svn://[::1]:3690/r", "svn://[::1]:3690/r"},
      {"svn://host:/r", "svn://host:/r"},
      {"svn://host:+80/r", "svn://host:+80/r"},
      {"svn://host:65535/r", "svn://host:65535/r"},
      {"svn://host:65536/r", std::nullopt},
      {"svn://host:8a/r", std::nullopt},
      {"svn://host:+/r", std::nullopt},
      {"svn://host:-1/r", std::nullopt},
      {"svn://:80/r", std::nullopt},
      {"svn://user@/r", std::nullopt},
      {"file:///var/svn/repo", std::nullopt},
      {"svn+https://host/r", std::nullopt},
      {"svn.example/repo", std::nullopt},
      {"https://host/a b", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(svn_origin(c.in), c.want) << c.in;
  EXPECT_EQ(svn_origin("https://h/" + std::string(1990, 'a')).has_value(), true);
  EXPECT_EQ(svn_origin("https://h/" + std::string(1991, 'a')), std::nullopt);
}

TEST(SvnUuid, Cases) {
  const Case cases[] = {
      {"13F79535-47BB-0310-9956-FFA450EDEF68", "13f79535-47bb-0310-9956-ffa450edef68"},
      {" 13f79535-47bb-0310-9956-ffa450edef68\n", "13f79535-47bb-0310-9956-ffa450edef68"},
      {"------------------------------------", "------------------------------------"},
      {"13f79535-47bb-0310-9956-ffa450edef6", std::nullopt},
      {"13f79535-47bb-0310-9956-ffa450edef688", std::nullopt},
      {"13f79535-47bb-0310-9956-ffa450edef6g", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(svn_uuid(c.in), c.want) << c.in;
}

TEST(SvnInfoXml, ReadsFirstElementsAndEntitiesInOrder) {
  const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<info>
<entry kind="dir" path="." revision="3">
<url>
  https://svn.example/r/trunk?a=1&amp;lt;b=2&amp;c
</url>
<relative-url>^/trunk</relative-url>
<repository>
<root>https://svn.example/r</root>
<uuid>13F79535-47BB-0310-9956-FFA450EDEF68</uuid>
</repository>
</entry>
<url>https://second.example/</url>
</info>
)";
  auto info = svn_info_xml(xml);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->url, "https://svn.example/r/trunk?a=1&lt;b=2&c");
  EXPECT_EQ(info->root, "https://svn.example/r");
  EXPECT_EQ(info->uuid, "13F79535-47BB-0310-9956-FFA450EDEF68");

  EXPECT_EQ(svn_info_xml("<root>https://h/r</root>"), std::nullopt);
  EXPECT_EQ(svn_info_xml("<url>https://h/r"), std::nullopt);
  EXPECT_EQ(svn_info_xml(R"(<url a="1">https://h/r</url>)"), std::nullopt);
  auto entities = svn_info_xml("<url>&lt;&gt;&quot;&apos;&amp;</url>");
  ASSERT_TRUE(entities);
  EXPECT_EQ(entities->url, "<>\"'&");
  EXPECT_EQ(entities->root, std::nullopt);
}

TEST(SvnInfoCleaned, EachFieldOnItsOwn) {
  auto all = SvnInfo{.url = "https://me@h/r/trunk/", .root = "https://me@h/r", .uuid = "ABCDEFAB-47BB-0310-9956-FFA450EDEF68"};
  EXPECT_EQ(std::move(all).cleaned(),
            (SvnInfo{.url = "https://h/r/trunk", .root = "https://h/r", .uuid = "abcdefab-47bb-0310-9956-ffa450edef68"}));
  EXPECT_EQ((SvnInfo{.url = "https://h:65536/r", .root = "https://h/r"}).cleaned(), std::nullopt);
  EXPECT_EQ((SvnInfo{.url = "https://h/r", .root = "https://h:x/r", .uuid = "short"}).cleaned(),
            (SvnInfo{.url = "https://h/r"}));
}

TEST(DeviceLoginMessage, FourLinesNoFinalLineFeed) {
  EXPECT_EQ(device::login_message("0123456789abcdef0123456789abcdef", "kim", "n0"),
            "quor-device-login\n0123456789abcdef0123456789abcdef\nkim\nn0");
}

}  // namespace
}  // namespace quor_remote
