// "browser_install": the server's browser bundle for this platform, or a browser that
// is already installed.
#include <fstream>
#include <nlohmann/json.hpp>

#include "quor_browser/host.hpp"
#include "quor_browser/launch.hpp"
#include "quor_remote/text.hpp"
#include "quor_remote/unicode.hpp"
#include "quor_runner/browser.hpp"
#include "quor_runner/os.hpp"
#include "quor_runner/update.hpp"
#include "quor_sys/process.hpp"

namespace quor_runner::browser {

namespace fs = std::filesystem;
using quor_remote::Error;
using quor_remote::fail;
using quor_remote::Reply;
using quor_remote::Result;

namespace {

constexpr std::uint64_t kMaxBundle = 629'145'600;  // 600 MiB

std::optional<std::string> artifact_name() {
#if defined(__APPLE__)
  const char* os_word = "macos";
#elif defined(__linux__)
  const char* os_word = "linux";
#else
  const char* os_word = nullptr;
#endif
#if defined(__x86_64__)
  const char* cpu_word = "x86_64";
#elif defined(__aarch64__)
  const char* cpu_word = "aarch64";
#else
  const char* cpu_word = nullptr;
#endif
  if (!os_word || !cpu_word) return std::nullopt;
  std::string name = "quor-browser-";
  name.append(os_word).append("-").append(cpu_word).append(".tar.gz");
  return name;
}

// Code that this computer will run is only taken from a server reached over TLS, or
// from this computer itself.
bool trusted_source(const std::string& server) {
  std::string s = quor_remote::unicode::ascii_lower(server);
  if (s.starts_with("https://")) return true;
  if (!s.starts_with("http://")) return false;
  auto hp = quor_browser::host::split(s);
  if (!hp) return false;
  if (hp->first == "localhost") return true;
  auto ip = quor_browser::host::IpAddr::parse(hp->first);
  if (!ip) return false;
  return ip->v6 ? ip->bytes == quor_browser::host::IpAddr::parse("::1")->bytes : ip->bytes[0] == 127;
}

// A path inside the folder it is read from: relative, no "..", no empty name.
bool stays_inside(std::string_view name) {
  if (name.empty() || name.starts_with('/')) return false;
  for (const auto& part : quor_remote::split_at(name, '/'))
    if (part == "..") return false;
  return true;
}

fs::path tar_program() {
  std::error_code ec;
  return fs::is_regular_file("/usr/bin/tar", ec) ? fs::path("/usr/bin/tar") : fs::path("/bin/tar");
}

Result<quor_sys::Collected> run_tar(std::vector<std::string> args) {
  quor_sys::Options options;
  options.program = tar_program();
  options.args = std::move(args);
  options.env = std::vector<std::string>{"LC_ALL=C", "PATH=/usr/bin:/bin"};
  quor_sys::Collect how;
  how.limit = 64 * 1024 * 1024;
  auto ran = quor_sys::run(options, how);
  if (!ran) return std::unexpected(Error(ran.error().message()).with("압축을 풀 tar 를 실행하지 못했습니다"));
  return *std::move(ran);
}

std::string first_line(std::string_view text) {
  return quor_remote::unicode::lossy(text.substr(0, text.find('\n')));
}

// Every member of the archive, checked before anything is written.
Result<void> check_members(const fs::path& archive) {
  auto names = run_tar({"-tzf", archive.string()});
  if (!names) return std::unexpected(std::move(names.error()));
  if (names->status.exit_code() != 0) return fail("받은 묶음을 풀지 못했습니다: " + first_line(names->err));
  auto long_list = run_tar({"-tvzf", archive.string()});
  if (!long_list) return std::unexpected(std::move(long_list.error()));
  if (long_list->status.exit_code() != 0) return fail("받은 묶음을 풀지 못했습니다: " + first_line(long_list->err));

  auto listed = quor_remote::split_at(names->out, '\n');
  auto lines = quor_remote::split_at(long_list->out, '\n');
  if (!listed.empty() && listed.back().empty()) listed.pop_back();
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (listed.size() != lines.size()) return fail("받은 묶음의 목록을 읽지 못했습니다");
  for (std::size_t i = 0; i < listed.size(); ++i) {
    std::string name = listed[i];
    while (name.starts_with("./")) name.erase(0, 2);
    if (name.empty() || name == ".") continue;
    if (!stays_inside(name)) return fail("받은 묶음에 폴더 밖을 가리키는 항목이 있습니다: " + listed[i]);
    const std::string& line = lines[i];
    char type = line.empty() ? '?' : line[0];
    if (type == '-' || type == 'd') continue;
    std::string_view marker = type == 'l' ? " -> " : type == 'h' ? " link to " : "";
    std::string link = " " + listed[i] + std::string(marker);
    std::size_t at = marker.empty() ? std::string::npos : line.find(link);
    if (at == std::string::npos) return fail("받은 묶음에 풀 수 없는 항목이 있습니다: " + listed[i]);
    // The owner and group before the name, and the target after it, are the archive's
    // own text and may hold the name and marker too, so the true target cannot be told
    // apart: every text after them is judged. Link targets only lead down from where
    // they are, so no chain of them leaves.
    for (; at != std::string::npos; at = line.find(link, at + 1)) {
      std::string target = line.substr(at + link.size());
      while (type == 'h' && target.starts_with("./")) target.erase(0, 2);
      if (!stays_inside(target)) return fail("받은 묶음에 폴더 밖을 가리키는 항목이 있습니다: " + listed[i]);
    }
  }
  return {};
}

Result<fs::path> fetch_bundle(const client::Api& api, const std::string& artifact) {
  auto answer = api.send_get("/api/clients");
  if (!answer) return std::unexpected(client::connect_error(api, std::move(answer.error())));
  auto body = std::move(*answer).ok();
  if (!body) return std::unexpected(std::move(body.error()));

  const nlohmann::json* entry = nullptr;
  if (auto clients = body->find("clients"); body->is_object() && clients != body->end() && clients->is_array())
    for (const auto& c : *clients)
      if (c.is_object() && c.value("file", nlohmann::json()) == nlohmann::json(artifact)) {
        entry = &c;
        break;
      }
  if (!entry) {
    auto system = quor_browser::launch::find_binary(std::nullopt, true);
    if (!system)
      return fail("서버에 " + artifact + " 이 없고 이 컴퓨터에 설치된 Chrome·Edge·Chromium 도 없습니다");
    std::error_code ec;
    fs::create_directories(store_dir(), ec);
    std::ofstream out(system_file(), std::ios::binary | std::ios::trunc);
    out << quor_remote::unicode::lossy(system->string());
    if (!out.flush()) return fail("브라우저 경로를 적어 두지 못했습니다");
    return *system;
  }

  const nlohmann::json& sha = entry->value("sha256", nlohmann::json());
  if (!sha.is_string() || sha.get_ref<const std::string&>().size() != 64)
    return fail("서버가 묶음의 해시를 알려 주지 않았습니다");
  const std::string& want = sha.get_ref<const std::string&>();
  std::optional<std::uint64_t> size;
  if (const auto& s = entry->value("size", nlohmann::json()); s.is_number_unsigned() && s.get<std::uint64_t>() > 0)
    size = s.get<std::uint64_t>();
  if (!trusted_source(api.server())) return fail("브라우저 묶음은 https 서버나 이 컴퓨터의 서버에서만 받습니다");

  auto scratch = update::Work::make();
  if (!scratch) return std::unexpected(std::move(scratch.error()));
  fs::path archive = scratch->path() / artifact;
  if (auto got = api.download_to("/api/clients/" + artifact, archive, kMaxBundle); !got)
    return std::unexpected(std::move(got.error()));
  auto digest = update::sha256_file(archive);
  if (!digest) return fail("받은 파일을 읽지 못했습니다");
  std::error_code ec;
  auto length = fs::file_size(archive, ec);
  if (!quor_remote::unicode::ascii_iequals(*digest, want) || (size && (ec || length != *size))) {
    fs::remove(archive, ec);
    return fail("받은 파일의 해시가 서버 값과 다릅니다. 설치하지 않았습니다");
  }

  std::string key = want.substr(0, 12);
  fs::path staging = store_dir() / ("." + key), final_dir = store_dir() / key;
  fs::remove_all(staging, ec);
  if (auto unpacked = unpack(archive, staging); !unpacked) return std::unexpected(std::move(unpacked.error()));
  fs::remove_all(final_dir, ec);
  fs::rename(staging, final_dir, ec);
  if (ec) return fail("받은 묶음을 제자리에 두지 못했습니다: " + ec.message());
  auto exe = binary();
  if (!exe) return fail("묶음을 풀었지만 브라우저 실행 파일이 없습니다");
  return *exe;
}

}  // namespace

Result<void> unpack(const fs::path& archive, const fs::path& dest) {
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return quor_remote::sys_error(ec);
  if (auto checked = check_members(archive); !checked) return checked;
  auto ran = run_tar({"-xzf", archive.string(), "-C", dest.string()});
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (ran->status.exit_code() != 0) return fail("받은 묶음을 풀지 못했습니다: " + first_line(ran->err));
  return {};
}

Reply install(const client::Api& api) {
  if (auto exe = binary())
    return Reply::Text{.text = "브라우저를 받아 두었습니다: " + os::show_path(*exe), .truncated = false};
  auto artifact = artifact_name();
  Result<fs::path> got = artifact ? fetch_bundle(api, *artifact)
                                  : Result<fs::path>(fail("이 컴퓨터의 CPU 에 맞는 브라우저 묶음이 없습니다"));
  if (!got)
    return Reply::Err{.code = quor_remote::ErrCode::Other, .message = "브라우저를 받지 못했습니다: " + got.error().text()};
  return Reply::Text{.text = "브라우저를 받아 두었습니다: " + os::show_path(*got), .truncated = false};
}

}  // namespace quor_runner::browser
