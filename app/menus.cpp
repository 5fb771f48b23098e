#include "menus.hpp"

#include <charconv>

#include "quor_remote/text.hpp"
#include "quor_remote/unicode.hpp"
#include "quor_runner/os.hpp"

namespace quor_app::menus {

using platform::MenuItem;
using Kind = MenuItem::Kind;

namespace {

MenuItem plain(std::string id, std::string text, bool enabled = true) {
  return {Kind::Plain, std::move(id), std::move(text), enabled, false, {}};
}
MenuItem check(std::string id, std::string text, bool checked) {
  return {Kind::Check, std::move(id), std::move(text), true, checked, {}};
}
MenuItem separator() { return {Kind::Separator, "", "", true, false, {}}; }
MenuItem standard(std::string name) {
  return {Kind::Standard, "", std::move(name), true, false, {}};
}
MenuItem submenu(std::string id, std::string text,
                 std::vector<MenuItem> children) {
  return {Kind::Submenu, std::move(id), std::move(text),
          true,          false,         std::move(children)};
}

// The last `n` characters of the text.
std::string tail_chars(std::string_view text, std::size_t n) {
  auto cps = quor_remote::unicode::decode(text);
  if (cps.size() <= n)
    return std::string(text);
  return quor_remote::unicode::encode(
      std::u32string_view(cps).substr(cps.size() - n));
}

std::string last_component(std::string_view text) {
  while (text.ends_with('/'))
    text.remove_suffix(1);
  auto slash = text.rfind('/');
  return std::string(slash == std::string_view::npos ? text
                                                     : text.substr(slash + 1));
}

std::optional<std::uint64_t> number(std::string_view text, int base = 10) {
  if (base == 10 && text.starts_with('+'))
    text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-')
    return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (ec != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return v;
}

constexpr std::uint64_t rotl(std::uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

void sip_round(std::uint64_t &v0, std::uint64_t &v1, std::uint64_t &v2,
               std::uint64_t &v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

} // namespace

std::uint64_t recent_id(std::string_view folder) {
  std::string data(folder);
  data.push_back('\xFF');
  const std::uint64_t k0 = 0, k1 = 0;
  std::uint64_t v0 = k0 ^ 0x736f6d6570736575ULL,
                v1 = k1 ^ 0x646f72616e646f6dULL;
  std::uint64_t v2 = k0 ^ 0x6c7967656e657261ULL,
                v3 = k1 ^ 0x7465646279746573ULL;
  std::size_t full = data.size() / 8 * 8;
  auto word = [&](std::size_t at, std::size_t n) {
    std::uint64_t m = 0;
    for (std::size_t i = 0; i < n; ++i)
      m |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[at + i]))
           << (8 * i);
    return m;
  };
  for (std::size_t at = 0; at < full; at += 8) {
    std::uint64_t m = word(at, 8);
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  std::uint64_t last = word(full, data.size() - full) |
                       (static_cast<std::uint64_t>(data.size() & 0xFF) << 56);
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xFF;
  for (int i = 0; i < 3; ++i)
    sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::string home_short(std::string_view path) {
  std::string shown(path);
  if (auto home = quor_runner::os::home()) {
    auto h = quor_runner::os::show_path(*home);
    while (!h.empty() && h.back() == '/')
      h.pop_back();
    // Only the home folder itself or a path inside it: "/home/kimchi" is not "~chi".
    bool inside = !h.empty() && shown.starts_with(h) &&
                  (shown.size() == h.size() || shown[h.size()] == '/');
    if (inside)
      shown = std::string("~").append(shown, h.size());
  }
  return shown;
}

std::string folder_label(std::string_view path) {
  std::string name = last_component(path);
  std::string shown = home_short(path);
  if (quor_remote::unicode::decode(shown).size() > 50)
    shown = "…" + tail_chars(shown, 49);
  return quor_remote::visible(name + "  \u2014  " + shown);
}

std::vector<MenuItem> build_menu_bar() {
  return {
      submenu("", "Malvora Quor",
              {standard("about"), separator(), standard("quit")}),
      submenu("", "파일",
              {plain("attach", "폴더 열기…"),
               submenu("detach", "폴더 닫기", build_folder_items({})),
               separator(), plain("settings", "설정…"),
               plain("update", "업데이트 확인"), plain("logout", "로그아웃"),
               separator(), plain("quit", "종료")}),
      submenu("", "편집",
              {standard("undo"), standard("redo"), separator(), standard("cut"),
               standard("copy"), standard("paste"), standard("select_all")}),
  };
}

std::vector<MenuItem>
build_folder_items(const std::vector<FolderItem> &folders) {
  if (folders.empty())
    return {plain("none", "열린 폴더 없음", false)};
  std::vector<MenuItem> out;
  for (const auto &f : folders) {
    std::string suffix = f.state == SlotState::Connecting ? " (여는 중)"
                         : f.state == SlotState::Stopped ? " (연결 해제됨)"
                                                         : "";
    out.push_back(plain("detach:" + std::to_string(f.slot),
                        "닫기: " + tail_chars(f.path, 60) + suffix));
  }
  return out;
}

std::vector<MenuItem>
build_place_menu(const std::vector<FolderEntry> &entries,
                 const std::vector<config::RecentFolder> &recent,
                 std::string_view current) {
  std::vector<MenuItem> out;
  out.push_back(check("pm:vm",
                      "서버 내 가상 실행 환경 (격리된 Linux, 원본 읽기 전용)",
                      current.empty()));
  const FolderEntry *selected = nullptr;
  if (!entries.empty()) {
    out.push_back(separator());
    out.push_back(plain("pm:h1", "열린 폴더", false));
    for (const auto &e : entries) {
      bool mine = e.runner_id == current;
      if (mine && !selected)
        selected = &e;
      out.push_back(check("pm:slot:" + std::to_string(e.slot),
                          folder_label(e.path), mine));
    }
  }
  std::size_t shown = 0;
  for (const auto &r : recent) {
    if (shown == 8)
      break;
    bool open = false;
    for (const auto &e : entries)
      open = open || e.path == r.folder;
    if (open)
      continue;
    if (shown++ == 0) {
      out.push_back(separator());
      out.push_back(plain("pm:h2", "최근 폴더", false));
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx",
                  static_cast<unsigned long long>(recent_id(r.folder)));
    out.push_back(
        plain(std::string("pm:recent:") + hex, folder_label(r.folder)));
  }
  out.push_back(separator());
  out.push_back(plain("pm:open", "폴더 열기…"));
  auto others = [&](const FolderEntry *except) {
    std::vector<MenuItem> items;
    for (const auto &e : entries)
      if (&e != except)
        items.push_back(
            plain("pm:close:" + std::to_string(e.slot), folder_label(e.path)));
    return items;
  };
  if (selected) {
    std::string slot = std::to_string(selected->slot);
    out.push_back(separator());
    out.push_back(plain(
        "pm:h3",
        quor_remote::visible("실행 권한 · " + last_component(selected->path)),
        false));
    for (quor_remote::Mode m :
         {quor_remote::Mode::ReadOnly, quor_remote::Mode::Ask,
          quor_remote::Mode::Allowlist, quor_remote::Mode::Auto})
      out.push_back(check("pm:mode:" + slot + ":" + std::string(m.name()),
                          std::string(m.label()), selected->mode == m));
    out.push_back(separator());
    out.push_back(plain("pm:close:" + slot, "이 폴더 닫기"));
    if (auto rest = others(selected); !rest.empty())
      out.push_back(submenu("", "다른 폴더 닫기", std::move(rest)));
  } else if (!entries.empty()) {
    out.push_back(separator());
    out.push_back(submenu("", "다른 폴더 닫기", others(nullptr)));
  }
  return out;
}

std::optional<Command> parse_command(std::string_view id) {
  using namespace command;
  if (id == "attach" || id == "pm:open")
    return Attach{};
  if (id == "settings")
    return Settings{};
  if (id == "update")
    return Update{};
  if (id == "logout")
    return Logout{};
  if (id == "quit")
    return Quit{};
  if (id == "pm:vm")
    return Vm{};
  auto after = [&](std::string_view prefix) -> std::optional<std::string_view> {
    if (!id.starts_with(prefix))
      return std::nullopt;
    return id.substr(prefix.size());
  };
  if (auto rest = after("detach:")) {
    if (auto n = number(*rest))
      return Close{*n};
  } else if (auto rest = after("pm:close:")) {
    if (auto n = number(*rest))
      return Close{*n};
  } else if (auto rest = after("pm:slot:")) {
    if (auto n = number(*rest))
      return Slot{*n};
  } else if (auto rest = after("pm:recent:")) {
    if (auto n = number(*rest, 16))
      return Recent{*n};
  } else if (auto rest = after("pm:mode:")) {
    auto colon = rest->find(':');
    if (colon == std::string_view::npos)
      return std::nullopt;
    auto n = number(rest->substr(0, colon));
    auto mode = quor_remote::Mode::parse(rest->substr(colon + 1));
    if (n && mode)
      return SetMode{*n, *mode};
  }
  return std::nullopt;
}

} // namespace quor_app::menus
