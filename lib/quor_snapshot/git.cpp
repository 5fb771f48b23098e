// The git runner and the shadow store: how git is started, how a store is made for a
// work tree and how it is set up so that it records file bytes unchanged.
#include "quor_snapshot/git.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <atomic>
#include <cstdlib>

#include "quor_remote/secret.hpp"
#include "quor_remote/unicode.hpp"
#include "quor_snapshot/fsutil.hpp"
#include "quor_sys/process.hpp"

extern char** environ;

namespace quor_snapshot {

namespace fs = std::filesystem;
using quor_remote::Error;
using quor_remote::sys_error;
using quor_remote::unicode::lossy;
using quor_remote::unicode::trim;

namespace {

constexpr char kNoStart[] = "git 을 실행하지 못했다";
constexpr char kNoPlace[] = "스냅숏 폴더 자리가 없다";
constexpr char kNotPlaced[] = "스냅숏 저장소를 자리에 두지 못했다";
constexpr char kAttributes[] = "* -text -filter -ident !eol !working-tree-encoding\n";

std::atomic<std::uint64_t> g_temp{0};

std::string first_line(std::string_view err) {
  std::string text = lossy(err);
  std::string_view line(text);
  if (auto nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(trim(line));
}

// The environment of the child: the parent's, less the removed names, plus the set ones.
std::vector<std::string> child_env(const GitCommand& cmd) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const auto& u : cmd.unset) drop = drop || name == u;
    for (const auto& s : cmd.set) drop = drop || name == s.first;
    if (!drop) out.emplace_back(entry);
  }
  for (const auto& [name, value] : cmd.set) out.push_back(name + "=" + value);
  return out;
}

