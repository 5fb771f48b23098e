// Containers, volumes and compose projects that docker and docker compose commands
// stop, remove, enter or change, and the names that a docker command made.
#include "quor_remote/protect_detail.hpp"

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor_remote/danger.hpp"
#include "quor_remote/policy_text.hpp"
#include "quor_remote/unicode.hpp"

namespace quor_remote::protect {
namespace detail {

void change_dir(ComposeSetting& at, const Words& args, bool windows) {
  std::optional<std::string> to;
  for (const auto& w : args) {
    if (w.empty() || (dash_word(w) && w != "-") || (windows && w.starts_with('/'))) continue;
    to = w;
    break;
  }
  if (!to) to = windows ? std::optional<std::string>() : std::optional<std::string>("~");
  if (!to) return;  // cmd's cd alone only prints the folder
  if (*to == "-" || dynamic_word(*to)) {
    at.dir_unknown = true;
    return;
  }
  bool absolute = to->starts_with('/') || to->starts_with('~') || to->starts_with('\\') ||
                  (to->size() >= 2 && (*to)[1] == ':');
  if (absolute || !at.dir)
    at.dir = *to;
  else
    at.dir = *at.dir + "/" + *to;
}

// "NAME=value" of a COMPOSE_* variable; false when the word sets none.
bool compose_assignment(std::string_view word, ComposeSetting& at) {
  auto eq = word.find('=');
  if (eq == std::string_view::npos) return false;
  auto name = word.substr(0, eq);
  if (!name.starts_with("COMPOSE_") || ident_prefix(name) != name) return false;
  if (dynamic_word(word.substr(eq + 1)))
    at.env_unknown = true;
  else
    at.env.emplace_back(word);
  return true;
}

namespace {

void compose(const Words& args, std::size_t from, const ComposeSetting& at, Builder& b) {
  Target::Compose c;
  for (std::size_t i = from; i < args.size(); ++i) {
    std::string_view w = args[i];
    if (!dash_word(w)) {
      auto sub = unicode::ascii_lower(w);
      if (!is_one_of(sub, {"rm", "up", "down", "stop", "kill", "pause", "create", "restart", "exec", "run", "cp",
                           "attach"}))
        return;
      if (at.dir_unknown || at.env_unknown) {
        b.mark(Unknown::Containers);
        return;
      }
      c.env = at.env;
      c.dir = at.dir;
      b.add(std::move(c));
      return;
    }
    auto eq = w.find('=');
    std::string_view name = w.substr(0, eq);
    bool takes_value = is_one_of(name, {"-f", "--file", "-p", "--project-name", "--project-directory", "--ansi",
                                        "--profile", "--env-file", "--progress", "--parallel"});
    if (!takes_value) continue;
    std::string value;
    if (eq != std::string_view::npos) {
      value = std::string(w.substr(eq + 1));
    } else {
      if (i + 1 >= args.size()) return;  // an option without its value: no subcommand follows
      value = args[++i];
    }
    if (name == "-f" || name == "--file")
      c.files.push_back(std::move(value));
    else if (name == "-p" || name == "--project-name")
      c.project = std::move(value);
    else if (name == "--project-directory")
      c.project_dir = std::move(value);
    else if (name == "--env-file")
      c.env_files.push_back(std::move(value));
  }
}

bool dynamic_name(std::string_view w, bool volumes) {
  return w.find('$') != std::string_view::npos || w.find(kEllipsis) != std::string_view::npos ||
         (!volumes && w.find('*') != std::string_view::npos);
}

void add_object(const std::string& w, bool volumes, Builder& b) {
  if (dynamic_name(w, volumes))
    b.mark(Unknown::Containers);
  else if (volumes)
    b.add(Target::Volume{w});
  else
    b.add(Target::Container{w});
}

// Words fed in at run time (xargs, parallel) name containers that cannot be known.
bool fed(const Cmd& cmd, Builder& b) {
  if (cmd.via_xargs) b.mark(Unknown::Containers);
  return cmd.via_xargs;
}

// The objects named by the words after a subcommand: every word that is no option
// (options in `valued` take the next word), or with `first` only the first of them.
void object_words(const Cmd& cmd, std::size_t from, std::initializer_list<std::string_view> valued, bool volumes,
                  bool first, Builder& b) {
  if (fed(cmd, b)) return;
  const auto& args = cmd.args;
  for (std::size_t i = from; i < args.size(); ++i) {
    const auto& w = args[i];
    if (is_one_of(w, valued)) {
      ++i;
      continue;
    }
    if (dash_word(w)) continue;
    add_object(w, volumes, b);
    if (first) return;
  }
}

// Container (volumes false) or volume targets from the words after a subcommand.
void named_objects(const Cmd& cmd, std::size_t from, bool volumes, Builder& b) {
  object_words(cmd, from, {"-t", "-s", "--time", "--signal", "--timeout"}, volumes, false, b);
}

// The container that exec, attach or rename work in: the first word that is no
// option (options in `valued` take the next word).
void entered_container(const Cmd& cmd, std::size_t from, std::initializer_list<std::string_view> valued,
                       Builder& b) {
  object_words(cmd, from, valued, false, true, b);
}

// docker cp: every "CONTAINER:PATH" operand (a one-letter name is a drive).
void copied_containers(const Cmd& cmd, std::size_t from, Builder& b) {
  if (fed(cmd, b)) return;
  for (std::size_t i = from; i < cmd.args.size(); ++i) {
    const auto& w = cmd.args[i];
    if (dash_word(w)) continue;
    auto colon = w.find(':');
    if (colon == std::string::npos || colon < 2) continue;
    auto name = w.substr(0, colon);
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) continue;
    add_object(name, false, b);
  }
}

// docker update: every option takes a value unless it carries one after "=".
void updated_containers(const Cmd& cmd, std::size_t from, Builder& b) {
  if (fed(cmd, b)) return;
  for (std::size_t i = from; i < cmd.args.size(); ++i) {
    const auto& w = cmd.args[i];
    if (dash_word(w)) {
      if (w.find('=') == std::string::npos) ++i;
      continue;
    }
    add_object(w, false, b);
  }
}

// What a subcommand of containers does to the containers it names.
bool container_action(const Cmd& cmd, std::string_view what, std::size_t from, Builder& b) {
  if (what == "exec") {
    entered_container(cmd, from, {"-e", "--env", "--env-file", "-u", "--user", "-w", "--workdir", "--detach-keys"}, b);
  } else if (what == "attach") {
    entered_container(cmd, from, {"--detach-keys"}, b);
  } else if (what == "rename") {
    entered_container(cmd, from, {}, b);
  } else if (what == "cp") {
    copied_containers(cmd, from, b);
  } else if (what == "update") {
    updated_containers(cmd, from, b);
  } else {
    return false;
  }
  return true;
}

}  // namespace

void docker(const Cmd& cmd, const ComposeSetting& at, Builder& b) {
  if (cmd.name == "docker-compose") {
    compose(cmd.args, 0, at, b);
    return;
  }
  const auto& args = cmd.args;
  std::size_t i = 0;
  while (i < args.size()) {
    if (is_one_of(args[i], {"-H", "-c", "-l", "--host", "--config", "--context", "--log-level"})) {
      i += 2;
      continue;
    }
    if (dash_word(args[i])) {
      ++i;
      continue;
    }
    break;
  }
  if (i >= args.size() || args[i].empty()) return;
  auto sub = unicode::ascii_lower(args[i]);
  auto next = [&]() { return i + 1 < args.size() ? unicode::ascii_lower(args[i + 1]) : std::string(); };
  if (is_one_of(sub, {"rm", "stop", "kill", "pause", "restart"})) {
    named_objects(cmd, i + 1, false, b);
  } else if (container_action(cmd, sub, i + 1, b)) {
    // entered, copied into or changed
  } else if (sub == "container") {
    auto what = next();
    if (is_one_of(what, {"rm", "stop", "kill", "pause", "remove", "restart"}))
      named_objects(cmd, i + 2, false, b);
    else if (what == "prune")
      b.mark(Unknown::Prune);
    else
      container_action(cmd, what, i + 2, b);
  } else if (sub == "volume") {
    auto what = next();
    if (what == "prune")
      b.mark(Unknown::Prune);
    else if (what == "rm" || what == "remove")
      named_objects(cmd, i + 2, true, b);
  } else if (sub == "system") {
    if (next() == "prune") b.mark(Unknown::Prune);
  } else if (sub == "compose") {
    compose(args, i + 1, at, b);
  }
}

namespace {

bool hex_id(std::string_view line) {
  return line.size() == 64 && std::all_of(line.begin(), line.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

}  // namespace detail

using detail::dash_word;
using detail::hex_id;
using detail::Words;

std::vector<std::string> made(std::string_view command, std::string_view output) {
  danger::Parsed reading;
  danger::parse(command, 0, reading);
  Words names;
  for (const auto& cmd : reading.cmds) {
    if (cmd.name != "docker") continue;
    const auto& a = cmd.args;
    std::size_t skip = 0;
    bool volume = false;
    if (!a.empty() && (a[0] == "run" || a[0] == "create")) {
      skip = 1;
    } else if (a.size() >= 2 && a[0] == "container" && (a[1] == "run" || a[1] == "create")) {
      skip = 2;
    } else if (a.size() >= 2 && a[0] == "volume" && a[1] == "create") {
      skip = 2;
      volume = true;
    } else {
      continue;
    }
    for (std::size_t i = skip; i < a.size(); ++i) {
      if (a[i] == "--name") {
        if (i + 1 < a.size()) names.push_back(a[i + 1]);
        ++i;
      } else if (a[i].starts_with("--name=")) {
        names.push_back(a[i].substr(7));
      }
    }
    if (volume) {
      for (std::size_t i = a.size(); i > skip; --i) {
        if (dash_word(a[i - 1])) continue;
        names.push_back(a[i - 1]);
        break;
      }
    }
    std::size_t at = 0;
    while (at <= output.size()) {
      auto nl = output.find('\n', at);
      auto line = output.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
      if (line.ends_with('\r')) line.remove_suffix(1);
      line = unicode::trim(line);
      if (hex_id(line)) names.emplace_back(line);
      if (nl == std::string_view::npos) break;
      at = nl + 1;
    }
  }
  std::erase_if(names, [](const std::string& n) { return n.find('$') != std::string::npos; });
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace quor_remote::protect
