#pragma once
// The runner's answer to one tool call, the records it carries and the envelope in
// which it is posted. They are only written, never read: each record turns into a
// JSON value tree (`nlohmann::json j = record;`) whose objects keep their keys in
// ascending byte order, and that tree becomes text through dump_json().
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quor_browser/outcome.hpp"
#include "quor_remote/mode.hpp"
#include "quor_web/fetched.hpp"

namespace quor_remote {

// The code of an "err" reply.
struct ErrCode {
  enum Value : std::uint8_t { Outside, NotFound, Refused, Other };
  Value value = Other;

  constexpr ErrCode() = default;
  constexpr ErrCode(Value v) : value(v) {}            // NOLINT(google-explicit-constructor)
  constexpr operator Value() const { return value; }  // NOLINT(google-explicit-constructor)

  // "outside", "not_found", "refused" or "other".
  std::string_view name() const;
};

// One background job, as the background table reports it.
struct BgJob {
  std::uint64_t id = 0;  // users name the job bg-{id}
  std::uint32_t pid = 0;
  std::string cmd{};  // secrets masked
  bool running = false;
  std::optional<std::int32_t> exit{};  // none while running or after a signal
  bool stopped = false;                // stopped on request; written only when true
  std::uint64_t elapsed_ms = 0;
  std::optional<std::string> output{};  // written only when asked for and not empty
  bool truncated = false;               // written only when true

  friend bool operator==(const BgJob&, const BgJob&) = default;
};

// The background part of a command result.
struct BgOut {
  std::optional<BgJob> job{};     // the job this command became; written when present
  std::vector<BgJob> finished{};  // jobs of the conversation that ended; written when not empty

  friend bool operator==(const BgOut&, const BgOut&) = default;
};

// The result of one shell command, also of one that the policy refused to run.
struct ExecOut {
  std::optional<std::int32_t> exit{};  // none after a signal, in the background, or not run
  std::string stdout_text{};           // where the capture was cut, the omission marker stands
  std::string stderr_text{};
  bool truncated = false;
  bool timed_out = false;
  std::uint64_t elapsed_ms = 0;
  std::optional<std::string> refused{};  // why the command was not run
  std::optional<BgOut> bg{};             // none: the result says nothing about background jobs

  // Hands over background jobs that ended: an empty list changes nothing, any other
  // list replaces the finished list (creating the background part when needed).
  void set_finished(std::vector<BgJob> jobs);
  // The result whose background part names `job` and no finished jobs; any earlier
  // background part is replaced.
  ExecOut with_job(BgJob job) &&;

  friend bool operator==(const ExecOut&, const ExecOut&) = default;
};

// One changed file between two snapshots, or a snapshot and the folder.
struct FileDiff {
  std::string file{};    // relative to the folder
  std::string status{};  // "added", "modified" or "deleted"
  std::uint64_t additions = 0;
  std::uint64_t deletions = 0;
  bool binary = false;  // the line counts say nothing; written only when true

  friend bool operator==(const FileDiff&, const FileDiff&) = default;
};

// A file that an undo did not bring back, with the undo step's reason word.
struct Lost {
  std::string file{};
  std::string why{};

  friend bool operator==(const Lost&, const Lost&) = default;
};

struct UndoReport {
  std::vector<std::string> conflicts{};
  std::vector<std::string> locked{};
  std::vector<Lost> lost{};  // the first 200 at most
  std::uint64_t lost_total = 0;
  std::vector<Lost> failed{};

  friend bool operator==(const UndoReport&, const UndoReport&) = default;
};

// One regular file of a run's export folder, written as the pair [name, size]; a name
// that is not valid UTF-8 is written with the bad bytes replaced.
struct OutFile {
  std::string name{};
  std::uint64_t size = 0;

  friend bool operator==(const OutFile&, const OutFile&) = default;
};

// A JSON value that another step built and that a reply carries as it is (the upload
// outcome, the upload plan's summary). Shared and immutable so that this header needs
// only the forward declarations; a null pointer is written as JSON null.
using JsonValue = std::shared_ptr<const nlohmann::json>;

struct Reply {
  struct Done {};
  struct Text {
    std::string text{};
    bool truncated = false;  // cut at the call's limit
  };
  struct Bytes {
    std::string b64{};        // the window asked for, in Base64
    std::uint64_t total = 0;  // size of the whole file
  };
  struct Lines {
    std::vector<std::string> lines{};
    bool truncated = false;
  };
  struct Line {
    std::optional<std::string> text{};  // none past the end of the file
    std::uint64_t total = 0;            // the file's number of lines
    std::string sha256{};               // of the file's bytes, lower-case hex
  };
  using Exec = ExecOut;  // written flat beside "kind"
  using Job = BgJob;     // written flat beside "kind"
  struct Jobs {
    std::vector<BgJob> jobs{};
  };
  struct Browser {
    quor_browser::Outcome outcome{};
  };
  struct Fetched {
    quor_web::Fetched outcome{};
  };
  struct Uploaded {
    JsonValue outcome{};
  };
  struct Planned {
    JsonValue summary{};
  };
  struct Out {
    std::string dir{};  // the run's export folder as shown
  };
  struct Files {
    std::vector<OutFile> files{};
  };
  struct Wrote {
    std::string path{};
    std::uint64_t lines = 0;
    std::uint64_t bytes = 0;
    std::string sha256{};
    bool created = false;
    std::uint64_t count = 0;                // replacements an edit made
    std::string how{};                      // "append", "" for a plain write, or how an edit found the text
    std::optional<std::uint64_t> before{};  // previous line count; written when present
  };
  struct Tree {
    std::optional<std::string> tree{};  // the snapshot id
  };
  struct Diffs {
    std::vector<FileDiff> files{};
  };
  struct Undone {
    UndoReport report{};
  };
  struct Mode {
    bool accepted = true;
    quor_remote::Mode mode{};
    std::optional<std::string> note{};  // written when present
  };
  struct Err {
    ErrCode code{};
    std::string message{};
  };
  // In declared order.
  using Kind = std::variant<Done, Text, Bytes, Lines, Line, Exec, Job, Jobs, Browser, Fetched, Uploaded, Planned, Out,
                            Files, Wrote, Tree, Diffs, Undone, Mode, Err>;

  Kind kind{};

  Reply() = default;
  // Any kind converts to a reply: `Reply r = Reply::Done{};`.
  template <class K>
    requires(!std::is_same_v<std::remove_cvref_t<K>, Reply> && std::is_constructible_v<Kind, K &&>)
  Reply(K&& k) : kind(std::forward<K>(k)) {}  // NOLINT(google-explicit-constructor)

  // The "kind" value: "done" … "err".
  std::string_view name() const;
};

// One answered job as it is posted: {"id", "reply"}.
struct JobResult {
  std::uint64_t id = 0;
  Reply reply{};
};

void to_json(nlohmann::json& j, ErrCode code);
void to_json(nlohmann::json& j, const BgJob& job);
void to_json(nlohmann::json& j, const BgOut& bg);
void to_json(nlohmann::json& j, const FileDiff& diff);
void to_json(nlohmann::json& j, const Lost& lost);
void to_json(nlohmann::json& j, const UndoReport& report);
void to_json(nlohmann::json& j, const OutFile& file);
void to_json(nlohmann::json& j, const Reply& reply);
void to_json(nlohmann::json& j, const JobResult& result);

}  // namespace quor_remote
