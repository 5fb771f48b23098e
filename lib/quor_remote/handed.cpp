#include "quor_remote/handed.hpp"

#include "quor_remote/check_util.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor_remote/check_util.hpp"
#include "quor_remote/stop_words.hpp"

namespace quor_remote::handed {
namespace {

using check_util::one_of;
using danger::Cmd;

// Marks that stand in the prepared text while it is made: after the word of a
// here-document's or here-string's operator, where a here-document's body stood, and
// in place of a here-string's word. Each is followed by the number of its text and
// the mark again.
constexpr std::string_view kOp = "\uE001";
constexpr std::string_view kWord = "\uE003";
constexpr std::string_view kBody = "\uE004";

// The mark that begins at `i` in `text`, if one does.
std::optional<std::string_view> mark_at(std::string_view text, std::size_t i) {
  for (auto m : {kOp, kWord, kBody})
    if (text.substr(i).starts_with(m)) return m;
  return std::nullopt;
}

enum class Reader : std::uint8_t { Shell, Program, Nobody };

// A here-document's body or a here-string's word.
struct Fed {
  std::string text;             // what a here-string's command reads
  std::string_view body;        // a here-document's lines, as they stand in the text
  std::string raw;              // a here-string's word as written
  bool here_string = false;
  bool expanded = true;         // the shell makes its substitutions
  std::size_t pipeline_at = 0;  // where its pipeline begins in the text being made
  Reader reader = Reader::Nobody;
  std::vector<std::string> written;  // the files its command writes it into
};

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string numbered(std::string_view mark, std::size_t n) {
  std::string out(mark);
  out += std::to_string(n);
  out += mark;
  return out;
}

// The words after a shell's options: the first is its script file. `script`: an
// option gives the script in its words (-c) or says the input is it (-s).
struct ShellWords {
  std::optional<std::size_t> operand;
  bool command = false;
  bool input = false;
};

ShellWords shell_words(const std::vector<std::string>& args) {
  ShellWords out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "--") {
      if (i + 1 < args.size()) out.operand = i + 1;
      return out;
    }
    if (a == "-") {
      // A lone "-" ends the options like "--": a word after it is the script.
      if (i + 1 < args.size())
        out.operand = i + 1;
      else
        out.input = true;
      return out;
    }
    if (a.size() >= 2 && (a[0] == '-' || a[0] == '+') && a[1] != '-') {
      for (std::size_t j = 1; j < a.size(); ++j) {
        if (a[j] == 'c') out.command = true;
        if (a[j] == 's') out.input = true;
        if (a[j] == 'o' || a[j] == 'O') ++i;  // -o pipefail
      }
      continue;
    }
    if (a.starts_with("--")) {
      if (a == "--command") out.command = true;
      if (a == "--rcfile" || a == "--init-file") ++i;
      continue;
    }
    out.operand = i;
    return out;
  }
  return out;
}


bool from_input(std::string_view path) {
  return path == "/dev/stdin" || path == "-" || path == "/dev/fd/0" || path == "/proc/self/fd/0";
}

std::string_view without_dot(std::string_view path) {
  while (path.starts_with("./")) path.remove_prefix(2);
  return path;
}

}  // namespace

