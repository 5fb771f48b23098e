#pragma once
// Unicode character classes for the masker's patterns, written out as RE2 class bodies
// (without the brackets) from ICU's tables: RE2's own \s, \d and \w are ASCII-only.
#include <string>

namespace quor_mask {

struct Classes {
  std::string space;  // White_Space
  std::string digit;  // general category Nd
  std::string word;   // Alphabetic, marks, Nd, Pc, Join_Control (Unicode \w)
};

// Built once, on first use.
const Classes& classes();

}  // namespace quor_mask
