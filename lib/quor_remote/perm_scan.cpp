#include "quor_remote/perm_scan.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "quor_remote/unicode.hpp"

namespace quor_remote::perm {

namespace {

using Fail = std::unexpected<std::string_view>;

bool one_of(std::string_view w, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

bool ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
using unicode::ascii_letter;

// A name before "=": an ASCII letter or "_", then letters, digits or "_".
bool assignment(std::string_view w) {
  const auto eq = w.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  for (std::size_t i = 0; i < eq; ++i) {
    const char c = w[i];
    const bool ok = c == '_' || ascii_letter(static_cast<unsigned char>(c)) ||
                    (i > 0 && ascii_digit(static_cast<unsigned char>(c)));
    if (!ok) return false;
  }
  return true;
}

// What follows a "$" that makes it an expansion rather than a plain dollar sign.
bool expansion_start(char32_t c) {
  return ascii_letter(c) || ascii_digit(c) || c == '_' || c == '{' || c == '(' || c == '\'' || c == '"' ||
         c == '@' || c == '*' || c == '#' || c == '?' || c == '$' || c == '!' || c == '-';
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    out += words[i];
  }
  return out;
}

class ShScanner {
 public:
  ShScanner(std::string_view text, std::size_t depth, std::vector<Cmd>& out) : text_(text), depth_(depth), out_(out) {
    chars_.reserve(text.size());
    offs_.reserve(text.size() + 1);
    for (std::size_t at = 0; at < text.size();) {
      const auto st = unicode::next(text, at);
      chars_.push_back(st.cp);
      offs_.push_back(at);
      at += st.len;
    }
    offs_.push_back(text.size());
  }

  std::expected<void, std::string_view> run() {
    const std::size_t n = chars_.size();
    std::size_t i = 0;
    while (i < n) {
      const char32_t c = chars_[i];
      std::expected<std::size_t, std::string_view> next = i + 1;
      switch (c) {
        case ' ':
        case '\t':
          end_word(i);
          break;
        case '\n':
        case ';':
          next = separator(i);
          break;
        case '|':
        case '&':
          next = (c == '&' && at(i + 1) == '>') ? redirect(i) : control(i);
          break;
        case '(':
          if (open_) {
            add(i);
          } else if (auto r = end_simple(); !r) {
            return Fail(r.error());
          }
          break;
        case ')':
          end_word(i);
          if (auto r = end_simple(); !r) return Fail(r.error());
          seen_ = true;  // so that "(ls) && pwd" has a command before its "&&"
          break;
        case '#':
          if (open_) {
            add(i);
          } else {
            while (i < n && chars_[i] != '\n') ++i;
            next = i;
          }
          break;
        case '<':
        case '>':
          next = redirect(i);
          break;
        case '\\':
          if (i + 1 >= n) return Fail(kUnterminatedEscape);
          open(i);
          if (chars_[i + 1] != '\n') append(chars_[i + 1]);
          next = i + 2;
          break;
        case '\'':
          next = single_quoted(i);
          break;
        case '"':
          next = double_quoted(i);
          break;
        case '`':
          next = backquoted(i);
          break;
        case '$':
          next = dollar(i, false);
          break;
        case '*':
        case '?':
        case '[':
        case '{':
          // Pathname and brace expansion: the word is only known when the line runs
          // ("{" alone is the group keyword and never reaches the command word).
          add(i);
          open_->expanded = true;
          break;
        default:
          add(i);
          break;
      }
      if (!next) return Fail(next.error());
      i = *next;
    }
    end_word(n);
    if (operator_pending_ && !seen_) return Fail(kInvalidStructure);
    return end_simple();
  }

 private:
  char32_t at(std::size_t i) const { return i < chars_.size() ? chars_[i] : 0; }

  std::string_view slice(std::size_t from, std::size_t to) const {
    return text_.substr(offs_[from], offs_[to] - offs_[from]);
  }

  void open(std::size_t i) {
    if (!open_) open_ = Word{"", offs_[i], false};
  }
  void append(char32_t c) { unicode::append(open_->text, c); }
  void add(std::size_t i) {
    open(i);
    append(chars_[i]);
  }

  void end_word(std::size_t i) {
    if (!open_) return;
    if (target_pending_) {
      target_pending_ = false;  // a redirection target: kept in the text, not a word
    } else {
      words_.push_back(std::move(*open_));
    }
    open_.reset();
    end_ = offs_[i];
    seen_ = true;
  }

