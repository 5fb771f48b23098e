#include "quor_mask/classes.hpp"

#include <cstdio>
#include <cstdlib>

#include <unicode/uniset.h>
#include <unicode/unistr.h>

namespace quor_mask {
namespace {

std::string body(const char* set_pattern) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeSet set(icu::UnicodeString(set_pattern, -1, US_INV), status);
  if (U_FAILURE(status)) {
    std::fprintf(stderr, "quor-desktop: 내부 오류: 문자 집합 %s: %s\n", set_pattern, u_errorName(status));
    std::abort();
  }
  std::string out;
  char buf[40];
  for (int32_t i = 0; i < set.getRangeCount(); ++i) {
    auto a = set.getRangeStart(i), b = set.getRangeEnd(i);
    if (a == b) {
      std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(a));
    } else {
      std::snprintf(buf, sizeof buf, "\\x{%X}-\\x{%X}", static_cast<unsigned>(a), static_cast<unsigned>(b));
    }
    out += buf;
  }
  return out;
}

}  // namespace

const Classes& classes() {
  // Never destroyed: threads may still mask text while the process exits.
  static const Classes& c = *new Classes{
      body("[:White_Space:]"),
      body("[:Nd:]"),
      body("[[:Alphabetic:][:M:][:Nd:][:Pc:][:Join_Control:]]"),
  };
  return c;
}

std::unique_ptr<RE2> compile_pattern(const std::string& pattern, const char* what) {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_max_mem(64 << 20);
  auto re = std::make_unique<RE2>(pattern, o);
  if (!re->ok()) {
    std::fprintf(stderr, "quor-desktop: 내부 오류: %s 패턴을 만들 수 없습니다: %s\n", what, re->error().c_str());
    std::abort();
  }
  return re;
}

}  // namespace quor_mask
