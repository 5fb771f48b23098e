// Views of files that are secret as a whole: the file's shape stays visible, every
// value becomes "[MASKED:secret]", and non-text content gets a one-line note.
#include <algorithm>
#include <array>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "quor_mask/classes.hpp"
#include "quor_mask/detail.hpp"
#include "quor_mask/mask.hpp"
#include "quor_remote/unicode.hpp"

namespace quor_mask {
namespace {

namespace uni = quor_remote::unicode;
using std::size_t;

constexpr std::string_view kSecret = "[MASKED:secret]";
constexpr std::string_view kPemBegin = "-----BEGIN ";
constexpr std::string_view kPemEnd = "-----END ";
constexpr std::string_view kBinary = "이진 파일";
constexpr std::string_view kUnknownEncoding = "글자 코드를 알 수 없음";
constexpr size_t kNulWindow = 8192;

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out.append(p);
  return out;
}

std::string note(std::string_view kind, size_t size) {
  return cat({kSecret, " 비밀 파일이라 내용을 가렸습니다(", kind, ", 크기 ", std::to_string(size), "바이트)\n"});
}

// Unicode white space at the start of t: its length in bytes.
size_t leading_space(std::string_view t) {
  size_t i = 0;
  while (i < t.size()) {
    auto st = uni::next(t, i);
    if (!uni::is_white_space(st.cp)) break;
    i += st.len;
  }
  return i;
}

// The five patterns of the XML view, compiled once.
struct Xml {
  std::unique_ptr<RE2> cdata, comment, start_tag, attribute, text;
};

const Xml& xml() {
  static const Xml* built = [] {
    const auto& c = classes();
    auto compile = [](const std::string& p) { return compile_pattern(p, "XML"); };
    auto* x = new Xml;
    x->cdata = compile("<!\\[CDATA\\[(?s:.)*?\\]\\]>");
    x->comment = compile("<!--(?s:.)*?-->");
    x->start_tag = compile("<[A-Za-z][^>]*>");
    x->attribute = compile("([" + c.space + "][" + c.word + ":.\\-]+[" + c.space + "]*=[" + c.space +
                           "]*)(?:\"[^\"]*\"|'[^']*')");
    x->text = compile(">([^<]*[^<" + c.space + "][^<]*)<");
    return x;
  }();
  return *built;
}

// Left-to-right, non-overlapping replacement of every match; `f` appends the match's
// replacement given the whole match and group 1.
template <class F>
std::string replace_all(std::string_view t, const RE2& re, F f) {
  std::string out;
  out.reserve(t.size());
  std::array<re2::StringPiece, 2> g;
  const int ng = std::min(2, 1 + re.NumberOfCapturingGroups());
  size_t pos = 0;
  while (pos <= t.size() && re.Match(t, pos, t.size(), RE2::UNANCHORED, g.data(), ng)) {
    size_t b = static_cast<size_t>(g[0].data() - t.data());
    out.append(t.substr(pos, b - pos));
    f(out, std::string_view(g[0]), ng > 1 ? std::string_view(g[1]) : std::string_view());
    pos = b + g[0].size();
    if (g[0].empty()) break;  // none of the patterns matches empty text
  }
  out.append(t.substr(std::min(pos, t.size())));
  return out;
}

}  // namespace

namespace detail {

std::string pem_lines(std::string_view text) {
  std::string out;
  bool run = false;
  size_t i = 0;
  while (i < text.size()) {
    size_t nl = text.find('\n', i);
    auto line = text.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
    i = nl == std::string_view::npos ? text.size() : nl + 1;
    auto t = uni::trim(line);
    if (t.starts_with(kPemBegin) || t.starts_with(kPemEnd)) {
      out.append(t);
      out.push_back('\n');
      run = false;
    } else if (!t.empty() && !run) {
      out.append(kSecret);
      out.push_back('\n');
      run = true;
    }
  }
  return out;
}

std::string mask_line(std::string_view line) {
  const size_t lead = leading_space(line);
  const auto indent = line.substr(0, lead);
  auto t = uni::trim(line);
  if (t.empty() || t == "---" || t == "...") return std::string(line);
  // Comments keep their marker and whether they say anything.
  std::string_view comment;
  if (t.starts_with("//")) {
    comment = t.substr(0, 2);
  } else if (t[0] == '#' || t[0] == ';' || t[0] == '!') {
    comment = t.substr(0, 1);
  }
  if (!comment.empty()) {
    if (uni::trim(t.substr(comment.size())).empty()) return std::string(line);
    return cat({indent, comment, " ", kSecret});
  }
  if (t.front() == '[' && t.back() == ']' && t.find('=') == std::string_view::npos) return std::string(line);
  std::string_view prefix;
  if (t.starts_with("- ")) {
    prefix = t.substr(0, 2);
  } else if (t.starts_with("export ")) {
    prefix = t.substr(0, 7);
  }
  t.remove_prefix(prefix.size());
  auto whole = [&] { return cat({indent, prefix == "- " ? "- " : "", kSecret}); };
  // The separator: the first '=', or the first ':' that ends t or is followed by white
  // space, whichever comes first.
  size_t sep = std::string_view::npos;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '=') {
      sep = i;
      break;
    }
    if (t[i] == ':' && (i + 1 == t.size() || uni::is_white_space(uni::next(t, i + 1).cp))) {
      sep = i;
      break;
    }
  }
  if (sep == std::string_view::npos) return whole();
  auto key = uni::trim(t.substr(0, sep));
  bool quoted = key.size() >= 2 && (key.front() == '"' || key.front() == '\'') && key.back() == key.front();
  if (quoted) key = key.substr(1, key.size() - 2);
  if (key.empty() || uni::decode(key).size() > 120) return whole();
  if (!quoted) {
    for (size_t i = 0; i < key.size();) {
      auto st = uni::next(key, i);
      bool ok = uni::is_alphabetic(st.cp) || uni::is_numeric(st.cp) ||
                (st.cp < 0x80 && std::string_view("$-./@[]_").find(static_cast<char>(st.cp)) != std::string_view::npos);
      if (!ok) return whole();
      i += st.len;
    }
  }
  auto value = t.substr(sep + 1);
  const size_t spacing = leading_space(value);
  if (spacing == value.size()) return std::string(line);
  return cat({indent, prefix, t.substr(0, sep + 1), value.substr(0, spacing), kSecret});
}

