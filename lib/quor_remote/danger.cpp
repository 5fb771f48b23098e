// The POSIX sh reader of the command policy and its strict plain-command splitter.
//
// The reader is deliberately forgiving: it never rejects a text, and when in doubt it
// reads more words as commands rather than fewer, because every rule after it judges
// only what it returns. Anything it cannot know (substituted output, nesting deeper
// than it goes) marks the reading opaque.
#include "quor_remote/danger.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quor_remote/cmdexe.hpp"
#include "quor_remote/policy_text.hpp"
#include "quor_remote/ps.hpp"
#include "quor_remote/sh_words.hpp"
#include "quor_remote/stop_words.hpp"
#include "quor_remote/unicode.hpp"
#include "quor_remote/wrappers.hpp"

namespace quor_remote::danger {
namespace {

bool white(char32_t c) {
  if (c < 0x80) return (c >= 9 && c <= 13) || c == ' ';
  return unicode::is_white_space(c);
}

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool ascii_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool starts_with_dash(std::string_view w) { return !w.empty() && w.front() == '-'; }

template <std::size_t N>
bool one_of(std::string_view w, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), w) != set.end();
}

// NAME=value with NAME made of ASCII letters, digits and "_".
bool is_assignment(std::string_view w) {
  if (starts_with_dash(w)) return false;
  auto eq = w.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  return std::all_of(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(eq), ascii_word_char);
}

// Where the body of a "$(" or "<(" ends (the closing parenthesis, or the end) and
// where reading goes on after it. Quotes hide parentheses; there are no escapes.
// Every character that matters is ASCII, so UTF-8 text can be scanned by bytes: no
// byte of a multi-byte or ill-formed sequence is taken for one.
template <class CharT>
std::pair<std::size_t, std::size_t> inner_end(std::basic_string_view<CharT> s, std::size_t start) {
  std::size_t depth = 1;
  CharT quote = 0;
  for (std::size_t i = start; i < s.size(); ++i) {
    CharT c = s[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth == 0) return {i, i + 1};
    }
  }
  return {s.size(), s.size()};
}

// One level of the sh reader over one UTF-8 text. The reader works on characters:
// ASCII bytes are taken as they are, anything else is decoded (an ill-formed
// sequence as U+FFFD) for the white-space test and copied into words re-encoded.
class Reader {
 public:
  Reader(std::string_view s, std::size_t depth, Parsed& out) : s_(s), depth_(depth), out_(out) {}

  void run() {
    const std::size_t n = s_.size();
    while (i_ < n) {
      char c = s_[i_];
      switch (c) {
        case '\n': case '\r': case ';': case '&': case '|': case '(': case ')':
          end_word();
          end_command();
          ++i_;
          continue;
        case '\'':
          single_quote();
          continue;
        case '"':
          double_quote();
          continue;
        case '\\':
          if (i_ + 1 >= n) {
            ++i_;  // a trailing backslash escapes nothing
          } else if (s_[i_ + 1] == '\n') {
            i_ += 2;  // line continuation
          } else {
            i_ = take(i_ + 1);
          }
          continue;
        case '`':
          backquote(i_ + 1);
          continue;
        case '<': case '>':
          redirection();
          continue;
        case '$':
          if (i_ + 1 < n && s_[i_ + 1] == '(') {
            substitution(i_ + 2);
            continue;
          }
          if (i_ + 1 < n && s_[i_ + 1] == '\'') {
            ansi_c_quote();
            continue;
          }
          if (i_ + 1 < n && s_[i_ + 1] == '"') {
            ++i_;  // $"…": a double-quoted text the locale may translate
            continue;
          }
          break;
        case ' ': case '\t': case '\v': case '\f':
          end_word();
          ++i_;
          continue;
        default:
          if (static_cast<unsigned char>(c) >= 0x80) {
            auto st = unicode::next(s_, i_);
            if (white(st.cp)) {
              end_word();
              i_ += st.len;
            } else {
              unicode::append(word_, st.cp);
              started_ = true;
              i_ += st.len;
            }
            continue;
          }
          break;
      }
      word_ += c;
      started_ = true;
      ++i_;
    }
    end_word();
    end_command();
  }

