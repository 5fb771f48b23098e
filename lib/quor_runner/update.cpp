#include "quor_runner/update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "quor_remote/runner_info.hpp"
#include "quor_remote/unicode.hpp"
#include "quor_runner/os.hpp"
#include "quor_snapshot/digest.hpp"

namespace quor_runner::update {

namespace fs = std::filesystem;
using quor_remote::fail;

Result<Work> Work::make() {
  fs::path dir = os::private_run_dir();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return fail("임시 폴더를 만들지 못했습니다");
  return Work(std::move(dir));
}

Work::Work(fs::path dir) : dir_(std::move(dir)) {}
Work::Work(Work&& other) noexcept : dir_(std::exchange(other.dir_, {})) {}
Work::~Work() {
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

Result<std::string> sha256_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return quor_remote::sys_error(errno ? errno : EIO);
  quor_snapshot::Sha256 digest;
  std::vector<char> buf(64 * 1024);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    digest.update(buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return quor_remote::sys_error(EIO);
  return quor_snapshot::hex(digest.finish());
}

std::string safe_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    bool keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' ||
                c == '.' || c == '_';
    if (keep) out.push_back(c);
  }
  return out;
}

Result<Latest> check(const client::Api& api, bool desktop, std::string_view current, bool deb) {
  return check_for(api, desktop, current, deb, quor_remote::kTargetOs, quor_remote::kTargetArch);
}

Result<Latest> check_for(const client::Api& api, bool desktop, std::string_view current, bool deb,
                         std::string_view os, std::string_view arch) {
  auto names = quor_remote::update::file_for(desktop, os, arch, deb);
  if (names.empty()) return NotListed{};
  auto own = api.with_timeout(std::chrono::seconds(15));
  if (!own) return std::unexpected(own.error());
  std::string joined;
  for (const auto& n : names) joined += (joined.empty() ? "" : ",") + n;
  auto resp = own->get("/api/clients/latest?file=" + joined + "&current=" + safe_text(current));
  if (!resp) return std::unexpected(resp.error());
  auto body = std::move(*resp).ok();
  if (!body) return std::unexpected(body.error());
  const nlohmann::json& j = *body;
  if (j.is_object() && j.contains("release") && !j["release"].is_null()) {
    auto release = quor_remote::update::read_release(j["release"]);
    if (!release) return fail("서버의 업데이트 정보를 읽지 못했습니다");
    if (!quor_remote::update::newer(current, release->version)) return UpToDate{};
    if (auto why = release->usable()) return fail(*why);
    return Found{std::move(*release)};
  }
  if (j.is_object() && j.contains("version") && j["version"].is_string()) {
    auto version = j["version"].get<std::string>();
    if (quor_remote::update::newer(current, version)) return NotListed{version};
  }
  return UpToDate{};
}

std::uint64_t runner_turns(const client::Api& api, const std::vector<std::string>& ids) {
  std::string joined;
  for (const auto& id : ids) {
    auto s = safe_text(id);
    if (!s.empty()) joined += (joined.empty() ? "" : ",") + s;
  }
  if (joined.empty()) return 0;
  auto own = api.with_timeout(std::chrono::seconds(10));
  if (!own) return 0;
  auto resp = own->get("/api/clients/latest?runners=" + joined);
  if (!resp) return 0;
  auto body = std::move(*resp).ok();
  if (!body || !body->is_object()) return 0;
  auto it = body->find("runner_turns");
  if (it == body->end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

Result<void> verify(const fs::path& file, const Release& release) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return quor_remote::sys_error(errno);
  bool same = static_cast<std::uint64_t>(st.st_size) == release.size && S_ISREG(st.st_mode);
  if (same) {
    auto digest = sha256_file(file);
    if (!digest) return std::unexpected(digest.error());
    same = quor_remote::unicode::ascii_lower(*digest) == quor_remote::unicode::ascii_lower(release.sha256);
  }
  if (!same) {
    std::error_code ec;
    fs::remove(file, ec);
    return fail("다운로드한 파일의 SHA-256 이 서버가 알려 준 값과 달라 바꾸지 않았습니다.");
  }
  return {};
}

Result<fs::path> download(const client::Api& api, const Release& release, const fs::path& folder) {
  if (auto why = release.usable()) return fail(*why);
  fs::path dest = folder / release.file;
  if (auto got = api.download_to("/api/clients/" + release.file, dest, quor_remote::update::kMaxReleaseSize); !got) {
    return std::unexpected(got.error());
  }
  if (auto ok = verify(dest, release); !ok) return std::unexpected(ok.error());
  return dest;
}

bool first_notice(bool desktop, std::string_view version) {
  fs::path dir = os::config_dir();
  fs::path file = dir / (desktop ? "update-notified-desktop" : "update-notified-cli");
  {
    std::ifstream in(file, std::ios::binary);
    if (in) {
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (quor_remote::unicode::trim(text) == version) return false;
    }
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << version;
  return true;
}

bool writable(const fs::path& folder) {
  fs::path probe = folder / (".quor-update-probe-" + std::to_string(::getpid()));
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  ::unlink(probe.c_str());
  ::close(fd);
  return true;
}

Result<fs::path> current_exe() {
  std::error_code ec;
  fs::path raw = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    quor_remote::Error e(ec.message());
    return std::unexpected(std::move(e).with("이 실행 파일의 위치를 알 수 없습니다"));
  }
  auto canon = fs::canonical(raw, ec);
  return ec ? raw : canon;
}

}  // namespace quor_runner::update
