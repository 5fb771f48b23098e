#pragma once
// One job of the runner's long poll and the tool call it carries.
//
// A job is a JSON object holding the server's job number "id" and, in the same
// object, the keys of one tool call tagged by "op". The runner only reads jobs;
// nothing here is ever written back.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quor_remote/error.hpp"
#include "quor_remote/mode.hpp"
#include "quor_remote/perm.hpp"
#include "quor_remote/rule.hpp"
#include "quor_remote/snap_act.hpp"
#include "quor_remote/wire_read.hpp"

namespace quor_remote {

// One tool call. Sizes (counts and lengths) and other unsigned numbers are 64-bit;
// run and conversation ids are signed 64-bit.
struct Op {
  // --- Looking at the folder.

  // The text of one file, at most max_bytes of it.
  struct Read {
    std::string path;
    std::uint64_t max_bytes = 0;
    friend bool operator==(const Read&, const Read&) = default;
  };
  // A window of a file's bytes starting at offset.
  struct ReadBytes {
    std::string path;
    std::uint64_t offset = 0;
    friend bool operator==(const ReadBytes&, const ReadBytes&) = default;
  };
  // Lines matching a regular expression.
  struct Search {
    std::string pattern;
    std::string path;
    std::optional<std::string> glob;  // none: every file
    std::uint64_t per_file = 0;
    std::uint64_t max_lines = 0;
    friend bool operator==(const Search&, const Search&) = default;
  };
  // Files whose whole name equals name.
  struct FindName {
    std::string name;
    std::uint64_t max = 0;
    friend bool operator==(const FindName&, const FindName&) = default;
  };
  // Paths below path matching a path pattern.
  struct Glob {
    std::string pattern;
    std::string path;
    bool hidden = false;  // also paths with a part beginning with "."
    std::uint64_t max = 0;
    friend bool operator==(const Glob&, const Glob&) = default;
  };
  // The entries of one folder.
  struct List {
    std::string path;
    std::uint64_t max = 0;
    friend bool operator==(const List&, const List&) = default;
  };
  // The folder's agent-settings folders.
  struct DotScan {
    std::uint64_t max = 0;
    friend bool operator==(const DotScan&, const DotScan&) = default;
  };
  // One line of a file, counting from 1.
  struct Line {
    std::string path;
    std::uint64_t line = 0;
    friend bool operator==(const Line&, const Line&) = default;
  };
  // Which of these commit ids the folder's git history knows.
  struct Commits {
    std::vector<std::string> hashes;
    friend bool operator==(const Commits&, const Commits&) = default;
  };

  // --- Commands, background jobs and a run's export folder.

  // One command through the runner's shell.
  struct Exec {
    std::string cmd;
    std::uint64_t timeout_s = 0;
    bool approved = false;
    std::optional<Rule> remember;  // remembered when the command runs on approval
    std::int64_t run_id = 0;
    bool background = false;
    bool keep = false;  // a command outliving the wait goes on in the background
    std::int64_t conv = 0;
    std::optional<std::string> workdir;  // none or blank: the folder itself
    friend bool operator==(const Exec&, const Exec&) = default;
  };
  // The state and output tail of background job bg-<bg>.
  struct BgRead {
    std::int64_t conv = 0;
    std::uint64_t bg = 0;
    std::uint64_t max_bytes = 0;
    friend bool operator==(const BgRead&, const BgRead&) = default;
  };
  struct BgList {
    std::int64_t conv = 0;
    friend bool operator==(const BgList&, const BgList&) = default;
  };
  struct PrepareOut {
    std::int64_t run_id = 0;
    friend bool operator==(const PrepareOut&, const PrepareOut&) = default;
  };
  struct ListOut {
    std::int64_t run_id = 0;
    friend bool operator==(const ListOut&, const ListOut&) = default;
  };
  struct FetchOut {
    std::int64_t run_id = 0;
    std::string name;
    std::uint64_t max_bytes = 0;  // a larger file is refused, not cut
    friend bool operator==(const FetchOut&, const FetchOut&) = default;
  };
  struct ClearOut {
    std::int64_t run_id = 0;
    friend bool operator==(const ClearOut&, const ClearOut&) = default;
  };

  // --- Control, web and changes.