 private:
  // Appends the character at byte i to the word; returns the position after it.
  std::size_t take(std::size_t i) {
    started_ = true;
    if (static_cast<unsigned char>(s_[i]) < 0x80) {
      word_ += s_[i];
      return i + 1;
    }
    auto st = unicode::next(s_, i);
    unicode::append(word_, st.cp);
    return i + st.len;
  }

  // Whether the character at byte i is white space; its length in `len`.
  bool white_at(std::size_t i, std::size_t& len) const {
    if (static_cast<unsigned char>(s_[i]) < 0x80) {
      len = 1;
      return white(static_cast<unsigned char>(s_[i]));
    }
    auto st = unicode::next(s_, i);
    len = st.len;
    return white(st.cp);
  }

  void end_word() {
    if (!started_) return;
    if (pending_here_string_) {
      pending_here_string_ = false;
      // The commands of a substitution in it were read already; its placeholder
      // names no command.
      std::string text;
      std::string_view rest = word_;
      for (auto at = rest.find(kPlaceholder); at != std::string_view::npos; at = rest.find(kPlaceholder)) {
        text.append(rest.substr(0, at));
        text.push_back(' ');
        rest.remove_prefix(at + kPlaceholder.size());
      }
      text.append(rest);
      word_.clear();
      started_ = false;
      parse(text, depth_ + 1, out_);
      return;
    }
    if (pending_target_) {
      out_.targets.push_back(std::move(word_));
      pending_target_ = false;
    } else {
      words_.push_back(std::move(word_));
    }
    word_.clear();
    started_ = false;
  }

  void end_command() {
    pending_here_string_ = false;  // a here-string without its word feeds nothing
    push_command(std::move(words_), depth_, out_);
    words_.clear();
  }

  void single_quote() {
    std::size_t j = i_ + 1;
    while (j < s_.size() && s_[j] != '\'') j = take(j);
    started_ = true;
    i_ = j < s_.size() ? j + 1 : j;
  }

  // $'…': the text between the quotes with its escapes decoded, so that a program
  // word spelled with escapes is the program it names.
  void ansi_c_quote() {
    const std::size_t from = i_ + 2;
    const std::size_t end = ansi_c_end(s_, from);
    word_ += ansi_c_text(s_.substr(from, end - from));
    started_ = true;
    i_ = end < s_.size() ? end + 1 : end;
  }

  void double_quote() {
    started_ = true;
    ++i_;
    const std::size_t n = s_.size();
    while (i_ < n && s_[i_] != '"') {
      char c = s_[i_];
      if (c == '\\') {
        i_ = i_ + 1 < n ? take(i_ + 1) : take(i_);
      } else if (c == '$' && i_ + 1 < n && s_[i_ + 1] == '(') {
        substitution(i_ + 2);
      } else if (c == '`') {
        backquote(i_ + 1);
      } else {
        i_ = take(i_);
      }
    }
    if (i_ < n) ++i_;  // the closing quote
  }

  // Reads the command substitution whose body begins at `start` and returns the
  // position after it. Arithmetic ("$((1+2))") holds no command unless something
  // is substituted inside it.
  std::size_t read_substitution(std::size_t start) {
    auto [end, next] = inner_end(s_, start);
    std::string_view body = s_.substr(start, end - start);
    bool arithmetic = !body.empty() && body.front() == '(' && body.find("$(") == std::string_view::npos &&
                      body.find('`') == std::string_view::npos;
    if (!arithmetic) parse(body, depth_ + 1, out_);
    out_.opaque = true;
    return next;
  }

  // A backquoted command ends at the first backquote not escaped by a backslash; in its
  // body "\`", "\\" and "\$" stand for the character after the backslash, so a
  // nested backquoted command (`echo \`kill 5\``) is read one level deeper in turn.
  std::size_t read_backquoted(std::size_t start) {
    std::size_t end = start;
    std::string body;
    bool escaped = false;
    for (; end < s_.size() && s_[end] != '`'; ++end) {
      if (s_[end] == '\\' && end + 1 < s_.size() && std::string_view("`\\$").find(s_[end + 1]) != std::string_view::npos) {
        body += s_[++end];
        escaped = true;
        continue;
      }
      body += s_[end];
    }
    parse(escaped ? std::string_view(body) : s_.substr(start, end - start), depth_ + 1, out_);
    out_.opaque = true;
    return end < s_.size() ? end + 1 : end;
  }

