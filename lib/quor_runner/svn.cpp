#include "quor_runner/svn.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <set>

#include "quor_remote/text.hpp"
#include "quor_remote/unicode.hpp"
#include "quor_runner/os.hpp"

namespace quor_runner::svn {
namespace fs = std::filesystem;
using quor_remote::SvnInfo;

namespace {

constexpr std::size_t kMaxPayload = 65536;
constexpr std::size_t kMaxColumns = 8;
constexpr std::size_t kMaxEntries = 65536;

std::uint32_t be16(std::string_view p, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(p[at])) << 8) | static_cast<unsigned char>(p[at + 1]);
}

std::uint32_t be32(std::string_view p, std::size_t at) { return (be16(p, at) << 16) | be16(p, at + 2); }

// A SQLite variable-length integer at `at`: seven bits per byte with the high bit
// going on, the ninth byte whole. None when it runs past the end.
std::optional<std::pair<std::uint64_t, std::size_t>> varint(std::string_view p, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 9; ++i) {
    if (at + i >= p.size()) return std::nullopt;
    auto b = static_cast<unsigned char>(p[at + i]);
    if (i == 8) return std::pair{(v << 8) | b, std::size_t{9}};
    v = (v << 7) | (b & 0x7f);
    if ((b & 0x80) == 0) return std::pair{v, i + 1};
  }
  return std::nullopt;
}

std::string lossy(std::string_view bytes) { return os::decode(bytes); }

std::vector<Value> decode_record(std::string_view payload) {
  std::vector<Value> values;
  auto head = varint(payload, 0);
  if (!head || head->first <= head->second) return values;
  const std::uint64_t header_end = std::min<std::uint64_t>(head->first, payload.size());
  std::size_t at = head->second;
  std::uint64_t data = head->first;
  while (at < header_end && values.size() < kMaxColumns) {
    auto type = varint(payload.substr(0, header_end), at);
    if (!type) break;
    at += type->second;
    const std::uint64_t t = type->first;
    std::uint64_t size = 0;
    static constexpr std::array<std::uint64_t, 7> kIntSize = {0, 1, 2, 3, 4, 6, 8};
    if (t >= 1 && t <= 6) {
      size = kIntSize[t];
    } else if (t == 7) {
      size = 8;
    } else if (t >= 12) {
      size = (t - 12) / 2;
    }
    if (data > payload.size() || size > payload.size() - data) break;
    auto bytes = payload.substr(data, size);
    data += size;
    if (t == 0) {
      values.emplace_back(std::monostate{});
    } else if (t >= 1 && t <= 6) {
      std::uint64_t u = 0;
      for (char c : bytes) u = (u << 8) | static_cast<unsigned char>(c);
      // Sign-extend from the value's own width.
      const unsigned bits = static_cast<unsigned>(size * 8);
      if (bits < 64 && (u >> (bits - 1)) != 0) u |= ~std::uint64_t{0} << bits;
      values.emplace_back(static_cast<std::int64_t>(u));
    } else if (t == 8 || t == 9) {
      values.emplace_back(static_cast<std::int64_t>(t - 8));
    } else if (t >= 13 && t % 2 == 1) {
      values.emplace_back(lossy(bytes));
    } else {
      values.emplace_back(Unusable{});
    }
  }
  return values;
}

const std::string* text_at(const std::vector<Value>& v, std::size_t n) {
  return n <= v.size() ? std::get_if<std::string>(&v[n - 1]) : nullptr;
}
const std::int64_t* int_at(const std::vector<Value>& v, std::size_t n) {
  return n <= v.size() ? std::get_if<std::int64_t>(&v[n - 1]) : nullptr;
}

