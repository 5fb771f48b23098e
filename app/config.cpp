#include "config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <iostream>
#include <map>
#include <mutex>

#include "quor_remote/json.hpp"
#include "quor_runner/client.hpp"
#include "quor_runner/os.hpp"

namespace quor_app::config {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quor_remote::Error;

std::mutex rules_mutex;
AddressRules rules = client_rules();

AddressRules current_rules() {
  std::lock_guard lock(rules_mutex);
  return rules;
}

fs::path file(std::string_view name) { return quor_runner::os::config_dir() / name; }
std::string label_of(const fs::path& p) { return quor_runner::os::show_path(p); }

std::string no_server(std::string_view label) {
  return "서버 주소가 설정되지 않았습니다. 메뉴의 설정…에서 서버 주소를 입력하십시오(설정 파일 " + std::string(label) +
         ").";
}
std::string not_ours(std::string_view who, std::string_view label) {
  return std::string(who) + " 지금 사용자의 것이 아니거나 다른 사용자도 고칠 수 있어 설정 파일(" + std::string(label) +
         ")을 읽지 않았습니다. 본인 소유로 두고 chmod 600(폴더는 700)으로 변경하십시오.";
}
std::string no_path(std::string_view address) { return "서버 주소에는 경로를 붙이지 않습니다: " + std::string(address); }

bool owned_and_closed(const struct stat& st) { return st.st_uid == ::geteuid() && (st.st_mode & 022) == 0; }

bool has_path(std::string_view address) {
  auto parts = split_scheme(address);
  return parts && parts->second.find('/') != std::string_view::npos;
}

bool current_version(const json& obj) {
  auto v = obj.find("v");
  return v != obj.end() && v->is_number_integer() && v->get<std::int64_t>() >= 2;
}

Config defaults() {
  Config c;
  c.server = Error("");
  return c;
}

// A failed write of a file that the application keeps in step with memory: said once
// per file and reason, so a window moved all day with a read-only folder does not
// fill the log.
void note_write(const fs::path& path, std::error_code err) {
  // Never destroyed: runner threads may still write while the process exits.
  static std::mutex& mutex = *new std::mutex;
  static auto& said = *new std::map<std::string, std::string>;
  std::lock_guard lock(mutex);
  std::string key = path.string();
  if (!err) {
    said.erase(key);
    return;
  }
  std::string reason = err.message();
  auto [it, fresh] = said.try_emplace(key, reason);
  if (!fresh && it->second == reason) return;
  it->second = reason;
  std::cerr << "quor-desktop: 설정 파일(" << label_of(path) << ")을 쓰지 못했습니다: " << reason << "\n";
}

}  // namespace

AddressRules client_rules() {
  return {[](std::string_view a) { return quor_runner::client::norm_server(a); },
          [](std::string_view s, bool allow) { return quor_runner::client::check_transport(s, allow); },
          [] { return quor_runner::client::built_in_server(); }};
}

void set_address_rules(AddressRules r) {
  std::lock_guard lock(rules_mutex);
  rules = std::move(r);
}

std::optional<std::string> own_folder(const fs::path& dir, bool narrowed, bool make) {
  using quor_runner::os::Inside;
  auto refused = [&](const std::string& why) { return "폴더(" + label_of(dir) + ")를 쓸 수 없습니다: " + why; };
  struct stat st {};
  bool there = ::lstat(dir.c_str(), &st) == 0;
  if (there && S_ISLNK(st.st_mode)) return refused("그 자리에 링크가 있습니다");
  if (!there && !make) return std::nullopt;
  auto err = quor_runner::os::make_private_dir(dir, narrowed ? Inside::Narrowed : Inside::Kept);
  // (a link put there in the meantime is refused by the narrowing as well)
  if (err == std::errc::too_many_symbolic_link_levels) return refused("그 자리에 링크가 있습니다");
  if (err) return refused(err.message());
  return std::nullopt;
}

std::optional<std::pair<std::string_view, std::string_view>> split_scheme(std::string_view address) {
  auto at = address.find("://");
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{address.substr(0, at), address.substr(at + 3)};
}

