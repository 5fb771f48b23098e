#include "quor_remote/secret.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <cstddef>
#include <string>
#include <string_view>

// These run on every file of a folder walk, so they work on views of the caller's
// text and fold ASCII case while comparing or into a stack buffer; nothing is
// allocated for names of ordinary length. Bytes outside ASCII compare as they are,
// which keeps the Korean name parts ("비밀번호", "계정") matching their UTF-8 bytes.

namespace quor_remote {
namespace {

using std::string_view;

constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr bool is_sep(char c) { return c == '/' || c == '\\'; }

// `want` is already in the folded case that `fold` produces.
template <char (*Fold)(char)>
bool fold_eq(string_view text, string_view want) {
  if (text.size() != want.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (Fold(text[i]) != want[i]) return false;
  }
  return true;
}

template <char (*Fold)(char)>
bool fold_starts(string_view text, string_view want) {
  return text.size() >= want.size() && fold_eq<Fold>(text.substr(0, want.size()), want);
}

template <char (*Fold)(char)>
bool fold_ends(string_view text, string_view want) {
  return text.size() >= want.size() && fold_eq<Fold>(text.substr(text.size() - want.size()), want);
}

template <char (*Fold)(char)>
bool fold_contains(string_view text, string_view want) {
  if (want.empty()) return true;
  if (text.size() < want.size()) return false;
  const char first = want[0];
  for (std::size_t i = 0, last = text.size() - want.size(); i <= last; ++i) {
    if (Fold(text[i]) == first && fold_eq<Fold>(text.substr(i + 1, want.size() - 1), want.substr(1))) {
      return true;
    }
  }
  return false;
}

template <std::size_t N>
bool ieq_any(string_view text, const std::array<string_view, N>& set) {
  for (string_view w : set) {
    if (fold_eq<lower>(text, w)) return true;
  }
  return false;
}

constexpr std::array<string_view, 8> kSecretDirs = {
    ".git", ".ssh", ".aws", ".kube", ".gnupg", ".docker", "secrets", ".secrets",
};

constexpr std::array<string_view, 9> kSecretNames = {
    ".env",      ".npmrc",     ".netrc",           ".pypirc",      ".pgpass",
    ".htpasswd", ".dockercfg", ".git-credentials", "settings.xml",
};

// Endings of secret file names, without their dot. None of them holds a dot, so a
// name ends with "." and one of them exactly when the text after its last dot is it.
constexpr std::array<string_view, 12> kSecretEndings = {
    "pem", "key", "p12", "pfx", "jks", "keystore", "kdbx", "ppk", "asc", "gpg", "tfvars", "tfstate",
};

constexpr std::array<string_view, 4> kKeyFilePrefixes = {"id_rsa", "id_dsa", "id_ecdsa", "id_ed25519"};

constexpr std::array<string_view, 11> kDataExtensions = {
    "txt", "csv", "tsv", "yml", "ini", "cfg", "json", "yaml", "conf", "toml", "properties",
};

constexpr std::array<string_view, 5> kCredentialStems = {"password", "passwd", "credential", "비밀번호", "계정"};

constexpr std::array<string_view, 33> kSourceExtensions = {
    "java", "kt",  "kts", "scala", "groovy", "js",  "jsx",   "mjs", "cjs",  "ts",   "tsx",
    "vue",  "svelte", "py", "rb",  "go",     "rs",  "c",     "h",   "cc",   "cpp",  "hpp",
    "cs",   "php", "swift", "jsp", "jspx",   "html", "htm",  "css", "scss", "sql",  "md",
};

constexpr std::array<string_view, 9> kConfigEndings = {
    ".properties", ".yml", ".yaml", ".xml", ".json", ".conf", ".ini", ".toml", ".cfg",
};

constexpr std::array<string_view, 13> kSecretEnvParts = {
    "TOKEN",       "SECRET",     "PASSWORD",   "PASSWD",  "PASSPHRASE", "API_KEY", "APIKEY",
    "PRIVATE_KEY", "ACCESS_KEY", "CREDENTIAL", "SESSION", "COOKIE",     "AUTH",
};

// Text after the last separator; empty when the path ends with one.
string_view last_piece(string_view path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    if (is_sep(path[i - 1])) return path.substr(i);
  }
  return path;
}

// The extension of a name, or empty when it has none: a name whose only "." leads
// it (".bashrc") has no extension.
string_view extension(string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

bool contains_any(string_view text, const auto& set) {
  for (string_view w : set) {
    if (text.find(w) != string_view::npos) return true;
  }
  return false;
}

bool member(string_view text, const auto& set) {
  for (string_view w : set) {
    if (text == w) return true;
  }
  return false;
}

// The file-name rules on an already lower-cased name.
bool secret_lower_name(string_view n) {
  if (n.empty()) return false;
  std::size_t dot = n.rfind('.');
  string_view after_dot = dot == string_view::npos ? string_view() : n.substr(dot + 1);
  if (member(n, kSecretNames) || n.starts_with(".env.") || member(after_dot, kSecretEndings)) return true;
  for (string_view p : kKeyFilePrefixes) {
    if (n.starts_with(p)) return true;
  }
  if (n.starts_with("credentials") || n.find("secret") != string_view::npos) return true;

  // A data file whose stem says it holds passwords or accounts.
  if (dot == string_view::npos || dot == 0) return false;
  string_view stem = n.substr(0, dot);
  string_view ext = after_dot;
  if (member(ext, kDataExtensions) && contains_any(stem, kCredentialStems)) return true;
  return ext == "txt" && stem.find("account") != string_view::npos;
}

bool secret_file_name(string_view n) {
  // File names rarely pass 255 bytes (the usual limit of a file system); only a
  // longer piece of text pays for a heap copy.
  char buf[256];
  std::string long_copy;
  char* out = buf;
  if (n.size() > sizeof buf) {
    long_copy.resize(n.size());
    out = long_copy.data();
  }
  for (std::size_t i = 0; i < n.size(); ++i) out[i] = lower(n[i]);
  return secret_lower_name(string_view(out, n.size()));
}

// High bit set in each byte of `word` that equals `c`, and in no other byte.
constexpr std::uint64_t bytes_equal(std::uint64_t word, unsigned char c) {
  constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL;
  std::uint64_t x = word ^ (0x0101010101010101ULL * c);
  return ~(((x & kLow7) + kLow7) | x | kLow7);
}

// Piece [start, end) is a secret directory name. Such names are 4 to 8 bytes long
// and begin with "." or "s", which settles nearly every piece at once.
bool secret_dir(string_view path, std::size_t start, std::size_t end) {
  std::size_t len = end - start;
  if (len - 4 > 4) return false;
  char first = path[start];
  return (first == '.' || first == 's' || first == 'S') && ieq_any(path.substr(start, len), kSecretDirs);
}

// Some component of the path, as written, is a secret directory name. Also tells
// where the last piece begins. Separators are found eight bytes at a time: this
// loop is most of the cost of a secret_path call.
bool secret_dir_component(string_view path, std::size_t& last_start) {
  std::size_t start = 0;
  const std::size_t size = path.size();
  auto scan = [&](std::uint64_t word, std::size_t at) {
    if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
    std::uint64_t seps = bytes_equal(word, '/') | bytes_equal(word, '\\');
    while (seps != 0) {
      std::size_t i = at + static_cast<std::size_t>(std::countr_zero(seps)) / 8;
      if (secret_dir(path, start, i)) return true;
      start = i + 1;
      seps &= seps - 1;
    }
    return false;
  };
  std::size_t at = 0;
  for (; at + 8 <= size; at += 8) {
    std::uint64_t word;
    std::memcpy(&word, path.data() + at, 8);
    if (scan(word, at)) return true;
  }
  if (at < size) {
    std::uint64_t word = 0;  // zero bytes past the end are no separators
    std::memcpy(&word, path.data() + at, size - at);
    if (scan(word, at)) return true;
  }
  last_start = start;
  return secret_dir(path, start, size);
}

// The last piece of the path after lexical normalisation (empty pieces and "."
// dropped, ".." removing the piece kept before it). Scanning backwards, each ".."
// cancels the nearest kept piece to its left, exactly as the forward stack does, so
// the first piece that nothing cancels is the last one kept.
string_view normalised_last_piece(string_view path) {
  std::size_t pending = 0;
  std::size_t end = path.size();
  while (true) {
    std::size_t start = end;
    while (start > 0 && !is_sep(path[start - 1])) --start;
    string_view piece = path.substr(start, end - start);
    if (piece.empty() || piece == ".") {
      // dropped
    } else if (piece == "..") {
      ++pending;
    } else if (pending > 0) {
      --pending;
    } else {
      return piece;
    }
    if (start == 0) return {};
    end = start - 1;
  }
}

}  // namespace

bool secret_path(string_view path) {
  if (path.empty()) return false;
  // The normalised path keeps a subset of the written components, so the directory
  // test on the written path covers both; the file-name test needs both last pieces.
  std::size_t last_start = 0;
  if (secret_dir_component(path, last_start)) return true;
  string_view written = path.substr(last_start);
  if (secret_file_name(written)) return true;
  string_view normal = normalised_last_piece(path);
  return normal.data() != written.data() && secret_file_name(normal);
}

bool git_path(string_view path) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || is_sep(path[i])) {
      if (fold_eq<lower>(path.substr(start, i - start), ".git")) return true;
      start = i + 1;
    }
  }
  return false;
}

bool masked_secret(string_view path) {
  if (!secret_path(path) || git_path(path)) return false;
  string_view ext = extension(last_piece(path));
  return ext.empty() || !ieq_any(ext, kSourceExtensions);
}

bool config_file(string_view path) {
  string_view name = last_piece(path);
  if (name.size() < 4) return false;
  for (string_view e : kConfigEndings) {
    if (fold_ends<lower>(name, e)) return true;
  }
  return false;
}

bool secret_env_name(string_view name) {
  for (string_view part : kSecretEnvParts) {
    if (fold_contains<upper>(name, part)) return true;
  }
  if (name.size() <= 3) return false;
  if (fold_starts<upper>(name, "AWS_") || fold_starts<upper>(name, "AZURE_") || fold_starts<upper>(name, "GCP_") ||
      fold_starts<upper>(name, "GOOGLE_APPLICATION") || fold_starts<upper>(name, "QUOR_")) {
    return true;
  }
  return fold_ends<upper>(name, "_KEY");
}

}  // namespace quor_remote
