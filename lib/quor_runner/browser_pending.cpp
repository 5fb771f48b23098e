// Stands in for the browser tool until it is built: every browser call is answered
// with an "other" error, so the worker's dispatch and its checks are complete.
#include "quor_runner/browser.hpp"

namespace quor_runner::browser {

quor_remote::Reply handle(quor_remote::Mode /*mode*/, const quor_remote::wire::RawJson& /*action*/, bool /*approved*/,
                          const std::vector<std::string>& /*allow*/) {
  return quor_remote::Reply::Err{quor_remote::ErrCode::Other, "이 러너에서는 아직 브라우저를 쓸 수 없습니다"};
}

}  // namespace quor_runner::browser
