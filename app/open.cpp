#include "open.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>

#include "quor_remote/host.hpp"
#include "quor_remote/unicode.hpp"
#include "quor_runner/os.hpp"
#include "quor_sys/sentinel.hpp"

extern char **environ;

namespace quor_app::open {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMaxOpen = 5 * 1024 * 1024;
constexpr std::size_t kSniff = 8192;

bool inside(const fs::path &file, const fs::path &root) {
  auto f = file.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++f) {
    if (r->empty())
      continue; // a trailing separator of the root
    if (f == file.end() || *f != *r)
      return false;
  }
  return true;
}

// The checks of a file found inside a folder; none when it may be opened.
std::optional<std::string> check_file(const fs::path &file) {
  std::error_code ec;
  auto st = fs::status(file, ec);
  if (ec)
    return "파일을 읽지 못했습니다.";
  if (!fs::is_regular_file(st))
    return "일반 파일이 아니라 열지 않습니다.";
  auto size = fs::file_size(file, ec);
  if (ec)
    return "파일을 읽지 못했습니다.";
  if (size > kMaxOpen)
    return "너무 커서(5MB 넘음) 열지 않습니다.";
  std::ifstream in(file, std::ios::binary);
  if (!in)
    return "파일을 읽지 못했습니다.";
  std::string head(kSniff, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  if (in.bad())
    return "파일을 읽지 못했습니다.";
  head.resize(static_cast<std::size_t>(in.gcount()));
  if (head.find('\0') != std::string::npos)
    return "글 파일이 아니라 열지 않습니다.";
  return std::nullopt;
}

std::string path_text(const fs::path &path) {
  std::string text = quor_remote::unicode::lossy(path.string());
  if (text.starts_with("\\\\?\\") && !text.starts_with("\\\\?\\UNC\\"))
    text.erase(0, 4);
  return text;
}

std::string file_name(const fs::path &path) {
  auto name = path.filename();
  return quor_remote::unicode::lossy(name.empty() ? path.string()
                                                  : name.string());
}

} // namespace

std::expected<fs::path, std::string>
open_link(const std::vector<fs::path> &roots, std::string_view target) {
  using quor_remote::host::TargetRefusal;
  if (roots.empty())
    return std::unexpected("열린 로컬 폴더가 없어 열 수 없습니다. 파일 메뉴의 "
                           "폴더 열기로 폴더를 여십시오.");
  std::string refusal = "연 폴더 밖의 파일은 열지 않습니다.";
  for (const auto &root : roots) {
    auto rel = quor_remote::host::open_target(quor_runner::os::show_path(root),
                                              target, true, false);
    if (!rel) {
      if (rel.error() == TargetRefusal::NetworkForm)
        return std::unexpected("네트워크·장치 경로는 열지 않습니다.");
      if (rel.error() == TargetRefusal::Invalid)
        return std::unexpected("열 수 없는 경로입니다.");
      continue;
    }
    std::error_code ec;
    fs::path base = fs::canonical(root, ec);
    if (ec)
      continue;
    fs::path file = fs::canonical(base / fs::path(*rel), ec);
    if (ec) {
      refusal = "연 폴더에 그 파일이 없습니다.";
      continue;
    }
    if (!inside(file, base))
      return std::unexpected(
          "연 폴더 밖(링크가 가리키는 곳)의 파일은 열지 않습니다.");
    if (auto bad = check_file(file))
      return std::unexpected(std::move(*bad));
    return file;
  }
  return std::unexpected(std::move(refusal));
}

std::string fill_placeholders(std::string_view word, std::string_view path,
                              std::string_view line) {
  std::string out;
  for (std::size_t i = 0; i < word.size();) {
    if (word[i] == '{') {
      auto next = word.substr(i, 6);
      if (next == "{path}") {
        out += path;
        i += 6;
        continue;
      }
      if (next == "{line}") {
        out += line;
        i += 6;
        continue;
      }
    }
    out += word[i++];
  }
  return out;
}

std::expected<pid_t, std::string> start(const std::vector<std::string> &argv) {
  if (argv.empty() || argv.front().empty())
    return std::unexpected(std::string(std::strerror(ENOENT)));
  std::vector<char *> args;
  for (const auto &a : argv)
    args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                     fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The program outlives our interest in it; a signal to our group must not end
  // it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  // Ours, and what it leaves behind the person's, never a command's leftovers.
  quor_sys::sentinel::Births births;
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    return std::unexpected(std::string(std::strerror(rc)));
  births.add(pid);
  births.spare_group(pid);
  return pid;
}

void reap_child(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    quor_sys::sentinel::collected(pid);
  }).detach();
}

std::string open_in_editor(const std::vector<std::string> &words,
                           const fs::path &path, std::uint32_t line) {
  std::string p = path_text(path);
  std::string l = std::to_string(line);
  std::vector<std::string> argv;
  for (std::size_t i = 0; i < words.size(); ++i)
    argv.push_back(i == 0 ? words[i] : fill_placeholders(words[i], p, l));
  auto pid = start(argv);
  if (!pid)
    return std::string("편집기 명령을 실행하지 못했습니다: ") + pid.error();
  reap_child(*pid);
  return std::string("편집기로 열었습니다: ") + file_name(path);
}

std::string reveal(const std::vector<std::string> &command,
                   const fs::path &path) {
  auto pid = start(command);
  if (!pid)
    return std::string("파일 위치를 열지 못했습니다: ") + pid.error();
  reap_child(*pid);
  return std::string("파일 위치를 열었습니다: ") + file_name(path);
}

std::optional<std::string> open_browser(const std::vector<std::string> &command,
                                        std::string_view address) {
  if (!address.starts_with("https://") && !address.starts_with("http://"))
    return "열 수 없는 주소입니다";
  auto pid = start(command);
  if (!pid)
    return std::string("브라우저를 열지 못했습니다: ") + pid.error();
  reap_child(*pid);
  return std::nullopt;
}

} // namespace quor_app::open
