#include "quor_remote/job.hpp"

#include <array>
#include <nlohmann/json.hpp>

namespace quor_remote {

namespace {

using wire::def;
using wire::Fields;
using wire::opt;
using wire::req;

constexpr wire::Tags kOpTags{"op", "Op", kOpNames, true};

auto texts() { return wire::list(wire::text); }

// Wraps a kind's record as a tool call.
template <class K>
Result<Op> as_op(Result<K> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return Op{Op::Kind(std::in_place_type<K>, std::move(*r))};
}

// Tool calls never come in array form (the job itself must be an object), so the
// shape only names the kind.
template <class K, class... F>
Result<Op> kind(const Fields& f, std::string_view name, const F&... field) {
  return as_op(wire::record<K>(f, wire::variant(name), field...));
}

// Every kind's reader, by position; fields in declared order.
using Reader = Result<Op> (*)(const Fields&);
constexpr std::array<Reader, std::size(kOpNames)> kReaders = {
    // read
    [](const Fields& f) {
      using K = Op::Read;
      return kind<K>(f, "Op::Read", req("path", &K::path, wire::text), req("max_bytes", &K::max_bytes, wire::usize));
    },
    // read_bytes
    [](const Fields& f) {
      using K = Op::ReadBytes;
      return kind<K>(f, "Op::ReadBytes", req("path", &K::path, wire::text), req("offset", &K::offset, wire::u64));
    },
    // search
    [](const Fields& f) {
      using K = Op::Search;
      return kind<K>(f, "Op::Search", req("pattern", &K::pattern, wire::text), req("path", &K::path, wire::text),
                     opt("glob", &K::glob, wire::text), req("per_file", &K::per_file, wire::usize),
                     req("max_lines", &K::max_lines, wire::usize));
    },
    // find_name
    [](const Fields& f) {
      using K = Op::FindName;
      return kind<K>(f, "Op::FindName", req("name", &K::name, wire::text), req("max", &K::max, wire::usize));
    },
    // glob
    [](const Fields& f) {
      using K = Op::Glob;
      return kind<K>(f, "Op::Glob", req("pattern", &K::pattern, wire::text), req("path", &K::path, wire::text),
                     req("hidden", &K::hidden, wire::boolean), req("max", &K::max, wire::usize));
    },
    // list
    [](const Fields& f) {
      using K = Op::List;
      return kind<K>(f, "Op::List", req("path", &K::path, wire::text), req("max", &K::max, wire::usize));
    },
    // dot_scan
    [](const Fields& f) {
      using K = Op::DotScan;
      return kind<K>(f, "Op::DotScan", req("max", &K::max, wire::usize));
    },
    // line
    [](const Fields& f) {
      using K = Op::Line;
      return kind<K>(f, "Op::Line", req("path", &K::path, wire::text), req("line", &K::line, wire::usize));
    },
    // commits
    [](const Fields& f) {
      using K = Op::Commits;
      return kind<K>(f, "Op::Commits", req("hashes", &K::hashes, texts()));
    },
    // exec
    [](const Fields& f) {
      using K = Op::Exec;
      return kind<K>(f, "Op::Exec", req("cmd", &K::cmd, wire::text), req("timeout_s", &K::timeout_s, wire::u64),
                     req("approved", &K::approved, wire::boolean), opt("remember", &K::remember, read_rule),
                     req("run_id", &K::run_id, wire::i64), def("background", &K::background, wire::boolean),
                     def("keep", &K::keep, wire::boolean), def("conv", &K::conv, wire::i64),
                     opt("workdir", &K::workdir, wire::text));
    },
    // bg_read
    [](const Fields& f) {
      using K = Op::BgRead;
      return kind<K>(f, "Op::BgRead", req("conv", &K::conv, wire::i64), req("bg", &K::bg, wire::u64),
                     req("max_bytes", &K::max_bytes, wire::usize));
    },
    // bg_list
    [](const Fields& f) {
      using K = Op::BgList;
      return kind<K>(f, "Op::BgList", req("conv", &K::conv, wire::i64));
    },
    // prepare_out
    [](const Fields& f) {
      using K = Op::PrepareOut;
      return kind<K>(f, "Op::PrepareOut", req("run_id", &K::run_id, wire::i64));
    },
    // list_out
    [](const Fields& f) {
      using K = Op::ListOut;
      return kind<K>(f, "Op::ListOut", req("run_id", &K::run_id, wire::i64));
    },
    // fetch_out
    [](const Fields& f) {
      using K = Op::FetchOut;
      return kind<K>(f, "Op::FetchOut", req("run_id", &K::run_id, wire::i64), req("name", &K::name, wire::text),
                     req("max_bytes", &K::max_bytes, wire::u64));
    },
    // clear_out
    [](const Fields& f) {
      using K = Op::ClearOut;
      return kind<K>(f, "Op::ClearOut", req("run_id", &K::run_id, wire::i64));
    },
    // set_mode
    [](const Fields& f) {
      using K = Op::SetMode;
      return kind<K>(f, "Op::SetMode", req("mode", &K::mode, read_mode));
    },
    // raise_mode
    [](const Fields& f) {
      using K = Op::RaiseMode;
      return kind<K>(f, "Op::RaiseMode", req("mode", &K::mode, read_mode), req("by", &K::by, wire::text));
    },
    // notice
    [](const Fields& f) {
      using K = Op::Notice;
      return kind<K>(f, "Op::Notice", req("text", &K::text, wire::text));
    },
    // cancel
    [](const Fields& f) {
      using K = Op::Cancel;
      return kind<K>(f, "Op::Cancel", req("run_id", &K::run_id, wire::i64));
    },
    // browser
    [](const Fields& f) {
      using K = Op::Browser;
      return kind<K>(f, "Op::Browser", req("action", &K::action, wire::raw),
                     req("approved", &K::approved, wire::boolean), req("allow", &K::allow, texts()),
                     req("run_id", &K::run_id, wire::i64));
    },
    // browser_install
    [](const Fields& f) {
      using K = Op::BrowserInstall;
      return kind<K>(f, "Op::BrowserInstall", req("run_id", &K::run_id, wire::i64));
    },
    // fetch
    [](const Fields& f) {
      using K = Op::Fetch;
      return kind<K>(f, "Op::Fetch", req("url", &K::url, wire::text), req("format", &K::format, wire::text),
                     req("timeout_s", &K::timeout_s, wire::u64), req("hosts", &K::hosts, texts()),
                     req("extra", &K::extra, texts()), req("run_id", &K::run_id, wire::i64));
    },
    // write
    [](const Fields& f) {
      using K = Op::Write;
      return kind<K>(f, "Op::Write", req("path", &K::path, wire::text), req("content", &K::content, wire::text),
                     def("append", &K::append, wire::boolean), req("approved", &K::approved, wire::boolean),
                     req("run_id", &K::run_id, wire::i64));
    },
    // edit
    [](const Fields& f) {
      using K = Op::Edit;
      return kind<K>(f, "Op::Edit", req("path", &K::path, wire::text), req("old", &K::old_text, wire::text),
                     req("new", &K::new_text, wire::text), req("all", &K::all, wire::boolean),
                     opt("expect_sha256", &K::expect_sha256, wire::text),
                     req("approved", &K::approved, wire::boolean), req("run_id", &K::run_id, wire::i64));
    },
    // perm
    [](const Fields& f) {
      using K = Op::Perm;
      return kind<K>(f, "Op::Perm", req("set", &K::set, perm::read_perm_set));
    },
    // snapshot
    [](const Fields& f) {
      using K = Op::Snapshot;
      return kind<K>(f, "Op::Snapshot", req("act", &K::act, read_snap_act));
    },
    // upload
    [](const Fields& f) {
      using K = Op::Upload;
      return kind<K>(f, "Op::Upload", req("namespace_id", &K::namespace_id, wire::i64),
                     req("run_id", &K::run_id, wire::i64), opt("plan_hash", &K::plan_hash, wire::text));
    },
    // upload_plan: no fields, whatever else the job holds
    [](const Fields& f) { return kind<Op::UploadPlan>(f, "Op::UploadPlan"); },
};

}  // namespace

std::string_view Op::name() const { return kOpNames[kind.index()]; }

Result<Mode> read_mode(const nlohmann::json& value) { return wire::choice_of<Mode>(kModeNames)(value); }

Result<Job> read_job(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(wire::invalid_type(value, "struct Job"));
  // The envelope's "id" is judged before anything of the tool call.
  Job job;
  auto id = value.find("id");
  if (id == value.end()) return std::unexpected(wire::missing_field("id"));
  auto n = wire::u64(*id);
  if (!n) return std::unexpected(std::move(n.error()));
  job.id = *n;
  // "id" is no field of any tool call, so the kind's reader passes it over.
  auto t = wire::tagged_object(value, kOpTags);
  if (!t) return std::unexpected(std::move(t.error()));
  auto op = kReaders[t->kind](t->fields);
  if (!op) return std::unexpected(std::move(op.error()));
  job.op = std::move(*op);
  return job;
}

}  // namespace quor_remote
