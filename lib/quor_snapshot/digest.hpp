#pragma once
// SHA-256 as the snapshot code names things: 64 lowercase hex characters. Shared by
// the copy store, the store keys and file hashing.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace quor_snapshot {

// Streaming digest over pieces of bytes.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size);
  // The digest as 32 raw bytes; the object may not be updated afterwards.
  std::string finish();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

std::string sha256_raw(std::string_view bytes);
std::string hex(std::string_view raw);
inline std::string sha256_hex(std::string_view bytes) { return hex(sha256_raw(bytes)); }

// True when the text is exactly 64 characters of 0-9, a-f or A-F.
bool is_id(std::string_view text);

}  // namespace quor_snapshot
