#pragma once
// Unicode character classes for the masker's patterns, written out as RE2 class bodies
// (without the brackets) from ICU's tables: RE2's own \s, \d and \w are ASCII-only.
// The patterns built from them are compiled here too, all with the same options.
#include <memory>
#include <string>

#include <re2/re2.h>

namespace quor_mask {

struct Classes {
  std::string space;  // White_Space
  std::string digit;  // general category Nd
  std::string word;   // Alphabetic, marks, Nd, Pc, Join_Control (Unicode \w)
};

// Built once, on first use.
const Classes& classes();

// A pattern compiled with bounded memory and no logging. One that does not compile is a
// fault of this program: it aborts, naming the `what` patterns in the message.
std::unique_ptr<RE2> compile_pattern(const std::string& pattern, const char* what);

}  // namespace quor_mask
