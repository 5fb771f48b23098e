#pragma once
// Helpers of the tests of the JSON record readers (tests only): a fixture text in, the
// record or the exact error text out.
#include <gtest/gtest.h>

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string_view>

#include "quor_remote/json.hpp"

namespace quor_remote::test_util {

// The fixture as JSON; a fixture that is no JSON fails the test and reads as null.
inline nlohmann::json parse(std::string_view text) {
  auto v = parse_json(text);
  if (!v) {
    ADD_FAILURE() << "bad fixture: " << text;
    return nullptr;
  }
  return *v;
}

// Every case's `in` reads to its `want`.
template <class Read, class Cases>
void expect_reads(Read read, const Cases& cases) {
  for (const auto& c : cases) {
    auto got = read(parse(c.in));
    ASSERT_TRUE(got) << c.in << " -> " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// Every case's `in` is refused with exactly its `err`.
template <class Read, class Cases>
void expect_refusals(Read read, const Cases& cases) {
  for (const auto& c : cases) {
    auto got = read(parse(c.in));
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().text(), c.err) << c.in;
  }
}

struct Bad {
  std::string_view in, err;
};

// The same for a braced list of cases.
template <class Read>
void expect_refusals(Read read, std::initializer_list<Bad> cases) {
  expect_refusals<Read, std::initializer_list<Bad>>(read, cases);
}

}  // namespace quor_remote::test_util