bool ascii(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string join(const std::vector<std::string>& parts, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

// Reads one leaf cell's payload (at most kMaxPayload bytes), following overflow pages.
bool leaf_cell(Db& db, std::string_view page, std::size_t cell, const RowFn& row) {
  auto size = varint(page, cell);
  if (!size) return false;
  auto rowid = varint(page, cell + size->second);
  if (!rowid) return false;
  const std::size_t start = cell + size->second + rowid->second;
  const std::uint64_t p = size->first;
  const std::uint64_t u = db.usable();
  const std::uint64_t x = u - 35;
  std::uint64_t local = p;
  if (p > x) {
    const std::uint64_t m = (u - 12) * 32 / 255 - 23;
    const std::uint64_t k = m + (p - m) % (u - 4);
    local = k <= x ? k : m;
  }
  if (start > page.size() || local > page.size() - start) return false;
  const std::uint64_t wanted = std::min<std::uint64_t>(p, kMaxPayload);
  std::string payload(page.substr(start, std::min<std::uint64_t>(local, wanted)));
  if (local < p) {
    if (page.size() - start - local < 4) return false;
    std::uint32_t next = be32(page, start + local);
    while (payload.size() < wanted && next != 0) {
      auto over = db.page(next);
      if (!over || over->size() < 4) return false;
      next = be32(*over, 0);
      auto take = std::min<std::uint64_t>({u - 4, over->size() - 4, wanted - payload.size()});
      payload.append(*over, 4, take);
    }
  }
  row(static_cast<std::int64_t>(rowid->first), decode_record(payload));
  return true;
}

}  // namespace

// ---- database ----

Db::Db(quor_sys::Fd fd, std::uint32_t page_size, std::uint32_t usable)
    : fd_(std::move(fd)), page_size_(page_size), usable_(usable) {}

std::optional<Db> Db::open(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return open_fd(quor_sys::Fd(fd));
}

std::optional<Db> Db::open_fd(quor_sys::Fd fd) {
  std::array<char, 100> head{};
  if (::pread(fd.get(), head.data(), head.size(), 0) != static_cast<ssize_t>(head.size())) return std::nullopt;
  std::string_view h(head.data(), head.size());
  if (h.substr(0, 16) != std::string_view("SQLite format 3\0", 16)) return std::nullopt;
  std::uint32_t size = be16(h, 16);
  if (size == 1) size = 65536;
  const auto reserved = static_cast<std::uint32_t>(static_cast<unsigned char>(h[20]));
  if (size < 512 || size < reserved || size - reserved < 480) return std::nullopt;
  return Db(std::move(fd), size, size - reserved);
}

std::optional<std::string> Db::page(std::uint32_t n) {
  if (++reads_ > kMaxPageReads || n == 0) return std::nullopt;
  std::string out(page_size_, '\0');
  auto offset = static_cast<off_t>(page_size_) * static_cast<off_t>(n - 1);
  std::size_t got = 0;
  while (got < out.size()) {
    auto r = ::pread(fd_.get(), out.data() + got, out.size() - got, offset + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    got += static_cast<std::size_t>(r);
  }
  return out;
}

bool walk_table(Db& db, std::uint32_t root, const RowFn& row) {
  std::vector<std::uint32_t> stack{root};
  std::set<std::uint32_t> seen;
  while (!stack.empty()) {
    // More pages waiting than could ever be read: the walk cannot end well.
    if (stack.size() > kMaxPageReads) return false;
    const auto n = stack.back();
    stack.pop_back();
    if (!seen.insert(n).second) return false;
    auto page = db.page(n);
    if (!page) return false;
    const std::string_view p = *page;
    const std::size_t hdr = n == 1 ? 100 : 0;
    if (p.size() < hdr + 5) return false;
    const auto type = static_cast<unsigned char>(p[hdr]);
    const auto cells = be16(p, hdr + 3);
    if (type == 5) {
      if (p.size() < hdr + 12) return false;
      stack.push_back(be32(p, hdr + 8));
      for (std::uint32_t i = 0; i < cells; ++i) {
        const std::size_t ptr_at = hdr + 12 + 2 * static_cast<std::size_t>(i);
        if (ptr_at + 2 > p.size()) return false;
        const std::size_t cell = be16(p, ptr_at);
        if (cell + 4 > p.size()) return false;
        stack.push_back(be32(p, cell));
      }
    } else if (type == 13) {
      for (std::uint32_t i = 0; i < cells; ++i) {
        const std::size_t ptr_at = hdr + 8 + 2 * static_cast<std::size_t>(i);
        if (ptr_at + 2 > p.size()) return false;
        if (!leaf_cell(db, p, be16(p, ptr_at), row)) return false;
      }
    } else {
      return false;
    }
  }
  return true;
}

std::string join_url(std::string_view base, std::string_view relative) {
  while (base.ends_with('/')) base.remove_suffix(1);
  if (relative.empty()) return std::string(base);
  static constexpr std::string_view kKept = "-._~/+@!$&'()*,;=:";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(base);
  out += '/';
  for (char c : relative) {
    auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
        kKept.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

std::optional<SvnInfo> read_db(Db& db, const std::vector<std::string>& components) {
  std::map<std::string, std::uint32_t> tables;
  bool schema = walk_table(db, 1, [&](std::int64_t, const std::vector<Value>& v) {
    const auto* kind = text_at(v, 1);
    const auto* name = text_at(v, 2);
    const auto* root = int_at(v, 4);
    if (v.size() < 4 || kind == nullptr || *kind != "table" || name == nullptr || root == nullptr) return;
    if (*root < 0 || *root > 0xffffffffLL) return;
    std::string upper = *name;
    for (auto& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    tables[upper] = static_cast<std::uint32_t>(*root);
  });
  if (!schema) return std::nullopt;

  auto repo_table = tables.find("REPOSITORY");
  if (repo_table == tables.end()) return std::nullopt;
  std::map<std::int64_t, std::pair<std::string, std::string>> repos;
  if (!walk_table(db, repo_table->second, [&](std::int64_t rowid, const std::vector<Value>& v) {
        const auto* root = text_at(v, 2);
        const auto* uuid = text_at(v, 3);
        if (root != nullptr && uuid != nullptr) repos[rowid] = {*root, *uuid};
      })) {
    return std::nullopt;
  }

  std::vector<std::string> candidates{""};
  for (std::size_t i = 0; i < components.size(); ++i) {
    candidates.push_back(quor_remote::compose_hangul(join(
        std::vector<std::string>(components.begin(), components.begin() + static_cast<std::ptrdiff_t>(i) + 1), 0)));
  }
  auto nodes = tables.find("NODES");
  if (nodes == tables.end()) return std::nullopt;
  struct Best {
    std::size_t depth;
    std::int64_t repo;
    std::string path;
  };
  std::optional<Best> best;
  if (!walk_table(db, nodes->second, [&](std::int64_t, const std::vector<Value>& v) {
        if (v.size() < 8) return;
        const auto* local = text_at(v, 2);
        const auto* layer = int_at(v, 3);
        const auto* repo = int_at(v, 5);
        const auto* repo_path = text_at(v, 6);
        const auto* presence = text_at(v, 8);
        if (local == nullptr || layer == nullptr || *layer != 0 || repo == nullptr || repo_path == nullptr ||
            presence == nullptr || (*presence != "normal" && *presence != "incomplete")) {
          return;
        }
        auto at = std::ranges::find(candidates, *local);
        if (at == candidates.end() && !ascii(*local))
          at = std::ranges::find(candidates, quor_remote::compose_hangul(*local));
        if (at == candidates.end()) return;
        auto depth = static_cast<std::size_t>(at - candidates.begin());
        if (!best || depth > best->depth) best = Best{depth, *repo, *repo_path};
      })) {
    return std::nullopt;
  }
  if (!best) return std::nullopt;
  auto repo = repos.find(best->repo);
  if (repo == repos.end()) return std::nullopt;
  std::string path = best->path;
  for (std::size_t i = best->depth; i < components.size(); ++i) {
    if (!path.empty()) path += '/';
    path += components[i];
  }
  return SvnInfo{.url = join_url(repo->second.first, path), .root = repo->second.first, .uuid = repo->second.second};
}

std::optional<SvnInfo> read_entries(std::string_view text, const std::vector<std::string>& components) {
  const auto decoded = lossy(text.substr(0, std::min(text.size(), kMaxEntries)));
  const auto lines = quor_remote::split_at(std::string_view(decoded).substr(0, decoded.find('\f')), '\n');
  if (lines.size() < 5) return std::nullopt;
  std::string_view format = lines[0];
  if (format.starts_with('+')) format.remove_prefix(1);
  std::uint32_t number = 0;
  auto [end, err] = std::from_chars(format.data(), format.data() + format.size(), number);
  if (format.empty() || err != std::errc{} || end != format.data() + format.size() || number >= 12) return std::nullopt;
  if (lines[4].find("://") == std::string::npos) return std::nullopt;
  SvnInfo info{.url = lines[4]};
  if (lines.size() > 5 && lines[5].find("://") != std::string::npos) info.root = lines[5];
  for (const auto& line : lines) {
    if (quor_remote::svn_uuid(line)) {
      info.uuid = line;
      break;
    }
  }
  info.url = join_url(info.url, join(components, 0));
  return info;
}

namespace {

std::optional<SvnInfo> ask_svn(const fs::path& folder, const fs::path& wc_root,
                               const std::vector<std::string>& components) {
  if (!os::which("svn")) return std::nullopt;
  const std::vector<std::string> args = {"info", "--non-interactive", "--xml"};
  if (auto out = os::quick("svn", args, folder)) {
    if (auto got = quor_remote::svn_info_xml(*out)) return got;
  }
  if (auto out = os::quick("svn", args, wc_root)) {
    if (auto got = quor_remote::svn_info_xml(*out)) {
      got->url = join_url(got->url, join(components, 0));
      return got;
    }
  }
  return std::nullopt;
}

std::optional<SvnInfo> read_entries_file(const fs::path& file, const std::vector<std::string>& components) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  quor_sys::Fd guard(fd);
  std::string text(kMaxEntries, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    auto n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return read_entries(text, components);
}

}  // namespace

std::optional<SvnInfo> info(const fs::path& folder) {
  static constexpr std::pair<std::string_view, std::string_view> kMarks[] = {
      {".svn", "wc.db"}, {".svn", "entries"}, {"_svn", "wc.db"}, {"_svn", "entries"}};
  fs::path wc_root;
  fs::path admin;
  for (fs::path at = folder;; at = at.parent_path()) {
    for (auto [dir, file] : kMarks) {
      std::error_code ec;
      if (fs::is_regular_file(at / dir / file, ec)) {
        wc_root = at;
        admin = at / dir;
        break;
      }
    }
    if (!admin.empty() || at.parent_path() == at || at.parent_path().empty()) break;
  }
  if (admin.empty()) return std::nullopt;

  std::vector<std::string> components;
  for (const auto& part : folder.lexically_relative(wc_root)) {
    if (part == ".") continue;
    components.push_back(lossy(part.native()));
  }

  std::optional<SvnInfo> found;
  if (auto db = Db::open(admin / "wc.db")) found = read_db(*db, components);
  if (!found) found = read_entries_file(admin / "entries", components);
  if (!found) found = ask_svn(folder, wc_root, components);
  if (!found) return std::nullopt;
  return std::move(*found).cleaned();
}

}  // namespace quor_runner::svn
