#include "quor_remote/dotdir.hpp"

#include <algorithm>
#include <array>

#include "quor_remote/unicode.hpp"

namespace quor_remote::dotdir {
namespace {

constexpr std::array<std::string_view, 7> kHeadKeys = {
    "name", "description", "paths", "mode", "argument-hint", "disable-model-invocation", "user-invocable"};

std::string_view trim_start(std::string_view s) {
  auto t = unicode::trim(s);
  if (t.empty()) return t;
  return s.substr(static_cast<std::size_t>(t.data() - s.data()));
}

bool is_blank(std::string_view s) { return unicode::trim(s).empty(); }
bool indented(std::string_view s) { return !s.empty() && (s[0] == ' ' || s[0] == '\t'); }

// Count of leading White_Space bytes.
std::size_t lead_width(std::string_view s) {
  auto t = trim_start(s);
  if (t.empty()) return s.size();
  return static_cast<std::size_t>(t.data() - s.data());
}

}  // namespace

bool head_line(std::string_view line) {
  if (unicode::trim_end(line) == "---") return true;
  if (line.size() <= 3) return false;
  for (auto key : kHeadKeys) {
    if (!line.starts_with(key)) continue;
    auto rest = trim_start(line.substr(key.size()));
    if (!rest.empty() && rest[0] == ':') return true;
  }
  return false;
}

std::string unquote(std::string_view text) {
  auto t = unicode::trim(text);
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') {
    std::string out;
    auto inner = t.substr(1, t.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] != '\\') {
        out += inner[i];
        continue;
      }
      if (i + 1 >= inner.size()) break;  // a backslash just before the closing quote
      char c = inner[++i];
      if (c == 'n') {
        out += '\n';
      } else if (c == 't') {
        out += '\t';
      } else {
        // Any other character stands for itself, a multi-byte one whole.
        auto step = unicode::next(inner, i);
        out += inner.substr(i, step.len);
        i += step.len - 1;
      }
    }
    return out;
  }
  if (t.size() >= 2 && t.front() == '\'' && t.back() == '\'') {
    std::string out;
    auto inner = t.substr(1, t.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
      out += inner[i];
      if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') ++i;
    }
    return out;
  }
  return std::string(t);
}

std::size_t min_indent(const std::vector<std::string_view>& lines, std::size_t width) {
  for (auto l : lines)
    if (!is_blank(l)) width = std::min(width, lead_width(l));
  return width;
}

std::optional<Front> front(std::string_view text) {
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto first_end = text.find('\n');
  if (first_end == std::string_view::npos || unicode::trim_end(text.substr(0, first_end)) != "---") return std::nullopt;

  std::vector<std::string_view> kept;
  std::size_t at = first_end + 1;
  bool closed = false;
  Front out;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    auto line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (unicode::trim_end(line) == "---") {
      closed = true;
      out.body = end == std::string_view::npos ? std::string() : std::string(text.substr(end + 1));
      break;
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    kept.push_back(line);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  if (!closed) return std::nullopt;

  for (std::size_t i = 0; i < kept.size();) {
    auto line = kept[i];
    auto colon = line.find(':');
    auto lead = trim_start(line);
    if (is_blank(line) || lead.starts_with('#') || indented(line) || colon == std::string_view::npos) {
      ++i;
      continue;
    }
    std::string key(unicode::trim(line.substr(0, colon)));
    auto raw = unicode::trim(line.substr(colon + 1));
    std::size_t j = i + 1;
    while (j < kept.size() && (indented(kept[j]) || is_blank(kept[j]))) ++j;
    std::vector<std::string_view> cont(kept.begin() + static_cast<std::ptrdiff_t>(i + 1),
                                       kept.begin() + static_cast<std::ptrdiff_t>(j));
    while (!cont.empty() && is_blank(cont.back())) cont.pop_back();
    i = j;

    std::string value;
    if (raw.starts_with('|')) {
      auto first = std::find_if(cont.begin(), cont.end(), [](std::string_view l) { return !is_blank(l); });
      std::size_t indent = 0;
      if (first != cont.end()) {
        std::vector<std::string_view> from(first, cont.end());
        indent = min_indent(from, lead_width(*first));
      }
      for (std::size_t k = 0; k < cont.size(); ++k) {
        if (k) value += '\n';
        auto l = cont[k];
        if (l.size() < indent || (indent < l.size() && (static_cast<unsigned char>(l[indent]) & 0xC0) == 0x80)) continue;
        value += l.substr(indent);
      }
    } else if (raw.starts_with('>')) {
      for (std::size_t k = 0; k < cont.size(); ++k) {
        if (k) value += ' ';
        value += unicode::trim(cont[k]);
      }
      value = std::string(unicode::trim(value));
    } else if (cont.empty()) {
      value = unquote(raw);
    } else {
      std::string joined(raw);
      for (auto l : cont) {
        joined += ' ';
        joined += unicode::trim(l);
      }
      value = unquote(joined);
    }
    out.fields.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

}  // namespace quor_remote::dotdir