bool reads_data(const Cmd& cmd) {
  // make -f -, awk -f -, sed -f /dev/stdin read their program, recipes, system()
  // calls and all, from the input.
  if (one_of(cmd.name, std::array<std::string_view, 6>{"make", "gmake", "awk", "gawk", "mawk", "sed"}))
    for (std::size_t i = 0; i < cmd.args.size(); ++i) {
      std::string_view a = cmd.args[i];
      if ((a.starts_with("--file=") || a.starts_with("--makefile=")) && from_input(a.substr(a.find('=') + 1)))
        return false;
      if (a.size() > 2 && a.starts_with("-f") && from_input(a.substr(2))) return false;
      if ((a == "-f" || a == "--file" || a == "--makefile") && i + 1 < cmd.args.size() && from_input(cmd.args[i + 1]))
        return false;
    }
  // awk whose program starts commands (system(), print | "sh", "cmd" | getline) may
  // run the lines it reads.
  if (one_of(cmd.name, std::array<std::string_view, 3>{"awk", "gawk", "mawk"}) &&
      std::any_of(cmd.args.begin(), cmd.args.end(), [](const std::string& a) {
        return !a.starts_with('-') && (a.find("system") != std::string::npos || a.find('|') != std::string::npos);
      }))
    return false;
  static constexpr std::array<std::string_view, 52> kData = {
      "cat",    "tac",      "tee",    "wc",      "sort",   "uniq",     "head",      "tail",     "sed",
      "awk",    "gawk",     "mawk",   "cut",     "tr",     "jq",       "yq",        "diff",     "cmp",
      "base64", "xxd",      "od",     "hexdump", "less",   "more",     "column",    "fold",     "fmt",
      "nl",     "rev",      "paste",  "iconv",   "dd",     "gzip",     "gunzip",    "bzip2",    "xz",
      "read",   "mapfile",  "readarray", "patch", "xclip", "xsel",     "pbcopy",    "wl-copy",  "md5sum",
      "sha1sum", "sha256sum", "git",   "comm",    "expand", "strings",  "true"};
  return one_of(cmd.name, kData) || stop_words::leaves_unrun(cmd);
}

