#pragma once
// The self-update's work that needs no window: asking the server for a newer release,
// downloading it into a private scratch folder and checking its size and digest, the
// marker of the release already announced, and whether the install folder is writable.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quor_remote/error.hpp"
#include "quor_remote/update.hpp"
#include "quor_runner/client.hpp"

namespace quor_runner::update {

using quor_remote::Result;
using quor_remote::update::Release;

// A private scratch folder owned by one download or install; removed with everything
// in it when the owner lets it go.
class Work {
 public:
  // A new private folder, or "임시 폴더를 만들지 못했습니다".
  static Result<Work> make();
  Work(Work&& other) noexcept;
  Work& operator=(Work&&) = delete;
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;
  ~Work();
  const std::filesystem::path& path() const { return dir_; }

 private:
  explicit Work(std::filesystem::path dir);
  std::filesystem::path dir_;
};

// The outcome of asking the server for a release.
struct Found {
  Release release;
};
struct UpToDate {};
// A newer version without a file for this computer (version present), or no file name
// fits this computer at all (version absent).
struct NotListed {
  std::optional<std::string> version;
};
using Latest = std::variant<Found, UpToDate, NotListed>;

// The file's SHA-256 as 64 lower-case hex digits, read in pieces of 64 KiB.
Result<std::string> sha256_file(const std::filesystem::path& path);

// Only the client's server and cookie are used; the query has a client of its own.
Result<Latest> check(const client::Api& api, bool desktop, std::string_view current, bool deb);
// As check, for a computer named by `os` and `arch`.
Result<Latest> check_for(const client::Api& api, bool desktop, std::string_view current, bool deb,
                         std::string_view os, std::string_view arch);

// The server's count of turns in progress in these runners; 0 on any failure.
std::uint64_t runner_turns(const client::Api& api, const std::vector<std::string>& ids);

// Downloads the release into `folder` and verifies it; the verified file's path.
Result<std::filesystem::path> download(const client::Api& api, const Release& release,
                                       const std::filesystem::path& folder);
// Size (without following a link) and digest against the release; a file that
// differs is deleted.
Result<void> verify(const std::filesystem::path& file, const Release& release);

// True the first time a version is announced (remembered in the configuration folder).
bool first_notice(bool desktop, std::string_view version);
// Whether a new file can be created in the folder.
bool writable(const std::filesystem::path& folder);
// The canonical path of the running program.
Result<std::filesystem::path> current_exe();
// Only ASCII letters, digits, "+", "-", "." and "_" kept.
std::string safe_text(std::string_view text);

}  // namespace quor_runner::update
