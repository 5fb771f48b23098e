// Writers of the reply records. nlohmann's objects are ordered maps, so every object
// below goes out with its keys in ascending byte order whatever the order in which
// they are inserted here.
#include "quor_remote/reply.hpp"

#include <nlohmann/json.hpp>

#include "quor_remote/json_util.hpp"
#include "quor_remote/unicode.hpp"

namespace quor_remote {

using nlohmann::json;

using json_util::or_null;

namespace {

// The keys of a background job, into an object that may already hold "kind".
void put_job(json& j, const BgJob& job) {
  j["id"] = job.id;
  j["pid"] = job.pid;
  j["cmd"] = job.cmd;
  j["running"] = job.running;
  j["exit"] = or_null(job.exit);
  if (job.stopped) j["stopped"] = true;
  j["elapsed_ms"] = job.elapsed_ms;
  if (job.output && !job.output->empty()) j["output"] = *job.output;
  if (job.truncated) j["truncated"] = true;
}

void put_exec(json& j, const ExecOut& out) {
  j["exit"] = or_null(out.exit);
  j["stdout"] = out.stdout_text;
  j["stderr"] = out.stderr_text;
  j["truncated"] = out.truncated;
  j["timed_out"] = out.timed_out;
  j["elapsed_ms"] = out.elapsed_ms;
  j["refused"] = or_null(out.refused);
  if (out.bg) j["bg"] = *out.bg;
}

json raw(const JsonValue& value) { return value ? *value : json(nullptr); }

constexpr std::string_view kKindNames[] = {
    "done",     "text",    "bytes", "lines", "line",  "exec", "job",   "jobs",   "browser", "fetched",
    "uploaded", "planned", "out",   "files", "wrote", "tree", "diffs", "undone", "mode",    "err",
};
static_assert(std::size(kKindNames) == std::variant_size_v<Reply::Kind>);

}  // namespace

std::string_view ErrCode::name() const {
  switch (value) {
    case Outside:
      return "outside";
    case NotFound:
      return "not_found";
    case Refused:
      return "refused";
    case Other:
      return "other";
  }
  return "other";
}

std::string_view Reply::name() const { return kKindNames[kind.index()]; }

void to_json(json& j, ErrCode code) { j = code.name(); }

void to_json(json& j, const BgJob& job) {
  j = json::object();
  put_job(j, job);
}

void to_json(json& j, const BgOut& bg) {
  j = json::object();
  if (bg.job) j["job"] = *bg.job;
  if (!bg.finished.empty()) j["finished"] = bg.finished;
}

void to_json(json& j, const FileDiff& diff) {
  j = json::object();
  j["file"] = diff.file;
  j["status"] = diff.status;
  j["additions"] = diff.additions;
  j["deletions"] = diff.deletions;
  if (diff.binary) j["binary"] = true;
}

void to_json(json& j, const Lost& lost) { j = json{{"file", lost.file}, {"why", lost.why}}; }

void to_json(json& j, const UndoReport& report) {
  j = json::object();
  j["conflicts"] = report.conflicts;
  j["locked"] = report.locked;
  j["lost"] = report.lost;
  j["lost_total"] = report.lost_total;
  j["failed"] = report.failed;
}

void to_json(json& j, const OutFile& file) { j = json::array({unicode::lossy(file.name), file.size}); }

void to_json(json& j, const Reply& reply) {
  j = json::object();
  j["kind"] = reply.name();
  std::visit(
      [&j](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Reply::Done>) {
        } else if constexpr (std::is_same_v<K, Reply::Text>) {
          j["text"] = k.text;
          j["truncated"] = k.truncated;
        } else if constexpr (std::is_same_v<K, Reply::Bytes>) {
          j["b64"] = k.b64;
          j["total"] = k.total;
        } else if constexpr (std::is_same_v<K, Reply::Lines>) {
          j["lines"] = k.lines;
          j["truncated"] = k.truncated;
        } else if constexpr (std::is_same_v<K, Reply::Line>) {
          j["text"] = or_null(k.text);
          j["total"] = k.total;
          j["sha256"] = k.sha256;
        } else if constexpr (std::is_same_v<K, Reply::Exec>) {
          put_exec(j, k);
        } else if constexpr (std::is_same_v<K, Reply::Job>) {
          put_job(j, k);
        } else if constexpr (std::is_same_v<K, Reply::Jobs>) {
          j["jobs"] = k.jobs;
        } else if constexpr (std::is_same_v<K, Reply::Browser>) {
          j["outcome"] = k.outcome;
        } else if constexpr (std::is_same_v<K, Reply::Fetched>) {
          j["outcome"] = k.outcome;
        } else if constexpr (std::is_same_v<K, Reply::Uploaded>) {
          j["outcome"] = raw(k.outcome);
        } else if constexpr (std::is_same_v<K, Reply::Planned>) {
          j["summary"] = raw(k.summary);
        } else if constexpr (std::is_same_v<K, Reply::Out>) {
          j["dir"] = k.dir;
        } else if constexpr (std::is_same_v<K, Reply::Files>) {
          j["files"] = k.files;
        } else if constexpr (std::is_same_v<K, Reply::Wrote>) {
          j["path"] = k.path;
          j["lines"] = k.lines;
          j["bytes"] = k.bytes;
          j["sha256"] = k.sha256;
          j["created"] = k.created;
          j["count"] = k.count;
          j["how"] = k.how;
          if (k.before) j["before"] = *k.before;
        } else if constexpr (std::is_same_v<K, Reply::Tree>) {
          j["tree"] = or_null(k.tree);
        } else if constexpr (std::is_same_v<K, Reply::Diffs>) {
          j["files"] = k.files;
        } else if constexpr (std::is_same_v<K, Reply::Undone>) {
          j["report"] = k.report;
        } else if constexpr (std::is_same_v<K, Reply::Mode>) {
          j["accepted"] = k.accepted;
          j["mode"] = k.mode.name();
          if (k.note) j["note"] = *k.note;
        } else {
          static_assert(std::is_same_v<K, Reply::Err>);
          j["code"] = k.code;
          j["message"] = k.message;
        }
      },
      reply.kind);
}

void to_json(json& j, const JobResult& result) { j = json{{"id", result.id}, {"reply", result.reply}}; }

}  // namespace quor_remote

// The web and browser records are written here, beside the replies that carry them,
// so that those modules need nothing compiled of their own for it.
namespace quor_web {

void to_json(nlohmann::json& j, Format format) { j = format.name(); }

void to_json(nlohmann::json& j, const Fetched& fetched) {
  j = nlohmann::json::object();
  j["url"] = fetched.url;
  j["status"] = fetched.status;
  j["content_type"] = fetched.content_type;
  j["format"] = fetched.format;
  j["output"] = fetched.output;
  j["bytes"] = fetched.bytes;
  j["hops"] = fetched.hops;
}

}  // namespace quor_web

namespace quor_browser {

void to_json(nlohmann::json& j, const Outcome& outcome) {
  j = nlohmann::json::object();
  j["ok"] = outcome.ok;
  j["url"] = outcome.url;
  j["title"] = outcome.title;
  if (!outcome.text.empty()) j["text"] = outcome.text;
  if (outcome.jpeg_b64) j["jpeg_b64"] = *outcome.jpeg_b64;
  j["truncated"] = outcome.truncated;
  if (outcome.error) j["error"] = *outcome.error;
  if (outcome.target) j["target"] = *outcome.target;
}

}  // namespace quor_browser
