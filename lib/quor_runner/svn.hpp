#pragma once
// Where a folder lives in a Subversion repository, read from its working copy: the
// database of newer working copies through a small read-only reader of the SQLite file
// format (so no Subversion client is needed), the entries file of older ones, and the
// `svn` program only when both fail.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quor_remote/repo_addr.hpp"
#include "quor_sys/process.hpp"

namespace quor_runner::svn {

// Floating point, blob and reserved column values: they keep their place in a row.
struct Unusable {
  friend bool operator==(const Unusable&, const Unusable&) = default;
};
// A decoded column: null, integer, text (invalid UTF-8 replaced) or unusable.
using Value = std::variant<std::monostate, std::int64_t, std::string, Unusable>;

// Every page read of one opened database file counts against this limit.
inline constexpr std::uint64_t kMaxPageReads = 1'000'000;

// An opened database file, read page by page on demand.
class Db {
 public:
  // None unless the file starts with a usable SQLite 3 header.
  static std::optional<Db> open(const std::filesystem::path& path);
  static std::optional<Db> open_fd(quor_sys::Fd fd);

  std::uint32_t page_size() const { return page_size_; }
  std::uint32_t usable() const { return usable_; }
  std::uint64_t reads() const { return reads_; }

  // Page n (from 1) whole; none for page 0, a short read or past the read limit.
  std::optional<std::string> page(std::uint32_t n);

 private:
  Db(quor_sys::Fd fd, std::uint32_t page_size, std::uint32_t usable);
  quor_sys::Fd fd_;
  std::uint32_t page_size_;
  std::uint32_t usable_;
  std::uint64_t reads_ = 0;
};

using RowFn = std::function<void(std::int64_t rowid, const std::vector<Value>& values)>;

// Calls `row` for every row of the table b-tree at `root` with its first (at most 8)
// column values. False when the walk met a problem: a page seen twice (a loop), a page
// of another kind, a pointer or length past a page's end, or a failed read.
bool walk_table(Db& db, std::uint32_t root, const RowFn& row);

// The URL of a relative path under `base`, the path's bytes percent-encoded where they
// are not unreserved or sub-delimiters.
std::string join_url(std::string_view base, std::string_view relative);

// The raw facts from an opened working-copy database, for a folder whose path below
// the working-copy root has these components.
std::optional<quor_remote::SvnInfo> read_db(Db& db, const std::vector<std::string>& components);

// The raw facts from an entries file's text (older working copies).
std::optional<quor_remote::SvnInfo> read_entries(std::string_view text, const std::vector<std::string>& components);

// The cleaned facts of the working copy that holds the folder; none outside one.
std::optional<quor_remote::SvnInfo> info(const std::filesystem::path& folder);

}  // namespace quor_runner::svn
