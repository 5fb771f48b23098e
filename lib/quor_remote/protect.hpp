#pragma once
// Protection of other jobs on the same computer: what a command would stop or remove
// (plan), whether each of those things belongs to this folder (judge, asking the host
// through a Probe), and what a successful command created (made).
//
// plan() only reads the command text; judge() asks its questions one at a time and
// refuses whatever the host cannot confirm. Neither keeps any state.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quor_remote/mode.hpp"

namespace quor_remote::danger {
struct Parsed;
}  // namespace quor_remote::danger

namespace quor_remote::protect {

// Why the things a command stops or removes cannot be listed from its text.
enum class Unknown : std::uint8_t {
  Containers,  // containers or volumes named at run time
  Prune,       // removes stopped containers or unused volumes of every folder
  Processes,   // processes named at run time
};

// One thing to confirm before the command may run.
struct Target {
  struct Container {
    std::string name;  // as written
    friend bool operator==(const Container&, const Container&) = default;
  };
  struct Volume {
    std::string name;  // as written
    friend bool operator==(const Volume&, const Volume&) = default;
  };
  // A compose project taken down, stopped, (re)created or entered.
  struct Compose {
    std::vector<std::string> files{};          // -f/--file values in order
    std::optional<std::string> project{};      // -p/--project-name
    std::optional<std::string> project_dir{};  // --project-directory
    std::vector<std::string> env_files{};      // --env-file values in order
    // The COMPOSE_* variables the command runs with ("NAME=value"), in the order set.
    std::vector<std::string> env{};
    // The folder the command runs in after the text's cd commands (relative to the
    // folder, or absolute); none: the folder itself.
    std::optional<std::string> dir{};
    friend bool operator==(const Compose&, const Compose&) = default;
  };
  struct Pid {
    std::uint32_t pid = 0;  // never 0
    friend bool operator==(const Pid&, const Pid&) = default;
  };
  // A file whose content names the processes.
  struct PidFile {
    std::string path;  // as written
    friend bool operator==(const PidFile&, const PidFile&) = default;
  };
  struct Pattern {
    std::string pattern;
    bool full = false;         // match the whole command line, not the process name
    bool exact = false;        // the pattern must match exactly
    bool ignore_case = false;  // letters match without case
    bool inverse = false;      // the processes that do NOT match
    bool literal = false;      // a plain name, not a regular expression
    friend bool operator==(const Pattern&, const Pattern&) = default;
  };
  // The processes that hold a port.
  struct Port {
    std::string spec;  // as written, e.g. ":3000" or "tcp:8080"
    // The protocol states the command keeps ("TCP:LISTEN"), as written; none: every state.
    std::vector<std::string> states{};
    friend bool operator==(const Port&, const Port&) = default;
  };
  // The processes of the tmux panes that a kill-server, kill-session, kill-window or
  // kill-pane closes.
  struct Panes {
    enum class Scope : std::uint8_t { Server, Session, Window, Pane };
    Scope scope = Scope::Server;
    std::optional<std::string> target{};  // -t as written; none: tmux's current one
    bool others = false;                  // -a: every other one around the target instead
    std::vector<std::string> server{};    // the -L and -S options with their values, in order
    friend bool operator==(const Panes&, const Panes&) = default;
  };
  // A script of a package.json that a package manager runs by name (npm run stop,
  // yarn test), with the pre- and post- scripts it runs around it.
  struct Script {
    std::string name;
    // The package's folder after the text's cd commands and the manager's options
    // (relative to the folder, or absolute); none: the folder itself.
    std::optional<std::string> dir{};
    bool workspaces = false;  // every package in the folders below `dir` (-r, --workspaces)
    // Without the script in the package.json the manager runs nothing of the
    // package's: false where it may start something else instead, planned beside it
    // (yarn NAME may start the program NAME), or the text sets the script itself.
    bool required = true;
    std::vector<std::string> args{};  // handed to the script after its own words
    Shell shell = Shell::Sh;          // the shell the manager runs scripts with: cmd on Windows
    friend bool operator==(const Script&, const Script&) = default;
  };
  // In declared order.
  using Kind = std::variant<Container, Volume, Compose, Pid, PidFile, Pattern, Port, Panes, Script>;

  Kind kind{};

  Target() = default;
  template <class K>
  requires(!std::is_same_v<std::remove_cvref_t<K>, Target> && std::is_constructible_v<Kind, K&&>) Target(K&& k)
      : kind(std::forward<K>(k)) {}  // NOLINT(google-explicit-constructor)

  friend bool operator==(const Target&, const Target&) = default;
};

// What a command would stop or remove.
struct Plan {
  std::vector<Target> targets{};     // in the order found; repeats kept
  std::vector<std::string> dirs{};   // folders the command changes into, in text order
  std::optional<Unknown> unknown{};  // the last finding that could not be listed
  // A PID source runs through sudo or doas: it sees processes that a host probe
  // without those rights cannot, so only a runner that is root itself can confirm it.
  bool elevated = false;

  // Nothing to confirm: no target and no mark.
  bool empty() const { return targets.empty() && !unknown; }