namespace {

// Filters whose output is a form of the lines they read.
bool passes_lines(std::string_view name) {
  return one_of(name, std::array<std::string_view, 11>{"cat", "tac", "tee", "sort", "uniq", "head", "tail", "grep",
                                                       "sed", "tr", "awk"});
}

// One pipeline of a text: its stages, where the text after it begins, and the marks
// its stages hold (each with the first stage that holds it).
struct Pipeline {
  std::vector<std::string> stages;
  std::size_t next = 0;
  std::map<std::string, std::size_t, std::less<>> marks;
  // Read when first asked: each stage's commands without those handed on, and
  // whether a later stage runs its input as shell text.
  std::vector<std::optional<danger::Parsed>> parsed;
  std::vector<char> later_shell;
  std::vector<char> later_program;  // a later stage's program may run what it reads
};

// The pipeline that begins at `from` in `text`.
Pipeline pipeline_from(std::string_view text, std::size_t from) {
  Pipeline out;
  std::string stage;
  char quote = 0;
  int depth = 0;
  bool after_pipe = false;  // only blanks since a "|": a newline goes on to the next stage
  auto end_stage = [&]() {
    out.stages.push_back(std::move(stage));
    stage.clear();
  };
  for (std::size_t i = from; i < text.size(); ++i) {
    char c = text[i];
    if (quote != 0) {
      if (c == '\\' && quote == '"' && i + 1 < text.size()) {
        stage += c;
        c = text[++i];
      } else if (c == quote) {
        quote = 0;
      }
      stage += c;
      continue;
    }
    if (auto mark = mark_at(text, i)) {  // a body's place is no word of the stage
      auto close = text.find(*mark, i + mark->size());
      auto end = close == std::string_view::npos ? text.size() : close + mark->size();
      stage.append(text.substr(i, end - i));
      i = end - 1;
      continue;
    }
    if (c == '\n' && after_pipe) continue;
    if (c != ' ' && c != '\t') after_pipe = false;
    if (c == '\\' && i + 1 < text.size()) {
      stage += c;
      stage += text[++i];
      continue;
    }
    if (c == '\'' || c == '"') quote = c;
    if (c == '(') ++depth;
    if (c == ')' && depth > 0) --depth;
    char after = i + 1 < text.size() ? text[i + 1] : '\0';
    bool ends = depth == 0 && (c == '\n' || c == ';' || (c == '&' && after == '&') || (c == '|' && after == '|') ||
                               (c == '&' && after != '>' && (i == 0 || (text[i - 1] != '<' && text[i - 1] != '>'))));
    if (ends) {
      end_stage();
      if (after == '&' || after == '|') ++i;
      out.next = i + 1;
      return out;
    }
    if (depth == 0 && c == '|') {
      end_stage();
      if (after == '&') ++i;
      after_pipe = true;
      continue;
    }
    stage += c;
  }
  end_stage();
  out.next = text.size();
  return out;
}

// Notes every mark of the pipeline's stages ("<mark>n<mark>") with its stage.
void index_marks(Pipeline& p) {
  for (std::size_t s = 0; s < p.stages.size(); ++s) {
    std::string_view stage = p.stages[s];
    std::size_t i = 0;
    while (i < stage.size()) {
      auto mark = mark_at(stage, i);
      if (!mark) {
        ++i;
        continue;
      }
      auto close = stage.find(*mark, i + mark->size());
      if (close == std::string_view::npos) break;
      p.marks.emplace(std::string(stage.substr(i, close + mark->size() - i)), s);
      i = close + mark->size();
    }
  }
}

// The stage with every mark and the text between a pair of marks taken out.
std::string unmarked(std::string_view stage) {
  std::string out;
  std::size_t i = 0;
  while (i < stage.size()) {
    auto mark = mark_at(stage, i);
    if (!mark) {
      out += stage[i++];
      continue;
    }
    auto close = stage.find(*mark, i + mark->size());
    i = close == std::string_view::npos ? stage.size() : close + mark->size();
  }
  return out;
}

// A stage that only closes a compound command (done, fi, esac, "}") feeds its text
// to the commands of the compound's body.
bool closes_compound(std::string_view stage) {
  auto from = stage.find_first_not_of(" \t\n");
  if (from == std::string_view::npos) return false;
  stage.remove_prefix(from);
  auto word = stage.substr(0, stage.find_first_of(" \t\n<>|&;"));
  return word == "done" || word == "fi" || word == "esac" || word == "}";
}

// Who reads the text fed to the command of the stage `s`.
Reader reader_of(Pipeline& p, std::size_t s, std::vector<std::string>& written) {
  if (p.parsed.empty()) {
    // Every stage is read once, however many texts the pipeline feeds.
    for (const auto& stage : p.stages) {
      danger::Parsed parsed;
      danger::parse(unmarked(stage), 0, parsed);
      std::erase_if(parsed.cmds, [](const Cmd& c) { return c.handed; });
      if (parsed.cmds.empty())
        p.parsed.emplace_back();
      else
        p.parsed.emplace_back(std::move(parsed));
    }
    p.later_shell.assign(p.stages.size(), 0);
    p.later_program.assign(p.stages.size(), 0);
    for (std::size_t t = p.stages.size(); t-- > 1;) {
      p.later_shell[t - 1] = p.later_shell[t] || (p.parsed[t] && runs_input(p.parsed[t]->cmds.back()));
      p.later_program[t - 1] = p.later_program[t] || (p.parsed[t] && !p.parsed[t]->cmds.back().via_xargs &&
                                                      !reads_data(p.parsed[t]->cmds.back()));
    }
  }
  const auto& own = p.parsed[s];
  // Text fed to a compound command reaches the programs inside it; exec 3<<<TEXT keeps
  // the text open for the commands after it, and a shell may read it (bash <&3).
  if (!own)
    return closes_compound(p.stages[s]) ||
                   danger::program_name(check_util::first_word(unmarked(p.stages[s]))) == "exec"
               ? Reader::Program
               : Reader::Nobody;
  // The command of the stage stands last: the commands of its substitutions come first.
  const Cmd& cmd = own->cmds.back();
  if (cmd.via_xargs) return Reader::Nobody;  // the words xargs hands to its command
  if (runs_input(cmd)) return Reader::Shell;
  if (p.later_shell[s]) return passes_lines(cmd.name) ? Reader::Shell : Reader::Program;
  if (!reads_data(cmd) || (p.later_program[s] && passes_lines(cmd.name))) return Reader::Program;
  if (s + 1 == p.stages.size() && (cmd.name == "cat" || cmd.name == "tee")) {
    written = own->targets;
    if (cmd.name == "tee")
      for (const auto& a : cmd.args)
        if (!a.empty() && a.front() != '-') written.push_back(a);
  }
  return Reader::Nobody;
}

// The value of a here-string's word as its command reads it.
std::string word_value(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '$' && i + 1 < raw.size() && raw[i + 1] == '\'') {
      auto end = danger::ansi_c_end(raw, i + 2);
      out += danger::ansi_c_text(raw.substr(i + 2, end - (i + 2)));
      i = end;
    } else if (c == '\'') {
      auto end = raw.find('\'', i + 1);
      out += raw.substr(i + 1, end == std::string_view::npos ? std::string_view::npos : end - i - 1);
      i = end == std::string_view::npos ? raw.size() : end;
    } else if (c == '"') {
      for (++i; i < raw.size() && raw[i] != '"'; ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size() && std::string_view("\"\\$`").find(raw[i + 1]) != std::string_view::npos)
          ++i;
        out += raw[i];
      }
    } else if (c == '\\' && i + 1 < raw.size()) {
      out += raw[++i];
    } else {
      out += c;
    }
  }
  return out;
}

