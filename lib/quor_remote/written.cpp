// Files a text writes and a later command of it runs or reads as code or settings.
#include "quor_remote/written.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "quor_remote/policy_text.hpp"
#include "quor_remote/wrappers.hpp"

namespace quor_remote::written {
namespace {

std::string_view without_dot(std::string_view p) {
  while (p.starts_with("./")) p.remove_prefix(2);
  while (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
  return p;
}

bool same(std::string_view a, std::string_view b) {
  a = without_dot(a);
  b = without_dot(b);
  return !a.empty() && a == b;
}

// The file lies in the folder `dir` or below it.
bool inside(std::string_view file, std::string_view dir) {
  file = without_dot(file);
  dir = without_dot(dir);
  if (dir == "." || dir.empty()) return true;
  return file.size() > dir.size() + 1 && file.starts_with(dir) && file[dir.size()] == '/';
}

std::string joined(std::string_view dir, std::string_view name) {
  dir = without_dot(dir);
  if (dir.empty() || dir == ".") return std::string(name);
  return std::string(dir) + "/" + std::string(name);
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    auto end = text.find('\n', at);
    auto line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.empty()) out.emplace_back(line);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return out;
}

// A shell reads these names from its home folder when it starts interactive or as a
// login shell (and zsh's .zshenv always).
bool startup_file(std::string_view path) {
  auto slash = path.rfind('/');
  auto name = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
  static constexpr std::string_view kNames[] = {".bashrc", ".bash_profile", ".bash_login", ".profile", ".zshrc",
                                                ".zshenv", ".zprofile",     ".zlogin",     ".kshrc",   ".mkshrc"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

bool interactive(const danger::Cmd& cmd) {
  for (const auto& a : cmd.args) {
    if (a == "--login" || a == "-i" || a == "-l" || a == "--interactive") return true;
    if (a.size() >= 2 && a[0] == '-' && a[1] != '-' && a.find_first_of("il") != std::string::npos &&
        a.find('c') == std::string::npos)
      return true;
  }
  return false;
}

// The value of an option given as "-X VALUE", "-XVALUE" or "--long=VALUE".
std::vector<std::string> values_of(const std::vector<std::string>& a, std::string_view short_opt,
                                   std::string_view long_opt) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if ((a[i] == short_opt || (!long_opt.empty() && a[i] == long_opt)) && i + 1 < a.size()) out.push_back(a[++i]);
    else if (!short_opt.empty() && a[i].size() > short_opt.size() && a[i].starts_with(short_opt) && short_opt.size() == 2)
      out.push_back(a[i].substr(2));
    else if (!long_opt.empty() && a[i].starts_with(std::string(long_opt) + "="))
      out.push_back(a[i].substr(long_opt.size() + 1));
  }
  return out;
}

danger::Cmd command(std::string name, std::vector<std::string> args) {
  danger::Cmd c;
  c.name = std::move(name);
  c.args = std::move(args);
  return c;
}

// Programs that run a file of program code given as their first operand.
std::optional<std::string> code_option(std::string_view name) {
  if (name.starts_with("python") || name == "pypy" || name == "pypy3") return "-c";
  if (name == "perl" || name == "ruby" || name == "node" || name == "nodejs" || name == "lua" || name == "bun")
    return "-e";
  if (name == "php") return "-r";
  return std::nullopt;
}

// Commands that only copy, list, show or change the modes of files: the text they
// are handed never runs.
bool only_handles(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "cat",  "head", "tail",  "less",  "more",  "wc",   "grep", "egrep", "fgrep", "rg",    "diff", "cmp",
      "stat", "file", "ls",    "chmod", "chown", "chgrp", "touch", "cp",   "mv",    "ln",   "install", "rm",
      "mkdir", "rmdir", "sort", "uniq", "cut",  "tr",   "md5sum", "sha256sum", "sha1sum", "base64", "od", "xxd",
      "hexdump", "echo", "printf", "test", "[", "[[", "tee", "realpath", "readlink", "dirname", "basename", "du",
      "tar", "zip", "gzip", "git"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

}  // namespace

Use use_of(const danger::Cmd& cmd, const std::vector<std::string>& env, std::string_view path, std::string_view text) {
  const auto& a = cmd.args;
  const auto& n = cmd.name;
  if (danger::shell_program(n)) {
    if (startup_file(path) && interactive(cmd)) return {Kind::Shell};
    // BASH_ENV and ENV name a file the shell reads before its commands.
    for (const auto& e : env)
      if ((e.starts_with("BASH_ENV=") || e.starts_with("ENV=")) && same(e.substr(e.find('=') + 1), path))
        return {Kind::Shell};
  }
  if (n == "make" || n == "gmake") {
    std::vector<std::string> dirs = values_of(a, "-C", "--directory");
    std::string dir = dirs.empty() ? std::string() : dirs.back();
    std::vector<std::string> files = values_of(a, "-f", "--file");
    for (auto& f : values_of(a, "", "--makefile")) files.push_back(f);
    if (files.empty()) files = {"GNUmakefile", "makefile", "Makefile"};
    for (const auto& e : env)
      if (e.starts_with("MAKEFILES="))
        for (const auto& f : plain_words(e.substr(10))) files.push_back(f);
    for (const auto& f : files)
      if (same(path, joined(dir, f)) || same(path, f)) return {Kind::Shell};
  }
  // run-parts is not followed: the folder may hold programs besides those the text wrote.
  if (n == "git")
    for (const auto& t : values_of(a, "", "--template"))
      if (inside(path, joined(t, "hooks"))) return {Kind::Shell};
  auto first = std::find_if(a.begin(), a.end(), [](const std::string& w) { return !w.starts_with('-'); });
  if (auto opt = code_option(n); opt && first != a.end() && same(*first, path))
    return {Kind::Program, command(n, {*opt, std::string(text)})};
  if (n == "awk" || n == "gawk" || n == "mawk" || n == "nawk")
    for (const auto& f : values_of(a, "-f", "--file"))
      if (same(f, path)) return {Kind::Program, command(n, {std::string(text)})};
  if (n == "vim" || n == "vi" || n == "nvim" || n == "ex" || n == "view") {
    for (const auto& f : values_of(a, "-S", "")) {
      if (!same(f, path)) continue;
      std::vector<std::string> args{"-es"};
      for (auto& line : lines(text)) {
        args.emplace_back("-c");
        args.push_back(std::move(line));
      }
      return {Kind::Program, command(n, std::move(args))};
    }
  }
  if (n == "ssh" || n == "scp" || n == "sftp") {
    for (const auto& f : values_of(a, "-F", "")) {
      if (!same(f, path)) continue;
      std::vector<std::string> args;
      for (auto line : lines(text)) {
        auto space = line.find_first_of(" \t=");
        if (space != std::string::npos) line[space] = '=';
        args.emplace_back("-o");
        args.push_back(std::move(line));
      }
      args.emplace_back("x");
      return {Kind::Program, command(n, std::move(args))};
    }
  }
  // Any other mention of the file, or of a folder that holds it, by a program that
  // may read it as code or settings (sqlite3 '.read k.sql', pip install ./p, sed -f,
  // tmux -f): what runs of it is not followed.
  if (only_handles(n) && !(n == "git" && a.size() > 0 && a.front() == "init")) return {};
  auto mentions = [&](std::string_view w) {
    if (same(w, path) || (w.find('/') == std::string_view::npos && w != "." && inside(path, w)) ||
        (w.find('/') != std::string_view::npos && inside(path, w)))
      return true;
    auto file = without_dot(path);
    auto at = w.find(file);
    return at != std::string_view::npos && (at == 0 || std::string_view(" =:'\"").find(w[at - 1]) != std::string_view::npos);
  };
  if (std::any_of(a.begin(), a.end(), [&](const std::string& w) { return !wrappers::run_variable(w) && mentions(w); }))
    return {Kind::Unknown};
  // BASH_ENV, PAGER and the like are read as shell text where they are assigned.
  for (const auto& e : env)
    if (!wrappers::run_variable(e) && mentions(e.substr(e.find('=') + 1))) return {Kind::Unknown};
  return {};
}

std::optional<std::vector<std::uint32_t>> pids_in(std::string_view text) {
  std::vector<std::uint32_t> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::string_view(" \t\r\n").find(text[i]) != std::string_view::npos) ++i;
    auto start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == start) {
      if (i < text.size()) return std::nullopt;
      break;
    }
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(text.data() + start, text.data() + i, v);
    if (ec != std::errc() || v == 0) return std::nullopt;
    out.push_back(v);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace quor_remote::written
