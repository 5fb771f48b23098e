// The plan of a sh text: its pipelines and stages, the variables, aliases and eval
// texts that make command words, the texts it hands to shells and programs, and which
// reader each command it runs goes to.
#include "quor_remote/protect_detail.hpp"

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor_remote/danger.hpp"
#include "quor_remote/effects.hpp"
#include "quor_remote/handed.hpp"
#include "quor_remote/must_ask.hpp"
#include "quor_remote/policy_text.hpp"
#include "quor_remote/sh_words.hpp"
#include "quor_remote/stop_words.hpp"
#include "quor_remote/unicode.hpp"
#include "quor_remote/wrappers.hpp"
#include "quor_remote/written.hpp"

namespace quor_remote::protect::detail {

namespace {

Pipelines split_pipelines(std::string_view text) {
  std::u32string chars = unicode::decode(text);
  Pipelines out;
  Words pipeline;
  std::u32string stage;
  auto end_stage = [&]() {
    auto encoded = unicode::encode(stage);
    if (!unicode::trim(encoded).empty()) pipeline.push_back(std::move(encoded));
    stage.clear();
  };
  auto end_pipeline = [&](bool background) {
    end_stage();
    if (!pipeline.empty()) {
      out.list.push_back(std::move(pipeline));
      out.background.push_back(background);
    }
    pipeline.clear();
  };
  char32_t quote = 0;
  std::size_t depth = 0;
  bool backquote = false;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    char32_t c = chars[i];
    if (c == U'\\') {
      stage += c;
      if (i + 1 < chars.size()) stage += chars[++i];
      continue;
    }
    if (quote != 0) {
      if (c == quote) quote = 0;
      stage += c;
      continue;
    }
    if (c == U'\'' || c == U'"') {
      quote = c;
      stage += c;
      continue;
    }
    if (c == U'(') ++depth;
    if (c == U')' && depth > 0) --depth;
    if (c == U'`') backquote = !backquote;
    if (depth > 0 || backquote) {
      stage += c;
      continue;
    }
    char32_t after = i + 1 < chars.size() ? chars[i + 1] : 0;
    if (c == U'\n' || c == U';') {
      end_pipeline(false);
    } else if (c == U'&') {
      if (after == U'&') {
        end_pipeline(false);
        ++i;
      } else if ((i > 0 && (chars[i - 1] == U'<' || chars[i - 1] == U'>')) || after == U'>') {
        stage += c;
      } else {
        end_pipeline(true);
      }
    } else if (c == U'|') {
      if (after == U'|') {
        end_pipeline(false);
        ++i;
      } else {
        if (after == U'&') ++i;
        end_stage();
      }
    } else {
      stage += c;
    }
  }
  end_pipeline(false);
  return out;
}

}  // namespace

// The plan follows eval texts and aliases itself, where they are run, so the commands
// the reader takes out of them at the place they are written are left out here.
std::vector<Cmd> read_sh(std::string_view text) {
  danger::Parsed p;
  danger::parse(text, 0, p);
  std::erase_if(p.cmds, [](const Cmd& c) { return c.handed; });
  return std::move(p.cmds);
}

namespace {

// Commands that never write a file (output redirections are looked at on their own).
bool leaves_files(std::string_view name) {
  return is_one_of(name, {"kill", "cat",  "rm",   "test", "[",     "[[",     "ls",    "echo",  "printf",  "sleep",
                          "wait", "true", "false", ":",   "grep",  "egrep",  "fgrep", "head",  "tail",    "wc",
                          "cut",  "tr",   "uniq",  "stat", "cd",   "pushd",  "popd",  "pgrep", "pidof",   "lsof",
                          "ps",   "pkill", "killall", "for", "exit", "set",  "shift", "break", "continue", "return",
                          "local", "export"});
}

bool quiet_target(std::string_view t) {
  return is_one_of(t, {"/dev/null", "/dev/stdout", "/dev/stderr", "/dev/tty"}) || t.starts_with("/dev/fd/");
}

// The stage may write a file: an output redirection or a command that can.
bool may_write(const danger::Parsed& stage) {
  const auto& p = stage;
  if (std::any_of(p.targets.begin(), p.targets.end(), [](const std::string& t) { return !quiet_target(t); }))
    return true;
  return std::any_of(p.cmds.begin(), p.cmds.end(), [](const Cmd& c) { return !leaves_files(c.name); });
}

// Loops, functions and brace groups run parts of a text again or later than they
// stand: any part may then run before any other.
bool reordered(std::string_view text) {
  for (std::size_t at = text.find('{'); at != std::string_view::npos; at = text.find('{', at + 1))
    if (at == 0 || text[at - 1] != '$') return true;
  if (text.find("()") != std::string_view::npos) return true;
  PlainWords walk{text};
  while (auto w = plain_words_step(walk))
    if (is_one_of(*w, {"do", "done", "while", "until", "function", "select"})) return true;
  return false;
}

}  // namespace

std::string_view skip_space(std::string_view s) {
  std::size_t at = 0;
  while (at < s.size()) {
    auto step = unicode::next(s, at);
    if (!unicode::is_white_space(step.cp)) break;
    at += step.len;
  }
  return s.substr(at);
}

namespace {

// Every mention of the variable in the text only reads it as "$NAME" or "${NAME}".
bool only_read(std::string_view text, std::string_view name) {
  for (auto at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
    auto end = at + name.size();
    if ((at > 0 && ident_char(text[at - 1])) || (end < text.size() && ident_char(text[end]))) continue;
    bool plain = at > 0 && text[at - 1] == '$';
    bool braced = at > 1 && text[at - 1] == '{' && text[at - 2] == '$' && end < text.size() && text[end] == '}';
    if (!plain && !braced) return false;
  }
  return true;
}

}  // namespace

// The stage may give the variable a value: "NAME=", "NAME+=", "NAME[" or a command
// that sets the variables it names (read, printf -v, declare, ...).
bool sets_variable(std::string_view stage, std::string_view name) {
  if (only_read(stage, name)) return false;
  for (auto at = stage.find(name); at != std::string_view::npos; at = stage.find(name, at + 1)) {
    auto end = at + name.size();
    if ((at > 0 && ident_char(stage[at - 1])) || (end < stage.size() && ident_char(stage[end]))) continue;
    auto rest = stage.substr(end);
    if (rest.starts_with('=') || rest.starts_with("+=") || rest.starts_with('[')) return true;
  }
  for (const auto& c : read_sh(stage))
    if (is_one_of(c.name, {"read", "mapfile", "readarray", "printf", "declare", "typeset", "local", "export",
                           "readonly", "let", "getopts", "unset"}))
      return true;
  return false;
}

std::optional<std::string> input_file(std::string_view stage) {
  std::optional<std::string> out;
  char quote = 0;
  for (std::size_t i = 0; i < stage.size(); ++i) {
    char c = stage[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      continue;
    }
    if (c != '<') continue;
    char next = i + 1 < stage.size() ? stage[i + 1] : '\0';
    // <(...) is a file of its own; <&3 and 3< read another descriptor.
    if (next == '(' || next == '&' || (i > 0 && stage[i - 1] >= '1' && stage[i - 1] <= '9')) continue;
    if (next == '<') return std::string();  // a here-document or a here-string
    auto j = i + 1;
    if (next == '>') ++j;
    while (j < stage.size() && (stage[j] == ' ' || stage[j] == '\t')) ++j;
    auto end = j;
    while (end < stage.size() && std::string_view(" \t\n;&|<>()").find(stage[end]) == std::string_view::npos) {
      if (stage[end] == '\'' || stage[end] == '"') {
        auto close = stage.find(stage[end], end + 1);
        end = close == std::string_view::npos ? stage.size() : close + 1;
      } else {
        ++end;
      }
    }
    auto word = stage.substr(j, end - j);
    out = dynamic_word(word) || word.empty() ? std::string() : strip_quotes(word);
    i = end - 1;
  }
  return out;
}

void gather_dirs(const std::vector<Cmd>& cmds, std::initializer_list<std::string_view> names, Builder& b) {
  for (const auto& c : cmds) {
    if (!is_one_of(c.name, names)) continue;
    auto first = std::find_if(c.args.begin(), c.args.end(), [](const std::string& w) { return !dash_word(w); });
    if (first != c.args.end()) b.plan.dirs.push_back(*first);
  }
}

