// The external-effect table: one row per program name, judged on that command's
// own arguments.
#include "quor_remote/effects.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor_remote/check_util.hpp"
#include "quor_remote/invocation.hpp"
#include "quor_remote/win.hpp"
#include "quor_remote/wrappers.hpp"
#include "quor_remote/unicode.hpp"

namespace quor_remote {
namespace {

constexpr std::string_view kRemoteHistory = "원격 이력을 바꾸거나 지우는 명령";
constexpr std::string_view kLocalWork = "커밋하지 않은 작업이나 브랜치를 지우는 명령";
constexpr std::string_view kContainers = "컨테이너·볼륨·이미지를 지우는 명령";
constexpr std::string_view kOutsideResources = "바깥 시스템의 자원을 지우는 명령";
constexpr std::string_view kPublish = "패키지를 밖으로 내보내는 명령";
constexpr std::string_view kRemoteRun = "다른 컴퓨터에서 명령을 실행하는 명령";
constexpr std::string_view kSendTo = "다른 컴퓨터로 보내는 명령";
constexpr std::string_view kSendFiles = "파일을 다른 컴퓨터로 보내는 명령";
constexpr std::string_view kDropDatabase = "데이터베이스를 지우는 명령";
constexpr std::string_view kSqlFile = "파일의 SQL 을 데이터베이스에 돌리는 명령";
constexpr std::string_view kEmptyFile = win::kEmptiesFile;  // the Windows rules give it too
constexpr std::string_view kFolderPermissions = "폴더 안 전체의 권한 바꾸기";
constexpr std::string_view kFindDelete = "찾은 파일을 모두 지우는 명령";

const std::vector<std::string_view> kSshOptions = {"-b", "-c", "-D", "-E", "-e", "-F", "-I", "-i", "-J", "-L", "-l",
                                                   "-m", "-O", "-o", "-p", "-Q", "-R", "-S", "-W", "-w", "-B"};

const std::vector<std::string_view> kNcOptions = {"-p", "-s", "-w", "-x", "-X", "-i",
                                                  "-q", "-O", "-I", "-T", "-e", "-c"};

const std::vector<std::string_view> kWgetOptions = {
    "-O",           "--output-document", "-o",          "--output-file", "-a",          "-P",      "--directory-prefix",
    "-U",           "--user-agent",      "--header",    "--post-file",   "--post-data", "--body-file", "--body-data",
    "--method",     "-t",                "--tries",     "-T",            "--timeout",   "--user",  "--password",
    "--referer",    "-e",                "--execute",   "-i",            "--input-file", "--load-cookies",
    "--save-cookies"};

const std::vector<std::string_view> kCurlOptions = {
    "-d",          "--data",           "--data-binary",  "--data-raw",    "--data-urlencode", "--data-ascii",
    "--json",      "-H",               "--header",       "-e",            "--referer",        "-o",
    "--output",    "-A",               "--user-agent",   "-b",            "--cookie",         "-c",
    "--cookie-jar", "-u",              "--user",         "-X",            "--request",        "-T",
    "--upload-file", "-F",             "--form",         "--form-string", "-x",               "--proxy",
    "-m",          "--max-time",       "--connect-timeout", "-w",         "--write-out",      "-K",
    "--config",    "--cacert",         "--capath",       "--cert",        "--key",            "-E",
    "-r",          "--range",          "-C",             "--continue-at", "--resolve",        "--connect-to",
    "--retry",     "--retry-delay",    "-U",             "--proxy-user",  "-z",               "--time-cond",
    "-Y",          "--speed-limit",    "-y",             "--speed-time",  "--limit-rate",     "--max-filesize",
    "-D",          "--dump-header",    "--trace",        "--trace-ascii", "--interface",      "--dns-servers",
    "-Q",          "--quote",          "--oauth2-bearer", "--unix-socket", "--abstract-unix-socket", "--noproxy",
    "--max-redirs", "--stderr",        "-P",             "--ftp-port"};

using namespace check_util;

// The operands as views into the arguments.
std::vector<std::string_view> operand_views(const std::vector<std::string>& args) {
  std::vector<std::string_view> out;
  for (const auto& a : args)
    if (is_operand(a)) out.push_back(a);
  return out;
}

// The long options of the git subcommands judged here; git takes any unambiguous
// abbreviation of them ("--forc" is ambiguous for push, "--del" is --delete, "--ha"
// --hard, "--f" of clean is --force). Never destroyed, like every table job threads read:
// they may still be reading while the process exits.
const std::vector<std::string_view>& git_longs(std::string_view sub) {
  static const auto& push = *new std::vector<std::string_view>{
      "--force", "--force-with-lease", "--force-if-includes", "--delete", "--dry-run", "--all", "--branches",
      "--mirror", "--tags", "--follow-tags", "--set-upstream", "--verbose", "--quiet", "--porcelain", "--prune",
      "--atomic", "--no-verify", "--verify", "--thin", "--progress", "--push-option", "--repo", "--receive-pack",
      "--exec", "--signed", "--ipv4", "--ipv6", "--recurse-submodules"};
  static const auto& reset = *new std::vector<std::string_view>{"--hard",  "--soft",          "--mixed",
                                                      "--merge", "--keep",          "--quiet",
                                                      "--patch", "--intent-to-add", "--pathspec-from-file",
                                                      "--pathspec-file-nul", "--recurse-submodules", "--no-refresh",
                                                      "--refresh"};
  static const auto& clean = *new std::vector<std::string_view>{"--force", "--dry-run", "--quiet", "--exclude", "--interactive"};
  static const auto& branch = *new std::vector<std::string_view>{
      "--delete", "--force", "--move", "--copy", "--list", "--all", "--remotes", "--format", "--verbose", "--quiet",
      "--track", "--no-track", "--set-upstream-to", "--unset-upstream", "--edit-description", "--contains",
      "--no-contains", "--merged", "--no-merged", "--sort", "--points-at", "--column", "--no-column",
      "--create-reflog", "--show-current", "--ignore-case", "--omit-empty", "--abbrev", "--no-abbrev", "--color",
      "--no-color", "--recurse-submodules"};
  static const auto& restore = *new std::vector<std::string_view>{
      "--staged", "--source", "--worktree", "--ours", "--theirs", "--merge", "--conflict", "--patch", "--quiet",
      "--progress", "--ignore-unmerged", "--ignore-skip-worktree-bits", "--overlay", "--no-overlay",
      "--recurse-submodules", "--pathspec-from-file", "--pathspec-file-nul"};
  static const auto& checkout = *new std::vector<std::string_view>{
      "--force", "--quiet", "--progress", "--ours", "--theirs", "--track", "--no-track", "--guess", "--no-guess",
      "--detach", "--orphan", "--ignore-skip-worktree-bits", "--merge", "--conflict", "--patch",
      "--ignore-other-worktrees", "--overwrite-ignore", "--recurse-submodules", "--overlay", "--no-overlay",
      "--pathspec-from-file", "--pathspec-file-nul"};
  static const auto& none = *new std::vector<std::string_view>;
  if (sub == "push") return push;
  if (sub == "reset") return reset;
  if (sub == "clean") return clean;
  if (sub == "branch") return branch;
  if (sub == "restore") return restore;
  if (sub == "checkout") return checkout;
  return none;
}

std::optional<std::string> git_effect(const std::vector<std::string>& args, const std::vector<std::string>& lowered) {
  auto ops = operand_views(args);
  if (ops.empty()) return std::nullopt;
  std::vector<std::string> low;
  low.reserve(lowered.size());
  for (const auto& a : lowered)
    low.push_back(a.starts_with("--") ? wrappers::full_long_option(a, git_longs(ops[0])) : a);
  std::string_view sub = ops[0];
  auto after_sub = [&](auto pred) { return std::any_of(ops.begin() + 1, ops.end(), pred); };
  if (sub == "push") {
    bool forced = has(low, "--force") || cluster_has(args, "f") ||
                  std::any_of(low.begin(), low.end(), [](const std::string& a) {
                    return a.starts_with("--force-with-lease") || a == "-d" || a == "--delete";
                  }) ||
                  after_sub([](std::string_view o) { return o.starts_with('+') || o.starts_with(':'); });
    if (forced) return reason(kRemoteHistory);
  } else if (sub == "clean") {
    if (cluster_has(args, "f") || has(low, "--force")) return reason(kLocalWork);
  } else if (sub == "reset") {
    if (has(low, "--hard")) return reason(kLocalWork);
  } else if (sub == "stash") {
    if (ops.size() >= 2 && (ops[1] == "clear" || ops[1] == "drop")) return reason(kLocalWork);
  } else if (sub == "branch") {
    if (cluster_has(args, "D") || (has(low, "--delete") && has(low, "--force"))) return reason(kLocalWork);
  } else if (sub == "restore") {
    if (after_sub([](std::string_view o) { return o == "."; }) && !has(low, "--staged")) return reason(kLocalWork);
  } else if (sub == "checkout") {
    if (after_sub([](std::string_view o) { return o == "."; }) && (has(low, "--") || has(low, "-f")))
      return reason(kLocalWork);
  }
  return std::nullopt;
}

bool container_removal(const std::vector<std::string>& args, const std::vector<std::string>& low) {
  if (has(low, "prune")) return true;
  if (has(low, "compose")) {
    if (has(low, "down") && has_any(low, {"-v", "--volumes"})) return true;
  } else if (has(low, "push")) {
    return true;
  }
  if (has(low, "rm") && (cluster_has(args, "f") || has(low, "--force"))) return true;
  if (has(low, "volume") && has_any(low, {"rm", "remove"})) return true;
  return has(low, "rmi");
}

bool gradle_publish(const std::vector<std::string>& low) {
  return std::any_of(low.begin(), low.end(), [](const std::string& a) {
    return a == "publish" || (a.size() >= 9 && a.starts_with("publishto") && a != "publishtomavenlocal");
  });
}

bool curl_uploads(const std::vector<std::string>& low) {
  constexpr std::array<std::string_view, 6> kData = {"-d",         "--data",        "--json",
                                                     "--data-raw", "--data-binary", "--data-urlencode"};
  for (std::size_t i = 0; i < low.size(); ++i) {
    const std::string& a = low[i];
    const std::string* next = i + 1 < low.size() ? &low[i + 1] : nullptr;
    if (one_of(a, kData) && next && next->starts_with('@')) return true;
    if (a.starts_with("-d@") || a.starts_with("--data=@") || a.starts_with("--data-binary=@") ||
        a == "--upload-file" || a == "-t")
      return true;
    if ((a == "-f" || a == "--form") && next && next->find("=@") != std::string::npos) return true;
  }
  return false;
}

bool some_remote(const std::vector<std::string>& operands) {
  return std::any_of(operands.begin(), operands.end(), [](const std::string& o) { return !local_host(o); });
}

std::optional<std::string> sql_effect(const std::vector<std::string>& args, const std::vector<std::string>& low) {
  std::string joined;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) joined += ' ';
    joined += args[i];
  }
  joined = unicode::ascii_lower(joined);
  if (joined.find("drop ") != std::string::npos || joined.find("truncate ") != std::string::npos ||
      joined.find("delete from") != std::string::npos)
    return reason(kDropDatabase);
  bool file = has_any(low, {"-f", "--file"}) ||
              std::any_of(low.begin(), low.end(),
                          [](const std::string& a) { return a.starts_with('<') || a.starts_with("--file="); }) ||
              std::any_of(args.begin(), args.end(), [](const std::string& a) { return a.starts_with('@'); });
  if (file) return reason(kSqlFile);
  return std::nullopt;
}

