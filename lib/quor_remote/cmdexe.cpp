// The cmd reader. It works on Unicode characters. cmd has few quoting rules: a
// double-quoted run keeps its characters, "^" escapes one character, and "&", "|",
// newlines and parenthesised blocks separate statements. Words record only their text
// and whether a quote went in.
#include "quor_remote/cmdexe.hpp"

#include <algorithm>

#include "quor_remote/reader_util.hpp"
#include "quor_remote/text.hpp"
#include "quor_remote/unicode.hpp"

namespace quor_remote::cmdexe {

namespace {

using danger::Cmd;
using danger::Parsed;

bool is_line_end(char32_t c) { return c == U'\n' || c == U'\r'; }
bool is_space(char32_t c) {
  if (c < 0x80) return c == U' ' || c == U'\t' || c == 0x0B || c == 0x0C;  // the common case, without ICU
  return unicode::is_white_space(c);
}
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string strip_at(std::string_view word) {
  std::size_t k = 0;
  while (k < word.size() && word[k] == '@') ++k;
  return std::string(word.substr(k));
}

std::string lower(std::string_view s) { return unicode::ascii_lower(s); }

// Words an "if" condition takes, from its first word.
std::size_t condition_words(std::string_view first) {
  auto w = lower(first);
  if (w == "exist" || w == "defined" || w == "errorlevel" || w == "cmdextversion") return 2;
  if (w.find("==") != std::string::npos) return 1;
  return 3;
}

// Past "if [/i] [not] condition": the position where the statement it runs begins,
// or none when the condition is incomplete.
std::optional<std::size_t> after_if(const std::vector<ps::Word>& words, std::size_t k) {
  const std::size_t n = words.size();
  ++k;
  while (k < n && (lower(words[k].text) == "/i" || lower(words[k].text) == "not")) ++k;
  if (k >= n) return std::nullopt;
  k += condition_words(words[k].text);
  if (k > n) return std::nullopt;
  return k;
}

// Follows the words of a statement as they come, to tell whether a "(" now would
// open the block that an "if" condition or "else" runs (if exist x (del x)). Each word
// is looked at once, so long chains stay linear.
class Lead {
 public:
  void feed(std::string_view word) {
    switch (state_) {
      case State::start: {
        auto w = lower(strip_at(word));
        state_ = w == "if" ? State::options : w == "else" ? State::start : State::other;
        break;
      }
      case State::options: {
        auto w = lower(word);
        if (w == "/i" || w == "not") break;
        left_ = condition_words(word) - 1;
        state_ = left_ == 0 ? State::start : State::condition;
        break;
      }
      case State::condition:
        if (--left_ == 0) state_ = State::start;
        break;
      case State::other:
        break;
    }
  }
  // At a point where the next word would begin the statement to run.
  bool runs_next() const { return state_ == State::start; }
  void reset() { *this = Lead(); }

 private:
  enum class State { start, options, condition, other };
  State state_ = State::start;
  std::size_t left_ = 0;
};

using reader_util::End;

void read(std::u32string_view chars, std::size_t depth, Parsed& out);

class Reader : reader_util::CharWalk {
 public:
  using CharWalk::CharWalk;

  void run() {
    const std::size_t n = s_.size();
    while (i_ < n) {
      const char32_t c = s_[i_];
      if (is_line_end(c) || c == U'&') {
        end_statement(End::other);
        ++i_;
        if (i_ < n && s_[i_] == U'&') ++i_;
      } else if (c == U'|') {
        const bool chain = i_ + 1 < n && s_[i_ + 1] == U'|';
        end_statement(chain ? End::other : End::pipe);
        i_ += chain ? 2 : 1;
      } else if (c == U'"') {
        quoted_ = filled_ = true;
        const std::size_t start = i_ + 1;
        const std::size_t close = std::min(s_.find(U'"', start), n);
        cur_.append(s_.substr(start, close - start));
        i_ = std::min(close + 1, n);
      } else if (c == U'^') {
        escape();
      } else if (c == U'(' && opens_block()) {
        std::size_t close = block_end(s_, i_ + 1);
        read(s_.substr(i_ + 1, close - (i_ + 1)), depth_ + 1, out_);
        i_ = std::min(close + 1, n);
      } else if (c == U'<' || c == U'>') {
        redirection(c);
      } else if (is_space(c) || c == U',' || c == U';' || (c == U'=' && words_.empty())) {
        finish_word();
        ++i_;
      } else {
        cur_ += c;
        filled_ = true;
        ++i_;
      }
    }
    end_statement(End::other);
  }