std::optional<std::string> json_view(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const std::string masked = cat({"\"", kSecret, "\""});
  std::vector<char> stack;
  bool key = false;
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    auto st = uni::next(text, i);
    const char32_t c = st.cp;
    if (uni::is_white_space(c)) {
      out.append(text.substr(i, st.len));
      i += st.len;
      continue;
    }
    switch (c) {
      case '"': {
        size_t j = i + 1;
        while (j < n && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
        if (j >= n) return std::nullopt;
        if (key) {
          out.append(text.substr(i, j + 1 - i));
        } else {
          out.append(masked);
        }
        i = j + 1;
        continue;
      }
      case ':':
        key = false;
        break;
      case ',':
        key = !stack.empty() && stack.back() == '{';
        break;
      case '{':
      case '[':
        stack.push_back(static_cast<char>(c));
        key = c == '{';
        break;
      case '}':
      case ']':
        if (stack.empty() || stack.back() != (c == '}' ? '{' : '[')) return std::nullopt;
        stack.pop_back();
        key = false;
        break;
      default: {
        if (key || stack.empty()) return std::nullopt;
        size_t j = i;
        while (j < n) {
          auto s2 = uni::next(text, j);
          if (s2.cp == ',' || s2.cp == ']' || s2.cp == '}' || uni::is_white_space(s2.cp)) break;
          j += s2.len;
        }
        out.append(masked);
        key = false;
        i = j;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
    i += st.len;
  }
  if (!stack.empty()) return std::nullopt;
  return out;
}

std::string xml_view(std::string_view text) {
  const auto& x = xml();
  auto s1 = replace_all(text, *x.cdata,
                        [](std::string& o, std::string_view, std::string_view) { o += cat({"<![CDATA[", kSecret, "]]>"}); });
  auto s2 = replace_all(s1, *x.comment,
                        [](std::string& o, std::string_view, std::string_view) { o += cat({"<!--", kSecret, "-->"}); });
  auto s3 = replace_all(s2, *x.start_tag, [&](std::string& o, std::string_view tag, std::string_view) {
    o += replace_all(tag, *x.attribute, [](std::string& o2, std::string_view, std::string_view head) {
      o2 += cat({head, "\"", kSecret, "\""});
    });
  });
  auto s4 = replace_all(s3, *x.text, [](std::string& o, std::string_view whole, std::string_view inner) {
    if (inner.starts_with("[MASKED:")) {
      o += whole;
    } else {
      o += cat({">", kSecret, "<"});
    }
  });
  // What lies outside every tag (before the first '<', after the last '>', or the whole
  // text when no '<' is followed by a '>') is masked line by line, so a value written
  // around the markup is not shown in the clear.
  size_t lt = s4.find('<');
  size_t gt = s4.rfind('>');
  if (lt == std::string::npos || gt == std::string::npos || gt < lt) return secret_lines(s4);
  std::string out = secret_lines(std::string_view(s4).substr(0, lt));
  out.append(std::string_view(s4).substr(lt, gt + 1 - lt));
  out += secret_lines(std::string_view(s4).substr(gt + 1));
  return out;
}

}  // namespace detail

std::string secret_lines(std::string_view text) {
  if (text.find(kPemBegin) != std::string_view::npos) return detail::pem_lines(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t nl = text.find('\n', i);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    auto piece = text.substr(i, end - i);
    i = end;
    std::string_view ending;
    if (piece.ends_with("\r\n")) {
      ending = "\r\n";
    } else if (piece.ends_with('\n')) {
      ending = "\n";
    }
    out += detail::mask_line(piece.substr(0, piece.size() - ending.size()));
    out += ending;
  }
  return out;
}

std::string secret_view(std::string_view name, std::string_view content) {
  size_t cut = name.find_last_of("/\\");
  auto base = uni::ascii_lower(cut == std::string_view::npos ? name : name.substr(cut + 1));
  for (std::string_view ext : {".p12", ".pfx", ".jks", ".keystore", ".kdbx", ".gpg"})
    if (std::string_view(base).ends_with(ext)) return note(kBinary, content.size());
  if (content.substr(0, kNulWindow).find('\0') != std::string_view::npos) return note(kBinary, content.size());
  if (!uni::valid_utf8(content)) return note(kUnknownEncoding, content.size());
  if (content.find(kPemBegin) != std::string_view::npos) return detail::pem_lines(content);
  auto start = content.substr(leading_space(content));
  if (std::string_view(base).ends_with(".json") || start.starts_with('{') || start.starts_with('[')) {
    if (auto v = detail::json_view(content)) return *v;
  }
  if (std::string_view(base).ends_with(".xml") || start.starts_with('<')) return detail::xml_view(content);
  return secret_lines(content);
}

}  // namespace quor_mask
