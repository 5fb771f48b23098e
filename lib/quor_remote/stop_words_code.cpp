// Program code given on a command line (python3 -c, node -e, perl -e, awk programs):
// which of its strings it runs as commands, and which processes its kill calls stop.
#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quor_remote/check_util.hpp"
#include "quor_remote/effects.hpp"
#include "quor_remote/invocation.hpp"
#include "quor_remote/stop_words.hpp"
#include "quor_remote/stop_words_detail.hpp"
#include "quor_remote/unicode.hpp"

namespace quor_remote::stop_words {
namespace {

using check_util::one_of;
using detail::name_char;
using detail::name_start;
using unicode::ascii_space;

bool code_name_char(char c) { return name_char(c) || c == '-'; }

// The position of the character that closes `open` at `at` (quotes hide brackets),
// or the end.
std::size_t closing(std::string_view code, std::size_t at, char open) {
  const char close = open == '(' ? ')' : open == '{' ? '}' : open == '[' ? ']' : open == '<' ? '>' : open;
  int depth = 0;
  char quote = 0;
  for (std::size_t i = at + 1; i < code.size(); ++i) {
    char c = code[i];
    if (c == '\\') {
      ++i;
    } else if (close == open) {
      if (c == close) return i;
    } else if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (c == open) {
      ++depth;
    } else if (c == close && depth-- == 0) {
      return i;
    }
  }
  return code.size();
}

// A string of the code: adjacent literals joined ('ki' 'll 5' is one string in
// Python and C), one level of the language's escapes removed.
struct Literal {
  std::size_t open = 0;   // its first quote (or the q of q{...})
  std::size_t close = 0;  // its last closing quote
  std::string text;
  bool command = false;   // the language runs it as a command line (`...`, qx{...}, %x[...])
};

bool bracket(char c) { return c == '{' || c == '(' || c == '[' || c == '<'; }

// Perl's pattern operators with a delimiter of their own: m/.../ and qr/.../ give a
// pattern, s/.../.../, tr/.../.../ and y/.../.../ a pattern and its replacement: text,
// not code. None where the text runs as code after all (s///e, a (?{ }) block in the
// pattern) or the operator cannot be read to its end; the code is then read as code.
std::optional<Literal> perl_pattern(std::string_view code, std::size_t i) {
  std::size_t parts = 0;
  std::size_t j = i;
  auto op = code.substr(i, 2);
  if (op == "tr" || op == "qr") {
    parts = op == "tr" ? 2 : 1;
    j = i + 2;
  } else if (code[i] == 's' || code[i] == 'y' || code[i] == 'm') {
    parts = code[i] == 'm' ? 1 : 2;
    j = i + 1;
  }
  if (parts == 0 || j >= code.size() || std::string_view("/|!#{([<~:^").find(code[j]) == std::string_view::npos)
    return std::nullopt;
  const bool paired = bracket(code[j]);
  Literal lit;
  lit.open = i;
  std::size_t pos = j;
  std::size_t end = j;
  for (std::size_t p = 0; p < parts; ++p) {
    if (p > 0 && paired) {
      while (pos < code.size() && ascii_space(code[pos])) ++pos;
      if (pos >= code.size() || !bracket(code[pos])) return std::nullopt;
    }
    end = closing(code, pos, code[pos]);
    if (end >= code.size()) return std::nullopt;
    if (p > 0) lit.text += ' ';
    lit.text.append(code.substr(pos + 1, end - pos - 1));
    pos = paired ? end + 1 : end;
  }
  if (lit.text.find("(?{") != std::string::npos || lit.text.find("(??{") != std::string::npos) return std::nullopt;
  auto flags = end + 1;
  while (flags < code.size() && detail::name_start(code[flags])) {
    if (code[i] == 's' && code[flags] == 'e') return std::nullopt;
    ++flags;
  }
  lit.close = flags - 1;
  return lit;
}

std::vector<Literal> literals(std::string_view code, Lang lang) {
  std::vector<Literal> out;
  for (std::size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    std::size_t quote = code.size();
    Literal lit;
    lit.open = i;
    // Behind a sigil, an arrow or a name the letters are a variable, a method or a name.
    if (lang == Lang::Perl && (i == 0 || std::string_view("$@%&*>-.").find(code[i - 1]) == std::string_view::npos) &&
        (i == 0 || !code_name_char(code[i - 1])))
      if (auto pattern = perl_pattern(code, i)) {
        i = pattern->close;
        out.push_back(std::move(*pattern));
        continue;
      }
    if (c == '\'' || c == '"') {
      quote = i;
    } else if (c == '`') {
      quote = i;
      lit.command = lang != Lang::Js;  // a template string in JavaScript
    } else if ((c == 'q' || c == '%') && (i == 0 || !code_name_char(code[i - 1]))) {
      // The quote-like forms of Perl and Ruby: q{...}, qq(...), qx(...), %x[...].
      auto j = i + 1;
      if (j < code.size() && std::string_view("qQwx").find(code[j]) != std::string_view::npos) {
        lit.command = code[j] == 'x';
        ++j;
      }
      if (j < code.size() && std::string_view("{([<").find(code[j]) != std::string_view::npos) quote = j;
    } else if (c == '/' && lang != Lang::Python && lang != Lang::Php && lang != Lang::Any) {
      // A regular expression (/kill -9/), where an operand may begin.
      auto k = i;
      while (k > 0 && ascii_space(code[k - 1])) --k;
      auto word = k;
      while (word > 0 && name_char(code[word - 1])) --word;
      if (k == 0 || std::string_view("(,=:[!&|?{};~").find(code[k - 1]) != std::string_view::npos ||
          one_of(code.substr(word, k - word), std::array<std::string_view, 12>{"if", "unless", "and", "or", "not", "return",
                                                                            "split", "grep", "map", "when", "while", "until"}))
        quote = i;
    }
    if (quote == code.size()) continue;
    auto close = closing(code, quote, code[quote]);
    std::string raw(code.substr(quote + 1, close - quote - 1));
    while (!lit.command && close + 1 < code.size()) {
      auto k = close + 1;
      while (k < code.size() && ascii_space(code[k])) ++k;
      if (k >= code.size() || (code[k] != '\'' && code[k] != '"')) break;
      auto next = closing(code, k, code[k]);
      raw.append(code.substr(k + 1, next - k - 1));
      close = next;
    }
    for (std::size_t k = 0; k < raw.size(); ++k) {
      if (raw[k] == '\\' && k + 1 < raw.size() && std::string_view("\\'\"`").find(raw[k + 1]) != std::string_view::npos)
        ++k;
      lit.text += raw[k];
    }
    lit.close = std::min(close, code.size() - 1);
    i = lit.close;
    out.push_back(std::move(lit));
  }
  return out;
}

// The literal that covers `at`, if one does.
const Literal* literal_at(const std::vector<Literal>& lits, std::size_t at) {
  auto it = std::upper_bound(lits.begin(), lits.end(), at, [](std::size_t p, const Literal& l) { return p < l.open; });
  if (it == lits.begin()) return nullptr;
  --it;
  return at <= it->close ? &*it : nullptr;
}

// The name before the "(" at `paren`: "os.system", "subprocess.run", ".execsync"
// (lower-cased); empty when none stands there.
std::string call_name(std::string_view code, std::size_t paren) {
  auto end = paren;
  while (end > 0 && ascii_space(code[end - 1])) --end;
  auto start = end;
  while (start > 0 && (name_char(code[start - 1]) || code[start - 1] == '.' || code[start - 1] == ':' ||
                       code[start - 1] == '$'))
    --start;
  return unicode::ascii_lower(code.substr(start, end - start));
}

std::string_view last_part(std::string_view chain) {
  auto at = chain.find_last_of(".:");
  return at == std::string_view::npos ? chain : chain.substr(at + 1);
}

// Calls that start a command: the shell's (system, popen, exec, backquotes) and
// those of the languages' process libraries.
bool starts_commands(std::string_view chain, std::string_view code) {
  static constexpr std::array<std::string_view, 46> kRunners = {
      "system",      "popen",        "popen2",     "popen3",       "popen4",     "exec",       "execl",
      "execle",      "execlp",       "execv",      "execve",       "execvp",     "execvpe",    "execsync",
      "execfile",    "execfilesync", "spawn",      "spawnsync",    "spawnl",     "spawnle",    "spawnlp",
      "spawnv",      "spawnve",      "spawnvp",    "check_call",   "check_output", "getoutput", "getstatusoutput",
      "shell_exec",  "passthru",     "proc_open",  "execute",      "capture2",   "capture2e",  "capture3",
      "processbuilder", "command",   "startprocess", "run_command", "pipeline_r",  "readpipe",   "posix_spawn",
      "posix_spawnp", "spawnvpe",    "spawnlpe",   "execlpe"};
  auto last = last_part(chain);
  if (one_of(last, kRunners)) return true;
  if (last == "call" || last == "run" || last == "popen")
    return chain.find("subprocess") != std::string_view::npos || code.find("subprocess") != std::string_view::npos;
  return chain.ends_with("command::new");
}

bool kill_name(std::string_view s) { return s == "kill" || s == "killpg"; }

// The words of a call's arguments, as written (quotes kept), cut at the commas outside
// brackets and quotes.
std::vector<std::string> raw_arguments(std::string_view code, std::size_t open, std::size_t end) {
  std::vector<std::string> out;
  std::string arg;
  int depth = 0;
  char quote = 0;
  for (std::size_t i = open + 1; i < end && i < code.size(); ++i) {
    char c = code[i];
    if (quote != 0) {
      if (c == '\\' && i + 1 < end) arg += code[i++];
      else if (c == quote) quote = 0;
      arg += c;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') quote = c;
    if (c == ',' && depth == 0) {
      out.push_back(std::move(arg));
      arg.clear();
      continue;
    }
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') --depth;
    if (!ascii_space(c)) arg += c;
  }
  if (!arg.empty() || !out.empty()) out.push_back(std::move(arg));
  return out;
}

std::string_view unquoted(std::string_view w) {
  if (w.size() >= 2 && (w.front() == '\'' || w.front() == '"') && w.back() == w.front()) return w.substr(1, w.size() - 2);
  return w;
}

bool digits(std::string_view w) { return !w.empty() && unicode::digits_only(w); }

// An argument of a kill call that names the signal: signal.SIGKILL, 'SIGTERM', :KILL,
// "TERM", and a small number beside another argument.
bool signal_argument(std::string_view arg, bool beside_another) {
  auto bare = unquoted(arg);
  if (bare.starts_with(':')) bare.remove_prefix(1);
  if (digits(bare)) return beside_another && bare.size() <= 2;
  auto low = unicode::ascii_lower(bare);
  if (low.find("sig") != std::string::npos) return true;
  return one_of(low, std::array<std::string_view, 11>{"kill", "term", "hup", "int", "quit", "usr1", "usr2", "stop",
                                                      "cont", "abrt", "alrm"});
}

// The values the code gives `name` ("p = 1234"); none unless each is a number.
std::optional<std::vector<std::string>> number_values(std::string_view code, std::string_view name,
                                                      const std::vector<Literal>& lits) {
  std::vector<std::string> out;
  for (auto at = code.find(name); at != std::string_view::npos; at = code.find(name, at + 1)) {
    auto end = at + name.size();
    if ((at > 0 && name_char(code[at - 1])) || (end < code.size() && name_char(code[end])) ||
        literal_at(lits, at) != nullptr)
      continue;
    auto k = end;
    while (k < code.size() && ascii_space(code[k])) ++k;
    if (k >= code.size() || code[k] != '=' || (k + 1 < code.size() && code[k + 1] == '=')) continue;
    ++k;
    while (k < code.size() && ascii_space(code[k])) ++k;
    auto v = k;
    while (v < code.size() && code[v] >= '0' && code[v] <= '9') ++v;
    auto rest = v;
    while (rest < code.size() && (code[rest] == ' ' || code[rest] == '\t')) ++rest;
    if (v == k || (rest < code.size() && std::string_view(";\n\r,)}").find(code[rest]) == std::string_view::npos))
      return std::nullopt;
    out.emplace_back(code.substr(k, v - k));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The sh words for the processes an argument of a kill call names: a number, a
// variable the code sets to numbers, or the content of a file it reads
// (int(open("app.pid").read())); none when they cannot be read.
std::optional<std::string> kill_operand(std::string_view arg, std::string_view code, const std::vector<Literal>& lits) {
  auto bare = unquoted(arg);
  if (digits(bare)) return std::string(bare);
  if (!bare.empty() && name_start(bare[0]) && std::all_of(bare.begin(), bare.end(), name_char)) {
    auto values = number_values(code, bare, lits);
    if (!values) return std::nullopt;
    std::string out;
    for (const auto& v : *values) out += (out.empty() ? "" : " ") + v;
    return out;
  }
  auto low = unicode::ascii_lower(arg);
  bool reads = false;
  for (std::string_view call : {"open(", "readfilesync(", "readfile(", "file_get_contents(", "read_text(", "file.read(",
                                "io.read(", "slurp("})
    reads = reads || low.find(call) != std::string::npos;
  auto quote = arg.find_first_of("'\"");
  if (!reads || quote == std::string_view::npos) return std::nullopt;
  auto end = arg.find(arg[quote], quote + 1);
  if (end == std::string_view::npos || arg.find_first_of("'\"", end + 1) != std::string_view::npos) return std::nullopt;
  return "$(cat " + check_util::sh_quoted(arg.substr(quote + 1, end - quote - 1)) + ")";
}

// The kill function named at [start, end) of the code is only looked at: asked for
// an attribute (os.kill.__doc__, process.kill.length), its type (typeof process.kill),
// or handed whole to a function that shows or describes it (help(os.kill),
// console.log(process.kill)). Any other use may call it later.
bool only_looked_at(std::string_view code, std::size_t start, std::size_t end) {
  auto skip_back = [&code](std::size_t k) {
    while (k > 0 && ascii_space(code[k - 1])) --k;
    return k;
  };
  auto skip = [&code](std::size_t k) {
    while (k < code.size() && ascii_space(code[k])) ++k;
    return k;
  };
  // The whole reference: the names and dots before the function's name.
  auto ref = start;
  while (ref > 0 && (name_char(code[ref - 1]) || code[ref - 1] == '.')) --ref;
  auto after = skip(end);
  if (after < code.size() && code[after] == '.') {
    auto name = skip(after + 1);
    auto name_end = name;
    while (name_end < code.size() && name_char(code[name_end])) ++name_end;
    auto attribute = unicode::ascii_lower(code.substr(name, name_end - name));
    auto next = skip(name_end);
    // Attributes that are the function again, bound or ready to call.
    constexpr std::array<std::string_view, 7> kCalling = {"__call__", "call",     "apply",   "bind",
                                                          "__func__", "__get__", "__wrapped__"};
    return name_end > name && !one_of(attribute, kCalling) && (next >= code.size() || code[next] != '(');
  }
  auto before = skip_back(ref);
  if (before >= 6 && code.substr(before - 6, 6) == "typeof" && (before == 6 || !name_char(code[before - 7])))
    return true;
  if (before == 0 || code[before - 1] != '(' || after >= code.size() || (code[after] != ')' && code[after] != ','))
    return false;
  constexpr std::array<std::string_view, 26> kShowing = {
      "print",      "help",       "repr",     "str",       "type",     "dir",       "id",
      "callable",   "vars",       "log",      "info",      "debug",    "warn",      "error",
      "inspect",    "signature",  "getdoc",   "getsource", "getfile",  "isbuiltin", "isfunction",
      "isroutine",  "string",     "var_dump", "print_r",   "is_callable"};
  return one_of(last_part(call_name(code, before - 1)), kShowing);
}

}  // namespace

Code in_code(std::string_view code, Lang lang) {
  constexpr std::size_t kMaxStops = 64;
  Code out;
  auto lits = literals(code, lang);
  auto add = [&out](std::vector<std::string>& list, std::string text) {
    if (out.runs.size() + out.kills.size() + out.asked.size() < kMaxStops)
      list.push_back(std::move(text));
    else
      out.unknown = true;
  };
  // The brackets open around each literal, innermost last.
  std::vector<std::vector<std::size_t>> around(lits.size());
  {
    std::vector<std::size_t> open;
    std::size_t next = 0;
    for (std::size_t i = 0; i < code.size(); ++i) {
      if (next < lits.size() && i == lits[next].open) {
        around[next] = open;
        i = lits[next++].close;
        continue;
      }
      char c = code[i];
      if (c == '(' || c == '[' || c == '{') open.push_back(i);
      if ((c == ')' || c == ']' || c == '}') && !open.empty()) open.pop_back();
    }
  }
  // A call that starts a command with what the code makes at run time.
  auto computed_call = [&](std::size_t paren) {
    auto k = paren + 1;
    while (k < code.size() && ascii_space(code[k])) ++k;
    if (k >= code.size()) return false;
    if (const auto* lit = literal_at(lits, k); lit != nullptr && lit->open == k) {
      auto after = lit->close + 1;
      while (after < code.size() && ascii_space(code[after])) ++after;
      bool interpolated = lit->text.find("${") != std::string::npos || lit->text.find("#{") != std::string::npos;
      return interpolated || after >= code.size() || (code[after] != ',' && code[after] != ')');
    }
    // A list of words: each a literal or a number.
    if (code[k] == '[') {
      auto end = closing(code, k, '[');
      for (const auto& item : raw_arguments(code, k, end))
        if (!digits(item) && (item.size() < 2 || (item.front() != '\'' && item.front() != '"') || item.back() != item.front()))
          return true;
      return false;
    }
    return true;
  };
  // Calls that start commands, and whether one takes a command made at run time.
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (const auto* lit = literal_at(lits, i)) {
      i = lit->close;
      continue;
    }
    if (code[i] == '(' && starts_commands(call_name(code, i), code) && computed_call(i)) out.computed = true;
    // awk's pipes to and from a command held in a variable: print | cmd, cmd | getline.
    if (lang == Lang::Awk && code[i] == '|' && (i + 1 >= code.size() || code[i + 1] != '|') &&
        (i == 0 || code[i - 1] != '|')) {
      auto k = i + 1;
      if (k < code.size() && code[k] == '&') ++k;
      while (k < code.size() && ascii_space(code[k])) ++k;
      if (k < code.size() && name_start(code[k]) && code.substr(k).find("getline") != 0) out.computed = true;
    }
  }
  bool data_names = false;  // a string that names a stop but runs nowhere
  bool data_guarded = false;  // a string that names a guarded program but runs nowhere
  Census none;
  for (std::size_t n = 0; n < lits.size(); ++n) {
    const auto& lit = lits[n];
    std::optional<std::size_t> call;  // the "(" of the call it is an argument of
    const auto& open = around[n];
    if (!open.empty() && code[open.back()] == '(') call = open.back();
    if (open.size() >= 2 && code[open.back()] == '[' && code[open[open.size() - 2]] == '(') call = open[open.size() - 2];
    auto chain = call ? call_name(code, *call) : std::string();
    // Perl's list operators without parentheses: system "kill 5"; exec "kill", "5".
    if (!call && lang == Lang::Perl) {
      auto k = lit.open;
      while (k > 0 && ascii_space(code[k - 1])) --k;
      auto start = k;
      while (start > 0 && name_char(code[start - 1])) --start;
      auto word = code.substr(start, k - start);
      if (word == "system" || word == "exec" || word == "qx" || word == "readpipe") chain = std::string(word);
    }
    // Python's exec and eval, and the eval of the other languages, run a string as code.
    if (auto last = last_part(chain); (last == "exec" && lang == Lang::Python) || last == "eval") {
      auto inner = in_code(lit.text, lang);
      for (auto& t : inner.runs) add(out.runs, std::move(t));
      for (auto& t : inner.kills) add(out.kills, std::move(t));
      for (auto& t : inner.asked) add(out.asked, std::move(t));
      out.unknown = out.unknown || inner.unknown;
      out.computed = out.computed || inner.computed;
      continue;
    }
    // open(F, "|-", "kill 5"): the string after the mode runs.
    if (call && last_part(chain) == "open" && lang != Lang::Python) {
      auto before = code.substr(*call, lit.open - *call);
      if (before.find("|-") != std::string_view::npos || before.find("-|") != std::string_view::npos)
        chain = "system";
    }
    // A kill looked up by its name: getattr(os, "kill"), Process.send(:kill), os["kill"].
    if (kill_name(unicode::ascii_lower(lit.text))) {
      bool index = !open.empty() && code[open.back()] == '[' && open.back() > 0 &&
                   (name_char(code[open.back() - 1]) || code[open.back() - 1] == ')' || code[open.back() - 1] == ']');
      if (index || one_of(last_part(chain), std::array<std::string_view, 6>{"getattr", "send", "public_send", "__send__",
                                                                             "method", "get"}))
        out.unknown = true;
    }
    bool runs = lit.command || (!chain.empty() && starts_commands(chain, code));
    // The words of a list that starts a command (["bash", "-c", "kill 5"]) are read from
    // its first word.
    bool list = runs && !lit.command && !open.empty() && code[open.back()] == '[';
    if (list) {
      auto first = open.back() + 1;
      while (first < code.size() && ascii_space(code[first])) ++first;
      if (first != lit.open) continue;
    }
    std::string text = lit.text;
    // Perl's open of a pipe: open(F, "kill 5 |"), open(F, "-|", "kill 5").
    if (!runs && last_part(chain) == "open") {
      auto t = unicode::trim(text);
      if (t.starts_with('|') || t.ends_with('|')) {
        runs = true;
        text = std::string(unicode::trim(t.substr(t.starts_with('|') ? 1 : 0, t.size() - 1)));
      }
    }
    // awk's pipes: "kill 5" | getline, print | "kill 5".
    if (!runs && lang == Lang::Awk) {
      auto after = lit.close + 1;
      while (after < code.size() && ascii_space(code[after])) ++after;
      auto before = lit.open;
      while (before > 0 && ascii_space(code[before - 1])) --before;
      bool pipe_after = after < code.size() && code[after] == '|' && (after + 1 >= code.size() || code[after + 1] != '|');
      bool pipe_before = before > 0 && (code[before - 1] == '|' || (code[before - 1] == '&' && before > 1 &&
                                                                      code[before - 2] == '|')) &&
                         !(before > 1 && code[before - 2] == '|' && code[before - 1] == '|');
      runs = pipe_after || pipe_before;
    }
    auto next = lit.close + 1;
    while (next < code.size() && (ascii_space(code[next]) || code[next] == ',')) ++next;
    if (runs && !lit.command &&
        (list || !named(text).empty() || is_guarded(danger::program_name(text)) ||
         (next < code.size() && code[next] == '['))) {
      // The program and its words: the items of the list, or of the list after it
      // (spawn("kill", ["-9", pid])).
      std::size_t k = lit.close + 1;
      bool first_item = !list;
      while (k < code.size()) {
        while (k < code.size() && (ascii_space(code[k]) || code[k] == ',' || code[k] == '[')) ++k;
        if (k >= code.size()) break;
        if (const auto* item = literal_at(lits, k); item != nullptr && item->open == k) {
          // The argument list of execv and posix_spawn begins with the program's own
          // name again (posix_spawnp("kill", ["kill", "5"], env)).
          bool repeated = first_item && danger::program_name(item->text) == danger::program_name(lit.text);
          first_item = false;
          if (repeated) {
            k = item->close + 1;
            continue;
          }
          text += ' ';
          text += check_util::sh_quoted(item->text);
          k = item->close + 1;
          continue;
        }
        auto end = k;
        while (end < code.size() && (name_char(code[end]) || code[end] == '.')) ++end;
        if (end == k) break;
        // A number, or a value the code makes (a variable, a call): a word of its own.
        text += ' ';
        text.append(code.substr(k, end - k));
        k = end;
      }
    }
    Tally names;
    count_names(text, none, names);
    if (!runs) {
      data_names = data_names || !names.empty();
      data_guarded = data_guarded || guarded_count(text) > 0;
      continue;
    }
    // A command line that starts a guarded program runs too, for the rules that guard
    // it, and so does one that starts a program the must-ask rules have a row for
    // (git push, docker rm).
    if (names.empty() && !lit.command && guarded_count(text) == 0) {
      add(out.asked, std::move(text));
      continue;
    }
    // A command put together at run time ("kill " $1, "kill " + pid): the processes it
    // names cannot be read.
    if (!list) {
      auto after = lit.close + 1;
      while (after < code.size() && (code[after] == ' ' || code[after] == '\t')) ++after;
      if (after < code.size() && std::string_view(",)];}\n|").find(code[after]) == std::string_view::npos &&
          !names.empty())
        out.unknown = true;
    }
    add(out.runs, std::move(text));
  }
  // A command made at run time may be made of the strings that name a stop.
  if (out.computed && data_names) out.unknown = true;
  if (out.computed && data_guarded) out.guarded_unknown = true;
  if (lang == Lang::Awk) return out;
  // Calls of a kill function: os.kill(5, 9), process.kill(5), posix_kill(5, 9),
  // Process.kill 9, 5; kill 'TERM', $pid in Perl.
  bool language = lang == Lang::Python || lang == Lang::Js || lang == Lang::Ruby || lang == Lang::Php;
  std::size_t at = 0;
  while (at < code.size()) {
    if (const auto* lit = literal_at(lits, at)) {
      at = lit->close + 1;
      continue;
    }
    if (!name_char(code[at])) {
      ++at;
      continue;
    }
    auto end = at;
    while (end < code.size() && name_char(code[end])) ++end;
    auto token = unicode::ascii_lower(code.substr(at, end - at));
    bool method = at > 0 && (code[at - 1] == '.' || code[at - 1] == ':');
    auto start = at;
    at = end;
    if (start > 0 && (name_char(code[start - 1]) || code[start - 1] == '-' || code[start - 1] == '$')) continue;
    bool group = token.ends_with("killpg");
    if (token != "kill" && !token.ends_with("_kill") && !group) continue;
    std::vector<std::string> args;
    bool called = true;
    if (end < code.size() && code[end] == '(') {
      auto close = closing(code, end, '(');
      args = raw_arguments(code, end, close);
      at = std::max(at, close);
    } else if (end + 1 < code.size() && code[end] == ' ' &&
               ((method && std::string_view("'\":$-0123456789").find(code[end + 1]) != std::string_view::npos) ||
                (lang == Lang::Perl && std::string_view("=;)}").find(code[end + 1]) == std::string_view::npos))) {
      // Called without parentheses, to the end of the statement; Perl's "=>" is a comma.
      auto stop = code.find_first_of(";\n})", end);
      if (stop == std::string_view::npos) stop = code.size();
      std::string list = "(" + std::string(code.substr(end, stop - end)) + ")";
      for (auto arrow = list.find("=>"); arrow != std::string::npos; arrow = list.find("=>", arrow)) list.replace(arrow, 2, ",");
      args = raw_arguments(list, 0, list.size() - 1);
      at = stop;
    } else {
      called = false;
    }
    if (group) {
      // A process group: its members cannot be known in advance.
      if (called || language) out.unknown = true;
      continue;
    }
    if (!called) {
      // A kill function handed on rather than called here (f = os.kill); in Perl a
      // kill whose list cannot be read. Looked at only (help(os.kill), typeof
      // process.kill, os.kill.__doc__) it stops nothing.
      if ((language && !only_looked_at(code, start, end)) || (lang == Lang::Perl && !method)) out.unknown = true;
      continue;
    }
    if (args.size() >= 2) {
      // The signal: first in Ruby and Perl (Process.kill(:TERM, pid)), after the ids elsewhere.
      bool front = lang == Lang::Ruby || lang == Lang::Perl;
      for (std::size_t k = 0; k < args.size(); ++k) {
        auto at = front ? k : args.size() - 1 - k;
        if (!signal_argument(args[at], true)) continue;
        args.erase(args.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      }
    } else if (args.size() == 1 && signal_argument(args.front(), false)) {
      args.clear();
    }
    // No process named: the call stops the code's own child (child.kill(), p.kill('SIGTERM')).
    if (args.empty()) continue;
    std::string text = "kill";
    bool read = true;
    for (const auto& a : args) {
      auto w = kill_operand(a, code, lits);
      if (!w) {
        read = false;
        break;
      }
      text += ' ';
      text += *w;
    }
    if (read)
      add(out.kills, std::move(text));
    else
      out.unknown = true;
  }
  return out;
}

std::optional<Script> interpreter_code(const danger::Cmd& cmd) {
  const auto& n = cmd.name;
  const auto& a = cmd.args;
  Script out;
  // The letters of an option cluster that take the code, and the long forms.
  std::string_view letters;
  std::vector<std::string_view> longs;
  std::string_view valued;  // letters that take a value of their own
  if (python_name(n) || n == "pypy" || n == "pypy3") {
    out.lang = Lang::Python;
    letters = "c";
    valued = "WXm";
  } else if (n == "node" || n == "nodejs" || n == "bun") {
    out.lang = Lang::Js;
    letters = "ep";
    longs = {"--eval", "--print"};
    valued = "rC";
  } else if (n == "deno") {
    out.lang = Lang::Js;
    auto sub = std::find_if(a.begin(), a.end(), [](const std::string& w) { return !w.starts_with('-'); });
    if (sub == a.end() || *sub != "eval") return std::nullopt;
    auto code = std::find_if(sub + 1, a.end(), [](const std::string& w) { return !w.starts_with('-'); });
    if (code == a.end()) return std::nullopt;
    out.code = *code;
    return out;
  } else if (n == "ruby") {
    out.lang = Lang::Ruby;
    letters = "e";
    valued = "rIC";
  } else if (n == "perl") {
    out.lang = Lang::Perl;
    letters = "eE";
    valued = "IMm";
  } else if (n == "lua" || n == "luajit") {
    letters = "e";
    valued = "l";
  } else if (n == "php") {
    out.lang = Lang::Php;
    letters = "r";
    valued = "cdz";
  } else {
    return std::nullopt;
  }
  bool found = false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto& w = a[i];
    if (w == "--" || w.size() < 2 || w[0] != '-') break;  // a script file and its arguments
    if (w.starts_with("--")) {
      for (auto l : longs) {
        if (w == l && i + 1 < a.size()) {
          if (found) out.code += '\n';
          out.code += a[++i];
          found = true;
        } else if (w.size() > l.size() && w.starts_with(l) && w[l.size()] == '=') {
          if (found) out.code += '\n';
          out.code += w.substr(l.size() + 1);
          found = true;
        }
      }
      continue;
    }
    for (std::size_t j = 1; j < w.size(); ++j) {
      if (letters.find(w[j]) != std::string_view::npos) {
        // The code follows glued (-cprint(1)) or as the next word; -pe is two options.
        auto rest = std::string_view(w).substr(j + 1);
        bool glued = !rest.empty() && rest.find_first_not_of(letters) != std::string_view::npos;
        std::string code = glued ? std::string(rest) : (i + 1 < a.size() ? a[++i] : std::string());
        if (found) out.code += '\n';
        out.code += code;
        found = true;
        break;
      }
      if (valued.find(w[j]) != std::string_view::npos) {
        if (j + 1 == w.size()) ++i;
        // python -m runs a module, not code of the command line.
        if (out.lang == Lang::Python && w[j] == 'm') return found ? std::optional<Script>(out) : std::nullopt;
        break;
      }
    }
    // Python reads no option after its code.
    if (found && out.lang == Lang::Python) break;
  }
  if (!found) return std::nullopt;
  return out;
}

}  // namespace quor_remote::stop_words
