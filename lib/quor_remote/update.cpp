#include "quor_remote/update.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <nlohmann/json.hpp>

#include "quor_remote/text.hpp"
#include "quor_remote/wire_read.hpp"

namespace quor_remote::update {

// Both records are read straight from the server's answer, so a surplus array
// element is "expected fewer elements in array" rather than a count.

Result<Change> read_change(const nlohmann::json& value) {
  return wire::record<Change>(value, wire::structure("Change", wire::Shape::Excess::Array),
                              wire::req("kind", &Change::kind, wire::text),
                              wire::req("text", &Change::text, wire::text));
}

Result<Release> read_release(const nlohmann::json& value) {
  return wire::record<Release>(value, wire::structure("Release", wire::Shape::Excess::Array),
                               wire::req("version", &Release::version, wire::text),
                               wire::req("file", &Release::file, wire::text),
                               wire::req("size", &Release::size, wire::u64),
                               wire::req("sha256", &Release::sha256, wire::text),
                               wire::def("changes", &Release::changes, wire::list(read_change)),
                               wire::def("busy_turns", &Release::busy_turns, wire::u64));
}

namespace {

struct Version {
  std::array<std::uint64_t, 4> parts{};
  bool pre = false;
};

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::optional<Version> parse_version(std::string_view text) {
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  while (text.starts_with('v')) text.remove_prefix(1);
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  Version v;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = true;
    text = text.substr(0, dash);
  }
  std::size_t count = 0;
  while (true) {
    auto dot = text.find('.');
    auto piece = text.substr(0, dot);
    if (piece.empty() || count == 4) return std::nullopt;
    if (!std::ranges::all_of(piece, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v.parts[count]);
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    ++count;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return v;
}

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool newer(std::string_view current, std::string_view candidate) {
  auto cur = parse_version(current);
  auto cand = parse_version(candidate);
  if (!cur || !cand) return false;
  if (cand->parts != cur->parts) return cand->parts > cur->parts;
  return cur->pre && !cand->pre;
}

std::optional<std::string> Release::usable() const {
  if (sha256.size() != 64 || !std::ranges::all_of(sha256, hex_digit)) {
    return "서버가 SHA-256 값을 제공하지 않았거나 서버 폴더의 해시 목록과 파일이 일치하지 않아 업데이트하지 "
           "않았습니다. 관리자에게 문의하십시오.";
  }
  if (size < 1 || size > kMaxReleaseSize) {
    return fill("서버가 알려 준 파일 크기({} 바이트)가 받을 수 있는 범위 밖입니다.", size);
  }
  const auto& f = file;
  if (f.size() < 5 || !f.starts_with("quor-") ||
      !std::ranges::all_of(f, [](char c) { return ascii_alnum(c) || c == '-' || c == '.' || c == '_'; })) {
    return "서버가 알려 준 파일 이름을 쓸 수 없습니다.";
  }
  return std::nullopt;
}

std::vector<std::string> file_for(bool desktop, std::string_view os, std::string_view arch, bool deb) {
  std::string a;
  if (arch == "arm64" || arch == "aarch64") a = "arm64";
  else if (arch == "x86_64" || arch == "amd64") a = "x86_64";
  else return {};
  if (desktop) {
    if (os == "macos") return {"quor-desktop-macos-universal.dmg", fill("quor-desktop-macos-{}.dmg", a)};
    if (os == "linux") return {fill("quor-desktop-linux-{}.{}", a, deb ? "deb" : "tar.gz")};
    if (os == "windows" && a == "x86_64") return {"quor-desktop-windows-x86_64.exe", "quor-desktop-windows-x86_64.zip"};
    return {};
  }
  if (os == "macos" || os == "linux") return {fill("quor-{}-{}.tar.gz", os, a)};
  if (os == "windows" && a == "x86_64") return {"quor-windows-x86_64.zip"};
  return {};
}

std::vector<std::string> change_items(const Release& release) {
  constexpr std::size_t kShown = 8;
  if (release.changes.empty()) return {"서버에 변경 내역이 없습니다"};
  std::vector<std::string> items;
  for (std::size_t i = 0; i < release.changes.size() && i < kShown; ++i) {
    const auto& c = release.changes[i];
    std::string_view label = c.kind == "fix" ? "고침" : c.kind == "feat" ? "새 기능" : "바뀐 점";
    items.push_back(fill("{}: {}", label, c.text));
  }
  if (release.changes.size() > kShown) items.push_back(fill("그 밖 {}개 더", release.changes.size() - kShown));
  return items;
}

std::string found_line(std::string_view current, std::string_view version) {
  return fill("새 버전({})이 있습니다. 현재 버전은 {}입니다.", version, current);
}

std::string failed_line(std::string_view failure) {
  return fill("업데이트하지 못했습니다: {} {}", failure, "지금 버전을 그대로 씁니다.");
}

std::string status_text(std::string_view version, bool desktop) {
  return desktop ? fill("새 버전 {} 업데이트 안내", version) : fill("새 버전 {} · /update", version);
}

std::string not_listed_line(const std::optional<std::string>& version) {
  if (!version) return "서버의 다운로드 목록에 이 컴퓨터용 파일이 없습니다.";
  return fill(
      "서버에 새 버전({})이 올라와 있지만 이 컴퓨터용 파일은 아직 없습니다. 이 컴퓨터용 파일이 올라온 뒤에 다시 "
      "확인하십시오.",
      *version);
}

std::string not_writable_line(std::string_view folder, std::string_view server, bool desktop) {
  auto hint = desktop ? fill("서버의 다운로드 페이지({}/site/download)에서 다시 설치하십시오.", server)
                      : fill(
                            "설치 스크립트로 다시 설치하십시오(macOS·Linux: curl -fsSL {}/install.sh | sh, Windows: "
                            "irm {}/install.ps1 | iex).",
                            server, server);
  return fill("설치 폴더({})에 쓸 수 없어 바꾸지 못했습니다. {}", folder, hint);
}

std::optional<std::string> busy_text(std::uint64_t turns, std::uint64_t jobs) {
  if (turns == 0 && jobs == 0) return std::nullopt;
  std::string out;
  if (turns > 0) out = fill("이 앱이 연 로컬 폴더에서 진행 중인 대화 {}개", turns);
  if (jobs > 0) {
    if (!out.empty()) out += ", ";
    out += fill("이 앱이 실행 중인 명령 {}개", jobs);
  }
  return out;
}

std::string done_line(std::string_view version, bool desktop) {
  return desktop ? fill("새 버전({})으로 바꿨습니다. 앱을 다시 시작합니다.", version)
                 : fill("새 버전({})으로 바꿨습니다. 새 버전으로 다시 시작합니다.", version);
}

std::string wait_line(std::string_view version, std::string_view busy) {
  return fill("새 버전({})으로 업데이트합니다. 진행 중인 작업({})이 끝나면 바꿉니다.", version, busy);
}

}  // namespace quor_remote::update
