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
#include "quor_remote/unicode.hpp"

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

bool digits_only(std::string_view w) {
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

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
    push_command(std::move(words_), depth_, out_);
    words_.clear();
  }

  void single_quote() {
    std::size_t j = i_ + 1;
    while (j < s_.size() && s_[j] != '\'') j = take(j);
    started_ = true;
    i_ = j < s_.size() ? j + 1 : j;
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

  std::size_t read_backquoted(std::size_t start) {
    std::size_t end = s_.find('`', start);
    if (end == std::string_view::npos) end = s_.size();
    parse(s_.substr(start, end - start), depth_ + 1, out_);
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
    while (i_ < n && (s_[i_] == '>' || s_[i_] == '|')) ++i_;
    if (i_ < n && s_[i_] == '&') {
      ++i_;
      while (i_ < n && (ascii_digit(s_[i_]) || s_[i_] == '-')) ++i_;
      return;
    }
    // "<(…)" and, as bash also has it, ">(…)": a command whose input or output is a
    // pipe; it runs like any other, so it is read.
    if (i_ < n && s_[i_] == '(') {
      i_ = read_process_substitution(i_ + 1);
      return;
    }
    if (op == '<') {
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
  std::vector<std::string> words_;
};

// Wrappers that run the command after their options: option words begin with "-";
// numbers and the values of the options listed here are passed over too, so that
// `taskset -c 1 rm -rf ~` or `ionice -c idle rm x` still reach the real program.
struct Runner {
  std::string_view name;
  std::vector<std::string_view> valued;  // options whose value is the next word
  bool cpu_masks = false;                // taskset: its mask or CPU list
};

const Runner* runner(std::string_view name) {
  static const std::vector<Runner> table = {
      {"exec", {"-a"}},
      {"time", {"-f", "-o", "--format", "--output"}},
      {"chrt", {"-T", "-P", "-D", "--sched-runtime", "--sched-period", "--sched-deadline"}},
      {"nohup", {}},
      {"stdbuf", {"-i", "-o", "-e", "--input", "--output", "--error"}},
      {"ionice", {"-c", "-n", "-p", "-P", "-u", "--class", "--classdata", "--pid", "--pgid", "--uid"}},
      {"command", {}},
      {"builtin", {}},
      {"taskset", {}, true},
      {"caffeinate", {"-t", "-w"}},
  };
  for (const auto& r : table)
    if (r.name == name) return &r;
  return nullptr;
}

// Passes over the options of a runner wrapper from position k; returns the position
// of the next word to examine.
std::size_t skip_runner_options(const std::vector<std::string>& words, std::size_t k, const Runner& r) {
  while (k < words.size()) {
    const std::string& w = words[k];
    if (w.empty()) break;
    if (std::find(r.valued.begin(), r.valued.end(), w) != r.valued.end()) {
      k += 2;
    } else if (starts_with_dash(w) || digits_only(w) || (r.cpu_masks && w.front() >= '0' && w.front() <= '9')) {
      ++k;
    } else {
      break;
    }
  }
  return k;
}

// env, sudo, doas and nice: options, some with a value in the next word. "-n" takes
// one only after nice; for sudo and doas it means "never prompt".
bool takes_value(std::string_view wrapper, std::string_view w) {
  static constexpr std::array<std::string_view, 6> common = {"--chdir", "--unset", "-u", "-g", "-C", "-U"};
  static constexpr std::array<std::string_view, 18> sudo = {
      "-p", "-r", "-t", "-D", "-R", "-T", "--user", "--group", "--prompt", "--role", "--type",
      "--other-user", "--close-from", "--chroot", "--command-timeout", "--host", "--login-class", "-c"};
  if (one_of(w, common)) return true;
  if (wrapper == "nice") return w == "-n" || w == "--adjustment";
  if (wrapper == "sudo") return one_of(w, sudo);
  if (wrapper == "env") return w == "-P";
  return false;
}

// Passes over env/sudo/doas/nice and their options from position k (the wrapper
// word). An `env -S` string is spliced into `words` in place of the option; each
// splice moves the words after it, so a command gets only a few (`splices` counts
// them over the whole command) and a long run of them stays linear.
constexpr int kMaxSplices = 8;

std::size_t skip_option_wrapper(std::vector<std::string>& words, std::size_t k, std::string_view wrapper,
                                int& splices, Parsed& result) {
  ++k;
  while (k < words.size()) {
    const std::string& w = words[k];
    if (w.empty()) break;
    bool split_string = w == "-S" || w == "--split-string" || w.starts_with("--split-string=") ||
                        (w.starts_with("-S") && w.size() > 2);
    if (wrapper == "env" && split_string && splices >= kMaxSplices) {
      // Not followed further: what runs is no longer known.
      result.opaque = true;
    } else if (wrapper == "env" && split_string) {
      std::string value;
      std::size_t used = 1;
      if (w == "-S" || w == "--split-string") {
        if (k + 1 < words.size()) value = words[k + 1];
        used = 2;
      } else {
        value = w.substr(w.find('=') != std::string::npos && w.starts_with("--") ? w.find('=') + 1 : 2);
      }
      ++splices;
      // env splits the string into the words of the command it runs.
      auto split = plain_words(value);
      auto first = words.begin() + static_cast<std::ptrdiff_t>(k);
      auto last = words.begin() + static_cast<std::ptrdiff_t>(std::min(k + used, words.size()));
      words.erase(first, last);
      words.insert(words.begin() + static_cast<std::ptrdiff_t>(k), split.begin(), split.end());
      continue;
    }
    if (takes_value(wrapper, w)) {
      k += 2;
    } else if (starts_with_dash(w) || (wrapper == "nice" && digits_only(w))) {
      ++k;
    } else if (wrapper == "env" && w.find('=') != std::string::npos) {
      ++k;
    } else {
      break;
    }
  }
  return k;
}

bool shell_program(std::string_view name) {
  static constexpr std::array<std::string_view, 6> shells = {"sh", "bash", "dash", "zsh", "ksh", "fish"};
  return one_of(name, shells);
}

bool option_cluster(std::string_view w) { return w.size() >= 2 && w[0] == '-' && w[1] != '-'; }

}  // namespace

std::string program_name(std::string_view word) {
  auto cut = word.find_last_of("/\\");
  std::string name = unicode::ascii_lower(cut == std::string_view::npos ? word : word.substr(cut + 1));
  if (name.size() >= 4 && name.ends_with(".exe")) name.resize(name.size() - 4);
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
  words = drop_sh_keywords(std::move(words));
  bool via_xargs = false;
  int splices = 0;
  std::size_t k = 0;
  while (k < words.size()) {
    const std::string& w = words[k];
    if (is_assignment(w)) {
      ++k;
      continue;
    }
    std::string name = program_name(w);
    if (name == "if" || name == "elif" || name == "while" || name == "until") {
      ++k;
    } else if (const Runner* r = runner(name)) {
      k = skip_runner_options(words, k + 1, *r);
    } else if (name == "env" || name == "sudo" || name == "doas" || name == "nice") {
      k = skip_option_wrapper(words, k, name, splices, result);
    } else if (name == "timeout") {
      ++k;
      while (k < words.size() && starts_with_dash(words[k])) ++k;
      ++k;  // the duration
    } else if (name == "xargs" || name == "parallel") {
      static constexpr std::array<std::string_view, 8> valued = {"-I", "-n", "-P", "-L", "-d", "-E", "-s", "-a"};
      via_xargs = true;
      ++k;
      while (k < words.size() && !words[k].empty()) {
        if (one_of(words[k], valued)) {
          k += 2;
        } else if (starts_with_dash(words[k])) {
          ++k;
        } else {
          break;
        }
      }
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

  if (shell_program(cmd.name) && read_c_script(cmd.args, depth, result)) return;
  result.cmds.push_back(std::move(cmd));
}

bool read_c_script(const std::vector<std::string>& args, std::size_t depth, Parsed& result) {
  for (std::size_t j = 0; j < args.size(); ++j) {
    const std::string& a = args[j];
    if (option_cluster(a) && a.find('c') != std::string::npos) {
      if (j + 1 >= args.size()) return false;
      parse(args[j + 1], depth + 1, result);
      return true;
    }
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