bool find_deletes_all(const std::vector<std::string>& args, const std::vector<std::string>& low) {
  if (!has(low, "-delete") || args.empty()) return false;
  const std::string& first = args[0];
  if (outside_path_word(first)) return true;
  if (first != "." && first != "./") return false;
  return !has_any(low, {"-name", "-path", "-type", "-mmin", "-size", "-iname", "-ipath", "-regex", "-newer",
                        "-mtime", "-empty"});
}

}  // namespace

std::vector<std::string> value_operands(const std::vector<std::string>& args,
                                        const std::vector<std::string_view>& value_options,
                                        std::optional<std::string_view> address_option) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (address_option && a == *address_option) {
      if (i + 1 < args.size()) out.push_back(args[i + 1]);
      ++i;
    } else if (std::find(value_options.begin(), value_options.end(), a) != value_options.end()) {
      ++i;
    } else if (a.empty() || a.front() != '-' || a == "-") {
      out.push_back(a);
    }
  }
  return out;
}

bool local_host(std::string_view word) {
  std::string text = unicode::ascii_lower(trim_chars(word, "\"'"));
  std::string_view rest = text;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host;
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    host = close == std::string_view::npos ? rest : rest.substr(0, close + 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

bool remote_location(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a.empty() || a.front() == '.' || a.front() == '/' || a.front() == '~') continue;
    // Some ":" past the first character, and no "/" before the first ":".
    auto colon = a.find(':');
    if (colon == std::string::npos || a.find(':', 1) == std::string::npos) continue;
    if (a.find('/') < colon) continue;
    bool letter = (a[0] >= 'a' && a[0] <= 'z') || (a[0] >= 'A' && a[0] <= 'Z');
    if (colon == 1 && letter) continue;
    if (!local_host(a)) return true;
  }
  return false;
}

