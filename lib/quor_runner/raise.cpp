#include "quor_runner/raise.hpp"

namespace quor_runner::raise {

std::string raised_line(quor_remote::Mode mode, quor_remote::Shell shell) {
  std::string line = "실행 권한을 " + mode.quoted_ro() + " 올렸습니다.";
  if (mode == quor_remote::Mode::Allowlist && shell == quor_remote::Shell::Cmd)
    line += " 이 컴퓨터(Windows cmd)에서는 허용 목록이 동작하지 않아, 권한을 올려도 명령마다 계속 묻습니다";
  return line;
}

}  // namespace quor_runner::raise
