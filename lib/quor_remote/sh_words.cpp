// The words a sh text computes from its own pieces. Two passes over the text at its
// own level: the first finds which variables the text fixes (assigned only in
// sequence, named nowhere else), the second puts their values in where they are
// expanded. Substitutions and here-documents are not entered: their commands run in
// a shell of their own, and the readers after this step read them.
#include "quor_remote/sh_words.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quor_remote/danger.hpp"
#include "quor_remote/handed.hpp"

namespace quor_remote::sh_words {
namespace {

using Values = std::vector<std::string>;  // an array; a plain variable is element 0

// Values longer than this (c=$c$c repeated) are not followed.
constexpr std::size_t kMaxValue = std::size_t{1} << 12;
// A text whose values would make it longer than twice its length and this is kept as
// written: the readers after this step stay linear in the text.
constexpr std::size_t kSlack = 256;

bool ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }
bool blank(char c) { return c == ' ' || c == '\t'; }
bool ifs(char c) { return c == ' ' || c == '\t' || c == '\n'; }

std::size_t ident_end(std::string_view s, std::size_t at) {
  if (at >= s.size() || !ident_start(s[at])) return at;
  while (at < s.size() && ident_char(s[at])) ++at;
  return at;
}

bool is_ident(std::string_view w) { return !w.empty() && ident_end(w, 0) == w.size(); }

// A character the shell reads as itself outside quotes, pattern characters included
// (a value expanded unquoted is still matched against file names).
bool bare(char c) {
  return ident_char(c) || std::string_view("-./:@%^+,=*?[]").find(c) != std::string_view::npos ||
         static_cast<unsigned char>(c) >= 0x80;
}

Values split_fields(std::string_view v) {
  Values out;
  std::size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && ifs(v[i])) ++i;
    auto start = i;
    while (i < v.size() && !ifs(v[i])) ++i;
    if (i > start) out.emplace_back(v.substr(start, i - start));
  }
  return out;
}

