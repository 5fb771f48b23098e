// The git login: the first line of the input as a repository address, the rest as
// git's credential answer. An address that is taken goes to git as protocol lines, so
// its parts may hold no line break, NUL, white space or "=" in the host; the answer
// reader must give a login only for an https answer about that very host, and never
// an empty password.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quor_runner/gitlogin.hpp"

namespace {

namespace gl = quor_runner::gitlogin;

bool has_line(std::string_view answer, std::string_view line) {
  for (std::size_t from = 0; from <= answer.size();) {
    auto nl = answer.find('\n', from);
    auto got = answer.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
    if (got.ends_with('\r')) got.remove_suffix(1);
    if (got == line) return true;
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto nl = in.find('\n');
  std::string_view address = in.substr(0, nl);
  std::string_view answer = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

  gl::Target fixed{"git.example", "git.example", "team/repo"};
  auto target = gl::target(address);
  if (target) {
    for (const std::string* part : {&target->authority, &target->host, &target->path}) {
      for (unsigned char c : *part)
        if (c < 0x20 || c == 0x7f || c == ' ') std::abort();
    }
    if (target->authority.empty() || target->path.empty() || target->path.front() == '/' ||
        target->path.back() == '/' || target->authority.find_first_of("=/@") != std::string::npos)
      std::abort();
    for (char c : target->host)
      if (c >= 'A' && c <= 'Z') std::abort();
  } else {
    target = fixed;
  }

  auto login = gl::read_answer(answer, *target);
  if (!login) return 0;
  if (login->password.empty() || !has_line(answer, "protocol=https") ||
      !has_line(answer, "host=" + target->authority))
    std::abort();
  return 0;
}