  std::size_t read_process_substitution(std::size_t start) {
    auto [end, next] = inner_end(s_, start);
    parse(s_.substr(start, end - start), depth_ + 1, out_);
    return next;
  }

  void substitution(std::size_t start) {
    i_ = read_substitution(start);
    word_ += kPlaceholder;
    started_ = true;
  }

  void backquote(std::size_t start) {
    i_ = read_backquoted(start);
    word_ += kPlaceholder;
    started_ = true;
  }

  void redirection() {
    const std::size_t n = s_.size();
    if (started_) {
      bool descriptor = std::all_of(word_.begin(), word_.end(), [](char c) { return ascii_digit(c) || c == '&'; });
      if (descriptor) {
        word_.clear();
        started_ = false;
      } else {
        end_word();
      }
    }
    const char op = s_[i_++];
    if (op == '<' && i_ + 1 < n && s_[i_] == '<' && s_[i_ + 1] == '<') {
      // A here-string: its word is the input text of the command, read as the
      // lines of a here-document are.
      i_ += 2;
      pending_here_string_ = true;
      return;
    }
    bool writes = op == '>';
    for (; i_ < n && (s_[i_] == '>' || s_[i_] == '|'); ++i_)
      if (s_[i_] == '>') writes = true;
    if (i_ < n && s_[i_] == '&') {
      ++i_;
      while (i_ < n && (ascii_digit(s_[i_]) || s_[i_] == '-')) ++i_;
      return;
    }
    // "<(…)" and, as bash also has it, ">(…)": a command whose input or output is a
    // pipe; it runs like any other, so it is read. The word names the pipe's file.
    if (i_ < n && s_[i_] == '(') {
      i_ = read_process_substitution(i_ + 1);
      word_ += kProcessPlaceholder;
      started_ = true;
      return;
    }
    if (!writes) {
      // An input file (or a here-document marker) is neither a word nor a target,
      // but a substitution inside it still runs.
      std::size_t len = 0;
      while (i_ < n && white_at(i_, len)) i_ += len;
      while (i_ < n && !white_at(i_, len) && s_[i_] != '&' && s_[i_] != ';' && s_[i_] != '|') {
        char c = s_[i_];
        bool paren_next = i_ + 1 < n && s_[i_ + 1] == '(';
        if (c == '$' && paren_next) {
          i_ = read_substitution(i_ + 2);
        } else if (c == '`') {
          i_ = read_backquoted(i_ + 1);
        } else if ((c == '<' || c == '>') && paren_next) {
          i_ = read_process_substitution(i_ + 2);
        } else {
          i_ += len;
        }
      }
      return;
    }
    pending_target_ = true;
  }

  std::string_view s_;
  std::size_t depth_;
  Parsed& out_;
  std::size_t i_ = 0;
  std::string word_;
  bool started_ = false;
  bool pending_target_ = false;
  bool pending_here_string_ = false;
  std::vector<std::string> words_;
};

// env -S STRING (also --split-string, abbreviated, or glued): env splits the string
// into the words of the command it runs. Found among env's option words [from, to);
// answers the position, the number of words it takes and the string.
struct SplitString {
  std::size_t at;
  std::size_t used;
  std::string value;
};