 private:
  bool opens_block() const {
    if (filled_) return false;
    if (words_.empty() || lower(words_.back().text) == "do") return true;
    return lead_.runs_next();
  }

  void escape() {
    const std::size_t n = s_.size();
    if (i_ + 1 >= n) {
      ++i_;
      return;
    }
    const char32_t d = s_[i_ + 1];
    if (d == U'\n') {
      i_ += 2;  // line continuation
    } else if (d == U'\r' && i_ + 2 < n && s_[i_ + 2] == U'\n') {
      i_ += 3;  // the same with a Windows line end
    } else {
      cur_ += d;
      filled_ = true;
      i_ += 2;
    }
  }

  void finish_word() {
    if (filled_) {
      ps::Word w;
      w.text = unicode::encode(cur_);
      w.quoted = quoted_;
      w.literal = false;
      if (pending_) {
        out_.targets.push_back(std::move(w.text));
        pending_ = false;
      } else {
        lead_.feed(w.text);
        words_.push_back(std::move(w));
      }
    }
    cur_.clear();
    quoted_ = filled_ = false;
  }

  void end_statement(End how) {
    finish_word();
    auto idx = statement(words_, chain_.piped(), depth_, out_);
    words_.clear();
    lead_.reset();
    chain_.ended(idx, how, out_);
  }

  void redirection(char32_t op) {
    const std::size_t n = s_.size();
    if (filled_ && !quoted_ && !cur_.empty() &&
        std::all_of(cur_.begin(), cur_.end(), [](char32_t c) { return c >= U'0' && c <= U'9'; })) {
      // A stream number such as the 2 of 2>.
      cur_.clear();
      filled_ = false;
    } else {
      finish_word();
    }
    if (reader_util::skip_redirection(s_, i_)) return;
    if (op == U'>') {
      pending_ = true;
      return;
    }
    // An input file is neither a word nor a target. It ends where the statement
    // could, and a quoted name is skipped whole so its closing quote cannot open a run
    // that would hide the commands after it.
    pending_ = false;
    while (i_ < n && is_space(s_[i_])) ++i_;
    while (i_ < n) {
      const char32_t c = s_[i_];
      if (c == U'"') {
        for (++i_; i_ < n && s_[i_] != U'"'; ++i_) {
        }
        if (i_ < n) ++i_;
        continue;
      }
      if (is_space(c) || is_line_end(c) || c == U'&' || c == U'|') break;
      ++i_;
    }
  }

  std::vector<ps::Word> words_;
  Lead lead_;
  std::u32string cur_;
  bool quoted_ = false, filled_ = false;

