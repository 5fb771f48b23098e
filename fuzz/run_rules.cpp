// Arbitrary text through the never-run, must-ask and external-effect checks in all
// three shells: each returns, the variants that take a reading agree with the ones
// that read the text themselves, a never-run reason is also the must-ask reason, and
// the one-pass pipe and download tests agree with the plain per-pipe reading.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quor_remote/danger.hpp"
#include "quor_remote/forbidden.hpp"
#include "quor_remote/invocation.hpp"
#include "quor_remote/mode.hpp"
#include "quor_remote/must_ask.hpp"
#include "quor_remote/unicode.hpp"

namespace {

bool one_of(std::string_view w, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), w) != set.end();
}

bool is_shell(std::string_view n) {
  return one_of(n, {"sh", "zsh", "ksh", "csh", "cmd", "bash", "dash", "fish", "tcsh", "pwsh", "powershell"});
}

// The first program call of the whole rest after each counting "|", read afresh.
bool pipes_plain(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '|') continue;
    if (i + 1 < text.size() && text[i + 1] == '|') {
      ++i;
      continue;
    }
    auto calls = quor_remote::unwrapped_commands(text.substr(i + 1));
    if (calls.empty()) continue;
    const auto& call = calls.front();
    bool inline_program = std::any_of(call.args.begin(), call.args.end(), [](const std::string& a) {
      return one_of(quor_remote::unicode::ascii_lower(a), {"--eval", "-c", "-e", "-command"});
    });
    if (inline_program) continue;
    if (is_shell(call.name) || quor_remote::python_name(call.name) ||
        one_of(call.name, {"php", "bun", "iex", "node", "ruby", "perl", "deno", "invoke-expression"}))
      return true;
  }
  return false;
}

// All program calls of the text at once, then the first download and what follows.
bool download_plain(std::string_view text) {
  auto calls = quor_remote::unwrapped_commands(text);
  auto downloads = [](const quor_remote::Invocation& c) {
    std::vector<std::string> low;
    for (const auto& a : c.args) low.push_back(quor_remote::unicode::ascii_lower(a));
    if (c.name == "wget") return true;
    if (c.name == "iwr" || c.name == "invoke-webrequest")
      return std::find(low.begin(), low.end(), "-outfile") != low.end();
    if (c.name != "curl") return false;
    std::vector<std::string> outputs;
    bool remote_name = false;
    for (std::size_t i = 0; i < low.size(); ++i) {
      const auto& a = low[i];
      auto next = [&] { return i + 1 < low.size() ? low[++i] : std::string(); };
      bool cluster = a.size() >= 2 && a[0] == '-' && a[1] != '-';
      if (a == "-o" || a == "--output") outputs.push_back(next());
      else if (a.starts_with("--output=")) outputs.push_back(a.substr(9));
      else if (cluster && a.size() >= 3 && a.back() == 'o') outputs.push_back(next());
      else if (a.starts_with("-o") && a.size() > 2) outputs.push_back(a.substr(2));
      else if (a == "--remote-name") remote_name = true;
    }
    if (remote_name) return true;
    for (auto o : outputs) {
      std::string_view v = o;
      while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
      if (v != "nul" && v != "$null" && v != "/dev/null") return true;
    }
    return false;
  };
  auto first = std::find_if(calls.begin(), calls.end(), downloads);
  if (first == calls.end()) return false;
  for (auto it = first + 1; it != calls.end(); ++it) {
    bool operand = std::any_of(it->args.begin(), it->args.end(),
                               [](const std::string& a) { return a.empty() || a.front() != '-'; });
    if (operand && (is_shell(it->name) || quor_remote::python_name(it->name) ||
                    one_of(it->name, {"python3", "rscript", "python", "groovy", "py", "bun", "php", "node", "deno",
                                      "ruby", "perl", "lua", "java"})))
      return true;
    if (it->name == "chmod" && std::any_of(it->args.begin(), it->args.end(),
                                           [](const std::string& a) { return a.find('x') != std::string::npos; }))
      return true;
    if (it->word.size() > 1 && (it->word.starts_with("./") || it->word.starts_with(".\\"))) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> own = {"/opt/quor/quor connect --server x", "quor-runner"};
  for (auto shell : {quor_remote::Shell::Sh, quor_remote::Shell::PowerShell, quor_remote::Shell::Cmd}) {
    auto reading = quor_remote::parsed(text, shell);
    auto never = quor_remote::forbidden_in(text, shell);
    if (never != quor_remote::forbidden_in(text, shell, reading)) __builtin_trap();
    if (quor_remote::forbidden_here_in(text, shell, own) != quor_remote::forbidden_here_in(text, shell, own, reading))
      __builtin_trap();
    auto ask = quor_remote::must_ask_in(text, shell);
    if (ask != quor_remote::must_ask_in(text, shell, reading)) __builtin_trap();
    if (never && ask != never) __builtin_trap();  // every must-ask check begins with the never-run check
  }
  // The plain readings cost a pass over the rest of the text per pipe; keep them to
  // inputs where that stays quick, and where even walks that carry an open "${"
  // level from every pipe to the end stay within their budget, so both answers are
  // exact.
  if (size <= 1024) {
    if (quor_remote::pipes_into_interpreter(text) != pipes_plain(text)) __builtin_trap();
    if (quor_remote::download_then_run(text) != download_plain(text)) __builtin_trap();
  }
  return 0;
}