std::optional<SplitString> split_string(const std::vector<std::string>& words, std::size_t from, std::size_t to) {
  // Never destroyed: job threads may still read it while the process exits.
  static const auto& kEnvLongs = *new std::vector<std::string_view>{
      "--ignore-environment", "--null", "--unset", "--chdir", "--split-string", "--block-signal",
      "--default-signal", "--ignore-signal", "--list-signal-handling", "--debug", "--argv0", "--help", "--version"};
  for (std::size_t k = from; k < to && k < words.size(); ++k) {
    const std::string& w = words[k];
    auto next = [&] { return k + 1 < words.size() ? words[k + 1] : std::string(); };
    if (w.starts_with("--")) {
      std::string full = wrappers::full_long_option(w, kEnvLongs);
      if (full == "--split-string") return SplitString{k, 2, next()};
      if (full.starts_with("--split-string=")) return SplitString{k, 1, full.substr(15)};
      continue;
    }
    if (w.size() < 2 || w.front() != '-') continue;
    // A cluster: letters before "S" take no value (a valued one ends the cluster).
    for (std::size_t i = 1; i < w.size(); ++i) {
      char c = w[i];
      if (c == 'u' || c == 'C' || c == 'a' || c == 'P') break;
      if (c == 'S') {
        if (i + 1 < w.size()) return SplitString{k, 1, w.substr(i + 1)};
        return SplitString{k, 2, next()};
      }
    }
  }
  return std::nullopt;
}

// Passes over env and its options from position k (the env word). An `env -S`
// string is spliced into `words` in place of the option; each splice moves the words
// after it, so a command gets only a few (`splices` counts them over the whole
// command) and a long run of them stays linear.
constexpr int kMaxSplices = 8;

std::size_t skip_env(std::vector<std::string>& words, std::size_t k, int& splices, Parsed& result) {
  while (true) {
    std::size_t next = wrappers::skip("env", words, k)->next;
    auto split = split_string(words, k + 1, next);
    if (!split) return next;
    if (splices >= kMaxSplices) {
      // Not followed further: what runs is no longer known.
      result.opaque = true;
      return next;
    }
    ++splices;
    auto spliced = plain_words(split->value);
    auto first = words.begin() + static_cast<std::ptrdiff_t>(split->at);
    auto last = words.begin() + static_cast<std::ptrdiff_t>(std::min(split->at + split->used, words.size()));
    words.erase(first, last);
    words.insert(words.begin() + static_cast<std::ptrdiff_t>(split->at), spliced.begin(), spliced.end());
  }
}

bool option_cluster(std::string_view w) { return w.size() >= 2 && w[0] == '-' && w[1] != '-'; }

