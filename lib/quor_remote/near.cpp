#include "quor_remote/near.hpp"

#include <algorithm>
#include <tuple>

#include "quor_remote/unicode.hpp"

namespace quor_remote::near {
namespace {

std::vector<std::string_view> components(std::string_view rel) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at <= rel.size()) {
    std::size_t end = rel.find('/', at);
    if (end == std::string_view::npos) end = rel.size();
    auto part = rel.substr(at, end - at);
    if (!part.empty() && part != ".") out.push_back(part);
    at = end + 1;
  }
  return out;
}

std::string join(const std::vector<std::string_view>& parts, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

// Up to the last "." unless that "." is the first character.
std::string_view stem(std::string_view text) {
  auto dot = text.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return text;
  return text.substr(0, dot);
}

std::size_t edit_distance(const std::u32string& a, const std::u32string& b) {
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

std::string show(std::string_view shown, std::string_view rel) {
  if (rel.empty()) return std::string(shown);
  return std::string(shown) + "/" + std::string(rel);
}

std::string show_list(std::string_view shown, const std::vector<std::string>& rels) {
  std::string out;
  for (const auto& r : rels) {
    if (!out.empty()) out += ", ";
    out += show(shown, r);
  }
  return out;
}

}  // namespace

Located locate(std::string_view rel, const std::function<bool(std::string_view)>& folder_ok,
               const std::function<std::vector<std::string>(std::string_view)>& folder_names) {
  auto parts = components(rel);
  std::size_t depth = 0;
  for (std::size_t k = 1; k <= parts.size(); ++k) {
    if (!folder_ok(join(parts, k))) break;
    depth = k;
  }
  Located out;
  out.folder = join(parts, depth);
  auto entries = folder_names(out.folder);
  std::vector<std::string> list;
  if (depth < parts.size()) {
    list = similar_names(parts[depth], entries, 3);
  } else {
    list = std::move(entries);
    std::sort(list.begin(), list.end());
  }
  for (auto& name : list) out.names.push_back(out.folder.empty() ? name : out.folder + "/" + name);
  return out;
}

std::vector<std::string> similar_names(std::string_view missing, const std::vector<std::string>& candidates,
                                       std::size_t n) {
  std::string lost = unicode::to_lower(missing);
  if (lost.empty()) return {};
  std::string_view lost_stem = stem(lost);
  std::u32string lost_chars = unicode::decode(lost_stem);
  using Score = std::tuple<std::uint8_t, std::size_t, std::string_view>;
  std::vector<Score> kept;
  for (const auto& cand : candidates) {
    std::string low = unicode::to_lower(cand);
    std::string_view cand_stem = stem(low);
    std::u32string cand_chars = unicode::decode(cand_stem);
    std::uint8_t score;
    if (low == lost) {
      score = 0;
    } else if (cand_stem == lost_stem) {
      score = 1;
    } else if ((low.find(lost_stem) != std::string::npos || lost_stem.find(cand_stem) != std::string_view::npos) &&
               cand_chars.size() > 2) {
      score = 2;
    } else {
      std::size_t diff = cand_chars.size() > lost_chars.size() ? cand_chars.size() - lost_chars.size()
                                                               : lost_chars.size() - cand_chars.size();
      std::size_t d = diff <= 2 ? edit_distance(lost_chars, cand_chars) : 3;
      if (d < 3 && lost_chars.size() > d + 1)
        score = static_cast<std::uint8_t>(3 + d);
      else
        continue;
    }
    std::size_t len_diff = low.size() > lost.size() ? low.size() - lost.size() : lost.size() - low.size();
    kept.emplace_back(score, len_diff, cand);
  }
  std::sort(kept.begin(), kept.end());
  std::vector<std::string> out;
  for (std::size_t i = 0; i < kept.size() && i < n; ++i) out.emplace_back(std::get<2>(kept[i]));
  return out;
}

std::string hint(const Located& where, const std::vector<std::string>& corrected, bool is_folder,
                 std::string_view shown) {
  std::string out;
  if (is_folder) {
    out += "\n- 폴더입니다(파일이 아님): " + show(shown, where.folder);
    if (!where.names.empty()) out += "\n- 그 안의 것: " + show_list(shown, where.names);
    out += "\n- 이 중 읽을 파일의 경로로 다시 읽는다.";
    return out;
  }
  if (!corrected.empty()) out += "\n- 소스 위치를 바로잡은 경로(있는 파일): " + show_list(shown, corrected);
  out += "\n- 가장 가까운 있는 폴더: " + show(shown, where.folder);
  if (!where.names.empty()) out += "\n- 그 폴더의 닮은 이름: " + show_list(shown, where.names);
  out += "\n- 이 중 하나면 그 경로로 다시 읽고, 아니면 검색으로 위치를 먼저 찾는다(경로를 지어내지 않는다).";
  return out;
}

}  // namespace quor_remote::near
