#pragma once
// The generated source tree of the snapshot benchmarks: 50,000 small files in 2,000
// folders, and the contents a given round of changes gives each file.
#include <filesystem>
#include <fstream>
#include <string>

namespace tree_util {

namespace fs = std::filesystem;

constexpr int kTop = 40, kSub = 49, kPerFolder = 25;  // 40 + 40*49 = 2,000 folders, 50,000 files

// Name with a number, built by appending (gcc 12 warns falsely on literal + string).
inline std::string num(const char* prefix, int n, const char* suffix = "") {
  std::string s(prefix);
  s += std::to_string(n);
  s += suffix;
  return s;
}

inline void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string content(int n, int round) {
  std::string s = num("// file ", n, " round ");
  s += num("", round, "\n");
  for (int i = 0; i < 8 + n % 16; ++i) s += num("line ", i * 7919 + n, " of some small source text\n");
  return s;
}

// Calls f on every file of the tree by number; `tops` top folders of 1,250 files each.
template <class F>
void each_file(const fs::path& root, F f, int tops = kTop) {
  int n = 0;
  for (int t = 0; t < tops; ++t) {
    fs::path top = root / num("t", t);
    for (int s = -1; s < kSub; ++s) {
      fs::path dir = s < 0 ? top : top / num("s", s);
      for (int i = 0; i < kPerFolder; ++i) f(dir / num("f", i, ".txt"), n++);
    }
  }
}

inline void generate(const fs::path& root, int tops = kTop) {
  for (int t = 0; t < tops; ++t) {
    for (int s = 0; s < kSub; ++s) fs::create_directories(root / num("t", t) / num("s", s));
  }
  each_file(root, [](const fs::path& p, int n) { write_file(p, content(n, 0)); }, tops);
}

}  // namespace tree_util