std::string joined(const std::vector<std::string>& words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

// Builtins that hand text of their arguments to the shell: eval runs its joined
// arguments, trap runs its action when the signal comes, and an alias runs its value
// where its name is used. That text is read one level deeper; the builtin itself is
// still recorded (eval needs approval of its own).
void read_builtin_scripts(const Cmd& cmd, std::size_t depth, Parsed& result) {
  const auto& args = cmd.args;
  const auto first = result.cmds.size();
  if (cmd.name == "eval") {
    std::size_t from = !args.empty() && args[0] == "--" ? 1 : 0;
    if (from < args.size()) parse(joined(args, from), depth + 1, result);
  } else if (cmd.name == "trap") {
    std::size_t from = !args.empty() && args[0] == "--" ? 1 : 0;
    // `trap ACTION SIGNAL...`: an action needs at least one signal after it.
    if (from + 1 < args.size() && !starts_with_dash(args[from])) parse(args[from], depth + 1, result);
  } else if (cmd.name == "alias") {
    for (const auto& a : args) {
      auto eq = a.find('=');
      if (!starts_with_dash(a) && eq != std::string::npos && eq > 0)
        parse(std::string_view(a).substr(eq + 1), depth + 1, result);
    }
  }
  // A trap action runs where it is written; eval and alias texts are followed again by
  // readers that know where they run (the protection plan), which skip these.
  if (cmd.name != "trap")
    for (auto i = first; i < result.cmds.size(); ++i) result.cmds[i].handed = true;
}

// An assignment that hands shell text to whatever the command runs (GIT_EDITOR,
// PAGER, BASH_ENV...): the text is read one level deeper, as a command of its own.
void read_run_variable(std::string_view word, std::size_t depth, Parsed& result) {
  auto text = wrappers::run_variable(word);
  if (!text) return;
  // A prompt (PS0, PS1...) is expanded as a double-quoted text: only its substitutions
  // run, and what they print is shown.
  if (word.starts_with("PS") && word.size() > 3 && word[2] >= '0' && word[2] <= '9' && word[3] == '=') {
    std::string shown = "echo \"";
    for (char c : *text) {
      if (c == '"' || c == '\\') shown += '\\';
      shown += c;
    }
    parse(shown + "\"", depth + 1, result);
    return;
  }
  parse(*text, depth + 1, result);
}

// What a program that reads its arguments as data runs of them after all (sed's e,
// less +!CMD, git grep -O, awk's system() and pipes, and the operands a command made
// at run time may take) is read one level deeper. The protection plan follows those
// where they run, so it leaves them out.
void read_unrun(const Cmd& cmd, std::size_t depth, Parsed& result) {
  // Only these hand any of their words on; the others are not looked at again.
  static constexpr std::array<std::string_view, 11> kHanding = {"sed",  "gsed", "awk",  "gawk", "mawk", "nawk",
                                                                "less", "more", "most", "sort", "git"};
  if (depth + 1 >= kMaxDepth || !one_of(cmd.name, kHanding)) return;
  auto unrun = stop_words::reads_only(cmd);
  if (!unrun || (unrun->shell.empty() && unrun->code.empty() && unrun->replaced.empty())) return;
  const auto first = result.cmds.size();
  for (const auto* list : {&unrun->shell, &unrun->replaced})
    for (const auto& t : *list) parse(t, depth + 1, result);
  for (const auto& code : unrun->code) {
    auto run = stop_words::in_code(code, stop_words::Lang::Awk);
    for (const auto* list : {&run.runs, &run.asked})
      for (const auto& t : *list) parse(t, depth + 1, result);
    if (run.computed)
      for (const auto& v : unrun->values) parse(v, depth + 1, result);
  }
  for (auto i = first; i < result.cmds.size(); ++i) result.cmds[i].handed = true;
}

// Launchers: what find -exec, tmux, git's aliases and editors, make --eval and the
// package runners start is read one level deeper, besides the launcher itself. The
// protection plan follows what find, tmux, the package runners and the environment
// runners (poetry run, bundle exec) start where it runs (with the files find gives it,
// the panes tmux opens, the words of any program), so it leaves those out.
void read_launched(const Cmd& cmd, std::size_t depth, Parsed& result) {
  static constexpr std::array<std::string_view, 5> kExports = {"export", "declare", "typeset", "local", "readonly"};
  if (one_of(cmd.name, kExports))
    for (const auto& a : cmd.args)
      if (is_assignment(a)) read_run_variable(a, depth, result);
  auto started = wrappers::launched(cmd.name, cmd.args);
  if (started.opaque) result.opaque = true;
  if (started.scripts.empty() && started.commands.empty()) return;
  const auto first = result.cmds.size();
  for (const auto& script : started.scripts) parse(script, depth + 1, result);
  for (auto& words : started.commands) {
    if (depth + 1 >= kMaxDepth) {
      result.opaque = true;
      break;
    }
    push_command(std::move(words), depth + 1, result);
  }
  static constexpr std::array<std::string_view, 14> kFollowed = {
      "find", "tmux", "capsh", "gdb", "lldb", "vim", "vi", "nvim", "ex", "view", "vimdiff", "gvim", "nvi", "elvis"};
  if (one_of(cmd.name, kFollowed) || wrappers::package_words(cmd.name, cmd.args) ||
      wrappers::environment_words(cmd.name, cmd.args))
    for (auto i = first; i < result.cmds.size(); ++i) result.cmds[i].handed = true;
}

}  // namespace

bool shell_program(std::string_view name) {
  static constexpr std::array<std::string_view, 15> shells = {"sh",  "bash", "dash", "zsh",  "ksh",
                                                              "fish", "ash",  "mksh", "yash", "posh",
                                                              "rbash", "csh", "tcsh", "lksh", "oksh"};
  return one_of(name, shells);
}

std::size_t ansi_c_end(std::string_view text, std::size_t start) {
  for (std::size_t i = start; i < text.size(); ++i) {
    if (text[i] == '\\')
      ++i;
    else if (text[i] == '\'')
      return i;
  }
  return text.size();
}