namespace {

enum class Row { Git, Containers, Kubectl, Helm, Terraform, Publish, Gem, Twine, Maven, Gradle, Ssh, CopyTo, Curl,
                 Wget, Netcat, Sql, Redis, Truncate, Permissions, Find };

struct NamedRow {
  std::string_view name;
  Row row;
};

// Sorted by name for the lookup.
constexpr std::array<NamedRow, 41> kRows = {{
    {"cargo", Row::Publish},      {"chgrp", Row::Permissions},  {"chmod", Row::Permissions},
    {"chown", Row::Permissions},  {"clickhouse-client", Row::Sql}, {"curl", Row::Curl},
    {"docker", Row::Containers},  {"find", Row::Find},          {"flit", Row::Publish},
    {"gem", Row::Gem},            {"git", Row::Git},            {"gradle", Row::Gradle},
    {"gradlew", Row::Gradle},     {"helm", Row::Helm},          {"kubectl", Row::Kubectl},
    {"mariadb", Row::Sql},        {"mvn", Row::Maven},          {"mvnw", Row::Maven},
    {"mysql", Row::Sql},          {"nc", Row::Netcat},          {"ncat", Row::Netcat},
    {"netcat", Row::Netcat},      {"npm", Row::Publish},        {"pnpm", Row::Publish},
    {"podman", Row::Containers},  {"poetry", Row::Publish},     {"psql", Row::Sql},
    {"redis-cli", Row::Redis},    {"rsync", Row::CopyTo},       {"scp", Row::CopyTo},
    {"sftp", Row::CopyTo},        {"sqlcmd", Row::Sql},         {"sqlite3", Row::Sql},
    {"sqlplus", Row::Sql},        {"ssh", Row::Ssh},            {"terraform", Row::Terraform},
    {"tofu", Row::Terraform},     {"truncate", Row::Truncate},  {"twine", Row::Twine},
    {"wget", Row::Wget},          {"yarn", Row::Publish},
}};
static_assert(std::is_sorted(kRows.begin(), kRows.end(),
                             [](const NamedRow& a, const NamedRow& b) { return a.name < b.name; }));

std::optional<Row> row_of(std::string_view name) {
  auto it =
      std::lower_bound(kRows.begin(), kRows.end(), name, [](const NamedRow& r, std::string_view n) { return r.name < n; });
  if (it == kRows.end() || it->name != name) return std::nullopt;
  return it->row;
}

}  // namespace

