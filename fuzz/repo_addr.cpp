// Repository addresses as git and Subversion print them (a remote's URL, `svn info
// --xml`), cleaned before they go to the server. Whatever a cleaner lets through must
// be one plain line without user part (bytes that are not UTF-8 read as U+FFFD, as
// the cleaners read them; the record's writer replaces them the same way), and
// cleaning it again must give it back unchanged (where it still fits the length
// bound); a Subversion address keeps no query, fragment or trailing "/", and a
// repository id is 36 small hexadecimal digits and hyphens.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "quor_remote/repo_addr.hpp"
#include "quor_remote/unicode.hpp"

namespace {

namespace uni = quor_remote::unicode;

void check_plain(std::string_view text) {
  if (text.empty()) std::abort();
  for (std::size_t at = 0; at < text.size();) {
    auto step = uni::next(text, at);
    if (uni::is_white_space(step.cp) || step.cp <= 0x1F || (step.cp >= 0x7F && step.cp <= 0x9F)) std::abort();
    at += step.len;
  }
}

// The authority of a "scheme://" address: no user part may be left in it.
void check_no_user(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) std::abort();
  auto authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find('/'));
  if (authority.empty() || authority.find('@') != std::string_view::npos) std::abort();
}

void check_git(std::string_view text) {
  auto origin = quor_remote::git_origin(text);
  if (!origin) return;
  check_plain(*origin);
  if (origin->find("://") != std::string::npos) check_no_user(*origin);
  if (origin->size() <= 500 && quor_remote::git_origin(*origin) != origin) std::abort();
}

void check_svn(std::string_view text) {
  auto origin = quor_remote::svn_origin(text);
  if (!origin) return;
  check_plain(*origin);
  check_no_user(*origin);
  if (origin->find_first_of("?#") != std::string::npos || origin->ends_with('/')) std::abort();
  if (origin->size() <= 2000 && quor_remote::svn_origin(*origin) != origin) std::abort();
}

void check_uuid(std::string_view text) {
  auto id = quor_remote::svn_uuid(text);
  if (!id) return;
  if (id->size() != 36 || id->find_first_not_of("0123456789abcdef-") != std::string::npos) std::abort();
  if (quor_remote::svn_uuid(*id) != id) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_git(text);
  check_svn(text);
  check_uuid(text);

  // The same bytes as `svn info --xml` output, then as the fields found in it.
  auto info = quor_remote::svn_info_xml(text);
  if (!info) return 0;
  check_svn(info->url);
  if (info->root) check_svn(*info->root);
  if (info->uuid) check_uuid(*info->uuid);
  auto url = info->url;
  auto cleaned = std::move(*info).cleaned();
  if (cleaned.has_value() != quor_remote::svn_origin(url).has_value()) std::abort();
  if (cleaned) {
    check_svn(cleaned->url);
    if (cleaned->root) check_svn(*cleaned->root);
    if (cleaned->uuid) check_uuid(*cleaned->uuid);
  }
  return 0;
}
