#include "quor_runner/files.hpp"

#include <algorithm>
#include <system_error>

#include "quor_remote/secret.hpp"
#include "quor_remote/unicode.hpp"
#include "quor_runner/os.hpp"

namespace quor_runner::files {
namespace fs = std::filesystem;
using quor_remote::ErrCode;
using quor_remote::Reply;

namespace {

std::unexpected<Reply> err(ErrCode code, std::string message) {
  return std::unexpected<Reply>(Reply::Err{code, std::move(message)});
}

// `path` is `base` or lies below it, compared component by component.
bool lies_under(const fs::path& path, const fs::path& base) {
  auto [b, p] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
  if (b == base.end()) return true;
  // A trailing separator of the base shows up as one empty last component.
  return std::next(b) == base.end() && b->empty();
}

}  // namespace

quor_remote::Result<Root> Root::make(const fs::path& folder) {
  std::error_code ec;
  auto canonical = fs::canonical(folder, ec);
  if (ec) return quor_remote::fail(ec.message());
  if (!fs::is_directory(canonical, ec)) return quor_remote::fail("폴더가 아닙니다: " + os::show_path(folder));
  auto shown = os::show_path(canonical);
  while (!shown.empty() && shown.back() == '/') shown.pop_back();
  return Root{canonical, shown, os::backup_dir()};
}

std::expected<fs::path, Reply> Root::resolve(std::string_view tool_path) const {
  auto outside = [&]() { return err(ErrCode::Outside, "고른 폴더(" + shown + ") 밖은 읽을 수 없습니다"); };
  if (tool_path.find('\0') != std::string_view::npos) return outside();
  std::string s(quor_remote::unicode::trim(tool_path));
  std::replace(s.begin(), s.end(), '\\', '/');

  std::string_view rel;
  if (s == shown) {
    rel = {};
  } else if (s.size() > shown.size() && s.starts_with(shown) && s[shown.size()] == '/') {
    rel = std::string_view(s).substr(shown.size() + 1);
  } else if (s.starts_with('/') || s.starts_with('~') || (s.size() >= 2 && s[1] == ':')) {
    return outside();
  } else {
    rel = s;
    while (rel.starts_with("./")) rel.remove_prefix(2);
  }
  if (rel.starts_with('/')) return outside();
  fs::path joined = path;
  for (const auto& part : fs::path(std::string(rel))) {
    if (part == "..") return outside();
    if (!part.empty() && part != ".") joined /= part;
  }

  std::error_code ec;
  auto canonical = fs::canonical(joined, ec);
  if (ec) return err(ErrCode::NotFound, "없는 경로입니다: " + s);
  if (!lies_under(canonical, path)) return outside();
  if (!undo_dir.empty() && lies_under(canonical, undo_dir))
    return err(ErrCode::Refused, "Quor 의 되돌리기 보관 폴더는 읽거나 쓰지 않습니다");
  if (quor_remote::git_path(os::show_path(canonical.lexically_relative(path))))
    return err(ErrCode::Refused, ".git 안은 읽지 않습니다");
  return canonical;
}

}  // namespace quor_runner::files