  std::expected<void, std::string_view> end_simple() {
    auto r = finish_simple(text_, words_, end_, target_pending_, out_);
    words_.clear();
    target_pending_ = false;
    seen_ = false;
    return r;
  }

  std::expected<std::size_t, std::string_view> separator(std::size_t i) {
    end_word(i);
    if (chars_[i] == ';' && at(i + 1) == ';') return Fail(kCompoundCommand);
    if (operator_pending_ && !seen_) {
      if (chars_[i] == ';') return Fail(kInvalidStructure);
      return i + 1;  // "ls &&" and the next line: the command goes on there
    }
    if (auto r = end_simple(); !r) return Fail(r.error());
    operator_pending_ = false;
    return i + 1;
  }

  // "|", "||", "|&", "&&" and "&".
  std::expected<std::size_t, std::string_view> control(std::size_t i) {
    end_word(i);
    const char32_t c = chars_[i];
    const char32_t d = at(i + 1);
    std::size_t len = 1;
    if ((c == '&' && d == '&') || (c == '|' && (d == '|' || d == '&'))) len = 2;
    if (c == '|' || len == 2) {
      if (!seen_) return Fail(kInvalidStructure);
      operator_pending_ = true;
    } else {
      // A background "&" ends a list like ";" does: "sleep 1 | cat &" is whole, while
      // "ls | &" still lacks the command after its pipe.
      if (operator_pending_ && !seen_) return Fail(kInvalidStructure);
      operator_pending_ = false;
    }
    if (auto r = end_simple(); !r) return Fail(r.error());
    return i + len;
  }

  std::expected<std::size_t, std::string_view> redirect(std::size_t i) {
    const char32_t c = chars_[i];
    if (c == '&') {
      end_word(i);
    } else if (open_ && !open_->text.empty() &&
               std::all_of(open_->text.begin(), open_->text.end(), [](char b) { return b >= '0' && b <= '9'; })) {
      open_.reset();  // the descriptor number of "2>"
    } else {
      end_word(i);
    }
    const char32_t d = at(i + 1);
    std::size_t len = 1;
    if (c == '&') {
      len = at(i + 2) == '>' ? 3 : 2;
    } else if (c == '<' && d == '<') {
      if (at(i + 2) != '<') return Fail(kHeredoc);
      len = 3;
    } else if ((c == '>' && (d == '>' || d == '|')) || (c == '<' && d == '>')) {
      len = 2;
    } else if (d == '&') {
      std::size_t k = i + 2;
      while (k < chars_.size() && (ascii_digit(chars_[k]) || chars_[k] == '-')) ++k;
      if (k > i + 2) {  // 2>&1, >&-: a descriptor, no target word
        end_ = offs_[k];
        seen_ = true;
        return k;
      }
    }
    // A second operator before the first one's target is a redirection without one.
    if (target_pending_) return Fail(kInvalidRedirect);
    target_pending_ = true;
    seen_ = true;
    return i + len;
  }

  std::expected<std::size_t, std::string_view> single_quoted(std::size_t i) {
    open(i);
    std::size_t k = i + 1;
    while (k < chars_.size() && chars_[k] != '\'') ++k;
    if (k >= chars_.size()) return Fail(kUnterminatedQuote);
    open_->text.append(slice(i + 1, k));
    return k + 1;
  }

  std::expected<std::size_t, std::string_view> double_quoted(std::size_t i) {
    open(i);
    std::size_t k = i + 1;
    while (k < chars_.size()) {
      const char32_t c = chars_[k];
      if (c == '"') return k + 1;
      if (c == '\\') {
        if (k + 1 >= chars_.size()) return Fail(kUnterminatedQuote);
        append(chars_[k + 1]);
        k += 2;
      } else if (c == '`') {
        auto r = backquoted(k);
        if (!r) return r;
        k = *r;
      } else if (c == '$') {
        auto r = dollar(k, true);
        if (!r) return r;
        k = *r;
      } else {
        append(c);
        ++k;
      }
    }
    return Fail(kUnterminatedQuote);
  }

  // The backquote that closes the one at `i`, before `limit`.
  std::optional<std::size_t> backquote_end(std::size_t i, std::size_t limit) const {
    for (std::size_t k = i + 1; k < limit; ++k)
      if (chars_[k] == '`' && chars_[k - 1] != '\\') return k;
    return std::nullopt;
  }

