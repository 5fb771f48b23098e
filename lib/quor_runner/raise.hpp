#pragma once
// The log line after a folder's permission mode was raised.
#include <string>

#include "quor_remote/mode.hpp"

namespace quor_runner::raise {

// "실행 권한을 '…'로 올렸습니다." with a note for the allow list under cmd, where it
// cannot work.
std::string raised_line(quor_remote::Mode mode, quor_remote::Shell shell);

}  // namespace quor_runner::raise