std::string ansi_c_text(std::string_view body) {
  std::string out;
  const std::size_t n = body.size();
  std::size_t j = 0;
  auto digits = [&](std::size_t max, char32_t base) {
    char32_t value = 0;
    std::size_t count = 0;
    for (; count < max && j < n; ++count, ++j) {
      char c = body[j];
      char32_t d = 16;
      if (c >= '0' && c <= '9') d = static_cast<char32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<char32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<char32_t>(c - 'A' + 10);
      if (d >= base) break;
      value = value * base + d;
    }
    return std::pair{value, count};
  };
  auto put = [&](char32_t cp) {
    bool scalar = cp < 0xD800 || (cp > 0xDFFF && cp <= 0x10FFFF);
    unicode::append(out, scalar ? cp : U'\uFFFD');
  };
  while (j < n) {
    if (body[j] != '\\' || j + 1 >= n) {
      auto st = unicode::next(body, j);
      unicode::append(out, st.cp);
      j += st.len;
      continue;
    }
    char e = body[j + 1];
    j += 2;
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'e': case 'E': out += '\x1B'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case 'c':
        if (j < n) out += static_cast<char>(body[j++] & 0x1F);
        break;
      case 'x': case 'u': case 'U': {
        auto [value, count] = digits(e == 'x' ? 2 : e == 'u' ? 4 : 8, 16);
        if (count == 0) {
          out += '\\';
          out += e;
        } else {
          // A single byte above ASCII is no character of UTF-8 text on its own.
          put(e == 'x' && value >= 0x80 ? U'\uFFFD' : value);
        }
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          --j;
          auto [value, count] = digits(3, 8);
          put(value >= 0x80 ? U'\uFFFD' : value);
        } else if (e == '\\' || e == '\'' || e == '"' || e == '?') {
          out += e;
        } else {
          out += '\\';
          --j;  // the character after the backslash stays as it is
        }
    }
  }
  return out;
}

std::string program_name(std::string_view word) {
  auto cut = word.find_last_of("/\\");
  std::string name = unicode::ascii_lower(cut == std::string_view::npos ? word : word.substr(cut + 1));
  // Windows finds a program by these endings too (format.com, npm.cmd, gradlew.bat),
  // so the name tables must see the program, not its file.
  for (std::string_view ext : {".exe", ".com", ".bat", ".cmd"})
    if (name.size() >= 4 && name.ends_with(ext)) {
      name.resize(name.size() - 4);
      break;
    }
  return name;
}

std::pair<std::u32string, std::size_t> inner_text(std::u32string_view chars, std::size_t start) {
  if (start > chars.size()) start = chars.size();
  auto [end, next] = inner_end<char32_t>(chars, start);
  return {std::u32string(chars.substr(start, end - start)), next};
}

void parse(std::string_view text, std::size_t depth, Parsed& result) {
  if (depth >= kMaxDepth) {
    result.opaque = true;
    return;
  }
  // A whole text is read with the words it computes from its own pieces put in.
  if (depth == 0 && sh_words::expands(text)) {
    const std::string words = sh_words::computed(text);
    Reader(words, depth, result).run();
    return;
  }
  Reader(text, depth, result).run();
}

std::vector<std::string> drop_sh_keywords(std::vector<std::string> words) {
  static constexpr std::array<std::string_view, 8> keywords = {"!", "{", "}", "do", "fi", "then", "else", "done"};
  std::erase_if(words, [](const std::string& w) { return w.size() <= 4 && one_of(w, keywords); });
  return words;
}

std::string strip_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto st = unicode::next(text, i);
    if (!white(st.cp)) out.append(text.substr(i, st.len));
    i += st.len;
  }
  return out;
}

