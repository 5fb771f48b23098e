#pragma once
// The instruction and skill sync of one folder: its state file and guarded local file
// operations, the requests to the server's knowledge interface, the two-way run that
// carries out the planner's steps, and the user's answers to conflicts and deletions.
//
// Paths are relative to the synced folder and "/"-separated. A path that comes from
// the server is refused unless `safe_rel_path` accepts it, so no answer of the server
// can reach a file outside the instruction and skill folders' tree.
//
// A run, a resolution and a deletion decision of the same folder never overlap in
// this process: each holds the folder's lock while it reads and writes the state.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quor_remote/error.hpp"
#include "quor_remote/filesync.hpp"

namespace quor_runner::client {
class Api;
}

namespace quor_runner::filesync {

using quor_remote::Result;
using quor_remote::filesync::State;

// Larger local files are neither scanned nor uploaded.
inline constexpr std::size_t kMaxFileBytes = 262'144;
// At most this many files are scanned.
inline constexpr std::size_t kMaxFiles = 2000;
// Answers of the server are read up to this size.
inline constexpr std::size_t kMaxAnswerBytes = 16 * 1024 * 1024;

// ---- State file and local files ----

// ".quor/sync.json" of the folder; the empty state when missing or unreadable.
State load_state(const std::filesystem::path& folder);
Result<void> save_state(const std::filesystem::path& folder, const State& state);

// Why a local name is left alone: a "\" in it would read as a folder break.
inline constexpr std::string_view kBackslashNote = "이름에 \\ 가 있어 동기화할 수 없으므로 그대로 둡니다";

// What the scan saw but did not take.
struct Passed {
  // Files held but not read: too large, not UTF-8 text, links and the like, past the
  // count.
  std::set<std::string> files{};
  // Folders not entered: links, and folders that could not be listed or looked at.
  std::set<std::string> folders{};
  // Names holding a backslash, which no path of the sync stands for.
  std::set<std::string> backslash{};
  friend bool operator==(const Passed&, const Passed&) = default;
};

// The folder's instruction and skill files: path to text. What it passes over goes
// into `passed` when one is given; hidden names, conflict copies and paths the sync
// cannot use are left out of everything.
std::map<std::string, std::string> scan(const std::filesystem::path& folder, Passed* passed = nullptr);

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha(std::string_view content);
// The hash the planner compares, by the file's part: canonical text for instructions
// and skill main files, the bytes themselves for every further file of a skill.
std::string text_sha(std::string_view part, std::string_view text);
// The same for a local file that no server item or agreed state places yet, by where
// it lies: canonical under "개발 지침" and for a path ending in "/SKILL.md".
std::string local_sha(std::string_view path, std::string_view text);

// A further file of a skill, as the server has it.
struct ItemFile {
  std::string path{};  // inside the skill folder; also the file's part
  std::string text{};
  friend bool operator==(const ItemFile&, const ItemFile&) = default;
};

// A knowledge item as the server describes it (its id travels beside it).
struct Item {
  std::string kind{};  // "instruction" or "skill"
  std::string name{};
  std::string folder{};
  std::string description{};
  std::string body{};
  std::vector<ItemFile> files{};
  std::int32_t rev = 0;
  friend bool operator==(const Item&, const Item&) = default;
};

// One local file that an item makes.
struct LocalFile {
  std::string path{};
  std::string part{};
  std::string text{};
  friend bool operator==(const LocalFile&, const LocalFile&) = default;
};

// An instruction's one file, or a skill's main file followed by its further files.
std::vector<LocalFile> item_files(const Item& item);

// Not empty, relative, no backslash or NUL, no empty or hidden part, no secret file.
bool safe_rel_path(std::string_view path);

// The folder joined with the path, refused when the path is not safe or a symbolic
// link lies on it below the folder.
Result<std::filesystem::path> guarded_path(const std::filesystem::path& folder, std::string_view path);

// A local file of at most kMaxFileBytes of UTF-8 text.
Result<std::string> read_local(const std::filesystem::path& folder, std::string_view path);
// Writes through a temporary file beside the target and a rename; never through a link.
Result<void> write_file(const std::filesystem::path& folder, std::string_view path, std::string_view content);
Result<void> move_file(const std::filesystem::path& folder, std::string_view path,
                       const std::filesystem::path& destination);
// Moves the file into ".quor/.removed/<Unix seconds>/<path>"; the sync deletes nothing.
Result<void> remove_local(const std::filesystem::path& folder, std::string_view path);

// Keeps only the paths the list holds.
void keep_deletes(std::set<std::string>& deletes, const std::vector<std::string>& list);

// ---- Server requests ----

// The status and JSON answer of one request (null when empty or not JSON); 401 and
// transport failures are errors.
Result<std::pair<std::uint16_t, nlohmann::json>> request(const client::Api& api, std::string_view method,
                                                         std::string_view path, const nlohmann::json* body);
// None for 2xx; else the answer's "error" text or the status sentence.
std::optional<std::string> server_error(std::uint16_t status, const nlohmann::json& answer);

// Takes what it can: texts and revision that are missing read as empty and 0.
Item item_from_json(const nlohmann::json& value);
std::optional<ItemFile> file_from_json(const nlohmann::json& value);

// What an answer has to hold to be read as an item: a whole item (the answer to a GET
// or a write), one just created (with its id too), or an element of the list of
// items, which need carry no texts but names a skill's every further file.
enum class Record { kItem, kCreated, kEntry };
// The item `value` describes, or an error saying how it falls short of `record`: a
// wrong kind, a text, a list or a revision missing or of another type, a revision out
// of range. Read leniently, such an answer would pass for an empty item, and the sync
// would act on files the server never dropped.
Result<Item> read_item(const nlohmann::json& value, Record record);

Result<Item> get_item(const client::Api& api, std::int64_t ns, std::int64_t id);

// The server's answer to a write based on a revision it has moved past.
struct Stale {
  std::int32_t current_rev = 0;
  friend bool operator==(const Stale&, const Stale&) = default;
};
Result<std::variant<Item, Stale>> put_item(const client::Api& api, std::int64_t ns, std::int64_t id,
                                           const nlohmann::json& body);

// The changed fields of one file of an item; a further file of a skill needs the item
// (null: the item has no other files).
nlohmann::json update_body(std::string_view part, std::string_view text, const Item* item);

// ---- The run ----

struct ConflictLine {
  std::string path{}, copy{};
  std::int32_t rev = 0;
  std::string why{};
  friend bool operator==(const ConflictLine&, const ConflictLine&) = default;
};

struct SkipLine {
  std::string path{}, why{};
  friend bool operator==(const SkipLine&, const SkipLine&) = default;
};

// What one run did.
struct Summary {
  std::vector<std::string> pulled{}, pushed{}, created{};
  std::vector<std::string> moved{};  // "old → new"
  std::vector<std::string> removed{}, deleted{};
  std::vector<ConflictLine> conflicts{};  // every conflict left in the state
  std::vector<std::string> deletes{};     // local deletions waiting for the user
  std::vector<SkipLine> skipped{};
  std::vector<std::string> errors{};  // full texts of the steps that failed
  friend bool operator==(const Summary&, const Summary&) = default;
};

// The server's texts fetched during a run: (item id, part) to text.
using TextStore = std::map<std::pair<std::int64_t, std::string>, std::string>;

// What each step of a run sees.
struct RunContext {
  quor_remote::filesync::Action action;
  const client::Api& api;
  std::int64_t ns;
  const std::vector<quor_remote::filesync::Remote>& remotes;
  TextStore& texts;
  const std::filesystem::path& folder;
  std::map<std::int64_t, std::int32_t>& revs;  // item id to its revision as seen in this run
  State& state;
  Summary& summary;
  const std::set<std::string>& skill_dirs;
};

// One two-way sync of the folder with project `ns`.
Result<Summary> sync(const client::Api& api, const std::filesystem::path& folder, std::int64_t ns, bool readonly);

// The server's text of (id, part), fetched when the store lacks it.
Result<std::string> server_text(const client::Api& api, std::int64_t ns, TextStore& texts, std::int64_t id,
                                std::string_view part);

// Carries out one step.
Result<void> apply(RunContext& ctx);

// After the server accepted a write: the folder takes the server's version of every
// file of the item, and every base of them the item's revision.
void adopt_server_copy(const std::filesystem::path& folder, State& state, const Item& item, std::int64_t id,
                       Summary& summary);

// ---- The user's answers ----

// Confirms (yes) or declines the deletion on the server of files deleted locally.
Result<void> decide_delete(const std::filesystem::path& folder, const std::vector<std::string>& paths, bool yes);
// {"mine", "path", "rev", "server", "why"} of a recorded conflict.
Result<nlohmann::json> conflict_texts(const std::filesystem::path& folder, std::string_view path);
// Settles one conflict with the local version (keep_mine) or the server's.
Result<void> resolve(const client::Api& api, const std::filesystem::path& folder, std::int64_t ns,
                     std::string_view path, bool keep_mine);

}  // namespace quor_runner::filesync