  std::expected<std::size_t, std::string_view> backquoted(std::size_t i) {
    open(i);
    const auto close = backquote_end(i, chars_.size());
    if (!close) return Fail(kUnterminatedQuote);
    if (auto r = scan_sh(slice(i + 1, *close), depth_ + 1, out_); !r) return Fail(r.error());
    open_->text.append(slice(i, *close + 1));
    open_->expanded = true;
    return *close + 1;
  }

  // The index after the closing bracket of a run that opened just before `from`,
  // skipping quoted runs and escapes; none before `limit`.
  std::optional<std::size_t> matching(std::size_t from, std::size_t limit, char32_t opener, char32_t closer) const {
    std::size_t depth = 1;
    std::size_t k = from;
    while (k < limit) {
      const char32_t c = chars_[k];
      if (c == '\\') {
        k += 2;
      } else if (c == '\'') {
        ++k;
        while (k < limit && chars_[k] != '\'') ++k;
        if (k >= limit) return std::nullopt;
        ++k;
      } else if (c == '"') {
        ++k;
        while (k < limit && chars_[k] != '"') k += chars_[k] == '\\' ? 2 : 1;
        if (k >= limit) return std::nullopt;
        ++k;
      } else if (c == opener) {
        ++depth;
        ++k;
      } else if (c == closer) {
        if (--depth == 0) return k + 1;
        ++k;
      } else {
        ++k;
      }
    }
    return std::nullopt;
  }

  // "$(...)", "$((...))", "${...}" or a plain "$"; `quoted` inside double quotes,
  // where only "$(" is taken apart and the rest is literal.
  std::expected<std::size_t, std::string_view> dollar(std::size_t i, bool quoted) {
    open(i);
    const char32_t d = at(i + 1);
    if (d == '(' && at(i + 2) != '(') {
      const auto end = matching(i + 2, chars_.size(), '(', ')');
      if (!end) return Fail(kUnterminatedQuote);
      if (auto r = scan_sh(slice(i + 2, *end - 1), depth_ + 1, out_); !r) return Fail(r.error());
      open_->text.append(slice(i, *end));
      open_->expanded = true;
      return *end;
    }
    if (!quoted && d == '(') {
      const auto close = arith_close(chars_, i + 2);
      if (!close) return Fail(kUnterminatedQuote);
      std::size_t end = *close + 1;
      if (at(end) == ')') ++end;
      return hidden_substitutions(i, end);
    }
    if (!quoted && d == '{') {
      const auto end = matching(i + 2, chars_.size(), '{', '}');
      if (!end) return Fail(kUnterminatedQuote);
      return hidden_substitutions(i, *end);
    }
    if (expansion_start(d)) open_->expanded = true;
    append('$');
    return i + 1;
  }

  // An arithmetic or parameter expansion [from, to) is kept whole in its word, but a
  // command substitution inside it runs all the same ("${x:-$(rm y)}"), so those are
  // scanned as commands of their own.
  std::expected<std::size_t, std::string_view> hidden_substitutions(std::size_t from, std::size_t to) {
    for (std::size_t k = from + 2; k < to;) {
      const char32_t c = chars_[k];
      if (c == '\\') {
        k += 2;
      } else if (c == '`') {
        const auto close = backquote_end(k, to);
        if (!close) return Fail(kUnterminatedQuote);
        if (auto r = scan_sh(slice(k + 1, *close), depth_ + 1, out_); !r) return Fail(r.error());
        k = *close + 1;
      } else if (c == '$' && at(k + 1) == '(' && at(k + 2) != '(') {
        const auto end = matching(k + 2, to, '(', ')');
        if (!end) return Fail(kUnterminatedQuote);
        if (auto r = scan_sh(slice(k + 2, *end - 1), depth_ + 1, out_); !r) return Fail(r.error());
        k = *end;
      } else {
        ++k;
      }
    }
    open_->text.append(slice(from, to));
    open_->expanded = true;
    return to;
  }

  std::string_view text_;
  std::size_t depth_;
  std::vector<Cmd>& out_;
  std::u32string chars_;
  std::vector<std::size_t> offs_;  // byte offset of every character, and the end

  std::vector<Word> words_;
  std::optional<Word> open_;
  std::size_t end_ = 0;
  bool target_pending_ = false;
  bool seen_ = false;
  bool operator_pending_ = false;
};

// For PowerShell and cmd, which have no escapes that could hide a quote from this
// check: a quoted run still open at the end of the line.
bool open_quote(std::string_view line) {
  char quote = 0;
  for (char c : line) {
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    }
  }
  return quote != 0;
}

}  // namespace