quor_remote::Result<std::string> read_private(const fs::path& path, std::string_view label) {
  auto fail = [&](std::string m) { return quor_remote::fail(std::move(m)); };
  fs::path parent = path.parent_path();
  if (!parent.empty()) {
    struct stat st {};
    if (::stat(parent.c_str(), &st) != 0) return fail(no_server(label));
    if (!owned_and_closed(st)) return fail(not_ours("설정 폴더가", label));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return fail("설정 파일(" + std::string(label) + ")이 링크이므로 읽지 않았습니다. 링크가 아닌 일반 파일로 두십시오.");
    return fail(no_server(label));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(no_server(label));
  if (!S_ISREG(st.st_mode)) return fail("설정 파일(" + std::string(label) + ")이 일반 파일이 아니라 읽지 않았습니다.");
  if (!owned_and_closed(st)) return fail(not_ours("설정 파일이", label));
  std::string out(kReadLimit, '\0');
  std::size_t have = 0;
  while (have < kReadLimit) {
    ssize_t n = ::read(fd, out.data() + have, kReadLimit - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(no_server(label));
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  out.resize(have);
  return out;
}

namespace {

// The refusal of a plain-http address that is not allowed, the same at load and at save.
std::string plain_http(const std::string& norm, std::string_view label) {
  return norm + " 는 암호화되지 않은 http 입니다. 비밀번호와 대화가 평문으로 전송됩니다. https 주소를 "
                "사용하십시오. 위험을 감수하고 사용하려면 설정 파일(" +
         std::string(label) + ")에 \"insecure_http\": true 를 추가하십시오.";
}

}  // namespace

Config parse_config(std::string_view bytes, std::string_view label) {
  Config c = defaults();
  auto doc = quor_remote::parse_json(bytes).value_or(json(json::value_t::discarded));
  if (doc.is_discarded()) {
    c.server = Error("설정 파일(" + std::string(label) + ")을 JSON 으로 읽지 못했습니다.");
    return c;
  }
  const json empty = json::object();
  const json& obj = doc.is_object() ? doc : empty;
  auto get = [&](const char* key) -> const json* {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
  };

  const json* mode_v = get("mode_v");
  bool current = mode_v && mode_v->is_number_integer() && mode_v->get<std::int64_t>() >= 2;
  const json* mode = get("mode");
  std::optional<quor_remote::Mode> parsed;
  if (mode && mode->is_string()) parsed = quor_remote::Mode::parse(mode->get<std::string>());
  if (!current && parsed == quor_remote::Mode::Ask) {
    c.mode_migrated = true;
    c.mode = quor_remote::Mode::Auto;
  } else {
    c.mode = parsed.value_or(quor_remote::Mode::Auto);
  }

  if (const json* e = get("editor"); e && e->is_array())
    for (const auto& w : *e)
      if (w.is_string()) c.editor.push_back(w.get<std::string>());
  const json* server = get("server");
  if (server && server->is_string()) c.server_text = server->get<std::string>();
  if (const json* h = get("insecure_http"); h && h->is_boolean()) c.insecure_http = h->get<bool>();
  if (const json* r = get("reopen"); r && r->is_boolean()) c.reopen = r->get<bool>();

  if (!server || !server->is_string()) {
    c.server = Error("설정 파일(" + std::string(label) + ")에 server(서버 주소)가 없습니다.");
    return c;
  }
  auto r = current_rules();
  auto norm = r.norm_server(c.server_text);
  if (!norm) {
    c.server = Error(norm.error().message());
  } else if (has_path(*norm)) {
    c.server = Error(no_path(*norm));
  } else if (!r.check_transport(*norm, c.insecure_http)) {
    c.server = Error(plain_http(*norm, label));
  } else {
    c.server = *norm;
  }
  return c;
}

Config load() {
  fs::path path = file("desktop.json");
  std::string label = label_of(path);
  auto r = current_rules();
  if (auto built_in = r.built_in_server()) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
      Config c;
      c.server = *built_in;
      c.server_text = *built_in;
      return c;
    }
  }
  auto bytes = read_private(path, label);
  if (!bytes) {
    Config c = defaults();
    c.server = bytes.error();
    return c;
  }
  return parse_config(*bytes, label);
}

quor_remote::Result<void> save(std::string_view server_text, bool insecure_http, quor_remote::Mode mode,
                               const std::vector<std::string>& editor, bool reopen) {
  auto norm = current_rules().norm_server(server_text);
  if (!norm) return quor_remote::fail(norm.error().message());
  if (has_path(*norm)) return quor_remote::fail(no_path(*norm));
  // Saved, such an address would be refused at the next load: refuse it now, with that message.
  if (!current_rules().check_transport(*norm, insecure_http))
    return quor_remote::fail(plain_http(*norm, label_of(file("desktop.json"))));
  bool refused = editor.size() > 32;
  for (const auto& w : editor) {
    if (w.size() > 1024) refused = true;
    // Control characters: C0, DEL and the C1 range (U+0080..U+009F is C2 80..C2 9F).
    for (std::size_t i = 0; i < w.size(); ++i) {
      auto b = static_cast<unsigned char>(w[i]);
      if (b < 0x20 || b == 0x7F) refused = true;
      if (b == 0xC2 && i + 1 < w.size() && static_cast<unsigned char>(w[i + 1]) >= 0x80 &&
          static_cast<unsigned char>(w[i + 1]) <= 0x9F)
        refused = true;
    }
  }
  if (refused) return quor_remote::fail("편집기 명령이 너무 길거나 제어 문자가 있습니다");
  json obj = {{"server", *norm}, {"insecure_http", insecure_http}, {"mode", std::string(mode.name())},
              {"mode_v", 2},     {"editor", editor},             {"reopen", reopen}};
  if (auto err = quor_runner::os::write_private(file("desktop.json"), obj.dump(2)))
    return quor_remote::fail("설정 파일을 쓰지 못했습니다: " + err.message());
  return {};
}

std::optional<Stamp> stamp() {
  struct stat st {};
  if (::lstat(file("desktop.json").c_str(), &st) != 0) return std::nullopt;
  return Stamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, static_cast<std::uint64_t>(st.st_size),
               static_cast<std::uint32_t>(st.st_mode & 0xFFFF)};
}

