#pragma once
// Commands that may run, but only after the user approves them: downloading and
// running at once, piping text into a shell or interpreter, changing an agent
// instruction file, running text whose content cannot be known, stopping services,
// deleting outside the folder or the whole folder, killing processes by name, and
// the commands with an external effect. Every check starts with the never-run check,
// so a never-run reason is also a must-ask reason. Pure; never fails.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor_remote/danger.hpp"
#include "quor_remote/forbidden.hpp"
#include "quor_remote/mode.hpp"

namespace quor_remote::danger {

// The must-ask check of a sh text.
std::optional<std::string> must_ask(std::string_view text);
// The same for a text whose sh reading (depth 0) is already at hand.
std::optional<std::string> must_ask(std::string_view text, const Parsed& reading);
// The same over the one reading of what the text runs, runs_of(text, reading).
std::optional<std::string> must_ask(std::string_view text, const Parsed& reading, const Runs& runs);

// The reason one command asks for approval. `windows` adds the Windows rules and
// the Windows spelling of agent file names.
std::optional<std::string> ask_reason(const Cmd& command, bool windows);

// Every (lower-cased) argument is an ignorable switch or a process-id option with
// a plain id list, and at least one id list is named ("taskkill /f /pid 1234").
bool stops_by_pid(const std::vector<std::string>& lowered);

// A comma list of decimal ids, none empty, and not the lone "0" ("12,34").
bool pid_list(std::string_view text);

// Some kill target is not a plain process id or job number: empty, "0" (the
// process group), or a name or pattern.
bool kills_by_name(const std::vector<std::string>& targets);

// After the first `skip` operands, some operand names AGENTS.md or CLAUDE.md.
bool names_agent_file(const std::vector<std::string>& operands, std::size_t skip, bool windows);

}  // namespace quor_remote::danger

namespace quor_remote {

// The must-ask check in the runner's shell dialect.
std::optional<std::string> must_ask_in(std::string_view text, Shell shell);
// The same for a text whose reading in that shell, parsed(text, shell), is already
// at hand.
std::optional<std::string> must_ask_in(std::string_view text, Shell shell, const danger::Parsed& reading);
// The same over the shared readings of a decision, decision_reading(text, shell).
std::optional<std::string> must_ask_in(std::string_view text, Shell shell, const DecisionReading& reading);

// Some "|" (not part of "||") feeds the next program call, a shell or interpreter
// that is not given its program on the command line.
bool pipes_into_interpreter(std::string_view text);

// The first program call that downloads to a file is followed by a call that runs
// something (a shell or interpreter with an operand, chmod +x, "./program").
bool download_then_run(std::string_view text);

// A parsed Windows command whose alias also names a program of its own ("sc",
// "where", "curl", "wget", "sort"), renamed to that program; otherwise nothing.
std::optional<danger::Cmd> alias_command(const danger::Cmd& command);

}  // namespace quor_remote