// The command may stop something that needs confirming: it is a stop, or it names
// one among words that it may run.
bool may_stop(const Cmd& cmd) {
  if (stop_name(cmd.name)) return true;
  if (cmd.name == "tmux" && tmux_kills(cmd)) return true;
  if (stop_words::leaves_unrun(cmd)) return false;
  return std::any_of(cmd.args.begin(), cmd.args.end(),
                     [](const std::string& w) { return stop_words::held(w, Shell::Sh); });
}

namespace {

// The program word is made by the shell: a variable, a substitution.
bool computed_name(std::string_view n) {
  return n.find('$') != std::string_view::npos || n.find('`') != std::string_view::npos ||
         n.find(kEllipsis) != std::string_view::npos;
}

void plan_sh_into(std::string_view text, Builder& b, std::size_t nest, bool mention);
void dispatch(const Cmd& cmd, const Spot& at, Context& ctx, Builder& b, bool named = false);

// The processes cannot be known in advance, unless the text is only handed over.
void unknown(const Context& ctx, Builder& b) {
  if (!ctx.mention) b.mark(Unknown::Processes);
}

bool names_stop(std::string_view text, const Context& ctx) {
  stop_words::Tally names;
  stop_words::count_names(text, ctx.census, names);
  return !names.empty();
}

// Plans a text that a shell runs one level deeper; a text past the depth that names a
// stop cannot be placed.
void run_text(std::string_view text, Context& ctx, Builder& b, bool mention) {
  if (ctx.nest < kMaxNest)
    plan_sh_into(text, b, ctx.nest + 1, mention);
  else if (names_stop(text, ctx))
    b.mark(Unknown::Processes);
}

// What program code runs: the command lines it hands to a shell and its kill calls.
void plan_code(std::string_view code, stop_words::Lang lang, Context& ctx, Builder& b) {
  auto run = stop_words::in_code(code, lang);
  for (const auto& t : run.runs) run_text(t, ctx, b, ctx.mention);
  for (const auto& t : run.kills) run_text(t, ctx, b, ctx.mention);
  if (b.found != nullptr && !ctx.mention)
    for (const auto& t : run.asked) run_text(t, ctx, b, false);
  if (run.unknown) b.mark(Unknown::Processes);
  if (run.guarded_unknown && b.found != nullptr && !ctx.mention) b.found_unknown = true;
}

// Runs `words` in place of `cmd`, in its place in the text. `named`: the words were
// found among the arguments of another program.
void run_words(Words words, const Cmd& cmd, const Spot& at, Context& ctx, Builder& b, bool named = false) {
  if (ctx.nest >= kMaxNest) {
    unknown(ctx, b);
    return;
  }
  // The words may start with wrappers (sudo, nohup, xargs) that the reader passes over.
  danger::Parsed as;
  danger::push_command(std::move(words), 0, as);
  if (b.found != nullptr && !ctx.mention) b.found->cmds.insert(b.found->cmds.end(), as.cmds.begin(), as.cmds.end());
  ++ctx.nest;
  for (auto& c : as.cmds) {
    c.via_xargs = c.via_xargs || cmd.via_xargs;
    dispatch(c, at, ctx, b, named);
  }
  --ctx.nest;
}

// The commands that find runs: with the files it finds they stop what cannot be known
// in advance; without them they run as written.
void find_execs(const Cmd& cmd, const Spot& at, Context& ctx, Builder& b) {
  const auto& a = cmd.args;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!is_one_of(a[i], {"-exec", "-execdir", "-ok", "-okdir"})) {
      own(ctx, a[i]);  // a test of the files, a name to look for
      continue;
    }
    Words words;
    for (++i; i < a.size() && a[i] != ";" && a[i] != "+"; ++i) words.push_back(a[i]);
    if (std::none_of(words.begin(), words.end(), [](const std::string& w) { return w.find("{}") != std::string::npos; })) {
      run_words(std::move(words), cmd, at, ctx, b);
      continue;
    }
    for (const auto& w : words) own(ctx, w);
    danger::Parsed run;
    danger::push_command(std::move(words), 0, run);
    for (const auto& c : run.cmds)
      if (may_stop(c))
        b.mark(c.name == "docker" || c.name == "docker-compose" ? Unknown::Containers : Unknown::Processes);
  }
}

// Runs `value` (the words of an alias or a variable) in place of the command word.
void run_as(std::string_view value, const Cmd& cmd, const Spot& at, Context& ctx, Builder& b) {
  auto words = plain_words(value);
  if (words.empty()) return;
  words.insert(words.end(), cmd.args.begin(), cmd.args.end());
  run_words(std::move(words), cmd, at, ctx, b);
}

// The value of an assignment: up to the first white space outside quotes, quotes
// removed ("'sudo kill' x" -> "sudo kill"). The shell splits it again where it is used.
std::string assigned_word(std::string_view text) {
  std::string out;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && quote != '\'' && i + 1 < text.size() &&
        (quote == 0 || std::string_view("\"\\$`").find(text[i + 1]) != std::string_view::npos)) {
      out += text[++i];
    } else if (quote != 0) {
      if (c == quote)
        quote = 0;
      else
        out += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == ' ' || c == '\t' || c == '\n') {
      break;
    } else {
      out += c;
    }
  }
  return out;
}

const Assigned& assignments(const std::string& name, Context& ctx, Builder& b) {
  if (auto known = ctx.assigned.find(name); known != ctx.assigned.end()) return known->second;
  Assigned out;
  for (const auto& stages : ctx.pipes.list) {
    for (const auto& stage : stages) {
      if (!b.charge(stage.size() / 16 + 1)) {
        out.runtime = true;
        return ctx.assigned[name] = out;
      }
      auto s = unicode::ascii_lower(skip_space(stage));
      for (std::string_view head : {"export ", "local ", "readonly ", "declare ", "typeset "})
        if (s.starts_with(head)) s = std::string(skip_space(std::string_view(s).substr(head.size())));
      // ${NAME:=WORD} and ${NAME=WORD} give the variable a value where they stand.
      for (const std::string op : {":=", "="}) {
        auto key = "${" + name + op;
        if (auto at = s.find(key); at != std::string::npos) {
          auto value = std::string_view(s).substr(at + key.size());
          out.values.push_back(assigned_word(value.substr(0, value.find('}'))));
          out.set = true;
          break;
        }
      }
      if (s.starts_with(name + "=")) {
        out.values.push_back(assigned_word(std::string_view(s).substr(name.size() + 1)));
        out.set = true;
      } else if (s.starts_with("for " + name + " in ")) {
        for (auto& w : plain_words(std::string_view(s).substr(name.size() + 8))) out.values.push_back(std::move(w));
        out.set = true;
      } else if (sets_variable(s, name)) {
        out.runtime = true;
      }
    }
  }
  return ctx.assigned[name] = std::move(out);
}

// More spellings of one word or text than this are not followed.
constexpr std::size_t kMaxSpellings = 16;

// The spellings of `text` with every "$NAME" and "${NAME}" that the text assigns
// replaced by each value it assigns. `whole`: a command word, in which every reference
// must be such a one (none otherwise); elsewhere the other references stay as they
// are. None when there would be too many spellings.
std::optional<Words> spell_variables(std::string_view text, Context& ctx, Builder& b, bool whole) {
  Words made{std::string()};
  std::size_t i = 0;
  while (i < text.size()) {
    auto dollar = text.find('$', i);
    auto literal = text.substr(i, dollar == std::string_view::npos ? std::string_view::npos : dollar - i);
    for (auto& m : made) m.append(literal);
    if (dollar == std::string_view::npos) break;
    std::size_t end = dollar + 1;
    std::string name;
    if (end < text.size() && text[end] == '{') {
      auto close = text.find('}', end);
      if (close != std::string_view::npos) {
        name = ident_prefix(text.substr(end + 1, close - end - 1));
        if (name.size() != close - end - 1) name.clear();
        end = close + 1;
      }
    } else {
      name = ident_prefix(text.substr(end));
      end += name.size();
    }
    const Assigned* found = nullptr;
    // eval or source may give a command word any value; other texts are only followed
    // further with the values that can be known.
    if (!name.empty() && !(name[0] >= '0' && name[0] <= '9') && !(whole && ctx.hidden_setters)) {
      found = &assignments(unicode::ascii_lower(name), ctx, b);
      if (found->runtime || !found->set) found = nullptr;
    }
    if (found == nullptr) {
      if (whole) return std::nullopt;
      for (auto& m : made) m.append(text.substr(dollar, name.empty() ? 1 : end - dollar));
      i = name.empty() ? dollar + 1 : end;
      continue;
    }
    if (made.size() * found->values.size() > kMaxSpellings) return std::nullopt;
    Words next;
    for (const auto& m : made)
      for (const auto& v : found->values) next.push_back(m + v);
    made = std::move(next);
    i = end;
  }
  return made;
}