  bool pending_ = false;
  reader_util::PipeChain chain_;
};

void read(std::u32string_view chars, std::size_t depth, Parsed& out) {
  if (depth >= ps::kMaxDepth) {
    out.opaque = true;
    return;
  }
  Reader(chars, depth, out).run();
}

}  // namespace

danger::Parsed parse(std::string_view text, std::size_t depth) {
  Parsed out;
  cmdexe::parse(text, depth, out);
  return out;
}

void parse(std::string_view text, std::size_t depth, danger::Parsed& out) {
  if (depth >= ps::kMaxDepth) {
    out.opaque = true;
    return;
  }
  auto chars = unicode::decode(text);
  read(chars, depth, out);
}

std::optional<std::size_t> statement(const std::vector<ps::Word>& words, bool piped, std::size_t depth,
                                     danger::Parsed& out) {
  const std::size_t n = words.size();
  // if, for, else and start only lead to the statement they run; walked in a loop so a
  // long chain of them cannot deepen the stack.
  std::size_t k = 0;
  for (;;) {
    if (k >= n) return std::nullopt;
    std::string program = strip_at(words[k].text);
    const std::string w = lower(program);
    if (w.find('%') != std::string::npos || w.find('!') != std::string::npos) {
      // A variable decides which program runs.
      out.opaque = true;
      return std::nullopt;
    }
    if (!w.empty() && w[0] == ':') return std::nullopt;  // label or :: comment
    if (w == "rem") return std::nullopt;
    if (w == "if") {
      auto next = after_if(words, k);
      if (!next) return std::nullopt;
      k = *next;
      continue;
    }
    if (w == "for") {
      std::size_t d = k + 1;
      while (d < n && lower(words[d].text) != "do") ++d;
      if (d >= n) return std::nullopt;
      k = d + 1;
      continue;
    }
    if (w == "else") {
      ++k;
      continue;
    }
    if (w == "call" && k + 1 < n && !words[k + 1].text.starts_with(':')) {
      // `call PROGRAM ARGS` runs PROGRAM: "call" stays recorded (it may run a batch
      // file), and the statement after it is read as well.
      out.cmds.push_back(Cmd{"call", arg_texts(std::span(words).subspan(k + 1)), program, std::nullopt, piped});
      ++k;
      continue;
    }
    if (w == "start") {
      std::size_t j = k + 1;
      if (j < n && words[j].quoted) ++j;  // window title
      while (j < n) {
        const std::string a = lower(words[j].text);
        if (a == "/d") {
          j += 2;
        } else if (!a.empty() && a[0] == '/') {
          ++j;
        } else {
          break;
        }
      }
      k = j;
      continue;
    }
    std::string name = danger::program_name(program);
    auto args = arg_texts(std::span(words).subspan(k + 1));
    // cmd ends a command name at "/": `rd/s/q C:\` is rd with /s /q. A path
    // (drive, "\", ".") is left as written.
    if (auto slash = program.find('/'); slash != std::string::npos && slash > 0 && !words[k].quoted &&
                                        program.find_first_of(":\\.") > slash) {
      auto glued = switches(std::string_view(program).substr(slash));
      args.insert(args.begin(), glued.begin(), glued.end());
      program.resize(slash);
      name = danger::program_name(program);
    }
    if (ps::nested_shell(name, args, depth, out)) return std::nullopt;
    out.cmds.push_back(Cmd{std::move(name), std::move(args), program, std::nullopt, piped});
    return out.cmds.size() - 1;
  }
}

std::size_t block_end(std::u32string_view chars, std::size_t start) {
  return ps::matching_close(chars, start, U'(', U')');
}

std::vector<std::string> switch_pieces(std::string_view word) {
  return split_at(word.substr(std::min<std::size_t>(1, word.size())), '/');
}

std::vector<std::string> switch_texts(const std::vector<std::string>& pieces) {
  std::vector<std::string> out;
  out.reserve(pieces.size());
  for (const auto& p : pieces) {
    std::string t(1, '/');
    t += lower(p);
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> switches(std::string_view word) {
  if (word.starts_with('/')) {
    auto pieces = switch_pieces(word);
    const bool all_short = std::all_of(pieces.begin(), pieces.end(), [](const std::string& p) {
      return (p.size() == 1 || p.size() == 2) && std::all_of(p.begin(), p.end(), is_ascii_alnum);
    });
    if (pieces.size() >= 2 && all_short) return switch_texts(pieces);
    if (word.size() <= 4 && word.find_first_of(".\\") == std::string_view::npos) return {lower(word)};
  }
  return {std::string(word)};
}

std::vector<std::string> arg_texts(std::span<const ps::Word> words) {
  std::vector<std::string> out;
  for (const auto& w : words)
    for (auto& t : switches(w.text)) out.push_back(std::move(t));
  return out;
}

}  // namespace quor_remote::cmdexe