std::expected<void, std::string_view> scan_sh(std::string_view text, std::size_t depth, std::vector<Cmd>& out) {
  if (depth > kMaxScanDepth) return Fail(kInvalidStructure);
  return ShScanner(text, depth, out).run();
}

std::expected<void, std::string_view> finish_simple(std::string_view text, const std::vector<Word>& words,
                                                    std::size_t end, bool target_pending, std::vector<Cmd>& out) {
  if (target_pending) return Fail(kInvalidRedirect);
  std::size_t k = 0;
  while (k < words.size()) {
    const std::string& w = words[k].text;
    if (one_of(w, {"if", "then", "else", "elif", "fi", "do", "done", "while", "until", "time", "!", "{", "}"}) ||
        assignment(w)) {
      ++k;
      continue;
    }
    break;
  }
  if (k >= words.size()) return {};
  const Word& first = words[k];
  const std::string& name = first.text;
  if (name == "for" || name == "select") return {};
  if (one_of(name, {"case", "esac", "coproc", "function"}) || name.ends_with("()")) return Fail(kCompoundCommand);
  if (name == "eval") return Fail(kDynamicExecution);
  // The builtins that run their first argument as the command: "command eval" is eval.
  if (one_of(name, {"builtin", "command", "exec"})) {
    std::size_t j = k + 1;
    while (j < words.size() && words[j].text.starts_with('-')) ++j;
    if (j < words.size() && words[j].text == "eval") return Fail(kDynamicExecution);
  }
  // A program chosen by an expansion is only known when the line runs ("[" and "[["
  // are the test commands, not globs).
  if (first.expanded && name != "[" && name != "[[") return Fail(kDynamicExecution);
  if (state_only(name)) return {};

  Cmd cmd;
  const std::size_t start = std::min(first.start, text.size());
  const std::size_t stop = std::clamp(end, start, text.size());
  cmd.text = std::string(unicode::trim(text.substr(start, stop - start)));
  for (std::size_t j = k; j < words.size(); ++j) cmd.words.push_back(words[j].text);
  out.push_back(std::move(cmd));
  return {};
}

bool state_only(std::string_view name) {
  return one_of(name, {"cd", "pushd", "popd", "local", "unset", "chdir", "export", "declare", "typeset", "readonly"});
}

std::optional<std::size_t> arith_close(std::u32string_view chars, std::size_t start) {
  std::size_t depth = 1;
  std::size_t k = start;
  while (k < chars.size()) {
    const char32_t c = chars[k];
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth == 1) return k;
      --depth;
    } else if (c == '"') {
      ++k;
      while (k < chars.size() && chars[k] != '"') k += chars[k] == '\\' ? 2 : 1;
    } else if (c == '\'') {
      ++k;
      while (k < chars.size() && chars[k] != '\'') ++k;
    } else if (c == '\\') {
      ++k;
    }
    ++k;
  }
  return std::nullopt;
}

std::optional<Cmd> cmd_from_parsed(const danger::Cmd& parsed) {
  if (parsed.name.starts_with('[')) return std::nullopt;
  Cmd cmd;
  cmd.words.push_back(parsed.word.empty() ? parsed.name : parsed.word);
  cmd.words.insert(cmd.words.end(), parsed.args.begin(), parsed.args.end());
  cmd.text = join(cmd.words);
  auto alternative = [&](const std::string& word) {
    std::vector<std::string> words = cmd.words;
    words.front() = word;
    std::string line = join(words);
    if (unicode::ascii_iequals(line, cmd.text)) return;
    if (std::find(cmd.alternatives.begin(), cmd.alternatives.end(), line) != cmd.alternatives.end()) return;
    cmd.alternatives.push_back(std::move(line));
  };
  alternative(parsed.name);
  if (parsed.alias) alternative(*parsed.alias);
  return cmd;
}

std::expected<std::vector<Cmd>, std::string_view> scan(std::string_view line, Shell shell) {
  std::vector<Cmd> out;
  if (shell == Shell::Sh) {
    if (auto r = scan_sh(line, 0, out); !r) return Fail(r.error());
    return out;
  }
  if (open_quote(line)) return Fail(kUnterminatedQuote);
  const danger::Parsed reading = parsed(line, shell);
  if (reading.opaque) return Fail(kDynamicExecution);
  for (const auto& c : reading.cmds)
    if (auto cmd = cmd_from_parsed(c)) out.push_back(std::move(*cmd));
  return out;
}

}  // namespace quor_remote::perm