// A shell that reads the value as text finds more than plain words in it: pipes,
// lists, redirections, quoting, escapes.
bool text_syntax(std::string_view v) { return v.find_first_of(";&|<>()`'\"\\\n") != std::string_view::npos; }

// Follows a text that a shell runs in the command's place (eval's words, a package
// runner's script) or that a program is handed and may give to a shell (`mention`),
// with the text's own variables put into it.
void follow_text(std::string_view text, Context& ctx, Builder& b, bool mention) {
  mention = mention || ctx.mention;
  if (ctx.nest >= kMaxNest) {
    if (!mention || names_stop(text, ctx)) b.mark(Unknown::Processes);
    return;
  }
  auto spelled = spell_variables(text, ctx, b, false);
  if (!spelled) {
    if (!mention) b.mark(Unknown::Processes);
    return;
  }
  for (const auto& t : *spelled) plan_sh_into(t, b, ctx.nest + 1, mention);
}

// A command word held in a variable runs what the text puts into the variable.
void variable_command(const Cmd& cmd, const Spot& at, Context& ctx, Builder& b) {
  std::string_view word = cmd.name;  // lowered by program_name
  Words values;
  std::string name;
  if (word == danger::kPlaceholder) {
    // "$(which node)": the program that which names; anything else prints any name.
    for (std::size_t i = 0; i < at.stage_cmds.size(); ++i) {
      if (i == at.cmd) continue;
      const auto& inner = at.stage_cmds[i];
      if (inner.name != "which") {
        unknown(ctx, b);
        return;
      }
      for (const auto& a : inner.args)
        if (!dash_word(a)) values.push_back(a);
    }
    for (const auto& v : values) run_as(v, cmd, at, ctx, b);
    if (values.empty()) unknown(ctx, b);
    return;
  }
  // "$@" and "$*" run the words the text last gave the positional parameters
  // (set -- rm -rf x; "$@").
  if (word == "$@" || word == "$*" || word == "${@}" || word == "${*}") {
    std::optional<std::string> set;
    for (std::size_t p = 0; p <= at.pipeline && p < ctx.pipes.list.size(); ++p)
      for (const auto& stage : ctx.pipes.list[p]) {
        auto words = plain_words(skip_space(stage));
        if (words.empty() || words.front() != "set") continue;
        std::size_t k = 1;
        while (k < words.size() && words[k] != "--" && dash_word(words[k])) ++k;
        if (k < words.size() && words[k] == "--") ++k;
        std::string value;
        for (; k < words.size(); ++k) {
          if (!value.empty()) value += ' ';
          value += check_util::sh_quoted(words[k]);
        }
        set = value;
      }
    if (set && !set->empty()) run_as(*set, cmd, at, ctx, b);
    else if (set) return;
    else unknown(ctx, b);
    return;
  }
  if (word.starts_with("${") && word.ends_with('}')) {
    auto inner = word.substr(2, word.size() - 3);
    name = ident_prefix(inner);
    auto rest = inner.substr(name.size());
    for (std::string_view op : {":-", ":=", "-", "="}) {
      if (rest.starts_with(op)) {
        values.emplace_back(rest.substr(op.size()));
        rest = {};
        break;
      }
    }
    if (!rest.empty()) name.clear();
  } else if (word.starts_with('$')) {
    name = ident_prefix(word.substr(1));
    if (name.size() + 1 != word.size()) name.clear();
  }
  if (name.empty() && word.find(danger::kPlaceholder) == std::string_view::npos &&
      word.find('`') == std::string_view::npos) {
    // Put together from variables and text ("${k}ll", "$a$b"): each spelling runs.
    auto spelled = spell_variables(word, ctx, b, true);
    if (!spelled) {
      unknown(ctx, b);
      return;
    }
    for (const auto& v : *spelled) {
      if (computed_name(v)) {
        unknown(ctx, b);
        return;
      }
    }
    for (const auto& v : *spelled) run_as(v, cmd, at, ctx, b);
    return;
  }
  if (name.empty() || (name[0] >= '0' && name[0] <= '9') || ctx.hidden_setters) {
    unknown(ctx, b);
    return;
  }
  const auto& assigned = assignments(name, ctx, b);
  if (assigned.runtime) {
    // read, printf -v, mapfile and the like: set at run time.
    unknown(ctx, b);
    return;
  }
  values.insert(values.end(), assigned.values.begin(), assigned.values.end());
  for (const auto& v : values) {
    if (computed_name(v) || v.find('(') != std::string::npos) {
      unknown(ctx, b);
      return;
    }
  }
  if (!assigned.set && values.empty()) {
    // Set by the environment the runner gives; it may still start a shell script.
    for (std::size_t i = 0; i + 1 < cmd.args.size(); ++i)
      if (short_option(cmd.args[i]) && cmd.args[i].find('c') != std::string::npos) {
        own(ctx, cmd.args[i + 1]);
        run_text(cmd.args[i + 1], ctx, b, ctx.mention);
        break;
      }
    return;
  }
  for (const auto& v : values) {
    run_as(v, cmd, at, ctx, b);
    // A shell the value is handed to (sh -c "$CMD") reads it as text.
    if (text_syntax(v)) {
      own(ctx, v);
      follow_text(v, ctx, b, false);
    }
  }
}

// A debugger told to kill stops the process it attaches to (gdb -p PID -ex kill,
// lldb -p PID -o 'process kill'); the process it starts itself is its own.
void debugger(const Cmd& cmd, const Spot& at, Context& ctx, Builder& b) {
  const auto& a = cmd.args;
  // What the debugger hands to a shell (-ex 'shell CMD', -ex '!CMD', lldb's
  // 'platform shell CMD') runs like any shell text.
  for (std::size_t i = 0; i + 1 < a.size(); ++i) {
    if (!is_one_of(a[i], {"-ex", "--ex", "-eval-command", "--eval-command", "-iex", "-o", "--one-line", "-O",
                          "--one-line-before-file"}))
      continue;
    if (auto text = wrappers::escaped_shell(a[i + 1], true)) follow_text(*text, ctx, b, false);
  }
  if (std::none_of(a.begin(), a.end(), [](const std::string& w) { return stop_words::held(w, Shell::Sh); })) return;
  Words pids;
  Words operands;
  // The pid of an attach command ("attach 5", "process attach -p 5").
  auto attach = [&pids](std::string_view line) {
    auto words = plain_words(line);
    auto at_word = std::find_if(words.begin(), words.end(), [](const std::string& w) { return w == "attach"; });
    if (at_word == words.end()) return;
    for (auto w = at_word + 1; w != words.end(); ++w) {
      if (*w == "-p" || *w == "--pid") continue;
      if (!dash_word(*w)) {
        pids.push_back(*w);
        return;
      }
    }
  };
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::string_view w = a[i];
    auto eq = w.find('=');
    auto option = w.substr(0, eq);
    std::optional<std::string> value;
    if (eq != std::string_view::npos && option.starts_with('-')) value = std::string(w.substr(eq + 1));
    auto take = [&]() -> std::string {
      if (value) return *value;
      return i + 1 < a.size() ? a[++i] : std::string();
    };
    if (w == "--args") {
      // The program it starts, with its own arguments.
      if (i + 1 < a.size()) run_words(Words(a.begin() + static_cast<std::ptrdiff_t>(i) + 1, a.end()), cmd, at, ctx, b, true);
      break;
    }
    if (is_one_of(option, {"-p", "-pid", "--pid", "--attach-pid"})) {
      pids.push_back(take());
    } else if (is_one_of(option, {"-ex", "--ex", "-eval-command", "--eval-command", "-iex", "-o", "--one-line", "-O",
                                  "--one-line-before-file"})) {
      attach(take());
    } else if (is_one_of(option, {"-x", "-ix", "-cd", "--cd", "-d", "--directory", "-s", "--symbols", "-e", "--exec",
                                  "-se", "-c", "--core", "-core", "-tty", "--tty", "-b", "-l", "-D", "--data-directory",
                                  "-n", "--attach-name", "-f", "--file", "-s", "--source"})) {
      take();
    } else if (!dash_word(w)) {
      operands.emplace_back(w);
    }
  }
  // gdb PROGRAM PID
  if (cmd.name == "gdb" && operands.size() >= 2 && !operands[1].empty() && digits_only(operands[1]))
    pids.push_back(operands[1]);
  for (const auto& p : pids) kill_operand(p, at, ctx, b);
}

