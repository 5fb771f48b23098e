// The stop programs that name what they stop in their own words: kill-port, killport
// and fkill (ports, ids, names), tskill and pskill, and fuser's kill option.
#include "quor_remote/protect_detail.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "quor_remote/unicode.hpp"

namespace quor_remote::protect::detail {

namespace {

bool port_tool_name(std::string_view n) { return is_one_of(n, {"kill-port", "killport", "fkill"}); }

// Ports of a list ("3000,8080"), each for any protocol; false when a piece is no port.
bool add_ports(std::string_view list, Builder& b) {
  bool all = true;
  for (const auto& piece : split_commas(list)) {
    auto n = decimal(piece);
    if (!n || *n == 0 || *n > std::numeric_limits<std::uint16_t>::max())
      all = false;
    else
      b.add(Target::Port{":" + piece});
  }
  return all;
}

// Asked only for its help or version.
bool help_only(const Words& args) {
  return std::any_of(args.begin(), args.end(),
                     [](const std::string& w) { return is_one_of(w, {"-h", "--help", "--version"}); });
}

// kill-port and killport stop whatever holds the ports they are given.
void port_killer(const Cmd& cmd, Builder& b, bool quiet) {
  if (help_only(cmd.args)) return;
  bool any = false;
  bool bad = cmd.via_xargs;
  const auto& a = cmd.args;
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::string_view w = a[i];
    if (w == "-p" || w == "--port") {
      if (i + 1 >= a.size()) break;
      w = a[++i];
    } else if (w.starts_with("--port=")) {
      w.remove_prefix(7);
    } else if (is_one_of(w, {"-m", "--method", "--mode", "-s", "--signal"})) {
      ++i;
      continue;
    } else if (dash_word(w)) {
      continue;
    }
    any = true;
    bad = !add_ports(w, b) || bad;
  }
  if ((!any && !quiet) || bad) b.mark(Unknown::Processes);
}

// fkill: process ids, ":PORT" and process names; alone it lets the user pick any.
void fkill(const Cmd& cmd, Builder& b, bool quiet) {
  if (help_only(cmd.args)) return;
  bool any = false;
  const auto& a = cmd.args;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto& w = a[i];
    if (w == "-t" || w == "--force-after-timeout") {
      ++i;
      continue;
    }
    if (dash_word(w)) continue;
    any = true;
    if (!w.empty() && digits_only(w)) {
      if (auto pid = sh_pid(w))
        b.add(Target::Pid{*pid});
      else
        b.mark(Unknown::Processes);
    } else if (w.starts_with(':')) {
      if (!add_ports(std::string_view(w).substr(1), b)) b.mark(Unknown::Processes);
    } else if (w.empty() || dynamic_word(w) || w.find('/') != std::string::npos) {
      b.mark(Unknown::Processes);
    } else {
      // Matched by name whatever its case; a superset of what fkill stops.
      Target::Pattern p{w, false, true, true, false, true};
      if (p.pattern.size() > kCommLength) p.pattern.resize(kCommLength);
      b.add(std::move(p));
    }
  }
  if ((!any && !quiet) || cmd.via_xargs) b.mark(Unknown::Processes);
}

}  // namespace

// kill-port, killport and fkill; false for any other command. `quiet`: named where
// it may be no command at all, so that without any port or name it stops nothing.
bool port_tool(const Cmd& cmd, Builder& b, bool quiet) {
  if (cmd.name == "fkill")
    fkill(cmd, b, quiet);
  else if (port_tool_name(cmd.name))
    port_killer(cmd, b, quiet);
  else
    return false;
  return true;
}

// fuser stops the processes it finds with -k in any cluster, or --kill however far it
// is written out.
bool fuser_kills(const Words& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& w) {
    if (short_option(w)) return w.find('k') != std::string::npos;
    auto name = std::string_view(w).substr(0, w.find('='));
    return name.size() >= 3 && std::string_view("--kill").starts_with(name);
  });
}

void fuser_targets(const Words& args, Builder& b) {
  std::string space = "file";
  bool any = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& w = args[i];
    if (w == "-n" || w == "--namespace") {
      if (i + 1 < args.size()) space = unicode::ascii_lower(args[++i]);
      continue;
    }
    if (w.starts_with("--namespace=")) {
      space = unicode::ascii_lower(w.substr(12));
      continue;
    }
    if (dash_word(w)) continue;  // -k, -v, -9, -TERM, -M, -4...
    any = true;
    auto slash = w.find('/');
    std::string port = slash == std::string::npos ? w : w.substr(0, slash);
    std::string proto = slash == std::string::npos ? space : unicode::ascii_lower(w.substr(slash + 1));
    auto number = decimal(port);
    if ((proto == "tcp" || proto == "udp") && number && *number > 0 && *number <= 65535)
      b.add(Target::Port{proto + ":" + port});
    else
      b.mark(Unknown::Processes);
  }
  if (!any) b.mark(Unknown::Processes);
}

// tskill and pskill: process ids and names; another computer or session, or a name
// the shell completes, cannot be confirmed.
void windows_killer(const Cmd& cmd, Builder& b, bool quiet) {
  bool any = false;
  const auto& a = cmd.args;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto w = unicode::ascii_lower(a[i]);
    if (cmd.name == "tskill" && w.starts_with('/')) {
      if (w.starts_with("/server")) b.mark(Unknown::Processes);
      continue;
    }
    if (cmd.name == "pskill" && (w.starts_with("\\\\") || w == "-u" || w == "-p")) {
      b.mark(Unknown::Processes);  // another computer, with its credentials
      if (w == "-u" || w == "-p") ++i;
      continue;
    }
    if (dash_word(w)) continue;
    any = true;
    if (auto pid = win_pid(w))
      b.add(Target::Pid{*pid});
    else if (digits_only(w) || w.starts_with('+') || dynamic_word(w))
      b.mark(Unknown::Processes);
    else
      b.add(Target::Pattern{std::move(w), false, true});
  }
  if (!any && !quiet) b.mark(Unknown::Processes);
}

}  // namespace quor_remote::protect::detail
