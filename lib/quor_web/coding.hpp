#pragma once
// The content codings a server may apply although the request asked for "identity":
// gzip, deflate and br, undone as a stream whose output stops at a byte limit, so that
// a small body that unpacks to gigabytes costs no more than the limit.
#include <cstdint>
#include <string>
#include <string_view>

#include "quor_remote/error.hpp"

namespace quor_web::coding {

// The body with one coding undone: "gzip" (or "x-gzip"; members one after another are
// read as one, a zlib wrapper as well), "deflate" (zlib-wrapped or raw, as servers send
// both) or "br"; the name
// is trimmed and compared without ASCII case, and "identity" or a blank name leaves the
// body as it is. Fails for any other coding, for a body that is not whole and well
// formed in its coding, and for more than `limit` bytes unpacked.
quor_remote::Result<std::string> decode(std::string_view body, std::string_view coding, std::uint64_t limit);

}  // namespace quor_web::coding