// A stop named among the words of a program that may run them (uv run kill 5,
// systemd-run --scope pkill node) is planned as the command it begins; the texts a
// program may hand to a shell (tmux new 'sleep 1; kill 5') are followed as shell text.
void named_stops(const Cmd& cmd, const Spot& at, Context& ctx, Builder& b) {
  // In a text only handed over, a program word may be a piece of prose or code.
  if (ctx.mention) own(ctx, cmd.name);
  const auto& a = cmd.args;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto& w = a[i];
    // A message for people, unless a stop program follows -m (unshare -m kill 5: -m
    // is no message option there).
    if (stop_words::message_option(w) && i + 1 < a.size() && (w != "-m" || stop_words::named(a[i + 1]).empty())) {
      own_word(ctx, a[++i]);
      continue;
    }
    auto stop = stop_words::named(w);
    // The program's own subcommand stops nothing the plan confirms; what the
    // must-ask rules collect still holds it as a stop, and so they may ask.
    if (i == 0 && b.found == nullptr && stop_subcommand(cmd.name, w)) {
      own_word(ctx, w);
      continue;
    }
    // The value of an option or a setting (--exec=kill, alias.x=!kill) starts as well.
    auto value = stop.empty() ? stop_words::value_named(w) : std::string();
    if (!stop.empty() || !value.empty() || wrappers::feeds_arguments(danger::program_name(w))) {
      if (!b.charge(a.size() - i)) return;
      Words words(a.begin() + static_cast<std::ptrdiff_t>(i), a.end());
      // The program a package word stands for: fkill-cli@8 runs fkill.
      if (!stop.empty() || !value.empty()) words.front() = stop.empty() ? value : stop;
      run_words(std::move(words), cmd, at, ctx, b, true);
      return;
    }
    // A stop behind a character a program cuts at (ProxyCommand=kill 5, exec=kill 5):
    // the program runs the rest.
    auto cut = stop_words::cut_stop(unicode::ascii_lower(w));
    // Behind white space or an operator it is shell text, followed as such below.
    if (cut && std::string_view(" \t\n;&|()").find(w[*cut - 1]) != std::string_view::npos) cut.reset();
    // git's -c settings that run shell text are read as commands of their own already;
    // the others are data.
    if (cmd.name == "git" && i > 0 && a[i - 1] == "-c") {
      own_word(ctx, w);
      continue;
    }
    if (cut) {
      own_word(ctx, w);
      follow_text(std::string_view(w).substr(*cut), ctx, b, ctx.mention);
      continue;
    }
    // Collecting what runs, the same for the programs the other rules guard (vim -c
    // '!reboot', ssh -o ProxyCommand='rm -rf ~').
    if (b.found != nullptr && !ctx.mention)
      if (auto g = stop_words::cut_guarded(w)) {
        follow_text(std::string_view(w).substr(*g), ctx, b, false);
        continue;
      }
    if (shell_syntax(w)) {
      own(ctx, w);
      follow_text(w, ctx, b, true);
    }
  }
}

// What a program that only reads its arguments runs of them after all: texts it runs
// as shell commands, awk programs whose calls run commands.
void unrun_parts(const stop_words::Unrun& unrun, Context& ctx, Builder& b) {
  for (const auto& t : unrun.shell) follow_text(t, ctx, b, false);
  for (const auto& code : unrun.code) {
    auto run = stop_words::in_code(code, stop_words::Lang::Awk);
    for (const auto& t : run.runs) run_text(t, ctx, b, ctx.mention);
    if (b.found != nullptr && !ctx.mention)
      for (const auto& t : run.asked) run_text(t, ctx, b, false);
    if (run.unknown) b.mark(Unknown::Processes);
    if (run.guarded_unknown && b.found != nullptr && !ctx.mention) b.found_unknown = true;
    // A command the program makes at run time may be one of the values it is given.
    if (run.computed)
      for (const auto& v : unrun.values) follow_text(v, ctx, b, false);
  }
  if (unrun.unknown) b.mark(Unknown::Processes);
}

// npm pkg set scripts.NAME=VALUE (and npm set-script NAME VALUE): the script runs
// whenever the package's scripts are run, so its text is planned where it is set.
bool sets_scripts(const Cmd& cmd, Context& ctx, Builder& b) {
  const auto& a = cmd.args;
  if (cmd.name != "npm") return false;
  auto sub = std::find_if(a.begin(), a.end(), [](const std::string& w) { return !dash_word(w); });
  if (sub == a.end()) return false;
  Words values;
  if (*sub == "set-script" && sub + 2 < a.end()) {
    ctx.set_scripts.push_back(*(sub + 1));
    values.push_back(*(sub + 2));
  } else if (*sub == "pkg" && sub + 1 < a.end() && (*(sub + 1) == "set" || *(sub + 1) == "delete")) {
    for (auto w = sub + 2; w < a.end(); ++w) {
      if (!w->starts_with("scripts.")) continue;
      auto eq = w->find('=');
      ctx.set_scripts.push_back(w->substr(8, eq == std::string::npos ? std::string::npos : eq - 8));
      if (eq != std::string::npos) values.push_back(w->substr(eq + 1));
    }
  } else {
    return false;
  }
  own(ctx, command_text(cmd));
  for (const auto& v : values) follow_text(v, ctx, b, false);
  return true;
}

// A package script run by name (npm run stop, yarn test, pnpm -r build): planned from
// the folder's package.json when the verdict asks the host for it.
bool runs_script(const Cmd& cmd, const Spot& at, Context& ctx, Builder& b) {
  auto run = package_script(cmd);
  if (!run) return false;
  own(ctx, command_text(cmd));
  if (ctx.compose.dir_unknown || ctx.manifest_written) {
    b.mark(Unknown::Processes);
    b.scripts_unknown = true;
    return true;
  }
  auto dir = ctx.compose.dir;
  if (run->dir) dir = dir && !run->dir->starts_with('/') ? *dir + "/" + *run->dir : *run->dir;
  bool here = std::find(ctx.set_scripts.begin(), ctx.set_scripts.end(), run->name) != ctx.set_scripts.end();
  b.add(Target::Script{run->name, dir, run->workspaces, !here && !run->program, run->args});
  // yarn tsc: a program of that name when the package has no such script.
  if (run->program) run_words(std::move(*run->program), cmd, at, ctx, b);
  return true;
}