void push_command(std::vector<std::string> words, std::size_t depth, Parsed& result) {
  // coproc CMD, and coproc NAME { CMD; }: the command runs beside the shell.
  if (!words.empty() && words.front() == "coproc") {
    bool named = words.size() > 2 && (words[2] == "{" || words[2] == "(");
    words.erase(words.begin(), words.begin() + (named ? 2 : 1));
  }
  words = drop_sh_keywords(std::move(words));
  bool via_xargs = false;
  int splices = 0;
  std::size_t k = 0;
  while (k < words.size()) {
    const std::string& w = words[k];
    // A function that env hands to bash (BASH_FUNC_ls%%=() { ...; }) is set like a variable.
    if (is_assignment(w) || (w.starts_with("BASH_FUNC_") && w.find("%%=") != std::string::npos)) {
      read_run_variable(w, depth, result);
      ++k;
      continue;
    }
    // Compared as a view: the length decides most comparisons with keywords.
    const std::string program = program_name(w);
    std::string_view name = program;
    if (name == "if" || name == "elif" || name == "while" || name == "until") {
      ++k;
    } else if (name == "function") {
      // `function NAME { BODY; }`: the body's words follow the name (its braces are
      // dropped like every other), so the body's first command is read here.
      k += 2;
    } else if (name == "command" && k + 1 < words.size() && words[k + 1].size() >= 2 && words[k + 1][0] == '-' &&
               words[k + 1][1] != '-' && words[k + 1].find_first_of("vV") != std::string::npos) {
      // command -v NAME only tells where NAME is found; it runs nothing.
      break;
    } else if (name == "env") {
      const std::size_t from = k + 1;
      k = skip_env(words, k, splices, result);
      for (std::size_t i = from; i < k && i < words.size(); ++i)
        if (words[i].find('=') != std::string::npos) read_run_variable(words[i], depth, result);
    } else if (auto skip = wrappers::skip(name, words, k)) {
      if (wrappers::feeds_arguments(name)) via_xargs = true;
      // A wrapper that also hands shell text of its options to a shell (strace -o '|CMD').
      if (name == "strace") {
        Cmd own;
        own.name = program;
        own.args.assign(words.begin() + static_cast<std::ptrdiff_t>(k) + 1, words.end());
        read_launched(own, depth, result);
      }
      if (skip->script) {
        // flock FILE -c CMD, su -c CMD, watch CMD, parallel 'CMD ARGS': a shell runs
        // the script, and only its commands are recorded, as for `sh -c`.
        const auto first = result.cmds.size();
        parse(*skip->script, depth + 1, result);
        if (skip->fed)
          for (auto i = first; i < result.cmds.size(); ++i) result.cmds[i].via_xargs = true;
        return;
      }
      k = skip->next;
    } else {
      break;
    }
  }
  if (k >= words.size()) return;

  Cmd cmd;
  cmd.name = program_name(words[k]);
  cmd.args.assign(std::make_move_iterator(words.begin() + static_cast<std::ptrdiff_t>(k) + 1),
                  std::make_move_iterator(words.end()));
  cmd.via_xargs = via_xargs;

  // A script whose program xargs puts in from what it reads (xargs -I{} sh -c '{}') is
  // not the text's own: the shell is kept, as one that runs what xargs feeds it.
  bool fed_script = via_xargs && std::any_of(cmd.args.begin(), cmd.args.end(), [](const std::string& a) {
                      auto from = a.find_first_not_of(" \t\n");
                      return from != std::string::npos && a.compare(from, 2, "{}") == 0;
                    });
  if (shell_program(cmd.name) && !fed_script && read_c_script(cmd.args, depth, result, cmd.name)) return;
  read_builtin_scripts(cmd, depth, result);
  read_launched(cmd, depth, result);
  read_unrun(cmd, depth, result);
  result.cmds.push_back(std::move(cmd));
}

