#pragma once
// The public web roots built into the program (generated from Debian's ca-certificates
// when the build is configured). The TLS set-up trusts these and nothing of the system.
#include <cstddef>
#include <string_view>

namespace quor_web::roots {

extern const std::string_view kPem;  // every certificate, PEM, one after another
extern const std::size_t kCount;

}  // namespace quor_web::roots