// start-stop-daemon: with -K/--stop it stops the processes its options match (a PID
// file, a process id, a process name; an executable, a user or a parent cannot be
// confirmed); otherwise it starts the program of -x/--exec or -a/--startas with the
// words after "--".
void start_stop_daemon(const Cmd& cmd, const Spot& at, Context& ctx, Builder& b) {
  const auto& a = cmd.args;
  bool stop = false;
  bool matched = false;
  std::optional<std::string> program;
  Words words;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto& w = a[i];
    if (w == "--") {
      words.assign(a.begin() + static_cast<std::ptrdiff_t>(i) + 1, a.end());
      break;
    }
    auto eq = w.find('=');
    std::string option = w.starts_with("--") ? w.substr(0, eq) : w.substr(0, std::min<std::size_t>(w.size(), 2));
    auto value = [&]() -> std::string {
      if (w.starts_with("--")) return eq != std::string::npos ? w.substr(eq + 1) : (i + 1 < a.size() ? a[++i] : "");
      return w.size() > 2 ? w.substr(2) : (i + 1 < a.size() ? a[++i] : "");
    };
    if (option == "-K" || option == "--stop") {
      stop = true;
    } else if (option == "-p" || option == "--pidfile") {
      matched = true;
      b.add(Target::PidFile{value()});
    } else if (option == "--pid") {
      matched = true;
      if (auto pid = sh_pid(value())) b.add(Target::Pid{*pid});
      else b.mark(Unknown::Processes);
    } else if (option == "-n" || option == "--name") {
      matched = true;
      auto name = value();
      Target::Pattern p;
      p.pattern = name;
      p.exact = true;
      b.add(std::move(p));
      if (dynamic_word(name)) b.mark(Unknown::Processes);
    } else if (option == "-x" || option == "--exec" || option == "-a" || option == "--startas") {
      auto v = value();
      if (option == "-x" || option == "--exec") matched = true;
      if (!program || option == "-a" || option == "--startas") program = v;
    } else if (is_one_of(option, {"-u", "--user", "--ppid"})) {
      matched = true;
      value();
      b.mark(Unknown::Processes);
    } else if (is_one_of(option, {"-s", "--signal", "-R", "--retry", "-N", "--nicelevel", "-c", "--chuid", "-r",
                                  "--chroot", "-d", "--chdir", "-g", "--group", "-k", "--umask", "-P", "--procsched",
                                  "-I", "--iosched", "--notify-timeout", "--output", "-O"})) {
      value();
    }
  }
  if (stop) {
    // Without anything to match it stops nothing; the program refuses to run.
    if (!matched && !ctx.mention) b.mark(Unknown::Processes);
    if (std::any_of(a.begin(), a.end(), [](const std::string& w) { return w == "-x" || w.starts_with("--exec"); }))
      b.mark(Unknown::Processes);
    return;
  }
  if (!program) return;
  words.insert(words.begin(), *program);
  run_words(std::move(words), cmd, at, ctx, b, true);
}

