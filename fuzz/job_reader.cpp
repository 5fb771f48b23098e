// Arbitrary bytes through the JSON parser and the job reader, and the activity line
// of every job that reads: each must give a value or an error, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quor_remote/job.hpp"
#include "quor_remote/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = quor_remote::parse_json(text);
  if (!value) return 0;
  auto job = quor_remote::read_job(*value);
  if (job) {
    (void)job->op.line();
    (void)job->op.name();
  } else {
    (void)job.error().message();
  }
  return 0;
}
