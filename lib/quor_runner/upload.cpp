// The folder upload: the file choice with its plan hash, and the transfer.
#include "quor_runner/upload.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "quor_mask/mask.hpp"
#include "quor_remote/ps.hpp"
#include "quor_remote/secret.hpp"
#include "quor_remote/unicode.hpp"
#include "quor_runner/files_detail.hpp"
#include "quor_runner/os.hpp"
#include "quor_snapshot/digest.hpp"
#include "quor_snapshot/fsutil.hpp"
#include "quor_snapshot/ignore.hpp"

namespace quor_runner::upload {
namespace {

namespace fs = std::filesystem;
using quor_remote::Error;
using quor_remote::ErrCode;
using quor_remote::fail;
using quor_remote::Reply;
using quor_remote::Result;
using nlohmann::json;

constexpr std::uint64_t kLarge = 3ULL << 20;
constexpr std::size_t kBatch = 1ULL << 20;  // also the largest whole file an old server takes
constexpr std::size_t kPiece = 2ULL << 20;
constexpr std::size_t kListed = 20;
constexpr std::chrono::seconds kFinishTimeout{3600};

constexpr std::string_view kNoId = "서버가 사본 id 를 주지 않았습니다";
constexpr std::string_view kOldServer =
    "이전 버전 서버에서는 대용량 파일을 업로드할 수 없습니다. 서버를 업데이트한 뒤 다시 업로드하십시오.";
constexpr std::string_view kNothing = "올릴 파일이 없습니다";
constexpr std::string_view kChanged = "올릴 파일 목록이 확인한 뒤에 바뀌었습니다";

constexpr std::array<std::string_view, 41> kBinaryExt = {
    "class", "jar", "war",  "ear",  "zip", "gz",   "tgz",  "tar", "7z",  "rar",  "exe",  "dll", "so",  "dylib",
    "o",     "a",   "png",  "jpg",  "jpeg", "gif", "bmp",  "ico", "webp", "pdf", "hwp",  "hwpx", "doc", "docx",
    "xls",   "xlsx", "ppt", "pptx", "mp3", "mp4",  "mov",  "woff", "woff2", "ttf", "otf", "eot", "lock"};

// Folders the plain walk neither enters nor records.
constexpr std::array<std::string_view, 9> kBuildDirs = {"dist",   "venv",   "out",          "bin",        "obj",
                                                        "build",  "target", "node_modules", "__pycache__"};
// Version-control folders whose contents are never candidates.
constexpr std::array<std::string_view, 5> kVcsDirs = {".hg", "CVS", ".svn", ".bzr", "_svn"};
// Folders of installed packages and caches.
constexpr std::array<std::string_view, 7> kCacheDirs = {"venv",   ".venv",       ".next",       ".cache",
                                                        ".gradle", "__pycache__", "node_modules"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

std::string slashed(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// The plain walk of a folder that is not a git work tree. `dir` is open; each folder
// below it is opened from its parent without following a link, so a folder swapped
// for a link during the walk is passed over instead of leading outside.
void walk(int dir, const std::string& prefix, std::vector<std::string>& out, Scan& scan) {
  auto entries = files::detail::list_at(dir);
  if (!entries) return;
  for (auto& e : *entries) {
    auto rel = slashed(os::show_path(fs::path(prefix.empty() ? e.name : prefix + "/" + e.name)));
    unsigned char type = e.type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dir, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_DIR) {
      const std::string& name = e.name;
      if (skip_dir(name)) {
        scan.tool_dirs.push_back(rel);
        continue;
      }
      if (one_of(kBuildDirs, name) || quor_snapshot::ignore::default_dir(name)) continue;
      quor_snapshot::fsutil::Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() >= 0) walk(sub.get(), prefix.empty() ? name : prefix + "/" + name, out, scan);
      continue;
    }
    out.push_back(std::move(rel));
  }
}

std::vector<std::string> candidates(const fs::path& root, Scan& scan) {
  std::vector<std::string> out;
  // The folder's own git configuration must not run a program of its choosing (a file
  // system monitor hook) when the server asks for an upload.
  if (auto listed =
          os::quick("git", {"-c", "core.fsmonitor=false", "ls-files", "-co", "--exclude-standard", "-z"}, root)) {
    auto rules = quor_snapshot::ignore::Ignores::make(root);
    std::string_view rest = *listed;
    while (!rest.empty()) {
      auto nul = rest.find('\0');
      auto entry = rest.substr(0, nul);
      rest = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
      if (entry.empty()) continue;
      rules.ensure_path(entry);
      if (!rules.ignored(entry, false)) out.emplace_back(entry);
    }
  } else if (auto dir = files::detail::open_below(root, root, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    walk(dir->get(), "", out, scan);
  }
  for (auto& c : out) c = slashed(std::move(c));
  std::sort(out.begin(), out.end());  // equal texts are alike: no order to keep
  return out;
}

bool binary_name(std::string_view path) {
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(path.substr(dot + 1));
  for (auto& ch : ext) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return one_of(kBinaryExt, ext);
}

std::optional<std::string> utf16_text(std::string_view bytes, bool big_endian) {
  std::vector<std::uint8_t> le(bytes.begin(), bytes.end());
  if (big_endian) {
    for (std::size_t i = 0; i + 1 < le.size(); i += 2) std::swap(le[i], le[i + 1]);
  }
  return quor_remote::ps::utf16le_text(le);
}

// The text of a file that is not UTF-8, and whether it was decoded from a legacy
// encoding; none when it is not text.
std::optional<std::pair<std::string, bool>> decoded(std::string_view bytes) {
  if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
  std::optional<std::string> text;
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    auto rest = bytes.substr(3);
    if (quor_remote::unicode::valid_utf8(rest)) text = std::string(rest);
  } else if (bytes.starts_with("\xFF\xFE")) {
    text = utf16_text(bytes.substr(2), false);
  } else if (bytes.starts_with("\xFE\xFF")) {
    text = utf16_text(bytes.substr(2), true);
  } else {
    text = files::detail::euc_kr_decode(bytes);
  }
  if (!text) return std::nullopt;
  return std::pair{std::move(*text), true};
}

std::vector<std::string> first(const std::vector<std::string>& list) {
  return {list.begin(), list.begin() + static_cast<std::ptrdiff_t>(std::min(list.size(), kListed))};
}

Reply err(const Error& e) { return Reply::Err{ErrCode::Other, e.text()}; }

// POST through the runner's client; a transport failure is the client's connection
// error, an answer outside 2xx the failure it stands for.
Result<json> post_ok(const client::Api& api, std::string_view path, const json& body) {
  auto resp = api.post(path, body);
  if (!resp) return std::unexpected(resp.error());
  return std::move(*resp).ok();
}

json or_null(const json& body, const char* key) {
  if (body.is_object()) {
    if (auto it = body.find(key); it != body.end()) return *it;
  }
  return nullptr;
}

// One file the plan showed: its path and the digest of its text.
struct Planned {
  std::string path;
  std::string digest;
};

Result<Reply> run_push(const client::Api& api, const files::Root& root, std::string_view host,
                       std::int64_t namespace_id, const std::optional<std::string>& plan_hash) {
  // With a plan, the folder is checked against it before anything is opened or sent, and
  // each file is checked again as it goes, so nothing the user did not see can leave.
  std::optional<std::vector<Planned>> shown;
  if (plan_hash) {
    std::vector<Planned> files;
    auto pre = scan(root.path, [&](std::string_view path, std::string_view text) -> Result<void> {
      files.push_back({std::string(path), quor_snapshot::sha256_raw(text)});
      return {};
    });
    if (!pre) return std::unexpected(pre.error());
    if (pre->plan_hash != *plan_hash) return fail(std::string(kChanged));
    shown = std::move(files);
  }

  auto opened = post_ok(api, "/api/uploads", json{{"folder", root.shown}, {"host", host}, {"namespace_id", namespace_id}});
  if (!opened) return std::unexpected(opened.error());
  const json id = or_null(*opened, "upload_id");
  if (!id.is_number_integer()) return fail(std::string(kNoId));
  if (id.is_number_unsigned() &&
      id.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return fail(std::string(kNoId));
  Sending s{api, id.get<std::int64_t>(), or_null(*opened, "parts") == json(true)};

  std::size_t next = 0;
  auto result = scan(root.path, [&](std::string_view path, std::string_view text) -> Result<void> {
    if (shown) {
      if (next >= shown->size() || (*shown)[next].path != path ||
          (*shown)[next].digest != quor_snapshot::sha256_raw(text))
        return fail(std::string(kChanged));
      ++next;
    }
    return send_file(s, path, text);
  });
  if (!result) return std::unexpected(result.error());
  if (auto sent = send_batch(s); !sent) return std::unexpected(sent.error());
  if (result->files == 0) return fail(std::string(kNothing));
  if (plan_hash && result->plan_hash != *plan_hash) return fail(std::string(kChanged));

  auto finisher = api.with_timeout(kFinishTimeout);
  if (!finisher) return std::unexpected(finisher.error());
  auto finished = post_ok(*finisher, "/api/uploads/" + std::to_string(s.id) + "/finish", json::object());
  if (!finished) return std::unexpected(finished.error());

  json skipped = {{"secrets", result->secret_paths.size()}, {"hits", result->hit_paths.size()},
                  {"masked", result->masked_paths.size()}, {"large", result->large},
                  {"binary", result->binary},               {"links", result->links},
                  {"not_utf8", result->not_utf8},           {"euckr", result->euckr}};
  auto outcome = std::make_shared<json>(json{{"files", result->files},
                                             {"bytes", result->bytes},
                                             {"skipped", std::move(skipped)},
                                             {"resource_id", or_null(*finished, "resource_id")},
                                             {"run_id", or_null(*finished, "run_id")},
                                             {"message", or_null(*finished, "message")}});
  return Reply::Uploaded{std::move(outcome)};
}

}  // namespace

bool skip_dir(std::string_view name) {
  if (name.size() <= 1) return false;
  if (name == ".git" || name == ".svn" || name == ".bzr" || name == "_svn" || name == ".hg" || name == "CVS")
    return true;
  if (!name.starts_with('.')) return false;
  return name != ".github" && name != ".gitlab" && name != ".quor" && name != ".mvn";
}

Result<Scan> scan(const fs::path& root, const Sink& sink) {
  Scan out;
  auto list = candidates(root, out);
  std::error_code ec;
  auto canonical_root = fs::canonical(root, ec);
  if (ec) canonical_root = root;
  const auto undo = os::backup_dir();
  quor_snapshot::Sha256 plan;

  for (const auto& rel : list) {
    if (files::detail::lies_under(canonical_root / rel, undo)) continue;
    auto parts = components(rel);
    if (std::any_of(parts.begin(), parts.end(), [](auto p) { return p == ".." || p == ".git"; })) continue;
    std::span<const std::string_view> parent(parts.data(), parts.size() - 1);
    if (auto vcs = std::find_if(parent.begin(), parent.end(), [](auto p) { return one_of(kVcsDirs, p); });
        vcs != parent.end()) {
      std::string dir;
      for (auto p = parent.begin(); p != std::next(vcs); ++p) {
        if (!dir.empty()) dir += '/';
        dir += *p;
      }
      out.tool_dirs.push_back(std::move(dir));
      continue;
    }
    if (std::any_of(parent.begin(), parent.end(), [](auto p) { return one_of(kCacheDirs, p); })) continue;
    if (std::any_of(parts.begin(), parts.end(), [](auto p) { return p == ".vscode" || p == ".idea"; })) continue;
    if (quor_remote::secret_path(rel)) {
      out.secret_paths.push_back(rel);
      continue;
    }
    if (binary_name(rel)) {
      ++out.binary;
      continue;
    }

    // The file is looked at and read from its folder, opened from the root's
    // descriptor without following a link on the way.
    const auto file = canonical_root / rel;
    auto dir = files::detail::open_below(canonical_root, file.parent_path(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!dir) continue;
    const std::string name = file.filename().native();
    struct stat st {};
    if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      ++out.links;
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    // A file this large is no source text (a log, a dump): it is left out like a file
    // that cannot be read, before it can exhaust memory.
    if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) continue;
    quor_snapshot::fsutil::Fd fd(::openat(dir->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto got = files::read_limited(fd.get(), kMaxFileBytes);
    if (!got || got->second) continue;
    std::string bytes = std::move(got->first);

    std::string text;
    bool legacy = false;
    if (quor_remote::unicode::valid_utf8(bytes)) {
      text = std::move(bytes);
    } else if (auto d = decoded(bytes)) {
      text = std::move(d->first);
      legacy = d->second;
    } else {
      ++out.not_utf8;
      continue;
    }

    auto masked = quor_mask::mask(text);
    if (masked.text != text) {
      if (!quor_remote::config_file(rel)) {
        out.hit_paths.push_back(rel);
        continue;
      }
      out.masked_paths.push_back(rel);
      text = std::move(masked.text);
    }

    if (text.size() > kLarge) ++out.large;
    if (legacy) ++out.euckr;
    ++out.files;
    out.bytes += text.size();

    auto digest = quor_snapshot::sha256_raw(text);
    plan.update(rel.data(), rel.size());
    plan.update("", 1);
    plan.update(digest.data(), digest.size());

    if (auto taken = sink(rel, text); !taken) return std::unexpected(taken.error());
  }

  std::sort(out.tool_dirs.begin(), out.tool_dirs.end());
  out.tool_dirs.erase(std::unique(out.tool_dirs.begin(), out.tool_dirs.end()), out.tool_dirs.end());
  out.plan_hash = quor_snapshot::hex(plan.finish());
  return out;
}

json summary(const Scan& s) {
  return json{{"files", s.files},
              {"bytes", s.bytes},
              {"secrets", s.secret_paths.size()},
              {"secret_paths", first(s.secret_paths)},
              {"hits", s.hit_paths.size()},
              {"hit_paths", first(s.hit_paths)},
              {"masked", s.masked_paths.size()},
              {"masked_paths", first(s.masked_paths)},
              {"large", s.large},
              {"binary", s.binary},
              {"links", s.links},
              {"not_utf8", s.not_utf8},
              {"euckr", s.euckr},
              {"tool_dirs", first(s.tool_dirs)},
              {"tool_dir_count", s.tool_dirs.size()},
              {"plan_hash", s.plan_hash}};
}

Reply plan(const files::Root& root) {
  auto s = scan(root.path, [](std::string_view, std::string_view) -> Result<void> { return {}; });
  if (!s) return err(s.error());
  return Reply::Planned{std::make_shared<const json>(summary(*s))};
}

Reply push(const client::Api& api, const files::Root& root, std::string_view host, std::int64_t namespace_id,
           const std::optional<std::string>& plan_hash) {
  auto r = run_push(api, root, host, namespace_id, plan_hash);
  if (!r) return err(r.error());
  return std::move(*r);
}

Result<void> send_file(Sending& s, std::string_view path, std::string_view text) {
  if (s.parts && text.size() > kPiece) {
    if (auto sent = send_batch(s); !sent) return sent;
    bool append = false;
    for (auto piece : split(text, kPiece)) {
      s.pending.push_back({std::string(path), std::string(piece), append});
      append = true;
      if (auto sent = send_batch(s); !sent) return sent;
    }
    return {};
  }
  if (!s.parts && text.size() > kBatch) return fail(std::string(kOldServer));
  s.pending_size += path.size() + text.size() + 32;
  s.pending.push_back({std::string(path), std::string(text), std::nullopt});
  if (s.pending_size >= kBatch) return send_batch(s);
  return {};
}

Result<void> send_batch(Sending& s) {
  if (s.pending.empty()) return {};
  json files = json::array();
  for (auto& r : s.pending) {
    json record = {{"path", std::move(r.path)}, {"text", std::move(r.text)}};
    if (r.append) record["append"] = *r.append;
    files.push_back(std::move(record));
  }
  s.pending.clear();
  s.pending_size = 0;
  auto sent = post_ok(s.api, "/api/uploads/" + std::to_string(s.id) + "/files", json{{"files", std::move(files)}});
  if (!sent) return std::unexpected(sent.error());
  return {};
}

std::vector<std::string_view> split(std::string_view text, std::size_t max) {
  std::vector<std::string_view> pieces;
  while (text.size() > max) {
    auto cut = max;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    if (cut == 0) cut = max;  // no character start within reach: not text, cut where asked
    pieces.push_back(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  pieces.push_back(text);
  return pieces;
}

}  // namespace quor_runner::upload