void dispatch(const Cmd& cmd, const Spot& at, Context& ctx, Builder& b, bool named) {
  const auto& n = cmd.name;
  // The output of a substitution the outer shell made, standing in the text of a
  // script it hands on (sh -c "kill $(lsof -ti:3000)"), is no command.
  if (n == kEllipsis && cmd.args.empty()) return;

  // Found among another program's words, or in a text handed over: without any
  // operand it may be no command at all.
  const bool quiet = named || ctx.mention;
  // The command may begin at a later word, past an option parallel does not know.
  bool shifted = cmd.via_xargs && stops_past_unknown_option(cmd) && past_unknown_parallel_option(cmd, ctx.started);
  if (shifted) b.mark(Unknown::Processes);
  // A program word the shell makes of braces: {kill,5} runs kill 5.
  if (n.find('{') != std::string::npos && !computed_name(n)) {
    auto words = stop_words::brace_words(n);
    if (words.size() > 1) {
      for (const auto& a : cmd.args)
        for (auto& w : stop_words::brace_words(a)) words.push_back(std::move(w));
      run_words(std::move(words), cmd, at, ctx, b, named);
      return;
    }
  }
  // A pattern the shell completes from the files it finds (/bin/k?ll): the stop
  // program it can only complete to, or one of several.
  if (auto stops = stop_words::completions(n); !stops.empty()) {
    if (stops.size() == 1) {
      Cmd completed = cmd;
      completed.name = stops.front();
      dispatch(completed, at, ctx, b, named);
    } else {
      own(ctx, command_text(cmd));
      b.mark(Unknown::Processes);
    }
    return;
  }
  // A program word a program cuts before a stop's name and runs the rest of (vim's
  // "!kill 5", ssh's ProxyCommand=kill 5, tar's exec=kill 5).
  if (b.found != nullptr && !ctx.mention && !stop_words::is_guarded(n) && !computed_name(n))
    if (auto g = stop_words::cut_guarded(n)) {
      Words words{n.substr(*g)};
      words.insert(words.end(), cmd.args.begin(), cmd.args.end());
      run_words(std::move(words), cmd, at, ctx, b, true);
      return;
    }
  if (stop_words::named(n).empty() && !computed_name(n))
    if (auto cut = stop_words::cut_stop(n)) {
      own(ctx, n.substr(0, *cut));
      Words words{n.substr(*cut)};
      words.insert(words.end(), cmd.args.begin(), cmd.args.end());
      run_words(std::move(words), cmd, at, ctx, b, true);
      return;
    }
  if (auto alias = ctx.aliases.find(n); alias != ctx.aliases.end()) {
    run_as(alias->second, cmd, at, ctx, b);
    // The shell reads an alias's value as text: its pipes, lists and quoting count.
    if (text_syntax(alias->second)) follow_text(alias->second, ctx, b, false);
    return;
  }
  if (computed_name(n)) {
    variable_command(cmd, at, ctx, b);
    return;
  }
  if (n == "eval") {
    std::string text;
    for (const auto& a : cmd.args) text += a + " ";
    own(ctx, text);
    follow_text(text, ctx, b, false);
    return;
  }
  if (sets_scripts(cmd, ctx, b) || runs_script(cmd, at, ctx, b)) return;
  if (auto run = package_run(cmd)) {
    if (!run->script) {
      // The runner's own words before the program (a package to install) are data.
      if (ctx.counting) {
        stop_words::Tally rest;
        stop_words::Tally started;
        stop_words::count_names(command_text(cmd), ctx.census, rest);
        std::string words;
        for (const auto& w : run->words) words += w + " ";
        stop_words::count_names(words, ctx.census, started);
        for (const auto& [name, k] : rest) ctx.owned[name] += k - std::min(k, started[name]);
      }
      run_words(std::move(run->words), cmd, at, ctx, b);
    } else {
      own(ctx, command_text(cmd));
      follow_text(*run->script, ctx, b, false);
    }
    return;
  }
  // The stop programs: every word of theirs is theirs to read.
  if (stop_words::is_stop(n)) own(ctx, command_text(cmd));
  if (n == "kill") {
    kill(cmd, at, ctx, b, named);
  } else if (n == "start-stop-daemon") {
    start_stop_daemon(cmd, at, ctx, b);
  } else if (port_tool(cmd, b, quiet)) {
    // judged by the ports, processes and names it is given
  } else if (n == "find") {
    find_execs(cmd, at, ctx, b);
  } else if (n == "slay" || n == "skill") {
    bool informs = std::any_of(cmd.args.begin(), cmd.args.end(),
                               [](const std::string& a) { return is_one_of(a, {"--help", "--version", "-V"}); });
    if (!informs && (!quiet || !cmd.args.empty())) b.mark(Unknown::Processes);
  } else if (n == "fuser") {
    if (fuser_kills(cmd.args)) fuser_targets(cmd.args, b);
  } else if (n == "pkill" || n == "killall") {
    by_pattern(cmd, n == "pkill" ? Finder::Pkill : Finder::Killall, b, quiet);
  } else if (is_one_of(n, {"taskkill", "stop-process", "spps"})) {
    if (cmd.args.empty() ? !quiet : !danger::stops_by_pid(lowered_args(cmd.args))) b.mark(Unknown::Processes);
  } else if (n == "tskill" || n == "pskill") {
    windows_killer(cmd, b, quiet);
  } else if (n == "docker" || n == "docker-compose") {
    ComposeSetting here = ctx.compose;
    // Assignments in front of the program word hold for this command only.
    for (const auto& w : plain_words(ctx.pipes.list[at.pipeline][at.stage])) {
      auto name = danger::program_name(w);
      if (name == "docker" || name == "docker-compose") break;
      compose_assignment(w, here);
    }
    docker(cmd, here, b);
    // A container in the host's process namespace stops the host's processes.
    const auto& a = cmd.args;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (unicode::ascii_lower(a[i]) == "--pid=host" ||
          (a[i] == "--pid" && i + 1 < a.size() && unicode::ascii_lower(a[i + 1]) == "host")) {
        named_stops(cmd, at, ctx, b);
        break;
      }
  } else {
    if (n == "cd" || n == "pushd") {
      change_dir(ctx.compose, cmd.args, false);
    } else if (n == "popd") {
      ctx.compose.dir_unknown = true;
    } else if (n == "source" || n == ".") {
      ctx.compose.env_unknown = true;
    } else if (n == "tmux") {
      tmux(cmd, at, ctx, b);
    } else if (n == "gdb" || n == "lldb") {
      own(ctx, command_text(cmd));
      debugger(cmd, at, ctx, b);
      return;
    } else if (n == "pwsh" || n == "powershell") {
      // PowerShell reads its command line itself (-Command, -EncodedCommand).
      own(ctx, command_text(cmd));
      std::string line = n;
      for (const auto& a : cmd.args) line += " " + a;
      auto started = plan_windows(line, Shell::PowerShell);
      for (auto& t : started.targets) b.add(std::move(t.kind));
      if (started.unknown) b.mark(*started.unknown);
      return;
    } else if (auto script = stop_words::interpreter_code(cmd)) {
      // Program code: only what it hands to a shell or kills runs; its arguments are data.
      own(ctx, command_text(cmd));
      plan_code(script->code, script->lang, ctx, b);
      return;
    }
    // The reader has read a trap's action already; an alias's value is followed where
    // the alias is used.
    if (shifted || is_one_of(n, {"trap", "alias"})) {
      own(ctx, command_text(cmd));
      return;
    }
    if (auto unrun = stop_words::reads_only(cmd)) {
      own(ctx, command_text(cmd));
      unrun_parts(*unrun, ctx, b);
      return;
    }
    // A program word holding white space (a quoted phrase, parallel -q 'kill -9')
    // names no program the shell can find.
    if (std::any_of(n.begin(), n.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n'; })) own(ctx, n);
    // Any other program: the stops among its words.
    named_stops(cmd, at, ctx, b);
  }
}

// Variables, aliases and COMPOSE_* settings that the stage makes for later stages.
void stage_settings(std::string_view stage, Context& ctx) {
  auto s = skip_space(stage);
  bool exported = s.starts_with("export ");
  if (exported) s = skip_space(s.substr(7));
  auto assignment = [](const std::string& w) {
    auto eq = w.find('=');
    return eq != std::string::npos && eq > 0 && ident_prefix(w) == std::string_view(w).substr(0, eq);
  };
  // Assignments in front of a command hold for that command only. Most stages begin
  // with their program, which tells so at once.
  if (!exported) {
    PlainWords walk{s};
    if (auto first = plain_words_step(walk); first && !assignment(*first)) return;
  }
  auto words = plain_words(s);
  if (!exported && !std::all_of(words.begin(), words.end(), assignment)) return;
  for (const auto& w : words) compose_assignment(w, ctx.compose);
}

Words split_lines(std::string_view text) {
  Words out;
  for (std::size_t at = 0; at <= text.size();) {
    auto end = text.find('\n', at);
    out.emplace_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return out;
}

// Two names of one file the text wrote ("./a.sh" and "a.sh").
bool same_written(std::string_view a, std::string_view b) {
  while (a.starts_with("./")) a.remove_prefix(2);
  while (b.starts_with("./")) b.remove_prefix(2);
  return !a.empty() && a == b;
}

// Text that the commands of a stage hand to a shell: what echo and printf print into
// a shell's input or into a process substitution a shell runs, and a script file the
// text wrote before.
void fed_to_shells(std::size_t p, std::size_t s, const std::vector<Cmd>& cmds, Context& ctx, Builder& b) {
  const auto& stages = ctx.pipes.list[p];
  auto follow = [&](const std::string& text) { run_text(text, ctx, b, ctx.mention); };
  auto prints = std::any_of(cmds.begin(), cmds.end(), [](const Cmd& c) { return !handed::printed(c).empty(); });
  // What a program prints into a shell (python3 -c 'print(...)' | sh, jq -r ... | sh)
  // runs as the shell's commands: it cannot be read from the text.
  if (!prints && !cmds.empty() && s + 1 < stages.size()) {
    if (!b.charge(stages[s + 1].size() / 64 + 1)) return;
    auto next = read_sh(stages[s + 1]);
    if (std::any_of(next.begin(), next.end(), [](const Cmd& c) { return handed::runs_input(c); })) {
      for (const auto& c : cmds) {
        // cat passes its input on (a here-document, read where it stands) and the
        // files it names: those the text wrote are known.
        if (c.name != "cat") {
          unknown(ctx, b);
          continue;
        }
        for (const auto& a : c.args) {
          if (dash_word(a)) continue;
          auto wrote = std::find_if(ctx.written.rbegin(), ctx.written.rend(),
                                    [&](const auto& w) { return same_written(w.first, a); });
          if (wrote == ctx.written.rend()) unknown(ctx, b);
          else run_text(wrote->second, ctx, b, ctx.mention);
        }
      }
    }
  }
  if (prints) {
    // A shell reads the lines (sh, at, xargs sh -c), or a program that may run them
    // (python3, ssh, crontab). Each pipeline's readers are read once, from its end.
    if (ctx.readers_of != p) {
      ctx.readers_of = p;
      ctx.later_readers.assign(stages.size(), {});
      for (std::size_t t = stages.size(); t-- > 1;) {
        if (!b.charge(stages[t].size() / 64 + 1)) return;
        auto later = ctx.later_readers[t];
        for (const auto& c : read_sh(stages[t])) {
          if (handed::runs_input(c) ||
              (c.via_xargs && (danger::shell_program(c.name) || c.name.find('{') != std::string::npos)))
            later.shell = true;
          else if (!handed::reads_data(c) && !c.via_xargs)
            later.program = true;
          later.editor = later.editor || is_one_of(c.name, {"ed", "red", "ex"});
        }
        ctx.later_readers[t - 1] = later;
      }
    }
    const auto [into_shell, into_program, into_editor] = ctx.later_readers[s];
    // source <(echo ...), bash <(printf ...)
    bool substituted = std::any_of(cmds.begin(), cmds.end(),
                                   [](const Cmd& c) { return handed::runs_script(c, danger::kProcessPlaceholder); });
    // The files the printed lines go into: the stage's own, and those of the stages
    // after it that pass them on (echo 'kill 5' | tee a.sh, echo ... | cat > a.sh).
    danger::Parsed written;
    danger::parse(stages[s], 0, written);
    auto files = written.targets;
    for (std::size_t t = s + 1; t < stages.size() && !b.spent; ++t) {
      if (!b.charge(stages[t].size() / 64 + 1)) return;
      danger::Parsed next;
      danger::parse(stages[t], 0, next);
      if (next.cmds.size() != 1 || !is_one_of(next.cmds.front().name, {"tee", "cat"})) break;
      for (const auto& a : next.cmds.front().args)
        if (next.cmds.front().name == "tee" && !dash_word(a)) files.push_back(a);
      files.insert(files.end(), next.targets.begin(), next.targets.end());
    }
    // xargs runs its command with the printed words after it (echo kill 5 | xargs env).
    Words xargs;
    if (s + 1 < stages.size()) {
      auto words = plain_words(skip_space(stages[s + 1]));
      if (!words.empty() && danger::program_name(words.front()) == "xargs") {
        auto skipped = wrappers::skip("xargs", words, 0);
        bool replaces = std::any_of(words.begin(), words.end(), [](const std::string& w) {
          return w.starts_with("-I") || w.starts_with("-i") || w.starts_with("--replace");
        });
        if (skipped && !replaces) {
          xargs.assign(words.begin() + static_cast<std::ptrdiff_t>(std::min(skipped->next, words.size())), words.end());
          // Only where the program itself comes from the input (xargs env, xargs
          // sudo): a program named here is judged with its input unknown.
          danger::Parsed named;
          if (!xargs.empty()) danger::push_command(xargs, 0, named);
          if (!named.cmds.empty()) xargs.clear();
        }
      }
    }
    std::string xargs_line;
    for (const auto& w : xargs) xargs_line += check_util::sh_quoted(w) + " ";
    // ed and ex reading the lines run those that begin with "!" in a shell.
    for (const auto& c : cmds) {
      for (const auto& text : handed::printed(c)) {
        if (into_editor)
          for (const auto& line : split_lines(text))
            if (auto l = skip_space(line); l.starts_with('!')) follow(std::string(l.substr(1)));
        if (into_shell || substituted)
          follow(text);
        else if (into_program)
          run_text(text, ctx, b, true);
        for (const auto& file : files) ctx.written.emplace_back(file, text);
        if (!xargs.empty()) run_text(xargs_line + text, ctx, b, ctx.mention);
      }
    }
  }
  // A shell reading a written file on its input (sh < a.txt).
  std::optional<std::string> input;
  if (std::any_of(cmds.begin(), cmds.end(), [](const Cmd& c) { return handed::runs_input(c); }))
    input = input_file(stages[s]);
  auto same_file = same_written;
  // The assignments in front of the stage's program (MAKEFILES=k.mk make).
  Words env;
  if (!ctx.written.empty())
    for (auto& w : plain_words(skip_space(stages[s]))) {
      auto eq = w.find('=');
      if (eq == std::string::npos || eq == 0 || ident_prefix(w).size() != eq) break;
      env.push_back(std::move(w));
    }
  for (std::size_t ci = 0; ci < cmds.size(); ++ci) {
    const auto& c = cmds[ci];
    bool shell = danger::shell_program(c.name);
    for (std::size_t w = 0; w < ctx.written.size(); ++w) {
      const auto [file, text] = ctx.written[w];
      if (handed::runs_script(c, file) || (shell && input && handed::runs_input(c) && same_file(*input, file))) {
        follow(text);
        continue;
      }
      // Read as a startup file, a makefile, program code or settings.
      auto use = written::use_of(c, env, file, text);
      if (use.kind == written::Kind::Shell) follow(text);
      else if (use.kind == written::Kind::Program && ctx.nest < kMaxNest) dispatch(*use.as, Spot{p, s, cmds, ci}, ctx, b, true);
      else if (use.kind == written::Kind::Unknown && (names_stop(text, ctx) || stop_words::held(text, Shell::Sh)))
        unknown(ctx, b);
    }
    // git runs the hooks of its hooks folder (core.hooksPath): those the text wrote run
    // as shell text.
    if (c.name == "git") {
      Words dirs;
      const auto& a = c.args;
      dirs.push_back(".git/hooks");
      for (const auto& w : a) {
        auto low = unicode::ascii_lower(w);
        if (low.starts_with("core.hookspath=")) dirs.push_back(w.substr(15));
      }
      for (std::size_t w = 0; w < ctx.written.size(); ++w) {
        std::string_view file = ctx.written[w].first;
        while (file.starts_with("./")) file.remove_prefix(2);
        bool runs = false;
        for (auto dir : dirs) {
          std::string_view d = dir;
          while (d.starts_with("./")) d.remove_prefix(2);
          while (d.ends_with('/')) d.remove_suffix(1);
          runs = runs || (!d.empty() && file.size() > d.size() + 1 && file.starts_with(d) && file[d.size()] == '/');
        }
        if (runs) follow(std::string(ctx.written[w].second));
      }
    }
    // A written script copied, moved or linked keeps its text (cp a.txt b.sh; sh b.sh).
    if (is_one_of(c.name, {"cp", "mv", "ln", "install"})) {
      Words operands;
      for (const auto& a : c.args)
        if (!dash_word(a)) operands.push_back(a);
      if (operands.size() < 2) continue;
      auto dest = operands.back();
      for (std::size_t o = 0; o + 1 < operands.size(); ++o) {
        auto target = dest;
        if (dest == "." || dest.ends_with('/')) {
          auto slash = operands[o].rfind('/');
          target = (dest == "." ? std::string() : dest) + operands[o].substr(slash == std::string::npos ? 0 : slash + 1);
        }
        for (std::size_t w = 0, n = ctx.written.size(); w < n; ++w)
          if (same_file(ctx.written[w].first, operands[o])) ctx.written.emplace_back(target, ctx.written[w].second);
        // A stop program copied or linked under another name is that program there
        // (cp /bin/kill ./zz; ./zz 5).
        auto program = danger::program_name(operands[o]);
        if (operands[o].find('/') != std::string::npos && stop_words::is_stop(program))
          ctx.aliases.insert_or_assign(danger::program_name(target), program);
      }
    }
  }
}

// A PID file the text wrote before the command that reads it (`line`) names what the
// text wrote into it, not what the file holds while the command is judged.
void pid_files_written(std::size_t from, std::string_view line, const Context& ctx, Builder& b) {
  if (ctx.written.empty()) return;
  for (std::size_t t = from; t < b.plan.targets.size(); ++t) {
    const auto* file = std::get_if<Target::PidFile>(&b.plan.targets[t].kind);
    // Read into a variable before, the file held what it held then.
    if (file == nullptr || line.find(file->path) == std::string_view::npos) continue;
    auto last = std::find_if(ctx.written.rbegin(), ctx.written.rend(),
                             [&](const auto& w) { return same_written(w.first, file->path); });
    if (last == ctx.written.rend()) continue;
    auto pids = written::pids_in(last->second);
    if (!pids) {
      b.mark(Unknown::Processes);
      continue;
    }
    b.plan.targets[t] = Target::Pid{pids->front()};
    for (std::size_t k = 1; k < pids->size(); ++k) b.add(Target::Pid{(*pids)[k]});
  }
}

// The command may change the folder's package.json, so the file read before the
// command runs is not what a later package script runs from.
bool writes_manifest(const danger::Parsed& stage) {
  auto manifest = [](std::string_view w) {
    return w == "package.json" || w.ends_with("/package.json");
  };
  if (std::any_of(stage.targets.begin(), stage.targets.end(), [&](const std::string& t) { return manifest(t); }))
    return true;
  for (const auto& c : stage.cmds) {
    const auto& a = c.args;
    bool named = std::any_of(a.begin(), a.end(), [&](const std::string& w) { return manifest(w); });
    // npm pkg set scripts.NAME=...: the text's own script, followed where it is set.
    bool scripts_only = a.size() > 2 && a[0] == "pkg" && a[1] == "set" &&
                        std::all_of(a.begin() + 2, a.end(), [](const std::string& w) { return w.starts_with("scripts."); });
    if (c.name == "npm" && !a.empty() && (a.front() == "init" || (a.front() == "pkg" && a.size() > 1 && a[1] != "get")) &&
        !scripts_only)
      return true;
    if (named && !is_one_of(c.name, {"cat", "head", "tail", "less", "more", "grep", "rg", "jq", "wc", "diff", "cmp",
                                     "git", "ls", "stat", "file", "code", "vim", "nano"}))
      return true;
  }
  return false;
}

}  // namespace

bool runs_packages(std::string_view raw) {
  for (std::size_t i = 0; i + 3 <= raw.size(); ++i) {
    auto at = [&](std::size_t k) { return static_cast<char>(raw[i + k] | 0x20); };  // ASCII letters lowered
    if ((at(0) == 'n' && at(1) == 'p' && at(2) == 'm') || (at(0) == 'b' && at(1) == 'u' && at(2) == 'n') ||
        (at(0) == 'y' && at(1) == 'a' && at(2) == 'r' && i + 4 <= raw.size() && at(3) == 'n'))
      return true;
  }
  return false;
}

namespace {

void plan_sh_into(std::string_view raw, Builder& b, std::size_t nest, bool mention) {
  // A text that names no stop program and runs no package script stops nothing the
  // plan could list. The words eval runs have lost their substitutions' text to the
  // reader, so they are followed whenever the text around them names a stop.
  // Collecting what runs, every text a shell runs is followed, and none that a program
  // is only handed.
  if (b.found != nullptr) {
    if (mention) return;
    if (nest > 0) {
      danger::parse(raw, 0, *b.found);
      b.found_texts.emplace_back(raw);
    }
  } else if (((nest == 0 && !b.asked) || mention) && !stop_words::held(raw, Shell::Sh) && !runs_packages(raw)) {
    return;
  }
  if (!b.charge(raw.size() / 64 + 1)) return;
  Context ctx;
  ctx.nest = nest;
  ctx.mention = mention;
  // Every stop name the text holds must end in a place: planned as that stop, read as
  // data, or handed to a text that is planned in turn. Those found here and not by
  // the reader below were lost on the way to it.
  stop_words::Tally found;
  if (b.counting) {
    ctx.census = stop_words::census(raw);
    stop_words::count_names(raw, ctx.census, found);
  }
  ctx.counting = !found.empty();
  stop_words::Tally seen;
  // Comments, and here-documents that no shell reads, hold no command.
  auto prepared = handed::prepare(raw);
  std::string_view text = prepared.text;
  danger::Parsed reading;
  danger::parse(text, 0, reading);
  std::erase_if(reading.cmds, [](const Cmd& c) { return c.handed; });
  const auto& whole = reading.cmds;
  if (!found.empty()) {
    for (const auto& c : whole) stop_words::count_names(command_text(c), ctx.census, seen);
    for (const auto* list : {&reading.targets, &prepared.data, &prepared.to_programs, &prepared.run})
      for (const auto& t : *list) stop_words::count_names(t, ctx.census, seen);
    for (const auto& [name, n] : found)
      if (seen[name] < n) b.mark(Unknown::Processes);
  }
  ctx.started = launches(text);
  gather_dirs(whole, {"cd", "pushd"}, b);
  for (const auto& c : whole) {
    if (is_one_of(c.name, {"eval", "source", "."})) ctx.hidden_setters = true;
    if (c.name != "alias") continue;
    for (const auto& a : c.args) {
      auto eq = a.find('=');
      if (eq == std::string::npos || eq == 0) continue;
      auto value = a.substr(eq + 1);
      if (computed_name(value) || value.find('(') != std::string::npos) {
        unknown(ctx, b);
        continue;
      }
      ctx.aliases.insert_or_assign(a.substr(0, eq), value);
    }
  }
  ctx.pipes = split_pipelines(text);
  ctx.reordered = reordered(text);
  const auto& pipes = ctx.pipes.list;
  // Each stage is read once for all the uses below, and let go once it is planned.
  std::vector<std::vector<std::optional<danger::Parsed>>> readings(pipes.size());
  auto reading_of = [&](std::size_t p, std::size_t s) -> danger::Parsed& {
    auto& row = readings[p];
    if (row.empty()) row.resize(pipes[p].size());
    if (!row[s]) danger::parse(pipes[p][s], 0, row[s].emplace());
    return *row[s];
  };
  for (std::size_t p = 0; p < pipes.size(); ++p) {
    if (!b.charge(bytes_of(pipes[p], 0, pipes[p].size()))) return;
    for (std::size_t s = 0; s < pipes[p].size() && !ctx.writes_anywhere; ++s)
      ctx.writes_anywhere = may_write(reading_of(p, s));
    ctx.writes_upto.push_back(ctx.writes_anywhere);
  }
  ctx.written = std::move(prepared.written);
  // What the stages of a loop or a function write may come before any of them.
  if (ctx.reordered)
    for (std::size_t p = 0; p < pipes.size(); ++p)
      for (std::size_t s = 0; s < pipes[p].size(); ++s)
        ctx.manifest_written = ctx.manifest_written || writes_manifest(reading_of(p, s));
  for (std::size_t p = 0; p < pipes.size(); ++p) {
    for (std::size_t s = 0; s < pipes[p].size(); ++s) {
      danger::Parsed stage = std::move(reading_of(p, s));
      readings[p][s].reset();
      std::erase_if(stage.cmds, [](const Cmd& c) { return c.handed; });
      const auto& cmds = stage.cmds;
      for (std::size_t c = 0; c < cmds.size() && !b.spent; ++c) {
        // The names of the command's words, each to be owned by what reads it.
        stop_words::Tally want;
        if (!found.empty()) stop_words::count_names(command_text(cmds[c]), ctx.census, want);
        auto before = want.empty() ? stop_words::Tally{} : ctx.owned;
        const auto first_target = b.plan.targets.size();
        dispatch(cmds[c], Spot{p, s, cmds, c}, ctx, b);
        pid_files_written(first_target, command_text(cmds[c]), ctx, b);
        for (const auto& [name, n] : want)
          if (ctx.owned[name] < before[name] + n) b.mark(Unknown::Processes);
      }
      fed_to_shells(p, s, cmds, ctx, b);
      stage_settings(pipes[p][s], ctx);
      ctx.manifest_written = ctx.manifest_written || writes_manifest(stage);
    }
  }
  // The substitutions of here-documents and here-strings run in this shell, whoever
  // reads the text they make.
  for (const auto& t : prepared.run) run_text(t, ctx, b, mention);
  // What programs are handed to read (python3 - <<EOF); Tcl runs what its exec and
  // open "|..." name (tclsh <<< 'exec sh -c {kill 5}').
  const bool tcl = raw.find("tclsh") != std::string_view::npos || raw.find("expect") != std::string_view::npos ||
                   raw.find("wish") != std::string_view::npos;
  for (const auto& t : prepared.to_programs) {
    if (tcl) {
      auto started = wrappers::tcl_launched(t);
      for (const auto& s : started.scripts) run_text(s, ctx, b, mention);
      for (const auto& words : started.commands) {
        std::string line;
        for (const auto& w : words) line += check_util::sh_quoted(w) + " ";
        run_text(line, ctx, b, mention);
      }
    }
    run_text(t, ctx, b, true);
  }
  if (nest >= kMaxNest) return;
  if (mention) {
    // The stops that program code among the words of a program runs.
    plan_code(raw, stop_words::Lang::Any, ctx, b);
    // Keys typed into a terminal (screen -X stuff 'kill 5\n'): the escapes as typed.
    if (raw.find('\\') != std::string_view::npos)
      if (auto typed = danger::ansi_c_text(raw); typed != raw) plan_sh_into(typed, b, nest + 1, true);
  }
}

}  // namespace

Plan plan_sh(std::string_view raw) {
  const std::string computed = sh_words::computed(raw);
  std::string_view text = computed;
  Builder b;
  bool named = stop_words::held(text, Shell::Sh);
  if (!named && !runs_packages(text)) return {};
  b.asked = true;
  b.counting = named;
  plan_sh_into(text, b, 0, false);
  return finished(b, named);
}

Plan finished(Builder& b, bool named) {
  // A text that names no stop program anywhere stops nothing but what the package
  // scripts it runs stop: any other finding is a reading of commands that cannot stop.
  if (!named) {
    std::erase_if(b.plan.targets, [](const Target& t) { return !std::holds_alternative<Target::Script>(t.kind); });
    b.plan.unknown.reset();
    if (b.scripts_unknown) b.plan.unknown = Unknown::Processes;
    b.plan.elevated = false;
  }
  // The folders changed into matter only to what is confirmed.
  if (b.plan.empty()) b.plan.dirs.clear();
  return std::move(b.plan);
}

}  // namespace quor_remote::protect::detail

namespace quor_remote::protect {

namespace {

// Some word of the code, cut at what no program name holds, is a program a must-ask
// row covers or a shell that may run one (posix_spawnp("sh", ["sh", "-c", ...])).
bool names_asked_program(std::string_view code) {
  auto name_part = [](char c) { return unicode::ascii_letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '_'; };
  for (std::size_t i = 0; i < code.size();) {
    if (!name_part(code[i])) {
      ++i;
      continue;
    }
    auto start = i;
    while (i < code.size() && name_part(code[i])) ++i;
    auto word = unicode::ascii_lower(code.substr(start, i - start));
    if (has_external_effect_row(word) || danger::shell_program(word)) return true;
  }
  return false;
}

// Where the plan may find a command beyond the reading: a stop named anywhere (it
// follows those among any program's words), eval, an alias, a command word the shell
// makes, text that echo or printf print (into a shell, or into a script run later), a
// here-document written to a file. A text with none of them is not followed.
bool may_run_more(std::string_view text, const danger::Parsed& reading) {
  std::size_t guarded = 0;
  for (const auto& c : reading.cmds) {
    if (detail::is_one_of(c.name, {"eval", "alias", "echo", "printf"}) ||
        c.name.find_first_of("$`") != std::string::npos || c.name.find(detail::kEllipsis) != std::string::npos)
      return true;
    if (stop_words::is_guarded(c.name)) ++guarded;
    // Program code may start what the must-ask rules have rows for (git push, docker
    // rm), or a shell, without any name the plan looks for.
    if (auto code = stop_words::interpreter_code(c); code && names_asked_program(code->code)) return true;
  }
  // A guarded program named where the reading has no command of it: inside program
  // code, behind "!" or "=", among another program's words.
  return text.find("<<") != std::string_view::npos || stop_words::held(text, Shell::Sh) ||
         stop_words::guarded_count(text) > guarded;
}

}  // namespace

danger::Parsed followed_commands(std::string_view text, const danger::Parsed& reading, bool* unknown,
                                 std::vector<std::string>* texts) {
  danger::Parsed found;
  if (!may_run_more(text, reading)) return found;
  detail::Builder b;
  b.found = &found;
  b.counting = false;
  detail::plan_sh_into(sh_words::computed(text), b, 0, false);
  if (unknown != nullptr) *unknown = b.found_unknown;
  if (texts != nullptr) *texts = std::move(b.found_texts);
  return found;
}

}  // namespace quor_remote::protect
