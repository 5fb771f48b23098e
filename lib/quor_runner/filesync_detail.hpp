#pragma once
// Shared by the sync's run and its answers to the user. Private to quor_runner.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "quor_remote/error.hpp"
#include "quor_runner/client.hpp"
#include "quor_runner/filesync.hpp"

namespace quor_runner::filesync {

// Names every source of the sync uses.
namespace fs = std::filesystem;
namespace rf = quor_remote::filesync;
using quor_remote::Error;
using quor_remote::fail;

}  // namespace quor_runner::filesync

namespace quor_runner::filesync::detail {

// Held while one run, resolution or deletion decision works on a folder, so that two
// of them never read and write the same state file at once. Folders are told apart
// by their canonical path.
class FolderLock {
 public:
  explicit FolderLock(const std::filesystem::path& folder);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  std::shared_ptr<std::mutex> mutex_;
  std::unique_lock<std::mutex> lock_;
};

// "/api/namespaces/{ns}/knowledge", and with "/{id}" for one item.
std::string knowledge_path(std::int64_t ns);
std::string knowledge_path(std::int64_t ns, std::int64_t id);

// The whole file at `path` as UTF-8 text, reached a folder at a time and never
// through a link.
quor_remote::Result<std::string> read_text(const std::filesystem::path& folder, std::string_view path);
// Whether something (but a link) is at `path`; a link on the way or at it is refused.
quor_remote::Result<bool> present(const std::filesystem::path& folder, std::string_view path);
// Whether the server answers that the item is gone (404).
bool item_gone(const client::Api& api, std::int64_t ns, std::int64_t id);

// One request as `request` sends it, its answer not yet read as JSON.
quor_remote::Result<client::RawResp> send(const client::Api& api, std::string_view method, std::string_view path,
                                          const nlohmann::json* body);
// The server's item as it describes it: what get_item reads.
quor_remote::Result<nlohmann::json> item_value(const client::Api& api, std::int64_t ns, std::int64_t id);

// The elements of the server's list of items: those of "instructions", then those of
// "skills", each an object with a positive id. An answer that is no such list (a page
// of markup from a proxy on the way, a body cut to nothing, lists that are missing or
// not lists, an element without an id) is an error that says what is wrong: read as an
// empty list, it would make every file look deleted on the server.
quor_remote::Result<std::vector<nlohmann::json>> read_listing(std::string_view body, std::string_view type);
// Why an item as the server describes it (`value`, read as `item`) is none a folder at
// `folder` can hold, or none: a revision outside the range of revisions, a name or a
// file's path that is absolute, a path longer than the system opens, two of its files
// at one path.
std::optional<std::string> unheld(const nlohmann::json& value, const Item& item, const std::filesystem::path& folder);
// The error of an item refused for `why`, naming the item.
std::string refused(std::int64_t id, const Item& item, std::string_view why);
// The error of an item whose answer is not the record it has to be (`why`), naming
// the item as far as the answer names it.
std::string unread(std::int64_t id, const Item& item, const quor_remote::Error& why);

// ---- Texts set aside ----

// What names a text set aside in a report, given where it went (its path in the
// removal folder, relative to the synced folder).
using Naming = std::function<std::string(std::string_view kept_at)>;
// "이 파일에만 있던 내용은 {kept_at} 에 옮겨 두었습니다".
std::string aside_note(std::string_view kept_at);

// A line naming a text set aside, with where the text went.
struct Noted {
  SkipLine line;
  std::string at;
  friend bool operator==(const Noted&, const Noted&) = default;
};
// The lines of texts set aside that no run's report has carried yet. Each is written
// down (".quor/set-aside.json") before its text moves, so that a run or a resolution
// that ends before its report is made does not take the only word of where the text
// went along; the next run's report carries it.
// A file there that cannot be read as such lines is an error: what it named is then
// not known.
quor_remote::Result<std::vector<Noted>> noted(const std::filesystem::path& folder);
// After the lines could not be read: a line for every text in the removal folder, as
// none of them can be told to have been named.
std::vector<Noted> recover_noted(const std::filesystem::path& folder);
// Takes the file of lines away, once a report names every text it may have named.
void drop_noted(const std::filesystem::path& folder);
// Forgets the lines once a report carries them.
void forget_noted(const std::filesystem::path& folder, const std::vector<Noted>& lines);

// What a write does with the file it finds at its path.
enum class Take { kWrite, kSetAside, kLeave };
// What a write found when the new text was to take the file's place.
enum class Held {
  kReplaced,  // judged, and replaced by the new text
  kLeft,      // judged to stay as it is
  kChanged,   // changed since it was judged (saved, made or gone): it stays as it is now
};
// Judges the file found at a path: its bytes, `whole` false when there were more than
// could be read; none when nothing is there.
using Judge = std::function<Take(const std::string* now, bool whole)>;

// The one way the sync writes over a file: `text` goes to `path` as `judge` decides on
// the file opened there, never through a link. The new text and the file trade places
// at once, and the file is judged again where it went: one saved between the judging
// read and the write goes back and stays (kChanged), and a file made meanwhile where
// there was none is not replaced. With kSetAside the file replaced goes into the
// removal folder, and its path there, relative to the synced folder, is stored in
// `kept_at`; it is written down as `naming` names it (aside_note when none), for the
// report. The new text keeps the permission bits of the file it replaces.
quor_remote::Result<Held> write_judged(const std::filesystem::path& folder, std::string_view path,
                                       std::string_view text, const Judge& judge, std::string& kept_at,
                                       const Naming* naming = nullptr);

// Writes `text` to `path` only while the file there holds exactly `held` (kReplaced);
// otherwise it keeps what it holds (kChanged). With `naming`, the file replaced goes
// into the removal folder rather than away, written down so, and its path there is
// stored in `kept_at`.
quor_remote::Result<Held> replace_held(const std::filesystem::path& folder, std::string_view path,
                                       std::string_view held, std::string_view text, const Naming* naming = nullptr,
                                       std::string* kept_at = nullptr);

// Names in the run's report a file whose text was set aside, and where it went.
void name_set_aside(Summary& summary, std::string path, std::string_view kept_at);

// Writes `text` to `path`, the file of `part`. A file already there that holds neither
// the text nor the agreed one (`agreed_sha`, as text_sha gives it for the part; none
// for no agreed text) is set aside into the removal folder and named in the summary:
// the scan passes over some files (too large, not text, over the count), a file may be
// saved after the scan, and what the user wrote there must survive. A skill's main file
// holding lines the server does not keep is set aside too, even where it was agreed on.
quor_remote::Result<Held> write_keeping(const std::filesystem::path& folder, std::string_view path,
                                        std::string_view part, std::string_view text, const std::string* agreed_sha,
                                        Summary& summary);

// Moves the file at `path` into the removal folder, as remove_local does. When the file
// moved does not hold the agreed text (`agreed_sha` for `part`), it holds the user's
// work, and the summary names it and where it went.
quor_remote::Result<void> set_aside(const std::filesystem::path& folder, std::string_view path, std::string_view part,
                                    std::string_view agreed_sha, Summary& summary);
// Takes a conflict copy out of the folder: it goes away while it holds exactly the
// bytes the sync wrote there (`written_sha`, as sha gives it; "" for not known), and is
// set aside and named otherwise, as it then holds what the person wrote into it.
// Nothing there, nothing done.
quor_remote::Result<void> retire_copy(const std::filesystem::path& folder, std::string_view path,
                                      std::string_view written_sha, Summary& summary);

// The instants of a write at which a person may save the file, as tests set them up:
// between the read on which the write judges the file and the moment the new text
// takes its place, and between that moment and the return of a file found saved
// meanwhile; and the moment a file has gone into the removal folder, at which tests
// end the run as a kill would.
enum class Instant { kReplacing, kPuttingBack, kSetAside };
// Runs `hook` at `instant` of every write, with the file's path. Empty in the program;
// tests save the file there, as a person may at that instant.
void at_instant(Instant instant, std::function<void(std::string_view path)> hook);

// The file whose local text an accepted write carried, and that text.
struct Sent {
  std::string_view path, text;
};

// adopt_server_copy, where `sent` (if any) names the file that went up: it takes the
// server's copy only while it still holds what was sent, so an edit saved during the
// upload stays, to be sent by the next run. Any other file of the item is written only
// while it holds the agreed text: a change of its own, or its deletion, stays for the
// run to carry up or ask about. Without a report (`summary` null, as for a resolution)
// nothing is set aside: a sent main file with lines the server does not keep stays as
// written.
void adopt(const std::filesystem::path& folder, State& state, const Item& item, std::int64_t id, Summary* summary,
           const Sent* sent);

}  // namespace quor_runner::filesync::detail
