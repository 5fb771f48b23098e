#pragma once
// The folder upload: which of the attached folder's files may leave the computer (text
// only, secret files refused, secrets masked or the file left out), the plan the user
// is shown with a hash over exactly that content, and the transfer of the chosen files
// to the server in batches and pieces. Both tool calls run on the job's own thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor_remote/error.hpp"
#include "quor_remote/reply.hpp"
#include "quor_runner/client.hpp"
#include "quor_runner/files.hpp"

namespace quor_runner::upload {

// What one scan chose and left out. Path lists are relative, "/"-separated, in the
// byte order of the path.
struct Scan {
  std::vector<std::string> secret_paths{};  // refused for their name
  std::vector<std::string> masked_paths{};  // configuration files passed on masked
  std::vector<std::string> hit_paths{};     // other files holding secrets, left out
  std::vector<std::string> tool_dirs{};     // sorted, without duplicates
  std::string plan_hash{};                  // 64 lower-case hex digits
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t not_utf8 = 0;
  std::uint64_t euckr = 0;
  std::uint64_t large = 0;
  std::uint64_t binary = 0;
  std::uint64_t links = 0;
};

// Receives each chosen file (relative path, text to send) in order; an error ends the
// scan with it.
using Sink = std::function<quor_remote::Result<void>(std::string_view path, std::string_view text)>;

// A file larger than this is not read: it counts as a file that cannot be read.
inline constexpr std::uint64_t kMaxFileBytes = 256ULL << 20;

// The scan of the folder at `root` (a canonical path). Fails only with the sink's error.
quor_remote::Result<Scan> scan(const std::filesystem::path& root, const Sink& sink);

// The plan object shown for a scan (keys in ascending order).
nlohmann::json summary(const Scan& scan);

// A directory the plain-folder walk does not enter and records as a tool folder.
bool skip_dir(std::string_view name);

// The tool call "upload_plan": the scan with nothing sent, answered "planned".
quor_remote::Reply plan(const files::Root& root);

// One file, or one piece of a file, as it goes to the server.
struct Record {
  std::string path{};
  std::string text{};
  std::optional<bool> append{};  // pieces only: false for the first, true after
};

// The sending state of one upload.
struct Sending {
  client::Api api;
  std::int64_t id = 0;
  bool parts = false;              // the server takes files in pieces
  std::vector<Record> pending{};   // not yet sent, in order
  std::uint64_t pending_size = 0;  // their accounted size
};

// The tool call "upload": opens an upload on the server for the namespace, sends the
// chosen files, closes it and answers "uploaded", or "err" (code "other") with the
// failure and its causes. With a plan hash nothing is sent unless the folder still
// gives exactly that plan.
quor_remote::Reply push(const client::Api& api, const files::Root& root, std::string_view host,
                        std::int64_t namespace_id, const std::optional<std::string>& plan_hash);

// The scan's sink during an upload: batches the file, or sends it in pieces.
quor_remote::Result<void> send_file(Sending& s, std::string_view path, std::string_view text);
// Sends the pending records, if any, in one request.
quor_remote::Result<void> send_batch(Sending& s);
// The text cut into pieces of at most `max` bytes (max > 0), never inside a character.
std::vector<std::string_view> split(std::string_view text, std::size_t max);

}  // namespace quor_runner::upload