// The command substitutions ($(...) and `...`) of a text the shell expands, and the
// text without them in `rest`. `quotes`: single quotes keep what they hold as it is
// (a here-string's word; a here-document's body has no quoting).
std::vector<std::string> substitutions(std::string_view text, bool quotes, std::string& rest) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quotes && c == '\'') {
      auto end = std::min(text.find('\'', i + 1), text.size() - 1);
      rest.append(text.substr(i, end - i + 1));
      i = end;
    } else if (c == '\\' && i + 1 < text.size()) {
      rest.append(text.substr(i, 2));
      ++i;
    } else if (c == '$' && text.substr(i).starts_with("$(") && !text.substr(i).starts_with("$((")) {
      auto end = substitution_end(text, i + 1);
      out.emplace_back(text.substr(i + 2, end - i - 2 - (end > i + 2 && text[end - 1] == ')' ? 1 : 0)));
      i = end - 1;
    } else if (c == '`') {
      auto end = text.find('`', i + 1);
      if (end == std::string_view::npos) end = text.size();
      out.emplace_back(text.substr(i + 1, end - i - 1));
      i = end;
    } else {
      rest += c;
    }
  }
  return out;
}

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  Prepared run() {
    Prepared result;
    for (auto m : {kOp, kWord, kBody})
      if (s_.find(m) != std::string_view::npos) {
        // Text that already holds the marks is read as it stands.
        result.text = std::string(s_);
        return result;
      }
    out_.reserve(s_.size());
    frames_.push_back(Frame{});
    for (i_ = 0; i_ < s_.size(); ++i_) step();
    classify_waiting();
    return finish(std::move(result));
  }

 private:
  enum class Mode : std::uint8_t { Plain, Double, Substitution };
  struct Frame {
    Mode mode = Mode::Plain;
    int depth = 0;                // open parentheses inside a substitution
    std::size_t pipeline_at = 0;  // where the current pipeline begins in out_
  };

  void step() {
    char c = s_[i_];
    Frame& f = frames_.back();
    if (f.mode == Mode::Double) {
      if (c == '\\' && i_ + 1 < s_.size()) {
        out_ += c;
        out_ += s_[++i_];
      } else if (c == '"') {
        out_ += c;
        frames_.pop_back();
      } else if (c == '$' && s_.substr(i_).starts_with("$((")) {
        arithmetic(3);
      } else if (c == '$' && i_ + 1 < s_.size() && s_[i_ + 1] == '(') {
        out_ += "$(";
        ++i_;
        frames_.push_back(Frame{Mode::Substitution, 0, out_.size()});
      } else {
        out_ += c;
      }
      return;
    }
    const bool word_start = out_.empty() || std::string_view(" \t\n;&|()").find(out_.back()) != std::string_view::npos;
    if (c == '\\') {
      out_ += c;
      if (i_ + 1 < s_.size()) out_ += s_[++i_];
    } else if (c == '\'') {
      auto end = s_.find('\'', i_ + 1);
      end = end == std::string_view::npos ? s_.size() - 1 : end;
      out_.append(s_.substr(i_, end - i_ + 1));
      i_ = end;
    } else if (c == '$' && i_ + 1 < s_.size() && s_[i_ + 1] == '\'') {
      auto end = std::min(danger::ansi_c_end(s_, i_ + 2), s_.size() - 1);
      out_.append(s_.substr(i_, end - i_ + 1));
      i_ = end;
    } else if (c == '"') {
      out_ += c;
      frames_.push_back(Frame{Mode::Double, 0, 0});
    } else if ((c == '$' && s_.substr(i_).starts_with("$((")) || (c == '(' && word_start && s_.substr(i_).starts_with("(("))) {
      arithmetic(c == '$' ? 3 : 2);
    } else if (c == '$' && i_ + 1 < s_.size() && s_[i_ + 1] == '(') {
      out_ += "$(";
      ++i_;
      frames_.push_back(Frame{Mode::Substitution, 0, out_.size()});
    } else if (c == '#' && word_start) {
      // A comment, to the end of the line.
      auto start = i_;
      while (i_ + 1 < s_.size() && s_[i_ + 1] != '\n') ++i_;
      comments_.emplace_back(s_.substr(start, i_ + 1 - start));
    } else if (c == '<' && s_.substr(i_).starts_with("<<<")) {
      here_string();
    } else if (c == '<' && s_.substr(i_).starts_with("<<")) {
      here_document();
    } else if (c == '\n') {
      out_ += c;
      line_end();
      f.pipeline_at = out_.size();
    } else {
      out_ += c;
      char after = i_ + 1 < s_.size() ? s_[i_ + 1] : '\0';
      if (f.mode == Mode::Substitution && c == '(') ++f.depth;
      if (f.mode == Mode::Substitution && c == ')' && f.depth-- == 0) {
        frames_.pop_back();
        return;
      }
      if (c == ';' || (c == '&' && after == '&') || (c == '|' && after == '|')) {
        if (after == c) out_ += s_[++i_];
        f.pipeline_at = out_.size();
      } else if (c == '&' && after != '>' && (i_ == 0 || (s_[i_ - 1] != '<' && s_[i_ - 1] != '>'))) {
        f.pipeline_at = out_.size();
      }
    }
  }

  // Arithmetic, where "<<" shifts, copied up to the "))" that closes it; its text
  // begins `open` characters on.
  void arithmetic(std::size_t open) {
    int depth = 2;
    auto j = i_ + open;
    for (; j < s_.size(); ++j) {
      if (s_[j] == '(') ++depth;
      if (s_[j] == ')' && --depth == 0) break;
    }
    j = std::min(j + 1, s_.size());
    out_.append(s_.substr(i_, j - i_));
    i_ = j - 1;
  }

  // The end of a word of the shell at position `j`.
  std::size_t word_end(std::size_t j) const {
    int depth = 0;
    while (j < s_.size()) {
      char c = s_[j];
      if (c == '\\') {
        j += 2;
      } else if (c == '\'') {
        auto end = s_.find('\'', j + 1);
        j = end == std::string_view::npos ? s_.size() : end + 1;
      } else if (c == '"') {
        ++j;
        while (j < s_.size() && s_[j] != '"') j += s_[j] == '\\' ? 2 : 1;
        ++j;
      } else if (c == '`') {
        auto end = s_.find('`', j + 1);
        j = end == std::string_view::npos ? s_.size() : end + 1;
      } else if (c == '(') {
        ++depth;
        ++j;
      } else if (c == ')' && depth > 0) {
        --depth;
        ++j;
      } else if (depth == 0 && (blank(c) || c == '\n' || std::string_view(";&|<>)").find(c) != std::string_view::npos)) {
        break;
      } else {
        ++j;
      }
    }
    return std::min(j, s_.size());
  }

  void here_string() {
    out_ += "<<<";
    std::size_t j = i_ + 3;
    while (j < s_.size() && blank(s_[j])) out_ += s_[j++];
    auto end = word_end(j);
    Fed fed;
    fed.here_string = true;
    fed.raw = std::string(s_.substr(j, end - j));
    fed.text = word_value(fed.raw);
    fed.pipeline_at = frames_.back().pipeline_at;
    out_ += numbered(kWord, fed_.size());
    waiting_.push_back(fed_.size());
    fed_.push_back(std::move(fed));
    i_ = end - 1;
  }

  void here_document() {
    std::size_t j = i_ + 2;
    bool tabs = j < s_.size() && s_[j] == '-';
    if (tabs) ++j;
    while (j < s_.size() && blank(s_[j])) ++j;
    auto end = word_end(j);
    out_.append(s_.substr(i_, end - i_));
    i_ = end - 1;
    std::string delimiter;
    for (std::size_t k = j; k < end; ++k) {
      char c = s_[k];
      if (c == '\\' && k + 1 < end)
        delimiter += s_[++k];
      else if (c != '\'' && c != '"')
        delimiter += c;
    }
    if (delimiter.empty()) return;
    Fed fed;
    // A quoted delimiter keeps the body as it is written; otherwise the shell expands it.
    fed.expanded = s_.substr(j, end - j).find_first_of("'\"\\") == std::string_view::npos;
    fed.pipeline_at = frames_.back().pipeline_at;
    out_ += numbered(kOp, fed_.size());
    bodies_.push_back({fed_.size(), std::move(delimiter), tabs});
    waiting_.push_back(fed_.size());
    fed_.push_back(std::move(fed));
  }

  // At the end of a line the bodies of its here-documents follow, each up to its
  // delimiter line; then the readers of everything the line fed are known.
  void line_end() {
    std::string marks;
    for (const auto& body : bodies_) {
      const std::size_t start = i_ + 1;
      std::size_t j = start;
      std::size_t end = s_.size();
      while (j < s_.size()) {
        auto eol = s_.find('\n', j);
        auto line = s_.substr(j, eol == std::string_view::npos ? std::string_view::npos : eol - j);
        auto bare = line;
        if (body.tabs)
          while (!bare.empty() && bare.front() == '\t') bare.remove_prefix(1);
        if (bare == body.delimiter) {
          end = j;
          j = eol == std::string_view::npos ? s_.size() : eol + 1;
          break;
        }
        j = eol == std::string_view::npos ? s_.size() : eol + 1;
      }
      // The lines stand in the text as they are; they are copied only when needed.
      fed_[body.fed].body = s_.substr(start, std::min(end, s_.size()) - start);
      i_ = j - 1;
      marks += numbered(kBody, body.fed);
    }
    bodies_.clear();
    // A line that ends in a pipe goes on after the bodies (cat <<EOF | NEWLINE body
    // EOF NEWLINE sh): its readers are known at the end of a later line.
    if (!ends_in_pipe()) classify_waiting();
    out_ += marks;
  }

  bool ends_in_pipe() const {
    std::string_view out = out_;
    // Blank lines and the places of bodies before it go on with the pipeline too.
    for (;;) {
      out = out.substr(0, out.find_last_not_of(" \t\n") + 1);
      if (!out.ends_with(kBody)) break;
      auto open = out.rfind(kBody, out.size() - kBody.size() - 1);
      if (open == std::string_view::npos) break;
      out = out.substr(0, open);
    }
    auto last = out.find_last_not_of(" \t\n");
    if (last == std::string::npos) return false;
    if (out[last] == '&' && last > 0) --last;  // |&
    return out[last] == '|' && (last == 0 || out[last - 1] != '|');
  }

  void classify_waiting() {
    // The pipelines read from each start, kept while the line's texts are placed:
    // a pipeline feeding many texts is split and read once.
    struct Split {
      std::size_t next = 0;
      bool done = false;
      std::vector<Pipeline> pipes;
      std::map<std::string, std::size_t, std::less<>> pipe_of;
    };
    std::map<std::size_t, Split> splits;
    for (auto n : waiting_) {
      auto& fed = fed_[n];
      auto start = std::min(fed.pipeline_at, out_.size());
      auto text = std::string_view(out_).substr(start);
      auto& split = splits[start];
      auto mark = numbered(fed.here_string ? kWord : kOp, n);
      while (!split.pipe_of.contains(mark) && !split.done) {
        auto pipe = pipeline_from(text, split.next);
        index_marks(pipe);
        for (const auto& [m, stage] : pipe.marks) split.pipe_of.emplace(m, split.pipes.size());
        split.done = pipe.next >= text.size();
        split.next = pipe.next;
        split.pipes.push_back(std::move(pipe));
      }
      auto found = split.pipe_of.find(mark);
      if (found == split.pipe_of.end()) {
        fed.reader = Reader::Program;
        continue;
      }
      auto& pipe = split.pipes[found->second];
      fed.reader = reader_of(pipe, pipe.marks.find(mark)->second, fed.written);
    }
    waiting_.clear();
  }

  Prepared finish(Prepared result) {
    std::string_view out = out_;
    std::size_t i = 0;
    while (i < out.size()) {
      auto mark = mark_at(out, i);
      if (!mark) {
        result.text += out[i++];
        continue;
      }
      auto close = out.find(*mark, i + mark->size());
      if (close == std::string_view::npos) break;
      auto n = static_cast<std::size_t>(std::stoul(std::string(out.substr(i + mark->size(), close - i - mark->size()))));
      i = close + mark->size();
      if (*mark == kOp) continue;
      const auto& fed = fed_[n];
      std::string_view read = fed.here_string ? std::string_view(fed.text) : fed.body;
      if (fed.reader == Reader::Shell) {
        if (fed.here_string)
          result.text += fed.raw;
        else
          result.text += read;
        continue;
      }
      if (*mark == kWord) result.text += "''";
      // The substitutions run here; the rest is what the reader gets.
      std::string rest(read);
      if (fed.expanded) {
        rest.clear();
        auto subs = substitutions(fed.here_string ? std::string_view(fed.raw) : read, fed.here_string, rest);
        if (fed.here_string) rest = word_value(rest);
        for (auto& t : subs) result.run.push_back(std::move(t));
      }
      if (fed.reader == Reader::Program)
        result.to_programs.push_back(rest);
      else
        result.data.push_back(rest);
      for (const auto& file : fed.written) result.written.emplace_back(file, rest);
    }
    for (auto& c : comments_) result.data.push_back(std::move(c));
    return result;
  }

  struct Body {
    std::size_t fed;
    std::string delimiter;
    bool tabs;
  };

  std::string_view s_;
  std::size_t i_ = 0;
  std::string out_;
  std::vector<Frame> frames_;
  std::vector<Fed> fed_;
  std::vector<Body> bodies_;      // here-documents whose bodies follow the current line
  std::vector<std::size_t> waiting_;  // fed texts whose readers are not known yet
  std::vector<std::string> comments_;
};