  friend bool operator==(const Plan&, const Plan&) = default;
};

// The stop and remove targets of a command for the runner's shell. Never fails.
Plan plan(std::string_view command, Shell shell);

// The commands a sh text runs that its own reading does not show, found where the
// plan follows the text: what eval or a command word held in a variable runs, text
// printed into a shell, a script the text writes and then runs, a stop named among
// another program's words. Text a program is only handed (ssh host '...') is left out.
// `reading` is the text's own sh reading.
// `unknown`, when given, tells whether some of that runs a program the never-run or
// must-ask rules guard in a way that cannot be read (os.system(cmd) beside "reboot").
// `texts`, when given, gets the shell texts those commands were read from.
danger::Parsed followed_commands(std::string_view text, const danger::Parsed& reading, bool* unknown = nullptr,
                                 std::vector<std::string>* texts = nullptr);

// The host's three-way answer about one object.
struct Absent {  // no such object: nothing to protect
  friend bool operator==(const Absent&, const Absent&) = default;
};
struct Unsure {  // the host cannot tell: refuse
  friend bool operator==(const Unsure&, const Unsure&) = default;
};
template <class T>
struct Found {
  T facts{};
  friend bool operator==(const Found&, const Found&) = default;
};
template <class T>
using Answer = std::variant<Absent, Unsure, Found<T>>;

struct ContainerFacts {
  std::string id{};                      // the full id
  std::string name{};                    // as the engine reports it, possibly with a leading "/"
  std::optional<std::string> workdir{};  // the compose working-directory label
  friend bool operator==(const ContainerFacts&, const ContainerFacts&) = default;
};

struct ProcessFacts {
  std::optional<std::string> cwd{};
  std::optional<std::string> command{};
  friend bool operator==(const ProcessFacts&, const ProcessFacts&) = default;
};

// The questions the verdict asks about this computer. The job worker answers them
// (quor_runner::guard::Local); each may block while the host looks.
class Probe {
 public:
  virtual ~Probe() = default;

  // The folder the runner serves.
  virtual std::string root() = 0;
  // The name is in the folder's set of made names.
  virtual bool made(std::string_view name) = 0;
  // The process belongs to this folder's jobs.
  virtual bool own_pid(std::uint32_t pid) = 0;
  virtual Answer<ContainerFacts> container(std::string_view name) = 0;
  // Found with the compose project label of the volume, or found without one.
  virtual Answer<std::optional<std::string>> volume_project(std::string_view name) = 0;
  // The project name the compose tool reports for the files, project directory, env
  // files, variables and folder of the target (its project is not looked at). Absent:
  // there is no compose file at all; Unsure: the tool could not be asked or gave no name.
  virtual Answer<std::string> compose_name(const Target::Compose& compose) = 0;
  // Working directories of every container of the project; none: cannot tell.
  virtual std::optional<std::vector<std::string>> project_dirs(std::string_view project) = 0;
  virtual Answer<ProcessFacts> process(std::uint32_t pid) = 0;
  // The processes that match, with every matching flag of the pattern; none: cannot tell.
  virtual std::optional<std::vector<std::uint32_t>> pattern_pids(const Target::Pattern& pattern) = 0;
  // The processes that hold the port in one of its states; none: cannot tell.
  virtual std::optional<std::vector<std::uint32_t>> port_pids(const Target::Port& port) = 0;
  // The PIDs that the file names; none: not a PID file inside the folder.
  virtual std::optional<std::vector<std::uint32_t>> pid_file(std::string_view path,
                                                             const std::vector<std::string>& dirs) = 0;
  // The runner runs as root, so its probe sees what sudo would.
  virtual bool superuser() = 0;
  // The processes of the panes, asked of the same tmux server; none: cannot tell.
  virtual std::optional<std::vector<std::uint32_t>> pane_pids(const Target::Panes& panes) = 0;
  // The package.json texts of the package in `dir` (relative to the folder, or
  // absolute; empty: the folder itself) and, with `below`, of every package in the
  // folders below it, each with its folder relative to `dir` ("" for `dir` itself).
  // Absent: there is none; Unsure: one lies outside the folder or cannot be read.
  virtual Answer<std::vector<std::pair<std::string, std::string>>> package_manifests(std::string_view dir,
                                                                                     bool below) = 0;
};

// The protection verdict: none when the command may run as far as protection goes,
// else the Korean refusal text (what was blocked, why, and what to do instead).
std::optional<std::string> judge(std::string_view command, Shell shell, Probe& probe);

// The container and volume names and ids that a successful command created, sorted
// by bytes, without repeats.
std::vector<std::string> made(std::string_view command, std::string_view output);

// The path lies at or below the root (drive and network paths compared without case).
bool under(std::string_view path, std::string_view root);
// The text names the root as a whole path component.
bool mentions(std::string_view text, std::string_view root);
// The project name a compose tool gives a folder by default.
std::string compose_default(std::string_view root);
// Wildcard match without case: "?", "*" and "[...]" classes with ranges.
bool glob(std::string_view pattern, std::string_view text);

}  // namespace quor_remote::protect
