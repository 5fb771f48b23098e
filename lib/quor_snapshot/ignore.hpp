#pragma once
// Ignore rules of a folder: the ".gitignore" files found in it and its subfolders,
// read lazily without git, and built-in lists of folder and file names that apply
// where no rule speaks.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quor_snapshot::ignore {

struct Rule {
  std::string base;     // folder of the ignore file, relative to the root ("" for the root)
  std::string pattern;  // without "!", leading and trailing slashes
  bool negated = false;
  bool dir_only = false;
  bool anchored = false;
  friend bool operator==(const Rule&, const Rule&) = default;
};

enum class Decision { not_ignored, ignored, no_rule };

// Parses the text of one ignore file into rules with the given base.
std::vector<Rule> parse(std::string_view text, std::string_view base);
// One name against one pattern component (no "/" in either).
bool name_match(std::string_view pattern, std::string_view name);

class Ignores {
 public:
  explicit Ignores(std::filesystem::path root);
  static Ignores make(std::filesystem::path root) { return Ignores(std::move(root)); }

  const std::filesystem::path& root() const { return root_; }
  const std::vector<Rule>& rules() const { return rules_; }

  // Loads the ignore files of the folder and of every folder above it, each once.
  // The caches grow behind a shared reference; one thread at a time uses an Ignores.
  // `folder_fd`, when the caller holds the folder open, is where its own ignore file is
  // read from: a deep folder then costs no walk down its whole path.
  void ensure(std::string_view folder, int folder_fd = -1) const;
  // Loads the ignore files of the root and of every folder on the way to the path.
  void ensure_path(std::string_view rel) const;
  Decision decision(std::string_view rel, bool is_dir) const;
  // True when the path, or a folder on its way, is ignored by rules or built-in lists.
  bool ignored(std::string_view rel, bool is_dir) const;
  // As `ignored` for a file whose folders were each decided by the walk and entered:
  // only the file itself is looked at, not every folder on its way again.
  bool ignored_below_walked(std::string_view rel) const;

 private:
  // A name pattern sorted by how it can be matched cheaply.
  struct Name {
    enum class How { literal, suffix, prefix, glob } how = How::glob;
    std::string text;  // the literal part, or the whole pattern for glob
    bool matches(std::string_view name) const;
  };
  // A rule taken apart once, so that deciding a path needs no allocation.
  struct Compiled {
    std::vector<std::string> base;  // components of the rule's base
    std::vector<Name> parts;        // anchored: one per pattern part ("**" as glob "**")
    std::vector<bool> any;          // anchored: part is "**"
    Name name;                      // not anchored
  };
  // Reads the ignore file of one folder, when it lies in the root, into the rules.
  void load(std::string_view folder, int folder_fd) const;
  static Name name_of(std::string_view pattern);
  static constexpr std::size_t npos_parts = static_cast<std::size_t>(-1);
  static std::size_t start_of(const Compiled& c, const std::vector<std::string_view>& parts, std::size_t n);
  static std::size_t first_match(const Rule& rule, const Compiled& c, const std::vector<std::string_view>& parts,
                                 std::size_t from, std::size_t n);
  static bool matches(const Rule& rule, const std::vector<std::string_view>& parts, std::size_t from,
                      std::size_t first, std::size_t n, bool is_dir);
  void firsts(const std::vector<std::string_view>& parts, std::size_t n,
              std::vector<std::pair<std::size_t, std::size_t>>& out) const;
  Decision decide(const std::vector<std::string_view>& parts,
                  const std::vector<std::pair<std::size_t, std::size_t>>& first, std::size_t n, bool is_dir) const;

  std::filesystem::path root_;
  std::string root_text_;  // the root's path text without trailing slashes
  mutable std::vector<Rule> rules_;
  mutable std::vector<Compiled> compiled_;
  // Folders are remembered by two independent 64-bit hashes of their path text rather
  // than by the text: below a deep folder the texts of all folders would add up to
  // the depth squared.
  struct Key {
    std::uint64_t a = 0, b = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const { return static_cast<std::size_t>(k.a); }
  };
  static Key key_of(std::string_view text);
  mutable std::unordered_set<Key, KeyHash> loaded_;      // absolute folders looked at
  mutable std::unordered_set<Key, KeyHash> loaded_rel_;  // relative folders ensure_path finished
};

bool default_dir(std::string_view name);
bool default_file(std::string_view path);

}  // namespace quor_snapshot::ignore
