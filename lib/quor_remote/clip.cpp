// The omission marker, and the two operations that fill the background part of a
// command result while its reply is built.
#include "quor_remote/clip.hpp"

#include <string_view>

#include "quor_remote/reply.hpp"

namespace quor_remote {

namespace clip {

std::string marker(std::uint64_t omitted) {
  constexpr std::string_view kOpen = "\n... (가운데 ";
  static_assert(kOpen.size() == 16);
  constexpr std::string_view kClose = ") ...\n";
  const std::string inner = std::to_string(omitted) + "바이트 생략";
  std::string out;
  out.reserve(kOpen.size() + inner.size() + kClose.size());
  out.append(kOpen).append(inner).append(kClose);
  return out;
}

}  // namespace clip

void ExecOut::set_finished(std::vector<BgJob> jobs) {
  // Nothing ended: a result that said nothing about background jobs keeps silent.
  if (jobs.empty()) return;
  if (!bg) bg.emplace();
  bg->finished = std::move(jobs);
}

ExecOut ExecOut::with_job(BgJob job) && {
  bg = BgOut{.job = std::move(job), .finished = {}};
  return std::move(*this);
}

}  // namespace quor_remote