  // Lower the mode (never raises).
  struct SetMode {
    Mode mode;
    friend bool operator==(const SetMode&, const SetMode&) = default;
  };
  // Raise the mode at someone's request (never lowers).
  struct RaiseMode {
    Mode mode;
    std::string by;
    friend bool operator==(const RaiseMode&, const RaiseMode&) = default;
  };
  struct Notice {
    std::string text;
    friend bool operator==(const Notice&, const Notice&) = default;
  };
  struct Cancel {
    std::int64_t run_id = 0;
    friend bool operator==(const Cancel&, const Cancel&) = default;
  };
  // One browser action; the action travels unread and is read when the call runs,
  // so a bad action fails the call, not the job.
  struct Browser {
    wire::RawJson action;
    bool approved = false;
    std::vector<std::string> allow;  // host patterns the browser may open
    std::int64_t run_id = 0;
    friend bool operator==(const Browser&, const Browser&) = default;
  };
  struct BrowserInstall {
    std::int64_t run_id = 0;
    friend bool operator==(const BrowserInstall&, const BrowserInstall&) = default;
  };
  struct Fetch {
    std::string url;
    std::string format;  // "markdown"/"md", "text"/"txt", "html"; empty: Markdown
    std::uint64_t timeout_s = 0;
    std::vector<std::string> hosts;
    std::vector<std::string> extra;
    std::int64_t run_id = 0;
    friend bool operator==(const Fetch&, const Fetch&) = default;
  };
  struct Write {
    std::string path;
    std::string content;
    bool append = false;
    bool approved = false;
    std::int64_t run_id = 0;
    friend bool operator==(const Write&, const Write&) = default;
  };
  // JSON keys "old" and "new".
  struct Edit {
    std::string path;
    std::string old_text;
    std::string new_text;
    bool all = false;
    std::optional<std::string> expect_sha256;  // lower-case hex digest the file must have
    bool approved = false;
    std::int64_t run_id = 0;
    friend bool operator==(const Edit&, const Edit&) = default;
  };
  // Replaces the permission rules whole.
  struct Perm {
    perm::PermSet set;
    friend bool operator==(const Perm&, const Perm&) = default;
  };
  struct Snapshot {
    SnapAct act;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };
  struct Upload {
    std::int64_t namespace_id = 0;
    std::int64_t run_id = 0;
    std::optional<std::string> plan_hash;  // refuse when the folder no longer gives it
    friend bool operator==(const Upload&, const Upload&) = default;
  };
  struct UploadPlan {
    friend bool operator==(const UploadPlan&, const UploadPlan&) = default;
  };

  // In declared order: the index is the kind's position on the wire ("op": 3 is
  // find_name).
  using Kind = std::variant<Read, ReadBytes, Search, FindName, Glob, List, DotScan, Line, Commits, Exec, BgRead,
                            BgList, PrepareOut, ListOut, FetchOut, ClearOut, SetMode, RaiseMode, Notice, Cancel,
                            Browser, BrowserInstall, Fetch, Write, Edit, Perm, Snapshot, Upload, UploadPlan>;

  Kind kind = Read{};

  // The "op" name of the kind, e.g. "find_name".
  std::string_view name() const;
  // The one Korean activity line that shows this call to the user, already cleaned
  // for display, e.g. "읽기 src/main.rs".
  std::string line() const;

  friend bool operator==(const Op&, const Op&) = default;
};

// The "op" names in declared order.
inline constexpr std::string_view kOpNames[] = {
    // Looking at the folder.
    "read", "read_bytes", "search", "find_name", "glob", "list", "dot_scan", "line", "commits",
    // Commands, background jobs and a run's export folder.
    "exec", "bg_read", "bg_list", "prepare_out", "list_out", "fetch_out", "clear_out",
    // Control, web and changes.
    "set_mode", "raise_mode", "notice", "cancel", "browser", "browser_install", "fetch", "write", "edit", "perm",
    "snapshot", "upload", "upload_plan"};
static_assert(std::size(kOpNames) == std::variant_size_v<Op::Kind>);

struct Job {
  std::uint64_t id = 0;
  Op op;
  friend bool operator==(const Job&, const Job&) = default;
};

// Reads one element of the poll reply's "jobs" list. The error text is the
// protocol's ("missing field `id`", "unknown variant `x`, expected one of `read`,
// ...", ...); a job that fails gives no partial result, and the caller finds the
// id of an unreadable job in the raw object itself.
Result<Job> read_job(const nlohmann::json& value);

// A permission mode as a JSON plain choice: "ask", or {"ask": null} / {"ask": {}};
// names are case-sensitive.
Result<Mode> read_mode(const nlohmann::json& value);

}  // namespace quor_remote
