#include "quor_remote/repo_addr.hpp"

#include <charconv>
#include <cstdint>

#include "quor_remote/unicode.hpp"

namespace quor_remote {
namespace {

// White space anywhere, or a C0/C1 control, makes an address unusable: it could hide
// a second address or break the record's lines where it is shown.
bool plain_chars(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    auto step = unicode::next(text, at);
    if (unicode::is_white_space(step.cp) || step.cp <= 0x1F || (step.cp >= 0x7F && step.cp <= 0x9F)) return false;
    at += step.len;
  }
  return true;
}

std::optional<std::string_view> trimmed_address(std::string_view text, std::size_t max) {
  text = unicode::trim(text);
  if (text.empty() || text.size() > max || !plain_chars(text)) return std::nullopt;
  return text;
}

struct Parts {
  std::string_view scheme, authority, path;
};

Parts split_url(std::string_view text) {
  auto sep = text.find("://");
  Parts p{.scheme = text.substr(0, sep), .authority = text.substr(sep + 3), .path = {}};
  if (auto slash = p.authority.find('/'); slash != std::string_view::npos) {
    p.path = p.authority.substr(slash + 1);
    p.authority = p.authority.substr(0, slash);
  }
  return p;
}

std::string_view after_last_at(std::string_view authority) {
  auto at = authority.rfind('@');
  return at == std::string_view::npos ? authority : authority.substr(at + 1);
}

std::string_view cut_at_any(std::string_view text, std::string_view stops) {
  return text.substr(0, std::min(text.find_first_of(stops), text.size()));
}

bool valid_port(std::string_view port) {
  if (port.starts_with('+')) port.remove_prefix(1);
  if (port.empty()) return false;
  std::uint32_t value = 0;
  auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), value);
  return err == std::errc{} && end == port.data() + port.size() && value <= 65535;
}

bool valid_host_port(std::string_view host) {
  if (host.empty()) return false;
  if (host.ends_with(']')) return true;
  auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return true;
  auto port = host.substr(colon + 1);
  if (!port.empty() && !valid_port(port)) return false;
  return colon > 0;
}

std::optional<std::string> element(std::string_view xml, std::string_view name) {
  const std::string open = "<" + std::string(name) + ">";
  const std::string close = "</" + std::string(name) + ">";
  auto start = xml.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  start += open.size();
  auto end = xml.find(close, start);
  if (end == std::string_view::npos) return std::nullopt;
  std::string value(unicode::trim(xml.substr(start, end - start)));
  // "&amp;" last, so that an escaped entity ("&amp;lt;") stays text.
  static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  for (auto [entity, ch] : kEntities) {
    std::string out;
    std::size_t from = 0;
    for (auto hit = value.find(entity); hit != std::string::npos; hit = value.find(entity, from)) {
      out.append(value, from, hit - from);
      out += ch;
      from = hit + entity.size();
    }
    out.append(value, from);
    value = std::move(out);
  }
  return value;
}

}  // namespace

std::optional<std::string> git_origin(std::string_view text) {
  auto addr = trimmed_address(text, 500);
  if (!addr) return std::nullopt;
  text = *addr;
  if (text.find("://") != std::string_view::npos) {
    auto p = split_url(text);
    if (p.scheme != "ssh" && p.scheme != "git" && p.scheme != "http" && p.scheme != "https") return std::nullopt;
    auto host = after_last_at(p.authority);
    if (host.empty()) return std::nullopt;
    return std::string(p.scheme) + "://" + std::string(host) + "/" + std::string(p.path);
  }
  auto at = text.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  auto user = text.substr(0, at);
  if (user.find_first_of("/:") != std::string_view::npos) return std::nullopt;
  auto colon = text.find(':', at + 1);
  if (colon == std::string_view::npos || colon == at + 1 || colon + 1 == text.size()) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> svn_origin(std::string_view text) {
  auto addr = trimmed_address(text, 2000);
  if (!addr || addr->find("://") == std::string_view::npos) return std::nullopt;
  auto p = split_url(*addr);
  if (p.scheme != "svn" && p.scheme != "http" && p.scheme != "https" && p.scheme != "svn+ssh") return std::nullopt;
  auto host = cut_at_any(after_last_at(p.authority), "?#");
  auto path = cut_at_any(p.path, "#?");
  if (!valid_host_port(host)) return std::nullopt;
  std::string out = std::string(p.scheme) + "://" + std::string(host) + "/" + std::string(path);
  while (out.ends_with('/')) out.pop_back();
  return out;
}

std::optional<std::string> svn_uuid(std::string_view text) {
  auto id = unicode::ascii_lower(unicode::trim(text));
  if (id.size() != 36) return std::nullopt;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) return std::nullopt;
  }
  return id;
}

std::optional<SvnInfo> svn_info_xml(std::string_view xml) {
  auto url = element(xml, "url");
  if (!url) return std::nullopt;
  return SvnInfo{.url = std::move(*url), .root = element(xml, "root"), .uuid = element(xml, "uuid")};
}

std::optional<SvnInfo> SvnInfo::cleaned() && {
  auto clean_url = svn_origin(url);
  if (!clean_url) return std::nullopt;
  SvnInfo out{.url = std::move(*clean_url)};
  if (root) out.root = svn_origin(*root);
  if (uuid) out.uuid = svn_uuid(*uuid);
  return out;
}

}  // namespace quor_remote