void reload_if_changed(std::pair<Config, std::optional<Stamp>>& held) {
  auto now = stamp();
  if (now == held.second) return;
  held.second = now;
  held.first = load();
}

bool is_missing() {
  struct stat st {};
  return ::lstat(file("desktop.json").c_str(), &st) != 0 && errno == ENOENT;
}

std::vector<RecentFolder> parse_recent_folders(std::string_view bytes) {
  std::vector<RecentFolder> out;
  auto doc = quor_remote::parse_json(bytes).value_or(json());
  if (!doc.is_array()) return out;
  for (const auto& e : doc) {
    if (!e.is_object()) continue;
    auto text = [&](const char* key) {
      auto it = e.find(key);
      return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    RecentFolder f{text("server"), text("user"), text("folder"), text("mode"), false};
    auto m = e.find("mode");
    if (!current_version(e) && m != e.end() && m->is_string() && m->get<std::string>() == "ask") f.mode.clear();
    if (auto o = e.find("open"); o != e.end() && o->is_boolean()) f.open = o->get<bool>();
    if (f.folder.empty()) continue;
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<RecentFolder> load_recent_folders() {
  auto path = file("desktop-folders.json");
  auto bytes = read_private(path, label_of(path));
  if (!bytes) return {};
  return parse_recent_folders(*bytes);
}

std::vector<RecentFolder> recent_folders_for(std::string_view server, std::string_view user) {
  std::vector<RecentFolder> out;
  if (user.empty()) return out;
  for (auto& f : load_recent_folders())
    if (f.server == server && f.user == user) out.push_back(std::move(f));
  return out;
}

std::string folders_text(const std::vector<RecentFolder>& folders) {
  json arr = json::array();
  for (const auto& f : folders)
    arr.push_back({{"server", f.server}, {"user", f.user}, {"folder", f.folder}, {"mode", f.mode}, {"open", f.open},
                   {"v", 2}});
  return arr.dump();
}

void remember_folder(std::string_view server, std::string_view user, std::string_view folder,
                     std::optional<quor_remote::Mode> mode, bool open) {
  if (user.empty()) return;
  // Runner threads remember folders concurrently; each read-change-write is whole.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  auto list = load_recent_folders();
  std::optional<RecentFolder> old;
  for (auto it = list.begin(); it != list.end(); ++it)
    if (it->server == server && it->user == user && it->folder == folder) {
      old = *it;
      list.erase(it);
      break;
    }
  std::string mode_text = mode ? std::string(mode->name()) : old ? old->mode : std::string("auto");
  list.insert(list.begin(), RecentFolder{std::string(server), std::string(user), std::string(folder), mode_text, open});
  if (list.size() > kMaxRecent) list.resize(kMaxRecent);
  auto path = file("desktop-folders.json");
  note_write(path, quor_runner::os::write_private(path, folders_text(list)));
}

std::optional<WindowGeometry> parse_window(std::string_view bytes) {
  auto doc = quor_remote::parse_json(bytes).value_or(json());
  if (!doc.is_object()) return std::nullopt;
  auto number = [&](const char* key) -> std::optional<double> {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_number()) return std::nullopt;
    double v = it->get<double>();
    if (!std::isfinite(v)) return std::nullopt;
    return v;
  };
  auto w = number("w");
  auto h = number("h");
  if (!w || !h || *w < 320 || *w > 16384 || *h < 240 || *h > 16384) return std::nullopt;
  WindowGeometry g{std::nullopt, *w, *h, false};
  auto x = number("x");
  auto y = number("y");
  if (x && y && std::fabs(*x) <= 65536 && std::fabs(*y) <= 65536) g.position = Position{*x, *y};
  if (auto m = doc.find("max"); m != doc.end() && m->is_boolean()) g.max = m->get<bool>();
  return g;
}

std::optional<WindowGeometry> load_window() {
  auto path = file("desktop-window.json");
  auto bytes = read_private(path, label_of(path));
  if (!bytes) return std::nullopt;
  return parse_window(*bytes);
}

std::string window_text(const WindowGeometry& g) {
  json obj = {{"w", g.w}, {"h", g.h}, {"max", g.max}};
  if (g.position) {
    obj["x"] = g.position->x;
    obj["y"] = g.position->y;
  }
  return obj.dump();
}

void save_window(const WindowGeometry& geometry) {
  auto path = file("desktop-window.json");
  note_write(path, quor_runner::os::write_private(path, window_text(geometry)));
}

}  // namespace quor_app::config