std::string single_quoted(std::string_view field) {
  if (!field.empty() && std::all_of(field.begin(), field.end(), bare) && field.front() != '~') return std::string(field);
  std::string out = "'";
  for (char c : field) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// The value as unquoted text would give it: split into fields at blanks, each quoted.
std::string unquoted_text(std::string_view v) {
  std::string out;
  if (!v.empty() && ifs(v.front())) out += ' ';
  auto fields = split_fields(v);
  for (std::size_t k = 0; k < fields.size(); ++k) {
    if (k > 0) out += ' ';
    out += single_quoted(fields[k]);
  }
  if (!fields.empty() && ifs(v.back())) out += ' ';
  return out;
}

std::string double_quoted_text(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

// What a command substitution prints when its body is one echo or printf of literal
// words, or a command that prints nothing (":", "true").
std::optional<std::string> literal_output(std::string_view body) {
  while (!body.empty() && (blank(body.front()) || body.front() == '\n')) body.remove_prefix(1);
  while (!body.empty() && (blank(body.back()) || body.back() == '\n')) body.remove_suffix(1);
  if (body.empty() || body == ":" || body == "true") return std::string();
  if (body.find_first_of("$`;&|<>(){}*?[~#\n") != std::string_view::npos) return std::nullopt;
  danger::Parsed p;
  danger::parse(body, 1, p);
  if (p.cmds.size() != 1 || !p.targets.empty() || p.opaque || p.cmds.front().handed) return std::nullopt;
  auto texts = handed::printed(p.cmds.front());
  if (texts.size() != 1) return std::nullopt;
  auto out = std::move(texts.front());
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// What the first pass learns of the whole text.
struct Facts {
  // Assigned where the value is fixed, and how often.
  std::unordered_map<std::string, int> sets;
  // Named elsewhere (as an argument, in a branch, by a setter): never put in.
  std::unordered_set<std::string> unsafe;
  // Some command may set any variable (eval, source, arithmetic): none is put in.
  bool hidden = false;
};

enum class Sep : unsigned char { Start, Seq, And, Or, Pipe, Background };

struct Word {
  std::string raw_name;               // an assignment's name
  bool assignment = false;
  bool append = false;                // +=
  bool array = false;                 // NAME=( ... )
  std::optional<std::string> value;   // quotes removed, when every piece is known
  std::vector<std::optional<std::string>> elements;  // of an array assignment
};

class Scanner {
 public:
  Scanner(std::string_view s, Facts& facts, bool rewrite) : s_(s), facts_(facts), rewrite_(rewrite) {}

  // False when the text grew past its bound: the text is then kept as written.
  bool run() {
    const std::size_t n = s_.size();
    while (i_ < n && !stopped_) {
      char c = s_[i_];
      if (out_.size() > 2 * s_.size() + kSlack) return false;
      if (blank(c)) {
        put(c);
        ++i_;
      } else if (c == '\\' && i_ + 1 < n && s_[i_ + 1] == '\n') {
        put(s_.substr(i_, 2));
        i_ += 2;
      } else if (c == '#' ) {
        auto end = s_.find('\n', i_);
        if (end == std::string_view::npos) end = n;
        put(s_.substr(i_, end - i_));
        i_ = end;
      } else if (c == '\n' || c == ';') {
        if (c == ';' && i_ + 1 < n && s_[i_ + 1] == ';') facts_.hidden = true;  // case: branches
        end_command(Sep::Seq);
        put(c);
        ++i_;
      } else if (c == '&') {
        if (i_ + 1 < n && s_[i_ + 1] == '&') {
          end_command(Sep::And);
          put("&&");
          i_ += 2;
        } else if (i_ + 1 < n && s_[i_ + 1] == '>') {
          redirection();
        } else {
          end_command(Sep::Background);
          put(c);
          ++i_;
        }
      } else if (c == '|') {
        if (i_ + 1 < n && s_[i_ + 1] == '|') {
          end_command(Sep::Or);
          put("||");
          i_ += 2;
        } else {
          end_command(Sep::Pipe);
          put(c);
          ++i_;
          if (i_ < n && s_[i_] == '&') put(s_[i_++]);
        }
      } else if (c == '(') {
        if (i_ + 1 < n && s_[i_ + 1] == '(') facts_.hidden = true;  // arithmetic may assign
        end_command(Sep::Seq);
        ++nest_;
        put(c);
        ++i_;
      } else if (c == ')') {
        end_command(Sep::Seq);
        if (nest_ > 0) --nest_;
        put(c);
        ++i_;
      } else if (c == '<' || c == '>') {
        redirection();
      } else {
        auto start = out_.size();
        Word w = word(!program_seen_);
        // A descriptor number before a redirection ("2>err") is no word.
        if (i_ < n && (s_[i_] == '<' || s_[i_] == '>') && w.value && !w.value->empty() &&
            std::all_of(w.value->begin(), w.value->end(), [](char d) { return d >= '0' && d <= '9'; }) &&
            out_.size() - start == w.value->size())
          continue;
        program_seen_ = program_seen_ || !(w.assignment || keyword(w));
        words_.push_back(std::move(w));
      }
    }
    end_command(Sep::Seq);
    return true;
  }

  std::string take() { return std::move(out_); }

 private:
  void put(char c) {
    if (rewrite_) out_ += c;
  }
  void put(std::string_view t) {
    if (rewrite_) out_ += t;
  }

  static bool keyword(const Word& w) {
    static constexpr std::string_view kWords[] = {"if", "then", "elif", "else", "while", "until", "do",
                                                  "{",  "!",    "time", "fi",   "done",  "}"};
    return w.value && std::find(std::begin(kWords), std::end(kWords), *w.value) != std::end(kWords);
  }

  // The position after the closing quote of a single-quoted text opening at `at`.
  std::size_t single_end(std::size_t at) const {
    auto close = s_.find('\'', at + 1);
    return close == std::string_view::npos ? s_.size() : close + 1;
  }

  void redirection() {
    const std::size_t n = s_.size();
    std::size_t j = i_;
    if (s_[j] == '&') ++j;
    const char op = s_[j];
    if (op == '<' && j + 1 < n && s_[j + 1] == '<' && !(j + 2 < n && s_[j + 2] == '<')) {
      // A here-document: its body is text of its own, left as written with the rest.
      put(s_.substr(i_));
      i_ = n;
      stopped_ = true;
      return;
    }
    bool here_string = op == '<' && j + 2 < n && s_[j + 1] == '<' && s_[j + 2] == '<';
    j += here_string ? 3 : 1;
    while (j < n && (s_[j] == '>' || s_[j] == '|' || s_[j] == '<')) ++j;
    if (j < n && s_[j] == '&') {
      ++j;
      while (j < n && ((s_[j] >= '0' && s_[j] <= '9') || s_[j] == '-')) ++j;
      put(s_.substr(i_, j - i_));
      i_ = j;
      return;
    }
    if (j < n && s_[j] == '(') {
      // A process substitution: a command of its own, left as written.
      auto end = handed::substitution_end(s_, j);
      put(s_.substr(i_, end - i_));
      i_ = end;
      return;
    }
    put(s_.substr(i_, j - i_));
    i_ = j;
    while (i_ < n && blank(s_[i_])) put(s_[i_++]);
    if (i_ >= n || std::string_view(";&|()<>\n").find(s_[i_]) != std::string_view::npos) return;
    Word w = word(false);
    if (here_string) here_string_ = w.value ? std::optional<std::string>(*w.value) : std::nullopt;
    if (here_string) has_here_string_ = true;
  }

  // Reads one word from i_. `leading`: no program word came before it, so
  // NAME=value is an assignment.
  Word word(bool leading) {
    Word w;
    std::string value;
    bool known = true;
    const std::size_t n = s_.size();
    if (leading) {
      auto end = ident_end(s_, i_);
      if (end > i_ && end < n && (s_[end] == '=' || (s_[end] == '+' && end + 1 < n && s_[end + 1] == '='))) {
        w.assignment = true;
        w.raw_name = std::string(s_.substr(i_, end - i_));
        w.append = s_[end] == '+';
        auto after = end + (w.append ? 2 : 1);
        put(s_.substr(i_, after - i_));
        i_ = after;
        if (i_ < n && s_[i_] == '(') {
          w.array = true;
          put('(');
          ++i_;
          while (i_ < n && s_[i_] != ')') {
            if (ifs(s_[i_])) {
              put(s_[i_++]);
              continue;
            }
            if (s_[i_] == '#' || s_[i_] == ';' || s_[i_] == '&' || s_[i_] == '|' || s_[i_] == '(' ||
                s_[i_] == '<' || s_[i_] == '>') {
              known = false;
              put(s_[i_++]);
              continue;
            }
            Word e = word(false);
            w.elements.push_back(std::move(e.value));
          }
          if (i_ < n) {
            put(')');
            ++i_;
          }
          if (!known) w.elements.push_back(std::nullopt);
          return w;
        }
      } else if (end > i_ && end < n && s_[end] == '[') {
        // NAME[K]=value: one element set; the array is not followed.
        facts_.unsafe.insert(std::string(s_.substr(i_, end - i_)));
      }
    }
    while (i_ < n) {
      char c = s_[i_];
      if (ifs(c) || std::string_view(";&|()<>").find(c) != std::string_view::npos) break;
      if (c == '\\') {
        if (i_ + 1 >= n) {
          put(c);
          ++i_;
          break;
        }
        if (s_[i_ + 1] == '\n') {
          put(s_.substr(i_, 2));
          i_ += 2;
          continue;
        }
        value += s_[i_ + 1];
        put(s_.substr(i_, 2));
        i_ += 2;
      } else if (c == '\'') {
        auto end = single_end(i_);
        value.append(s_.substr(i_ + 1, std::max(end, i_ + 2) - i_ - 2));
        put(s_.substr(i_, end - i_));
        i_ = end;
      } else if (c == '"') {
        double_quoted(value, known);
      } else if (c == '$') {
        dollar(value, known, false);
      } else if (c == '`') {
        backquoted(value, known, false);
      } else {
        value += c;
        put(c);
        ++i_;
      }
    }
    if (known && value.size() <= kMaxValue) w.value = std::move(value);
    return w;
  }

  void double_quoted(std::string& value, bool& known) {
    const std::size_t n = s_.size();
    put('"');
    ++i_;
    while (i_ < n && s_[i_] != '"') {
      char c = s_[i_];
      if (c == '\\' && i_ + 1 < n) {
        char e = s_[i_ + 1];
        if (e != '\n') {
          if (std::string_view("$`\"\\").find(e) == std::string_view::npos) value += c;
          value += e;
        }
        put(s_.substr(i_, 2));
        i_ += 2;
      } else if (c == '$') {
        dollar(value, known, true);
      } else if (c == '`') {
        backquoted(value, known, true);
      } else {
        value += c;
        put(c);
        ++i_;
      }
    }
    if (i_ < n) {
      put('"');
      ++i_;
    }
  }

  // Puts a known value in, as the context quotes it.
  void put_value(std::string_view v, bool quoted, std::string& value) {
    value.append(v);
    put(quoted ? double_quoted_text(v) : unquoted_text(v));
  }

  void backquoted(std::string& value, bool& known, bool quoted) {
    const std::size_t n = s_.size();
    std::size_t end = i_ + 1;
    std::string body;
    for (; end < n && s_[end] != '`'; ++end) {
      if (s_[end] == '\\' && end + 1 < n && std::string_view("`\\$").find(s_[end + 1]) != std::string_view::npos) {
        body += s_[++end];
        continue;
      }
      body += s_[end];
    }
    end = end < n ? end + 1 : end;
    substituted(body, s_.substr(i_, end - i_), value, known, quoted);
    i_ = end;
  }

  // A substitution whose output the text shows is that output; any other is made at run
  // time and stays as written.
  void substituted(std::string_view body, std::string_view written, std::string& value, bool& known, bool quoted) {
    if (auto out = rewrite_ ? literal_output(body) : std::nullopt) {
      put_value(*out, quoted, value);
      return;
    }
    known = false;
    put(written);
  }

  void dollar(std::string& value, bool& known, bool quoted) {
    const std::size_t n = s_.size();
    const char next = i_ + 1 < n ? s_[i_ + 1] : '\0';
    if (next == '(') {
      auto end = handed::substitution_end(s_, i_ + 1);
      auto body = s_.substr(i_ + 2, end > i_ + 3 ? end - i_ - 3 : 0);
      if (!body.empty() && body.front() == '(') {
        // Arithmetic: an "=" in it may assign.
        if (body.find('=') != std::string_view::npos) facts_.hidden = true;
        known = false;
        put(s_.substr(i_, end - i_));
      } else {
        substituted(body, s_.substr(i_, end - i_), value, known, quoted);
      }
      i_ = end;
      return;
    }
    if (next == '\'' && !quoted) {
      auto end = danger::ansi_c_end(s_, i_ + 2);
      value += danger::ansi_c_text(s_.substr(i_ + 2, end - i_ - 2));
      end = end < n ? end + 1 : end;
      put(s_.substr(i_, end - i_));
      i_ = end;
      return;
    }
    if (next == '"' && !quoted) {
      put('$');
      ++i_;
      double_quoted(value, known);
      return;
    }
    if (next == '{') {
      braced(value, known, quoted);
      return;
    }
    auto end = ident_end(s_, i_ + 1);
    if (end == i_ + 1) {
      if (next == '\0' || ifs(next) || next == '"') {
        value += '$';
        put('$');
        ++i_;
        return;
      }
      // $1, $@, $?, $$: made at run time.
      known = false;
      put(s_.substr(i_, 2));
      i_ += 2;
      return;
    }
    std::string name(s_.substr(i_ + 1, end - i_ - 1));
    if (auto v = lookup(name); v && !v->empty()) {
      put_value(v->front(), quoted, value);
    } else {
      known = false;
      put(s_.substr(i_, end - i_));
    }
    i_ = end;
  }

  // ${...}: the forms that only rework a known value.
  void braced(std::string& value, bool& known, bool quoted) {
    const std::size_t n = s_.size();
    std::size_t end = i_ + 2;
    int depth = 1;
    for (; end < n; ++end) {
      if (s_[end] == '{') ++depth;
      if (s_[end] == '}' && --depth == 0) break;
    }
    const auto close = end < n ? end + 1 : end;
    std::string_view inner = s_.substr(i_ + 2, std::min(end, n) - i_ - 2);
    auto raw = s_.substr(i_, close - i_);
    i_ = close;
    auto keep = [&] {
      known = false;
      put(raw);
    };
    bool length = inner.starts_with('#') && inner.size() > 1;
    if (length) inner.remove_prefix(1);
    auto name_end = ident_end(inner, 0);
    if (name_end == 0) return keep();
    std::string name(inner.substr(0, name_end));
    auto rest = inner.substr(name_end);
    for (std::string_view op : {":=", "="})
      if (rest.starts_with(op)) facts_.unsafe.insert(name);
    auto v = lookup(name);
    if (!v) return keep();
    // The array subscript.
    bool all = false;
    std::string one;
    if (rest.starts_with('[')) {
      auto sub_end = rest.find(']');
      if (sub_end == std::string_view::npos) return keep();
      auto sub = rest.substr(1, sub_end - 1);
      rest = rest.substr(sub_end + 1);
      if (sub == "@" || sub == "*") {
        all = true;
      } else if (!sub.empty() && std::all_of(sub.begin(), sub.end(), [](char d) { return d >= '0' && d <= '9'; }) &&
                 sub.size() < 6) {
        auto k = static_cast<std::size_t>(std::stoul(std::string(sub)));
        one = k < v->size() ? (*v)[k] : std::string();
      } else {
        return keep();
      }
    } else {
      one = v->empty() ? std::string() : v->front();
    }
    if (rest.find_first_of("$`\\'\"*?[") != std::string_view::npos) return keep();
    auto rework = [&](std::string x) -> std::optional<std::string> {
      if (rest.empty()) return x;
      if (length) return std::nullopt;
      if (rest.starts_with(":-") || rest.starts_with(":=") || rest.starts_with(":?")) {
        if (x.empty()) return std::nullopt;
        return x;
      }
      if (rest.starts_with('-') || rest.starts_with('=') || rest.starts_with('?')) return x;
      if (rest.starts_with(":+")) return x.empty() ? std::string() : std::string(rest.substr(2));
      if (rest.starts_with('+')) return std::string(rest.substr(1));
      if (rest.starts_with("^^")) {
        for (auto& ch : x) if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
        return rest.size() == 2 ? std::optional<std::string>(x) : std::nullopt;
      }
      if (rest.starts_with(",,")) {
        for (auto& ch : x) if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
        return rest.size() == 2 ? std::optional<std::string>(x) : std::nullopt;
      }
      if (rest.starts_with('/')) {
        bool every = rest.starts_with("//");
        auto body = rest.substr(every ? 2 : 1);
        if (body.starts_with('#') || body.starts_with('%')) return std::nullopt;
        auto slash = body.find('/');
        std::string pat(body.substr(0, slash));
        std::string rep(slash == std::string_view::npos ? std::string_view() : body.substr(slash + 1));
        if (pat.empty()) return x;
        for (std::size_t at = x.find(pat); at != std::string::npos; at = x.find(pat, at + rep.size())) {
          x.replace(at, pat.size(), rep);
          if (!every) break;
        }
        return x;
      }
      if (rest.starts_with('#') || rest.starts_with('%')) {
        bool front = rest.front() == '#';
        auto pat = rest.substr(rest.size() > 1 && rest[1] == rest[0] ? 2 : 1);
        if (front && x.starts_with(pat)) return x.substr(pat.size());
        if (!front && x.ends_with(pat)) return x.substr(0, x.size() - pat.size());
        return x;
      }
      if (rest.starts_with(':')) {
        auto nums = rest.substr(1);
        auto colon = nums.find(':');
        auto digits = [](std::string_view d) {
          return !d.empty() && d.size() < 6 && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
        };
        auto off_text = nums.substr(0, colon);
        if (!digits(off_text)) return std::nullopt;
        auto off = std::min<std::size_t>(std::stoul(std::string(off_text)), x.size());
        if (colon == std::string_view::npos) return x.substr(off);
        auto len_text = nums.substr(colon + 1);
        if (!digits(len_text)) return std::nullopt;
        return x.substr(off, std::stoul(std::string(len_text)));
      }
      return std::nullopt;
    };
    if (length) {
      if (!rest.empty() || all) return keep();
      return put_value(std::to_string(one.size()), quoted, value);
    }
    if (!all) {
      auto got = rework(one);
      if (!got) return keep();
      return put_value(*got, quoted, value);
    }
    Values each;
    for (const auto& x : *v) {
      auto got = rework(x);
      if (!got) return keep();
      each.push_back(std::move(*got));
    }
    // "${a[@]}" makes a word of each element; unquoted they are split again.
    for (std::size_t k = 0; k < each.size(); ++k) {
      if (k > 0) {
        value += ' ';
        put(quoted ? "\" \"" : " ");
      }
      put_value(each[k], quoted, value);
    }
  }

  std::optional<Values> lookup(const std::string& name) const {
    if (facts_.hidden || hidden_now_ || facts_.unsafe.contains(name)) return std::nullopt;
    // Inside a branch, a loop or a function the text may run at any time: only a value
    // the text gives once holds there.
    if (nest_ > 0) {
      auto count = facts_.sets.find(name);
      if (count == facts_.sets.end() || count->second != 1) return std::nullopt;
    }
    auto v = vars_.find(name);
    if (v == vars_.end()) return std::nullopt;
    return v->second;
  }

  // Every name a command gives as an argument is one it may set.
  void mention(const Word& w) {
    if (!w.value) return;
    std::string_view v = *w.value;
    if (v.starts_with("-v")) v.remove_prefix(2);
    auto end = ident_end(v, 0);
    if (end > 0) facts_.unsafe.insert(std::string(v.substr(0, end)));
  }

  void set(const std::string& name, std::optional<Values> v) {
    if (!rewrite_) {
      ++facts_.sets[name];
      return;
    }
    if (v) vars_[name] = std::move(*v);
    else vars_.erase(name);
  }

  // read [-r] NAME... <<< WORD, in sequence: the fields of the word.
  bool read_from_here_string(const std::vector<Word>& words) {
    std::size_t k = 1;
    while (k < words.size() && words[k].value && (*words[k].value == "-r" || *words[k].value == "--")) ++k;
    if (k >= words.size() || !has_here_string_) return false;
    std::vector<std::string> names;
    for (; k < words.size(); ++k) {
      if (!words[k].value || !is_ident(*words[k].value)) return false;
      names.push_back(*words[k].value);
    }
    std::optional<Values> fields;
    std::string_view rest;
    if (here_string_) rest = *here_string_;
    for (std::size_t k = 0; k < names.size(); ++k) {
      while (!rest.empty() && ifs(rest.front())) rest.remove_prefix(1);
      std::string field;
      if (k + 1 == names.size()) {
        while (!rest.empty() && ifs(rest.back())) rest.remove_suffix(1);
        field = std::string(rest);
      } else {
        auto stop = std::find_if(rest.begin(), rest.end(), ifs) - rest.begin();
        field = std::string(rest.substr(0, static_cast<std::size_t>(stop)));
        rest.remove_prefix(static_cast<std::size_t>(stop));
      }
      set(names[k], here_string_ ? std::optional<Values>(Values{field}) : std::nullopt);
    }
    return true;
  }

  // printf -v NAME FORMAT ARGS..., in sequence: what printf would print.
  bool printf_into(const std::vector<Word>& words) {
    if (words.size() < 3 || !words[1].value || !words[1].value->starts_with("-v")) return false;
    std::string name = words[1].value->substr(2);
    std::size_t k = 2;
    if (name.empty()) name = words[k].value ? *words[k++].value : std::string();
    if (!is_ident(name) || k >= words.size()) return false;
    danger::Cmd cmd;
    cmd.name = "printf";
    bool literal = true;
    for (; k < words.size(); ++k) {
      if (!words[k].value) literal = false;
      else cmd.args.push_back(*words[k].value);
    }
    std::optional<Values> v;
    if (literal)
      if (auto texts = handed::printed(cmd); texts.size() == 1) v = Values{texts.front()};
    set(name, std::move(v));
    return true;
  }

  void end_command(Sep next) {
    std::vector<Word> words = std::move(words_);
    words_.clear();
    program_seen_ = false;
    auto here = has_here_string_;
    has_here_string_ = false;
    const Sep prev = prev_;
    prev_ = next;
    if (words.empty()) return;
    // Leading keywords open and close the parts of the text that run out of order.
    std::size_t k = 0;
    for (; k < words.size() && words[k].value; ++k) {
      const auto& v = *words[k].value;
      if (v == "if" || v == "while" || v == "until" || v == "{" || v == "for" || v == "select") {
        ++nest_;
        if (v == "for" || v == "select") {
          if (k + 1 < words.size()) mention(words[k + 1]);
          break;
        }
      } else if (v == "fi" || v == "done" || v == "}") {
        if (nest_ > 0) --nest_;
      } else if (v == "case" || v == "function" || v == "coproc") {
        facts_.hidden = true;
      } else if (v != "then" && v != "else" && v != "elif" && v != "do" && v != "!" && v != "time") {
        break;
      }
    }
    if (k > 0) {
      words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(std::min(k, words.size())));
      if (words.empty()) return;
    }
    // An assignment in a pipeline or in the background is made in a subshell; after
    // && or || it may not be made at all.
    const bool in_sequence = nest_ == 0 && k == 0 && (prev == Sep::Start || prev == Sep::Seq) &&
                             next != Sep::Pipe && next != Sep::Background;
    const bool only_assignments = std::all_of(words.begin(), words.end(), [](const Word& w) { return w.assignment; });
    if (only_assignments) {
      for (const auto& w : words) {
        if (!in_sequence) {
          facts_.unsafe.insert(w.raw_name);
          continue;
        }
        std::optional<Values> v;
        if (w.array) {
          Values elements;
          bool all_known = true;
          for (const auto& e : w.elements) {
            if (e) elements.push_back(*e);
            else all_known = false;
          }
          if (all_known) v = std::move(elements);
        } else if (w.value) {
          v = Values{*w.value};
        }
        if (w.append && rewrite_) {
          auto old = vars_.find(w.raw_name);
          if (old == vars_.end() || !v) {
            v.reset();
          } else if (w.array) {
            Values joined = old->second;
            joined.insert(joined.end(), v->begin(), v->end());
            v = std::move(joined);
          } else {
            Values joined = old->second;
            if (joined.empty()) joined.emplace_back();
            joined.front() += v->front();
            v = std::move(joined);
          }
        }
        if (v && std::any_of(v->begin(), v->end(), [](const std::string& x) { return x.size() > kMaxValue; })) v.reset();
        set(w.raw_name, std::move(v));
      }
      return;
    }
    auto first = std::find_if(words.begin(), words.end(), [](const Word& w) { return !w.assignment; });
    const std::vector<Word> cmd(first, words.end());
    const std::string name = cmd.front().value ? danger::program_name(*cmd.front().value) : std::string();
    // These may set any variable: from here on (and, as far as the first pass sees
    // them, anywhere) no value is known.
    if (name == "eval" || name == "source" || name == "." || name == "alias" || name == "let") {
      facts_.hidden = facts_.hidden || !rewrite_;
      hidden_now_ = true;
    }
    has_here_string_ = here;
    bool fixed = in_sequence && first == words.begin() &&
                 ((name == "read" && read_from_here_string(cmd)) || (name == "printf" && printf_into(cmd)));
    has_here_string_ = false;
    if (fixed) return;
    for (std::size_t a = 0; a < cmd.size(); ++a) mention(cmd[a]);
  }

  std::string_view s_;
  Facts& facts_;
  const bool rewrite_;
  std::size_t i_ = 0;
  std::size_t nest_ = 0;
  bool stopped_ = false;
  bool hidden_now_ = false;
  Sep prev_ = Sep::Start;
  std::vector<Word> words_;
  // A word of the command that is no assignment and no keyword came: NAME=value after
  // it is an argument.
  bool program_seen_ = false;
  bool has_here_string_ = false;
  std::optional<std::string> here_string_;
  std::unordered_map<std::string, Values> vars_;
  std::string out_;
};

}  // namespace

bool expands(std::string_view text) {
  // Two byte searches: much faster over a long text than one search for either byte.
  return text.find('$') != std::string_view::npos || text.find('`') != std::string_view::npos;
}

// Whether some word of the text may be computed: a substitution whose output may be
// literal, or an expansion of a variable the text may give a value (by "=", read or
// printf -v). Most texts with a "$" only expand what the environment holds ($HOME, "$@").
bool may_compute(std::string_view text) {
  if (text.find('`') != std::string_view::npos || text.find("$(") != std::string_view::npos) return true;
  return text.find('=') != std::string_view::npos || text.find("read") != std::string_view::npos ||
         text.find("printf") != std::string_view::npos;
}

std::string computed(std::string_view text) {
  if (!expands(text) || !may_compute(text)) return std::string(text);
  // Every rule reads the same text in turn: the last one computed is kept per thread.
  thread_local std::string last_text, last_words;
  if (text == last_text) return last_words;
  Facts facts;
  {
    Scanner first(text, facts, false);
    first.run();
  }
  Scanner second(text, facts, true);
  std::string words = second.run() ? second.take() : std::string(text);
  last_text.assign(text);
  last_words = words;
  return words;
}

}  // namespace quor_remote::sh_words