// The git program on the search path. Only absolute entries count: a relative or empty
// entry would be looked up from the child's working folder, which is the user's work
// tree, where anyone who can write files could place a "git" of their own.
std::optional<std::string> find_git() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (true) {
    std::size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = std::string(dir) + "/git";
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// Writes a file of the store the way all snapshot files are written: a private
// temporary file beside it, then a rename.
std::error_code write_once(const fs::path& target, std::string_view bytes) {
  fs::path temp = target.parent_path() / (".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(next_temp()));
  return fsutil::write_rename(temp, target, bytes);
}

bool exists_entry(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// The file system of the work tree takes names that differ only in case for one
// file: ".GIT" there is the work tree's ".git". Without a ".git" at the top nothing
// tells, and names are taken as they are, as git does where it has not looked.
bool folds_case(const fs::path& top) {
  struct stat lower, upper;
  if (::lstat((top / ".git").c_str(), &lower) != 0 || ::lstat((top / ".GIT").c_str(), &upper) != 0) return false;
  return lower.st_dev == upper.st_dev && lower.st_ino == upper.st_ino;
}

}  // namespace

std::uint64_t next_temp() { return g_temp.fetch_add(1); }

GitCommand& GitCommand::env(std::string name, std::string value) {
  for (auto& s : set) {
    if (s.first == name) {
      s.second = std::move(value);
      return *this;
    }
  }
  set.emplace_back(std::move(name), std::move(value));
  return *this;
}

GitCommand git_command() {
  GitCommand cmd;
  cmd.unset = {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY",
               "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_COMMON_DIR", "GIT_CEILING_DIRECTORIES"};
  // Every other git variable of the environment goes too: besides places and programs
  // they change how git reads the paths it is given (GIT_LITERAL_PATHSPECS and its
  // kin turn the ":(literal)" paths of the store into names that match nothing, or
  // into patterns), which settings it takes (GIT_CONFIG_PARAMETERS, GIT_CONFIG_COUNT)
  // and how it reads files (GIT_ATTR_SOURCE, GIT_INDEX_VERSION, GIT_TEST_*). Kept are
  // the names that say where the person's own settings live, and how far git looks
  // for the person's repository: the person's git reads what it always reads.
  static constexpr std::string_view kKept[] = {"GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM", "GIT_CONFIG_NOSYSTEM",
                                               "GIT_DISCOVERY_ACROSS_FILESYSTEM"};
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    if (!name.starts_with("GIT_") || std::find(std::begin(kKept), std::end(kKept), name) != std::end(kKept)) continue;
    if (std::find(cmd.unset.begin(), cmd.unset.end(), name) == cmd.unset.end()) cmd.unset.emplace_back(name);
  }
  cmd.env("GIT_TERMINAL_PROMPT", "0");
  // No hook or file-system monitor from anyone's configuration runs for us.
  cmd.arg("-c").arg("core.hooksPath=/dev/null").arg("-c").arg("core.fsmonitor=false");
  return cmd;
}

Result<std::string> run_ok(GitCommand cmd, std::optional<std::string> input, std::vector<int> codes) {
  std::optional<std::string> program = find_git();
  if (!program) {
    return std::unexpected<Error>(Error(kNoStart).with(std::make_error_code(std::errc::no_such_file_or_directory).message()));
  }
  quor_sys::Options options;
  options.program = *program;
  options.argv0 = "git";
  options.args = std::move(cmd.args);
  options.cwd = cmd.cwd;
  options.env = child_env(cmd);
  options.in = input ? quor_sys::Stream::Pipe : quor_sys::Stream::Null;
  // A child that exits without reading all of its input decides by its exit code.
  quor_sys::Collect how;
  how.input = std::move(input);
  auto ran = quor_sys::run(options, std::move(how));
  if (!ran) return std::unexpected<Error>(Error(kNoStart).with(ran.error().message()));
  if (ran->status.error != 0) return sys_error(ran->status.error);
  if (ran->error != 0) return sys_error(ran->error);
  if (auto code = ran->status.exit_code()) {
    for (int c : codes) {
      if (c == *code) return std::move(ran->out);
    }
  }
  return quor_remote::fail("git 실패: " + first_line(ran->err));
}

std::optional<std::string> git_text(const fs::path& folder, const std::vector<std::string>& args) {
  GitCommand cmd = git_command();
  cmd.arg("-C").path(folder);
  for (const auto& a : args) cmd.arg(a);
  auto out = run_ok(std::move(cmd));
  if (!out) return std::nullopt;
  std::string text = lossy(*out);
  std::string_view t = trim(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool safe_rel(std::string_view text) {
  if (text.empty() || text.front() == '/') return false;
  if (text.find('\\') != std::string_view::npos || text.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = text.find('/', start);
    std::string_view piece = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (piece.empty() || piece == "." || piece == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return text.size() == 1 || text[1] != ':';
}

std::vector<std::string> nul_list(std::string_view bytes) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t zero = bytes.find('\0', start);
    if (zero == std::string_view::npos) zero = bytes.size();
    if (zero > start) out.push_back(lossy(bytes.substr(start, zero - start)));
    start = zero + 1;
  }
  return out;
}

std::vector<std::string> lines_of(std::string_view bytes) {
  std::string text = lossy(bytes);
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (line.ends_with('\r')) line.pop_back();
    out.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

bool all_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bool tree_id_ok(std::string_view text) { return text.size() >= 40 && text.size() <= 64 && all_hex(text); }

std::string literal(std::string_view path) { return ":(literal)" + std::string(path); }

namespace {

// The component as the file systems of macOS and Windows compare it with a name of
// git's: the code points HFS+ ignores (zero-width joiners, direction marks, the byte
// order mark) dropped, ASCII lower-cased, and trailing dots and spaces, and a stream
// name after ":", cut as Windows cuts them.
std::string folded(std::string_view name) {
  static constexpr std::string_view kIgnored[] = {"\xE2\x80\x8C", "\xE2\x80\x8D", "\xE2\x80\x8E", "\xE2\x80\x8F",
                                                  "\xE2\x80\xAA", "\xE2\x80\xAB", "\xE2\x80\xAC", "\xE2\x80\xAD",
                                                  "\xE2\x80\xAE", "\xE2\x81\xAA", "\xE2\x81\xAB", "\xE2\x81\xAC",
                                                  "\xE2\x81\xAD", "\xE2\x81\xAE", "\xE2\x81\xAF", "\xEF\xBB\xBF"};
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    auto skip = std::find_if(std::begin(kIgnored), std::end(kIgnored),
                             [&](std::string_view cp) { return name.substr(i).starts_with(cp); });
    if (skip != std::end(kIgnored)) {
      i += skip->size();
      continue;
    }
    const char c = name[i++];
    if (c == ':') break;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace

bool git_refuses(std::string_view path, bool link) {
  std::string last;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view piece = path.substr(start, slash - start);
    start = slash + 1;
    // Folding only takes bytes away: a shorter name cannot become ".git". Most are
    // passed over so, which keeps a deep path's test linear in its length.
    if (piece.size() < 4) continue;
    last = folded(piece);
    if (last == ".git" || last == "git~1") return true;
    if (start <= path.size()) last.clear();
  }
  return link && (last == ".gitmodules" || last == ".gitattributes" || last == ".gitignore" || last == ".mailmap");
}

std::optional<Snapshots> Snapshots::for_git_folder(const fs::path& store_root, const fs::path& folder) {
  std::error_code err;
  fs::path canon = fs::canonical(folder, err);
  if (err) return std::nullopt;
  auto top_text = git_text(canon, {"rev-parse", "--show-toplevel"});
  if (!top_text) return std::nullopt;
  fs::path top = fs::canonical(fs::path(*top_text), err);
  if (err) return std::nullopt;
  auto ti = top.begin();
  auto fi = canon.begin();
  for (; ti != top.end(); ++ti, ++fi) {
    if (ti->empty() && std::next(ti) == top.end()) break;  // a trailing separator
    if (fi == canon.end() || *ti != *fi) return std::nullopt;
  }
  fs::path rest;
  for (; fi != canon.end(); ++fi) {
    if (!fi->empty()) rest /= *fi;
  }
  std::string text = lossy(rest.generic_string());
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  if (text.empty()) text = ".";
  Snapshots s;
  s.store = store_root / key(top);
  s.top = top;
  s.folder = std::move(text);
  s.user_top = top;
  return s;
}

Snapshots Snapshots::open_store(fs::path store, fs::path top, std::string folder) {
  Snapshots s;
  s.store = std::move(store);
  s.top = std::move(top);
  s.folder = std::move(folder);
  if (exists_entry(s.top / ".git")) s.user_top = s.top;
  return s;
}

GitCommand Snapshots::git(const std::optional<fs::path>& index) const {
  GitCommand cmd = git_command();
  cmd.arg("--git-dir").path(store).arg("--work-tree").path(top).arg("-c").arg("core.quotepath=false");
  // Whether names differing only in case are one file is a fact of the work tree's
  // file system, not a taste: a global core.ignoreCase=true on a file system that
  // tells them apart would make the store take an untracked "A.txt" for a tracked
  // "a.txt" and leave it out. Given here, it beats every configuration file.
  cmd.arg("-c").arg(folds_case(top) ? "core.ignorecase=true" : "core.ignorecase=false");
  // A file counts as unchanged when all of its status in the index still holds. A
  // lighter comparison from the person's settings (core.checkStat=minimal,
  // core.trustctime=false) lets a file rewritten in place with bytes of the same size,
  // and its old modification time, pass for the bytes recorded before.
  cmd.arg("-c").arg("core.checkStat=default").arg("-c").arg("core.trustctime=true");
  // Which names the store's index refuses does not hang on the person's settings: the
  // runner holds every one of them itself (git_refuses).
  cmd.arg("-c").arg("core.protectHFS=true").arg("-c").arg("core.protectNTFS=true");
  cmd.cwd = top;
  if (index) cmd.env("GIT_INDEX_FILE", index->string());
  return cmd;
}

bool Snapshots::in_folder(std::string_view path) const {
  if (folder == "." || folder.empty()) return true;
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

namespace {

// Names of the environment through which the person gives git settings of their own
// for one run (`git -c`, GIT_CONFIG_COUNT and its numbered pairs) or turns attribute
// places off or elsewhere: their git read them when it built their index.
bool persons_setting(std::string_view name) {
  return name == "GIT_CONFIG_PARAMETERS" || name == "GIT_CONFIG_COUNT" || name.starts_with("GIT_CONFIG_KEY_") ||
         name.starts_with("GIT_CONFIG_VALUE_") || name == "GIT_ATTR_NOSYSTEM" || name == "GIT_ATTR_SOURCE";
}

// git in the person's work tree as the person runs it, their settings from the
// environment included.
GitCommand persons_git(const fs::path& user_top) {
  GitCommand cmd = git_command();
  std::erase_if(cmd.unset, [](const std::string& name) { return persons_setting(name); });
  cmd.arg("-C").path(user_top);
  return cmd;
}

// Whether the person's index may hold other bytes than the disk for some file: a
// line-end conversion, a filter, ident expansion or a working-tree encoding. git
// itself is asked, over every path the index holds, reading its settings and every
// attributes file as it does for the person (system, global, the repository's info
// folder, every .gitattributes of the work tree, tracked or not); a list of places of
// our own would always miss one. What git cannot tell counts as a conversion.
bool index_converted(const fs::path& user_top) {
  GitCommand crlf = persons_git(user_top);
  crlf.arg("config").arg("--type=bool").arg("--get").arg("core.autocrlf");
  // "input", or a value git cannot read as true or false, fails here.
  auto autocrlf = run_ok(std::move(crlf), std::nullopt, {0, 1});
  if (!autocrlf) return true;
  if (std::string v = lossy(*autocrlf); !trim(v).empty() && trim(v) != "false") return true;

  GitCommand ls = persons_git(user_top);
  ls.arg("ls-files").arg("-z");
  auto tracked = run_ok(std::move(ls));
  if (!tracked) return true;
  if (tracked->empty()) return false;
  GitCommand check = persons_git(user_top);
  check.arg("check-attr").arg("--stdin").arg("-z").arg("--all");
  // "<path>\0<attribute>\0<value>\0" for every attribute that is set or unset on a
  // path; unspecified ones are not listed, so a repository without attributes gives
  // nothing.
  auto out = run_ok(std::move(check), std::move(*tracked));
  if (!out) return true;
  static constexpr std::string_view kConverting[] = {"text", "eol", "crlf", "filter", "ident", "working-tree-encoding"};
  std::string_view rest = *out;
  while (!rest.empty()) {
    std::string_view field[3];
    for (auto& f : field) {
      const std::size_t zero = rest.find('\0');
      if (zero == std::string_view::npos) return true;  // cut short: unreadable
      f = rest.substr(0, zero);
      rest.remove_prefix(zero + 1);
    }
    if (field[2] == "unset" || field[2] == "unspecified") continue;
    if (std::find(std::begin(kConverting), std::end(kConverting), field[1]) != std::end(kConverting)) return true;
  }
  return false;
}

// The marker's content. A store whose marker is older was judged by an earlier, weaker
// test and may hold an index that a conversion shaped: it is judged again.
constexpr char kRawMark[] = "2\n";

// raw_attributes with the judgement of the person's index given as `converted`, asked
// only when the store has not been judged yet.
template <class Judge>
Result<bool> mark_raw(const fs::path& git_dir, Judge&& converted) {
  std::error_code err;
  if (fsutil::is_regular(git_dir / "quor-raw")) {
    if (auto mark = fsutil::read_file(git_dir / "quor-raw", err); mark && *mark == kRawMark) return false;
  }
  fs::create_directories(git_dir / "info", err);
  if (err) return sys_error(err);
  if (auto e = write_once(git_dir / "info" / "attributes", kAttributes)) return sys_error(e);
  const bool drop = converted();
  if (drop) fs::remove(git_dir / "index", err);
  if (auto e = write_once(git_dir / "quor-raw", kRawMark)) return sys_error(e);
  return drop;
}

}  // namespace

Result<bool> raw_attributes(const fs::path& git_dir, const std::optional<fs::path>& user_top) {
  return mark_raw(git_dir, [&] { return user_top && index_converted(*user_top); });
}

Result<void> drop_secret_entries(const fs::path& top, const fs::path& git_dir) {
  auto base = [&] {
    GitCommand cmd = git_command();
    cmd.arg("--git-dir").path(git_dir).arg("--work-tree").path(top);
    cmd.cwd = top;
    return cmd;
  };
  GitCommand ls = base();
  ls.arg("ls-files").arg("-z");
  auto out = run_ok(std::move(ls));
  if (!out) return std::unexpected(out.error());
  std::string input;
  for (const auto& p : nul_list(*out)) {
    if (quor_remote::masked_secret(p)) {
      input += p;
      input.push_back('\0');
    }
  }
  if (input.empty()) return {};
  GitCommand rm = base();
  rm.arg("update-index").arg("--force-remove").arg("-z").arg("--stdin");
  auto done = run_ok(std::move(rm), std::move(input));
  if (!done) return std::unexpected(done.error());
  return {};
}

Result<void> Snapshots::init_store() const {
  if (exists_entry(store / "HEAD")) {
    auto r = raw_attributes(store, user_top);
    if (!r) return std::unexpected(r.error());
    return {};
  }
  fs::path parent = store.parent_path();
  if (parent.empty() || !store.has_filename()) return quor_remote::fail(kNoPlace);
  if (auto err = fsutil::make_private_dir(parent)) return sys_error(err);

  fs::path temp = parent / (lossy(store.filename().native()) + ".init-" + std::to_string(::getpid()) + "-" +
                            std::to_string(next_temp()));
  auto build = [&]() -> Result<void> {
    std::error_code err;
    fs::create_directories(temp, err);
    if (err) return sys_error(err);
    auto plain = [&] {
      GitCommand cmd = git_command();
      cmd.arg("--git-dir").path(temp);
      return cmd;
    };
    // What the person's repository tells (whether its index may be taken over, where
    // its objects and its index are) is asked while the new store is being set up: the
    // two sides are separate repositories and each is a row of git processes.
    bool converted = false;
    std::optional<std::string> common, gitdir;
    std::thread persons([&] {
      if (!user_top) return;
      converted = index_converted(*user_top);
      common = git_text(*user_top, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
      gitdir = git_text(*user_top, {"rev-parse", "--absolute-git-dir"});
    });
    auto setup = [&]() -> Result<void> {
      // No template: nothing from the user's template folder lands in the store.
      GitCommand init = plain();
      init.arg("init").arg("-q").arg("--template=");
      if (auto r = run_ok(std::move(init)); !r) return std::unexpected(r.error());
      static constexpr std::pair<const char*, const char*> kSettings[] = {
          {"core.bare", "false"},       {"core.autocrlf", "false"},     {"core.longpaths", "true"},
          {"core.symlinks", "true"},    {"core.fsmonitor", "false"},    {"core.untrackedCache", "true"},
          {"core.splitIndex", "false"}, {"feature.manyFiles", "true"},  {"index.version", "4"},
          {"index.threads", "true"},    {"gc.auto", "0"}};
      for (const auto& [k, v] : kSettings) {
        GitCommand c = plain();
        c.arg("config").arg(std::string_view(k)).arg(std::string_view(v));
        if (auto r = run_ok(std::move(c)); !r) return std::unexpected(r.error());
      }
      return {};
    };
    auto made = setup();
    persons.join();
    if (!made) return made;
    auto dropped = mark_raw(temp, [&] { return converted; });
    if (!dropped) return std::unexpected(dropped.error());
    if (user_top) {
      if (common) {
        fs::create_directories(temp / "objects" / "info", err);
        if (err) return sys_error(err);
        std::string text = (fs::path(*common) / "objects").string() + "\n";
        if (auto e = write_once(temp / "objects" / "info" / "alternates", text)) return sys_error(e);
      }
      if (gitdir) {
        bool shared = false;
        if (auto names = fsutil::list(fs::path(*gitdir))) {
          for (const auto& n : *names) shared = shared || n.name.starts_with("sharedindex.");
        }
        fs::path user_index = fs::path(*gitdir) / "index";
        struct stat st;
        if (!*dropped && !shared && ::lstat(user_index.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
          fs::path index = temp / "index";
          // A failed copy leaves no index: the store then starts from an empty one.
          (void)fsutil::link_or_copy(user_index, index);
          if (exists_entry(index) && !drop_secret_entries(top, temp)) {
            std::error_code ignored;
            fs::remove(index, ignored);
          }
        }
      }
    }
    return {};
  };
  auto built = build();
  if (built) {
    if (::rename(temp.c_str(), store.c_str()) == 0) return {};
  }
  std::error_code ignored;
  fs::remove_all(temp, ignored);
  if (exists_entry(store / "HEAD")) return {};
  if (!built) return built;
  return quor_remote::fail(kNotPlaced);
}

}  // namespace quor_snapshot