// printf's format filled in with its arguments, the format used again while
// arguments are left, and every escape applied.
std::string printf_text(const std::vector<std::string>& args, std::size_t from) {
  if (from >= args.size()) return {};
  std::string_view format = args[from];
  std::size_t next = from + 1;
  std::string out;
  do {
    bool took = false;
    for (std::size_t i = 0; i < format.size(); ++i) {
      char c = format[i];
      if (c != '%') {
        out += c;
        continue;
      }
      if (i + 1 < format.size() && format[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
      while (i + 1 < format.size() && std::string_view("-+ #0123456789.*'").find(format[i + 1]) != std::string_view::npos)
        ++i;
      ++i;  // the conversion
      if (next < args.size()) out += args[next++];
      took = true;
    }
    if (!took) break;
  } while (next < args.size());
  return danger::ansi_c_text(out);
}

}  // namespace

std::size_t substitution_end(std::string_view t, std::size_t open) {
  int depth = 0;
  char quote = 0;
  for (std::size_t i = open; i < t.size(); ++i) {
    char c = t[i];
    if (quote != 0) {
      if (c == '\\' && quote == '"')
        ++i;
      else if (c == quote)
        quote = 0;
    } else if (c == '\\') {
      ++i;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth == 0) {
      return i + 1;
    }
  }
  return t.size();
}

Prepared prepare(std::string_view text) {
  // Without a comment or a here-document there is nothing to take out.
  if (text.find('#') == std::string_view::npos && text.find("<<") == std::string_view::npos)
    return Prepared{std::string(text), {}, {}, {}, {}};
  return Scanner(text).run();
}

bool runs_input(const Cmd& cmd) {
  // make -f - reads its makefile from the input: the recipes are shell text.
  if ((cmd.name == "make" || cmd.name == "gmake") && !reads_data(cmd)) return true;
  // at and batch run the lines they read later, as a shell's commands.
  if (cmd.name == "at" || cmd.name == "batch")
    return std::none_of(cmd.args.begin(), cmd.args.end(), [](const std::string& a) { return a == "-f"; });
  if (cmd.name == "source" || cmd.name == ".")
    return !cmd.args.empty() && from_input(cmd.args.front());
  if (!danger::shell_program(cmd.name)) return false;
  auto w = shell_words(cmd.args);
  if (w.command) return false;
  return w.input || !w.operand || from_input(cmd.args[*w.operand]);
}

bool runs_script(const Cmd& cmd, std::string_view path) {
  auto file = without_dot(path);
  if (file.empty()) return false;
  if (cmd.name == "source" || cmd.name == ".")
    return !cmd.args.empty() && without_dot(cmd.args.front()) == file;
  if (danger::shell_program(cmd.name)) {
    // bash --rcfile FILE -i, --init-file FILE: read before the first command.
    for (std::size_t i = 0; i + 1 < cmd.args.size(); ++i)
      if ((cmd.args[i] == "--rcfile" || cmd.args[i] == "--init-file") && without_dot(cmd.args[i + 1]) == file)
        return true;
    auto w = shell_words(cmd.args);
    return !w.command && !w.input && w.operand && without_dot(cmd.args[*w.operand]) == file;
  }
  // A file the text wrote and runs by its name (./deploy), whatever the name: the
  // reading keeps only the last part of a program word, so a bare deploy counts too.
  return cmd.name == danger::program_name(file);
}

std::vector<std::string> printed(const Cmd& cmd) {
  const auto& a = cmd.args;
  if (cmd.name == "echo") {
    std::size_t i = 0;
    while (i < a.size() && a[i].size() >= 2 && a[i][0] == '-' &&
           a[i].find_first_not_of("neE", 1) == std::string::npos)
      ++i;
    std::string text;
    for (std::size_t k = i; k < a.size(); ++k) {
      if (k > i) text += ' ';
      text += a[k];
    }
    // Whether echo applies the escapes depends on the shell: both spellings count.
    auto decoded = danger::ansi_c_text(text);
    if (decoded == text) return {text};
    return {text, decoded};
  }
  if (cmd.name == "printf") {
    // printf -v VAR sets a variable; after "--" a word is the format, "-v" or not.
    if (!a.empty() && a[0].starts_with("-v")) return {};
    return {printf_text(a, !a.empty() && a[0] == "--" ? 1 : 0)};
  }
  return {};
}

}  // namespace quor_remote::handed