bool has_external_effect_row(std::string_view name) { return row_of(name).has_value(); }

std::optional<std::string> external_effect(std::string_view name, const std::vector<std::string>& args,
                                           const std::vector<std::string>& low) {
  auto row = row_of(name);
  if (!row) return std::nullopt;
  switch (*row) {
    case Row::Git:
      return git_effect(args, low);
    case Row::Containers:
      if (container_removal(args, low)) return reason(kContainers);
      break;
    case Row::Kubectl:
      if (has_any(low, {"delete", "drain"})) return reason(kOutsideResources);
      break;
    case Row::Helm:
      if (has_any(low, {"uninstall", "delete"})) return reason(kOutsideResources);
      break;
    case Row::Terraform:
      if (has_any(low, {"destroy", "-destroy"})) return reason(kOutsideResources);
      break;
    case Row::Publish:
      if (has(low, "publish")) return reason(kPublish);
      break;
    case Row::Gem:
      if (has_any(low, {"publish", "push"})) return reason(kPublish);
      break;
    case Row::Twine:
      if (has_any(low, {"publish", "upload"})) return reason(kPublish);
      break;
    case Row::Maven:
      if (has(low, "deploy")) return reason(kPublish);
      break;
    case Row::Gradle:
      if (gradle_publish(low)) return reason(kPublish);
      break;
    case Row::Ssh:
      if (value_operands(args, kSshOptions).size() >= 2) return reason(kRemoteRun);
      break;
    case Row::CopyTo:
      if (remote_location(args)) return reason(kSendFiles);
      break;
    case Row::Curl:
      if (some_remote(value_operands(args, kCurlOptions, "--url")) && curl_uploads(low)) return reason(kSendFiles);
      break;
    case Row::Wget: {
      bool posts =
          std::any_of(low.begin(), low.end(), [](const std::string& a) { return a.starts_with("--post-file"); });
      if (posts && some_remote(value_operands(args, kWgetOptions))) return reason(kSendFiles);
      break;
    }
    case Row::Netcat:
      if (!has(low, "-l")) {
        auto ops = value_operands(args, kNcOptions);
        if (!ops.empty() && !local_host(ops[0])) return reason(kSendTo);
      }
      break;
    case Row::Sql:
      return sql_effect(args, low);
    case Row::Redis:
      if (has_any(low, {"flushall", "flushdb"})) return reason(kDropDatabase);
      break;
    case Row::Truncate:
      return reason(kEmptyFile);
    case Row::Permissions: {
      static const auto& kLongs = *new std::vector<std::string_view>{
          "--changes", "--silent", "--quiet", "--verbose", "--dereference", "--no-dereference", "--from",
          "--no-preserve-root", "--preserve-root", "--reference", "--recursive", "--help", "--version"};
      bool recursive = cluster_has(args, "R") || std::any_of(low.begin(), low.end(), [](const std::string& a) {
                         return a.starts_with("--") && wrappers::full_long_option(a, kLongs) == "--recursive";
                       });
      auto ops = operand_views(args);
      if (recursive && std::any_of(ops.begin(), ops.end(), [](std::string_view o) { return o == "." || o == "./"; }))
        return reason(kFolderPermissions);
      break;
    }
    case Row::Find:
      if (find_deletes_all(args, low)) return reason(kFindDelete);
      break;
  }
  return std::nullopt;
}

}  // namespace quor_remote
