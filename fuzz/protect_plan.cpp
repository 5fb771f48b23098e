// Arbitrary bytes through the protection plan, the verdict (against a host that
// says every object is this folder's), the made names and the path helpers: each
// must return, and the verdict must pass exactly the plans that are empty or fully
// listed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quor_remote/mode.hpp"
#include "quor_remote/protect.hpp"

namespace {

namespace protect = quor_remote::protect;

// Every answer places the object in the folder.
struct Friendly : protect::Probe {
  std::string root() override { return "/work/app"; }
  bool made(std::string_view) override { return true; }
  bool own_pid(std::uint32_t) override { return true; }
  protect::Answer<protect::ContainerFacts> container(std::string_view name) override {
    return protect::Found<protect::ContainerFacts>{{"id", std::string(name), "/work/app"}};
  }
  protect::Answer<std::optional<std::string>> volume_project(std::string_view) override {
    return protect::Found<std::optional<std::string>>{};
  }
  protect::Answer<std::string> compose_name(const protect::Target::Compose&) override {
    return protect::Found<std::string>{"app"};
  }
  std::optional<std::vector<std::string>> project_dirs(std::string_view) override {
    return std::vector<std::string>{"/work/app"};
  }
  protect::Answer<protect::ProcessFacts> process(std::uint32_t) override { return protect::Absent{}; }
  std::optional<std::vector<std::uint32_t>> pattern_pids(const protect::Target::Pattern&) override {
    return std::vector<std::uint32_t>{1};
  }
  std::optional<std::vector<std::uint32_t>> port_pids(const protect::Target::Port&) override {
    return std::vector<std::uint32_t>{2};
  }
  std::optional<std::vector<std::uint32_t>> pid_file(std::string_view, const std::vector<std::string>&) override {
    return std::vector<std::uint32_t>{3};
  }
  bool superuser() override { return true; }
  std::optional<std::vector<std::uint32_t>> pane_pids(const protect::Target::Panes&) override {
    return std::vector<std::uint32_t>{4};
  }
  // The folder has no package.json.
  protect::Answer<std::vector<std::pair<std::string, std::string>>> package_manifests(std::string_view, bool) override {
    return protect::Absent{};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto shell : {quor_remote::Shell::Sh, quor_remote::Shell::PowerShell, quor_remote::Shell::Cmd}) {
    auto plan = protect::plan(text, shell);
    for (const auto& t : plan.targets)
      if (const auto* pid = std::get_if<protect::Target::Pid>(&t.kind); pid != nullptr && pid->pid == 0)
        __builtin_trap();
    Friendly host;
    auto verdict = protect::judge(text, shell, host);
    // A compose file outside the folder is the refusal a friendly host cannot lift; a
    // package script of a folder without a package.json runs nothing.
    bool outside_compose = verdict && verdict->find("compose 파일") != std::string::npos;
    if (verdict.has_value() != (plan.unknown.has_value() || outside_compose)) __builtin_trap();
  }
  auto names = protect::made(text, text);
  if (!std::is_sorted(names.begin(), names.end()) || std::adjacent_find(names.begin(), names.end()) != names.end())
    __builtin_trap();
  for (const auto& n : names)
    if (n.find('$') != std::string::npos) __builtin_trap();

  auto cut = text.find('\n');
  auto left = text.substr(0, cut);
  auto right = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
  (void)protect::glob(left, right);
  if (protect::under(left, "/")) __builtin_trap();  // the file-system root holds no folder
  (void)protect::mentions(left, right);
  for (char c : protect::compose_default(text))
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) __builtin_trap();
  return 0;
}