bool read_c_script(const std::vector<std::string>& args, std::size_t depth, Parsed& result, std::string_view shell) {
  const bool fish = shell == "fish";
  for (std::size_t j = 0; j < args.size(); ++j) {
    const std::string& a = args[j];
    if (a == "--") return false;  // what follows is a script file and its arguments
    std::size_t after = j + 1;
    if (fish && (a.starts_with("--command=") || a.starts_with("--init-command="))) {
      parse(std::string_view(a).substr(a.find('=') + 1), depth + 1, result);
      return true;
    }
    bool fish_long = fish && (a == "--command" || a == "--init-command");
    bool fish_init = fish && option_cluster(a) && a.find('C') != std::string::npos;
    if (!fish_long && !fish_init && !(option_cluster(a) && a.find('c') != std::string::npos)) continue;
    // The script is the first word after the options that follow: `bash -c -- CMD`,
    // `bash -c -x CMD`, `sh -co pipefail CMD` (an -o in the cluster takes a value).
    if (option_cluster(a)) after += std::count_if(a.begin() + 1, a.end(), [](char c) { return c == 'o' || c == 'O'; });
    while (after < args.size()) {
      const std::string& w = args[after];
      if (w == "--") {
        ++after;
        break;
      }
      bool option = w.size() >= 2 && (w[0] == '-' || w[0] == '+');
      if (!option || fish_long) break;
      after += 1 + (w[0] == '+' || option_cluster(w)
                        ? std::count_if(w.begin() + 1, w.end(), [](char c) { return c == 'o' || c == 'O'; })
                        : 0);
    }
    if (after >= args.size()) return false;
    parse(args[after], depth + 1, result);
    return true;
  }
  return false;
}

}  // namespace quor_remote::danger

namespace quor_remote {

namespace {

bool control_char(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

std::string_view control_set(Shell shell) {
  switch (shell.value) {
    case Shell::Sh:
      return ";&|$()<>{}\\`";
    case Shell::PowerShell:
      return ";&|$()<>{}@`";
    case Shell::Cmd:
      return "&|<>^%()";
  }
  return "";
}

std::string quoted_symbol(std::string_view reason, char32_t c) {
  std::string out(reason);
  out += '`';
  unicode::append(out, c);
  out += '`';
  return out;
}

}  // namespace

danger::Parsed parsed(std::string_view text, Shell shell) {
  switch (shell.value) {
    case Shell::PowerShell:
      return ps::parse(text);
    case Shell::Cmd:
      return cmdexe::parse(text, 0);
    case Shell::Sh:
      break;
  }
  danger::Parsed out;
  danger::parse(text, 0, out);
  return out;
}

std::expected<std::vector<std::string>, std::string> split_simple(std::string_view text, Shell shell) {
  using Out = std::expected<std::vector<std::string>, std::string>;
  auto refuse = [](std::string reason) { return Out(std::unexpect, std::move(reason)); };

  std::string_view body = unicode::trim(text);
  if (body.empty()) return refuse("빈 명령");
  if (body.size() > 4000 || body.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos)
    return refuse("여러 줄이거나 너무 긴 명령");
  std::u32string chars = unicode::decode(body);
  for (char32_t c : chars)
    if (control_char(c)) return refuse("제어 문자");
  if (shell.windows()) {
    for (char32_t c : chars)
      if ((c > 0x84 && unicode::is_white_space(c)) || (c >= 0x2018 && c <= 0x201F)) return refuse("유니코드 따옴표·공백");
  }

  const std::string_view controls = control_set(shell);
  const bool single_quotes = shell != Shell::Cmd;
  std::vector<std::string> words;
  std::string word;
  bool started = false;
  char32_t quote = 0;
  for (char32_t c : chars) {
    if (quote == '\'') {
      if (c == '\'') quote = 0;
      else unicode::append(word, c);
    } else if (quote == '"') {
      if (c == '"') {
        quote = 0;
      } else if (c == '$' || c == '`' || (shell == Shell::Cmd && c == '%')) {
        return refuse(quoted_symbol("따옴표 안에서도 바뀌는 기호 ", c));
      } else {
        unicode::append(word, c);
      }
    } else if (danger::white(c)) {
      if (started) words.push_back(std::move(word));
      word.clear();
      started = false;
    } else if (c == '"' || (c == '\'' && single_quotes)) {
      quote = c;
      started = true;
    } else if (c < 0x80 && controls.find(static_cast<char>(c)) != std::string_view::npos) {
      return refuse(quoted_symbol("명령을 잇거나 바꾸는 기호 ", c));
    } else {
      unicode::append(word, c);
      started = true;
    }
  }
  if (quote != 0) return refuse("닫히지 않은 따옴표");
  if (started) words.push_back(std::move(word));
  if (!words.empty() && words.front().find('=') != std::string::npos) return refuse("앞에 환경 변수를 붙인 명령");
  return words;
}

}  // namespace quor_remote
