// The PowerShell reader. It works on Unicode characters; every position below is a
// character position. It is deliberately forgiving: unclosed strings, groups, blocks
// and here-strings run to the end of the text, and whatever it cannot see through
// (dynamic code, variables as programs, code nested too deep) only sets `opaque`, so
// the rules that read the result can refuse to guess.
#include "quor_remote/ps.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "quor_remote/cmdexe.hpp"
#include "quor_remote/invocation.hpp"
#include "quor_remote/reader_util.hpp"
#include "quor_remote/policy_text.hpp"
#include "quor_remote/text.hpp"
#include "quor_remote/unicode.hpp"

namespace quor_remote::ps {

namespace {

using danger::Cmd;
using danger::Parsed;

constexpr std::u32string_view kSubExpr = U"$(\u2026)";
constexpr std::u32string_view kGroup = U"(\u2026)";
constexpr std::u32string_view kBlock = U"{\u2026}";
constexpr std::u32string_view kType = U"[\u2026]";

constexpr std::array<std::string_view, 29> kKeywords = {
    "if",    "elseif", "else",    "foreach", "for",  "while",  "do",      "until", "switch", "function",
    "filter", "param", "return",  "throw",   "try",  "catch",  "finally", "trap",  "exit",   "break",
    "continue", "begin", "process", "end",   "class", "enum",  "using",   "data",  "dynamicparam"};

struct Alias {
  std::string_view alias;
  std::string_view cmdlet;
};

// Searched in order for the first equal alias.
constexpr std::array<Alias, 59> kAliases = {{
    {"rm", "remove-item"},         {"ri", "remove-item"},
    {"del", "remove-item"},        {"erase", "remove-item"},
    {"rd", "remove-item"},         {"rmdir", "remove-item"},
    {"kill", "stop-process"},      {"spps", "stop-process"},
    {"gps", "get-process"},        {"ps", "get-process"},
    {"iex", "invoke-expression"},  {"icm", "invoke-command"},
    {"saps", "start-process"},     {"start", "start-process"},
    {"sajb", "start-job"},         {"sc", "set-content"},
    {"ac", "add-content"},         {"clc", "clear-content"},
    {"cli", "clear-item"},         {"copy", "copy-item"},
    {"cp", "copy-item"},           {"cpi", "copy-item"},
    {"move", "move-item"},         {"mv", "move-item"},
    {"mi", "move-item"},           {"ren", "rename-item"},
    {"rni", "rename-item"},        {"ni", "new-item"},
    {"si", "set-item"},            {"sp", "set-itemproperty"},
    {"rp", "remove-itemproperty"}, {"ii", "invoke-item"},
    {"curl", "invoke-webrequest"}, {"wget", "invoke-webrequest"},
    {"iwr", "invoke-webrequest"},  {"irm", "invoke-restmethod"},
    {"%", "foreach-object"},       {"foreach", "foreach-object"},
    {"?", "where-object"},         {"where", "where-object"},
    {"cat", "get-content"},        {"gc", "get-content"},
    {"type", "get-content"},       {"dir", "get-childitem"},
    {"gci", "get-childitem"},      {"ls", "get-childitem"},
    {"sls", "select-string"},      {"cd", "set-location"},
    {"chdir", "set-location"},     {"sl", "set-location"},
    {"echo", "write-output"},      {"write", "write-output"},
    {"sort", "sort-object"},       {"ipmo", "import-module"},
    {"gl", "get-location"},        {"pwd", "get-location"},
    {"set", "set-variable"},       {"sv", "set-variable"},
    {"rv", "remove-variable"},
}};

// The only cmdlets a plain allow-list command may name.
constexpr std::array<std::string_view, 34> kReadOnly = {
    "get-childitem",    "get-content",    "select-string", "test-path",    "get-item",
    "get-itemproperty", "resolve-path",   "get-location",  "measure-object", "sort-object",
    "select-object",    "where-object",   "foreach-object", "format-table", "format-list",
    "out-string",       "write-output",   "write-host",    "get-process",  "get-service",
    "get-command",      "get-date",       "get-filehash",  "get-nettcpconnection", "set-location",
    "get-help",         "get-member",     "split-path",    "join-path",    "convertfrom-json",
    "convertto-json",   "group-object",   "compare-object", "get-variable"};

constexpr std::array<std::string_view, 9> kRemoveItemParams = {
    "path", "literalpath", "filter", "include", "exclude", "recurse", "force", "credential", "stream"};
constexpr std::array<std::string_view, 5> kStopProcessParams = {"id", "name", "inputobject", "force", "passthru"};
constexpr std::array<std::string_view, 14> kStartProcessParams = {
    "filepath", "argumentlist", "verb", "workingdirectory", "wait", "passthru", "nonewwindow", "windowstyle",
    "redirectstandardinput", "redirectstandardoutput", "redirectstandarderror", "credential", "loaduserprofile",
    "usenewenvironment"};
constexpr std::array<std::string_view, 8> kWebParams = {"uri",     "outfile", "method",          "body",
                                                       "infile",  "headers", "usebasicparsing", "passthru"};
constexpr std::array<std::string_view, 7> kContentParams = {"path",        "literalpath", "value",   "filepath",
                                                           "destination", "force",       "itemtype"};
constexpr std::array<std::string_view, 4> kJobParams = {"scriptblock", "filepath", "argumentlist", "computername"};
constexpr std::array<std::string_view, 4> kGetProcessParams = {"name", "id", "inputobject", "includeusername"};
constexpr std::array<std::string_view, 11> kCommonParams = {
    "whatif",           "confirm",       "verbose",      "debug",     "erroraction",     "warningaction",
    "informationaction", "errorvariable", "outvariable", "outbuffer", "pipelinevariable"};

struct ParamRow {
  std::string_view cmdlet;
  std::span<const std::string_view> params;
};

const std::array<ParamRow, 14> kParamTable = {{
    {"remove-item", kRemoveItemParams},
    {"stop-process", kStopProcessParams},
    {"start-process", kStartProcessParams},
    {"invoke-webrequest", kWebParams},
    {"invoke-restmethod", kWebParams},
    {"set-content", kContentParams},
    {"add-content", kContentParams},
    {"out-file", kContentParams},
    {"new-item", kContentParams},
    {"copy-item", kContentParams},
    {"move-item", kContentParams},
    {"invoke-command", kJobParams},
    {"start-job", kJobParams},
    {"get-process", kGetProcessParams},
}};

// .NET calls that delete or write files or change the environment.
constexpr std::array<std::string_view, 7> kRecordedMethods = {
    "[io.file]::delete",         "[io.directory]::delete",         "[io.file]::writealltext",
    "[io.file]::writealllines",  "[io.file]::writeallbytes",       "[io.file]::appendalltext",
    "[environment]::setenvironmentvariable"};

// Shells whose command line start-process would hand over in -ArgumentList.
constexpr std::array<std::string_view, 6> kShellPrograms = {"sh", "cmd", "wsl", "pwsh", "bash", "powershell"};

template <class Table>
bool contains(const Table& table, std::string_view s) {
  return std::find(table.begin(), table.end(), s) != table.end();
}

// Parameter aliases: another name of a parameter that PowerShell takes as the
// parameter itself (Stop-Process -ProcessName is -Name).
struct ParamAlias {
  std::string_view cmdlet;  // empty: every cmdlet of the table
  std::string_view alias;
  std::string_view param;
};

constexpr std::array<ParamAlias, 24> kParamAliases = {{
    {"stop-process", "processname", "name"},   {"get-process", "processname", "name"},
    {"get-process", "pid", "id"},              {"remove-item", "pspath", "literalpath"},
    {"remove-item", "lp", "literalpath"},
    {"set-content", "pspath", "literalpath"},  {"add-content", "pspath", "literalpath"},
    {"new-item", "pspath", "literalpath"},     {"new-item", "type", "itemtype"},
    {"copy-item", "pspath", "literalpath"},    {"move-item", "pspath", "literalpath"},
    {"out-file", "pspath", "literalpath"},     {"start-process", "pspath", "filepath"},
    {"start-process", "args", "argumentlist"}, {"invoke-command", "command", "scriptblock"},
    {"start-job", "command", "scriptblock"},   {"invoke-command", "pspath", "filepath"},
    {"start-job", "pspath", "filepath"},       {"invoke-command", "cn", "computername"},
    {"", "ea", "erroraction"},                 {"", "wa", "warningaction"},
    {"", "wi", "whatif"},                      {"", "cf", "confirm"},
    {"", "vb", "verbose"},
}};

// The parameter that `typed` names through an alias of `cmdlet`: the alias written
// in full, or else the one alias it abbreviates.
std::optional<std::string_view> aliased_param(std::string_view cmdlet, std::string_view typed) {
  std::optional<std::string_view> prefix_hit;
  std::size_t prefix_hits = 0;
  for (const auto& a : kParamAliases) {
    if (!a.cmdlet.empty() && a.cmdlet != cmdlet) continue;
    if (a.alias == typed) return a.param;
    if (a.alias.starts_with(typed)) {
      prefix_hit = a.param;
      ++prefix_hits;
    }
  }
  if (prefix_hits == 1) return prefix_hit;
  return std::nullopt;
}

const ParamRow* param_row(std::string_view cmdlet) {
  for (const auto& row : kParamTable)
    if (row.cmdlet == cmdlet) return &row;
  return nullptr;
}

bool is_line_end(char32_t c) { return c == U'\n' || c == U'\r'; }

// Tab, VT, FF, space, every other White_Space character and the byte-order mark;
// newline and carriage return end statements instead.
bool is_space(char32_t c) {
  if (c < 0x80) return c == U' ' || c == U'\t' || c == 0x0B || c == 0x0C;  // the common case, without ICU
  return c == U'\uFEFF' || unicode::is_white_space(c);
}

bool is_dq(char32_t c) { return c == U'"' || c == U'\u201C' || c == U'\u201D' || c == U'\u201E'; }
bool is_sq(char32_t c) { return c == U'\'' || (c >= U'\u2018' && c <= U'\u201B'); }
bool is_quote(char32_t c) { return is_dq(c) || is_sq(c); }
bool is_dash(char32_t c) { return c == U'-' || (c >= U'\u2013' && c <= U'\u2015'); }
bool is_ascii_alpha(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool starts_param(char32_t c) { return is_ascii_alpha(c) || c == U'_' || (c >= 0x80 && unicode::is_alphabetic(c)); }

char32_t ascii_lower32(char32_t c) { return (c >= U'A' && c <= U'Z') ? c - U'A' + U'a' : c; }

// Whether `chars` at `at` begins with `word` (ASCII, compared lower-cased).
bool starts_with_ci(std::u32string_view chars, std::size_t at, std::string_view word) {
  if (at + word.size() > chars.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k)
    if (ascii_lower32(chars[at + k]) != static_cast<char32_t>(word[k])) return false;
  return true;
}

char32_t escaped(char32_t c) {
  switch (c) {
    case U'0': return 0;
    case U'a': return 7;
    case U'b': return 8;
    case U'e': return 27;
    case U'f': return 12;
    case U'n': return U'\n';
    case U'r': return U'\r';
    case U't': return U'\t';
    case U'v': return 11;
    default: return c;
  }
}

std::u32string_view slice(std::u32string_view chars, std::size_t from, std::size_t to) {
  from = std::min(from, chars.size());
  to = std::clamp(to, from, chars.size());
  return chars.substr(from, to - from);
}

std::string join(const std::vector<std::string>& args, std::size_t from) {
  std::string out;
  for (std::size_t k = from; k < args.size(); ++k) {
    if (k > from) out += ' ';
    out += args[k];
  }
  return out;
}

using reader_util::End;

// One call of the tokenizer over one stretch of text.
class Reader : reader_util::CharWalk {
 public:
  using CharWalk::CharWalk;

  void run() {
    for (; i_ < s_.size();) {
      if (!filled_ && at_word_start(s_[i_])) continue;
      anywhere(s_[i_]);
    }
    end_statement(End::other);
  }

 private:
  char32_t peek(std::size_t ahead) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : 0; }
  bool has(std::size_t ahead) const { return i_ + ahead < s_.size(); }

  void append(char32_t c) {
    cur_ += c;
    filled_ = true;
  }
  void append(std::u32string_view t) {
    cur_ += t;
    filled_ = true;
  }

  void finish_word() {
    if (filled_) {
      Word w{unicode::encode(cur_), quoted_, param_, literal_, code_, block_, true};
      if (pending_) {
        out_.targets.push_back(std::move(w.text));
        pending_ = false;
      } else {
        words_.push_back(std::move(w));
      }
    }
    clear_word();
  }

  void clear_word() {
    cur_.clear();
    quoted_ = param_ = code_ = block_ = filled_ = false;
    literal_ = true;
  }

  void end_statement(End how) {
    finish_word();
    auto idx = push_command(std::move(words_), call_, chain_.piped(), depth_, out_);
    words_.clear();
    call_ = false;
    chain_.ended(idx, how, out_);
  }

  // Characters with a meaning of their own only where a word begins. Answers true
  // when the character was handled.
  bool at_word_start(char32_t c) {
    const std::size_t n = s_.size();
    if (c == U'#') {
      while (i_ < n && s_[i_] != U'\n') ++i_;
      return true;
    }
    if (c == U'<' && peek(1) == U'#') {
      std::size_t k = i_ + 2;
      while (k + 1 < n && !(s_[k] == U'#' && s_[k + 1] == U'>')) ++k;
      i_ = k + 1 < n ? k + 2 : n;
      return true;
    }
    if (c == U'&') {
      if (peek(1) == U'&') {
        end_statement(End::other);
        i_ += 2;
      } else if (words_.empty() && !pending_) {
        call_ = true;
        ++i_;
      } else if (peek(1) == U'>') {
        append(U'&');
        ++i_;
      } else {
        end_statement(End::other);
        ++i_;
      }
      return true;
    }
    if (c == U'.' && words_.empty() && !pending_ && !call_ && has(1) && is_space(peek(1))) {
      call_ = true;
      ++i_;
      return true;
    }
    if (c == U'@' && has(1) && is_quote(peek(1))) {
      here_string();
      return true;
    }
    if (c == U'[') {
      type_literal();
      return true;
    }
    if (is_dash(c) && has(1) && starts_param(peek(1))) {
      parameter();
      return true;
    }
    if (c == U'-' && peek(1) == U'-' && peek(2) == U'%') {
      stop_parsing();
      return true;
    }
    if (c == U'>') {
      redirection();
      return true;
    }
    return false;
  }

  void anywhere(char32_t c) {
    if (c == U'\n' || c == U'\r' || c == U';') {
      end_statement(End::other);
      ++i_;
    } else if (is_space(c)) {
      finish_word();
      ++i_;
    } else if (is_dq(c)) {
      quoted_string(true);
    } else if (is_sq(c)) {
      quoted_string(false);
    } else if (c == U'(') {
      group();
    } else if (c == U'{') {
      brace();
    } else if (c == U'|') {
      if (peek(1) == U'|') {
        end_statement(End::other);
        i_ += 2;
      } else {
        end_statement(End::pipe);
        ++i_;
      }
    } else if (c == U'&') {
      end_statement(End::other);
      i_ += peek(1) == U'&' ? 2 : 1;
    } else if (c == U'`') {
      backtick();
    } else if (c == U'>') {
      redirection();
    } else if (c == U'$') {
      variable();
    } else {
      append(c);
      ++i_;
    }
  }

  // Code in "$(…)" inside a string or an expandable here-string.
  void sub_expression(std::u32string_view text, std::size_t& k) {
    std::size_t close = matching_close(text, k + 2, U'(', U')');
    parse_chars(slice(text, k + 2, close), depth_ + 1, out_);
    append(kSubExpr);
    literal_ = false;
    k = std::min(close + 1, text.size());
  }

  // A quoted string, run to its closing quote; a doubled closing quote stands for one.
  // Only in an expandable (double-quoted) string do "$(…)" hold code, "$" make the word
  // non-literal and a backtick escape the next character.
  void quoted_string(bool expandable) {
    const auto closes = expandable ? is_dq : is_sq;
    const std::size_t n = s_.size();
    quoted_ = true;
    filled_ = true;
    ++i_;
    while (i_ < n) {
      const char32_t c = s_[i_];
      if (closes(c)) {
        if (has(1) && closes(peek(1))) {
          append(expandable ? U'"' : U'\'');
          i_ += 2;
          continue;
        }
        ++i_;
        return;
      }
      if (expandable && c == U'$' && peek(1) == U'(') {
        sub_expression(s_, i_);
      } else if (expandable && c == U'$') {
        literal_ = false;
        append(U'$');
        ++i_;
      } else if (expandable && c == U'`') {
        if (has(1)) append(escaped(peek(1)));
        i_ += 2;
      } else {
        append(c);
        ++i_;
      }
    }
  }

  void backtick() {
    if (!has(1)) {
      ++i_;
      return;
    }
    const char32_t d = peek(1);
    if (d == U'\n') {
      i_ += 2;
    } else if (d == U'\r') {
      if (peek(2) == U'\n') {
        i_ += 3;
      } else {
        append(U'\r');
        i_ += 2;
      }
    } else {
      append(escaped(d));
      i_ += 2;
    }
  }

  void here_string() {
    const std::size_t n = s_.size();
    const bool expandable = is_dq(peek(1));
    quoted_ = true;
    filled_ = true;
    std::size_t nl = i_ + 2;
    while (nl < n && s_[nl] != U'\n') ++nl;
    if (nl >= n) {
      i_ = n;
      return;
    }
    // The closing line may follow the opening newline directly (an empty here-string).
    std::size_t end = nl;
    while (end < n && !(s_[end] == U'\n' && end + 2 < n && is_quote(s_[end + 1]) && s_[end + 2] == U'@')) {
      ++end;
      while (end < n && s_[end] != U'\n') ++end;
    }
    const std::size_t start = nl + 1;
    auto content = slice(s_, start, end);
    if (!expandable) {
      append(content);
    } else {
      std::size_t k = 0;
      while (k < content.size()) {
        if (content[k] == U'$' && k + 1 < content.size() && content[k + 1] == U'(') {
          sub_expression(content, k);
        } else {
          if (content[k] == U'$') literal_ = false;
          append(content[k]);
          ++k;
        }
      }
    }
    i_ = end < n ? end + 3 : n;
  }

  void variable() {
    literal_ = false;
    if (starts_with_ci(s_, i_, "$executioncontext") || starts_with_ci(s_, i_, "${executioncontext"))
      out_.opaque = true;
    append(U'$');
    ++i_;
  }

  void group() {
    std::size_t close = matching_close(s_, i_ + 1, U'(', U')');
    parse_chars(slice(s_, i_ + 1, close), depth_ + 1, out_);
    if (!cur_.empty() && (cur_.back() == U'$' || cur_.back() == U'@')) {
      cur_.pop_back();
      append(kSubExpr);
    } else {
      append(kGroup);
    }
    literal_ = false;
    code_ = true;
    i_ = std::min(close + 1, s_.size());
  }

  void brace() {
    std::size_t close = matching_close(s_, i_ + 1, U'{', U'}');
    auto content = slice(s_, i_ + 1, close);
    if (!cur_.empty() && cur_.back() == U'@') {
      cur_.pop_back();
      parse_literal_code(content, depth_ + 1, out_);
    } else if (!cur_.empty() && cur_.back() == U'$') {
      if (starts_with_ci(content, 0, "executioncontext")) out_.opaque = true;
      append(U'{');
      append(content);
      if (close < s_.size()) append(U'}');
      literal_ = false;
      i_ = std::min(close + 1, s_.size());
      return;
    } else {
      parse_chars(content, depth_ + 1, out_);
    }
    append(kBlock);
    literal_ = false;
    code_ = true;
    block_ = true;
    i_ = std::min(close + 1, s_.size());
  }

  void type_literal() {
    const std::size_t n = s_.size();
    std::size_t close = matching_close(s_, i_ + 1, U'[', U']');
    std::string type = unicode::to_lower(unicode::trim(unicode::encode(slice(s_, i_ + 1, close))));
    if (type.starts_with("system.")) type.erase(0, 7);
    std::size_t j = std::min(close + 1, n);
    std::u32string member;
    if (j + 1 < n && s_[j] == U':' && s_[j + 1] == U':') {
      j += 2;
      while (j < n && (is_ascii_alpha(s_[j]) || is_ascii_digit(s_[j]) || s_[j] == U'_' ||
                       unicode::is_alphanumeric(s_[j])))
        member += s_[j++];
    }
    std::string method = "[" + type + "]::" + unicode::to_lower(unicode::encode(member));
    // ScriptBlock::Create turns a text into code the reader never sees.
    if ((type == "scriptblock" || type == "management.automation.scriptblock") && method.ends_with("]::create"))
      out_.opaque = true;
    if (j < n && s_[j] == U'(') {
      std::size_t end = matching_close(s_, j + 1, U'(', U')');
      auto args = slice(s_, j + 1, end);
      parse_literal_code(args, depth_ + 1, out_);
      if (contains(kRecordedMethods, method)) out_.cmds.push_back(Cmd{method, method_args(args), "", {}, false});
      j = std::min(end + 1, n);
    }
    append(kType);
    literal_ = false;
    code_ = true;
    i_ = j;
  }

  void parameter() {
    const std::size_t n = s_.size();
    std::u32string name = U"-";
    ++i_;
    while (i_ < n) {
      const char32_t c = s_[i_];
      if (is_space(c) || is_line_end(c) || std::u32string_view(U"&(),:;>{|}").find(c) != std::u32string_view::npos)
        break;
      if (c != U'`') name += c;
      ++i_;
    }
    cur_ += unicode::decode(unicode::to_lower(unicode::encode(name)));
    param_ = true;
    filled_ = true;
    if (i_ < n && s_[i_] == U':') {
      finish_word();
      ++i_;
    }
  }

  void stop_parsing() {
    const std::size_t n = s_.size();
    finish_word();
    words_.push_back(Word{"--%", false, false, true, false, false, true});
    i_ += 3;
    std::size_t end = i_;
    while (end < n && s_[end] != U'\n') ++end;
    words_.push_back(Word{std::string(unicode::trim(unicode::encode(slice(s_, i_, end)))), false, false, false,
                          false, false, true});
    out_.opaque = true;
    i_ = end;
  }

  void redirection() {
    if (filled_ && !quoted_ &&
        (cur_ == U"*" || std::all_of(cur_.begin(), cur_.end(), [](char32_t c) { return is_ascii_digit(c); }))) {
      clear_word();  // a stream number such as the 2 of 2>
    } else {
      finish_word();
    }
    if (reader_util::skip_redirection(s_, i_)) return;
    pending_ = true;
  }

  std::vector<Word> words_;
  std::u32string cur_;
  bool quoted_ = false, param_ = false, literal_ = true, code_ = false, block_ = false, filled_ = false;

  bool call_ = false;
  reader_util::PipeChain chain_;
  bool pending_ = false;
};

// `texts` are the argument texts of `words` (arg_texts), so that the dynamic-code tests
// are not dodged by writing -Scr for -ScriptBlock.
void mark_dynamic_code(std::string_view name, const std::vector<Word>& words, const std::vector<std::string>& texts,
                       Parsed& out) {
  if (name == "add-type" || name == "invoke-expression") {
    out.opaque = true;
    return;
  }
  auto is = [&](std::size_t k, std::string_view t) { return words[k].text == t || texts[k] == t; };
  if (name == "start-job" || name == "invoke-command" || name == "start-threadjob") {
    for (std::size_t k = 0; k < words.size(); ++k)
      if (is(k, "-filepath")) {
        out.opaque = true;
        return;
      }
    for (std::size_t k = 0; k < words.size(); ++k)
      if (is(k, "-scriptblock") && k + 1 < words.size()) {
        // A block written in place was read; one held in a variable was not.
        if (!words[k + 1].code) out.opaque = true;
        return;
      }
    return;
  }
  if (name == "start-process") {
    std::optional<std::size_t> target;
    for (std::size_t k = 0; k < words.size(); ++k)
      if (is(k, "-filepath")) {
        if (k + 1 < words.size()) target = k + 1;
        break;
      }
    if (!target)
      for (std::size_t k = 0; k < words.size(); ++k)
        if (!words[k].param) {
          target = k;
          break;
        }
    if (!target || !contains(kShellPrograms, danger::program_name(words[*target].text))) return;
    for (std::size_t k = 0; k < words.size(); ++k)
      if (is(k, "-argumentlist")) {
        out.opaque = true;
        return;
      }
  }
}

std::string lower_ascii(std::string_view s) { return unicode::ascii_lower(s); }

// Start-Process of a shell with an argument list written in place (`Start-Process
// cmd -ArgumentList '/c rd /s /q C:\'`): the shell's command line is read as if the
// shell were called directly. `args` are the argument texts of `words`.
void started_shell_line(const std::vector<Word>& words, const std::vector<std::string>& args, std::size_t depth,
                        Parsed& out) {
  std::optional<std::size_t> target, list;
  for (std::size_t k = 0; k < words.size(); ++k) {
    if (args[k] == "-filepath" && k + 1 < words.size()) target = k + 1;
    if (args[k] == "-argumentlist" && k + 1 < words.size()) list = k + 1;
  }
  if (!target)
    for (std::size_t k = 0; k < words.size(); ++k)
      if (!words[k].param && (!list || k != *list)) {
        target = k;
        break;
      }
  if (!target || !list || !words[*list].literal || words[*list].code) return;
  std::string program = danger::program_name(words[*target].text);
  if (!contains(kShellPrograms, program)) return;
  // The list is one text or comma-separated texts; the shell gets them as words.
  std::string text = words[*list].text;
  std::replace(text.begin(), text.end(), ',', ' ');
  nested_shell(program, plain_words(text), depth, out);
}

// Any prefix of `full` of at least `min` characters.
bool prefix_of(std::string_view arg, std::string_view full, std::size_t min) {
  return arg.size() >= min && arg.size() <= full.size() && full.starts_with(arg);
}

bool pwsh_line(const std::vector<std::string>& args, std::size_t depth, Parsed& out) {
  static constexpr std::array<std::string_view, 18> kValueOptions = {
      "-w",           "-o",           "-v",           "-ex",          "-ep",           "-of",
      "-if",          "-wd",          "-version",     "-windowstyle", "-inputformat",  "-outputformat",
      "-settingsfile", "-psconsolefile", "-custompipename", "-executionpolicy", "-workingdirectory",
      "-configurationname"};
  for (std::size_t k = 0; k < args.size();) {
    const std::string a = lower_ascii(args[k]);
    if (a.empty() || (!a.starts_with('-') && !a.ends_with(".ps1"))) {
      parse_nested(join(args, k), depth + 1, out);
      return true;
    }
    if (!a.starts_with('-')) return false;  // a script file runs
    if (a == "-c" || prefix_of(a, "-command", 3)) {
      parse_nested(join(args, k + 1), depth + 1, out);
      return true;
    }
    if (a == "-e" || a == "-ec" || prefix_of(a, "-encodedcommand", 4)) {
      if (k + 1 < args.size()) {
        if (auto bytes = base64_bytes(args[k + 1])) {
          if (auto text = utf16le_text(*bytes)) {
            parse_nested(*text, depth + 1, out);
            return true;
          }
        }
      }
      out.opaque = true;
      return false;
    }
    if (a == "-f" || a == "-fi" || a == "-fil" || a == "-file") return false;
    k += contains(kValueOptions, a) ? 2 : 1;
  }
  return false;
}

bool wsl_line(const std::vector<std::string>& args, std::size_t depth, Parsed& out) {
  for (std::size_t k = 0; k < args.size();) {
    const std::string& a = args[k];
    if (a == "-d" || a == "-u" || a == "--cd" || a == "--user" || a == "--shell-type" || a == "--distribution") {
      k += 2;
    } else if (a == "-e" || a == "--" || a == "--exec") {
      danger::parse(join(args, k + 1), depth + 1, out);
      return true;
    } else if (a.starts_with('-')) {
      ++k;
    } else {
      danger::parse(join(args, k), depth + 1, out);
      return true;
    }
  }
  return false;
}

bool cmd_line(const std::vector<std::string>& args, std::size_t depth, Parsed& out) {
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string a = lower_ascii(args[k]);
    if (a == "/c" || a == "/k" || a == "/r") {
      std::string line = join(args, k + 1);
      std::string_view text = unicode::trim(line);
      if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
      cmdexe::parse(text, depth + 1, out);
      return true;
    }
  }
  return false;
}

}  // namespace

danger::Parsed parse(std::string_view text) {
  Parsed out;
  parse_nested(text, 0, out);
  return out;
}

void parse_nested(std::string_view text, std::size_t depth, danger::Parsed& out) {
  if (depth >= kMaxDepth) {
    out.opaque = true;
    return;
  }
  auto chars = unicode::decode(text);
  parse_chars(chars, depth, out);
}

void parse_chars(std::u32string_view chars, std::size_t depth, danger::Parsed& out) {
  if (depth >= kMaxDepth) {
    out.opaque = true;
    return;
  }
  Reader(chars, depth, out).run();
}

std::optional<std::size_t> push_command(std::vector<Word> words, bool call, bool piped, std::size_t depth,
                                        danger::Parsed& out) {
  const std::size_t n = words.size();
  if (n == 0) return std::nullopt;
  // The program word is words[b], read from byte `off` on. Assignments are passed over
  // by moving b and off rather than by erasing, so a long chain of them stays linear.
  // A word cut out of an assignment ($a=Get-Item) is a plain literal word.
  std::size_t b = 0, off = 0;
  auto text = [&] { return std::string_view(words[b].text).substr(off); };
  if (call) {
    const Word& first = words.front();
    if (first.block && first.text == unicode::encode(kBlock)) return std::nullopt;  // read already
    if (!first.literal) {
      // & $cmd, & (Get-X): the program is only known when it runs.
      out.opaque = true;
      return std::nullopt;
    }
  } else {
    for (;;) {
      // Assignments in front of the command: $x = …, $x=…, $a=Get-Item b.
      while (b < n && !(off == 0 && words[b].quoted) && text().starts_with('$')) {
        if (b + 1 < n && is_assignment(words[b + 1].text)) {
          b += 2;
          off = 0;
          continue;
        }
        auto t = text();
        auto eq = t.find('=');
        if (eq == std::string_view::npos || t.substr(eq).starts_with("==")) break;
        if (eq + 1 < t.size()) {
          off += eq + 1;
        } else {
          ++b;
          off = 0;
        }
      }
      if (b >= n) return std::nullopt;
      const Word& w = words[b];
      if (off == 0 && (w.quoted || w.code || w.param || !w.literal)) return std::nullopt;
      auto t = text();
      if (!t.empty() && t[0] >= '0' && t[0] <= '9') return std::nullopt;
      if (!piped && t.size() <= 12 && contains(kKeywords, lower_ascii(t))) return std::nullopt;
      if (b + 1 < n && is_assignment(words[b + 1].text)) {
        b += 2;
        off = 0;
        if (b >= n) return std::nullopt;
        continue;
      }
      break;
    }
  }
  Word program = off == 0 ? std::move(words[b]) : Word{std::string(text()), false, false, true, false, false, true};
  words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(b) + 1);
  auto [name, alias] = resolve(program.text);
  auto args = arg_texts(words, name);
  mark_dynamic_code(name, words, args, out);
  // Invoke-Expression of text written in place: the text is PowerShell, read one
  // level deeper (the call stays recorded, and the reading opaque).
  if (name == "invoke-expression" && !words.empty() &&
      std::ranges::all_of(words, [](const Word& w) { return w.literal && !w.code && !w.param; }))
    parse_nested(join(args, 0), depth + 1, out);
  if (name == "start-process") started_shell_line(words, args, depth, out);
  if (nested_shell(name, args, depth, out)) return std::nullopt;
  out.cmds.push_back(Cmd{std::move(name), std::move(args), std::move(program.text), std::move(alias), piped});
  return out.cmds.size() - 1;
}

Resolved resolve(std::string_view word) {
  std::string name = danger::program_name(word);
  for (const auto& a : kAliases) {
    if (a.alias != name) continue;
    // curl.exe, sc.exe: the program of that name, not the alias.
    if (lower_ascii(word).ends_with(".exe")) break;
    return {std::string(a.cmdlet), std::string(a.alias)};
  }
  return {std::move(name), std::nullopt};
}

std::vector<std::string_view> param_candidates(std::string_view cmdlet) {
  std::vector<std::string_view> out;
  if (const auto* row = param_row(cmdlet)) out.assign(row->params.begin(), row->params.end());
  out.insert(out.end(), kCommonParams.begin(), kCommonParams.end());
  return out;
}

std::vector<std::string_view> prefix_matches(const std::vector<std::string_view>& names, std::string_view typed) {
  std::vector<std::string_view> out;
  for (auto n : names)
    if (n.starts_with(typed)) out.push_back(n);
  return out;
}

std::string full_param(std::string_view cmdlet, std::string_view word) {
  if (word.empty() || word[0] != '-' || !param_row(cmdlet)) return std::string(word);
  auto candidates = param_candidates(cmdlet);
  auto typed = word.substr(1);
  if (contains(candidates, typed)) return std::string(word);
  auto hits = prefix_matches(candidates, typed);
  std::string out(1, '-');
  if (hits.size() == 1) {
    out += hits.front();
    return out;
  }
  if (hits.empty())
    if (auto param = aliased_param(cmdlet, typed)) {
      out += *param;
      return out;
    }
  return std::string(word);
}

std::vector<std::string> arg_texts(const std::vector<Word>& words, std::string_view cmdlet) {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const auto& w : words) out.push_back(w.param ? full_param(cmdlet, w.text) : w.text);
  return out;
}

bool is_assignment(std::string_view word) {
  return word == "=" || word == "+=" || word == "-=" || word == "*=" || word == "/=" || word == "%=" ||
         word == "?\?=";
}

std::size_t matching_close(std::u32string_view chars, std::size_t start, char32_t open, char32_t close) {
  const std::size_t n = chars.size();
  std::size_t depth = 1;
  for (std::size_t k = start; k < n; ++k) {
    const char32_t c = chars[k];
    if (is_dq(c)) {
      for (++k; k < n && !is_dq(chars[k]); ++k)
        if (chars[k] == U'`') ++k;
      if (k >= n) return n;
    } else if (is_sq(c)) {
      for (++k; k < n && !is_sq(chars[k]); ++k) {
      }
      if (k >= n) return n;
    } else if (c == U'`') {
      ++k;
    } else if (c == open) {
      ++depth;
    } else if (c == close) {
      if (--depth == 0) return k;
    }
  }
  return n;
}

void parse_literal_code(std::u32string_view chars, std::size_t depth, danger::Parsed& out) {
  const std::size_t n = chars.size();
  for (std::size_t k = 0; k < n;) {
    const char32_t c = chars[k];
    if (is_sq(c)) {
      for (++k; k < n && !is_sq(chars[k]); ++k) {
      }
      ++k;
    } else if (c == U'`') {
      k += 2;
    } else if (c == U'(' || c == U'{') {
      const char32_t close_char = c == U'(' ? U')' : U'}';
      std::size_t close = matching_close(chars, k + 1, c, close_char);
      auto inner = slice(chars, k + 1, close);
      if (c == U'{' && k > 0 && chars[k - 1] == U'@') {
        // A hash literal inside a hash literal: walked the same way, one level deeper.
        if (depth + 1 >= kMaxDepth)
          out.opaque = true;
        else
          parse_literal_code(inner, depth + 1, out);
      } else {
        parse_chars(inner, depth + 1, out);
      }
      k = close + 1;
    } else {
      ++k;
    }
  }
}

std::vector<std::string> method_args(std::u32string_view chars) {
  std::vector<std::string> pieces;
  std::u32string cur;
  std::size_t depth = 0;
  bool in_quote = false;
  auto piece = [&] { return std::string(unicode::trim(unicode::encode(cur))); };
  for (char32_t c : chars) {
    if (in_quote) {
      if (is_quote(c))
        in_quote = false;
      else
        cur += c;
    } else if (is_quote(c)) {
      in_quote = true;
    } else if (c == U'(' || c == U'[' || c == U'{') {
      ++depth;
      cur += c;
    } else if (c == U')' || c == U']' || c == U'}') {
      if (depth > 0) --depth;
      cur += c;
    } else if (c == U',' && depth == 0) {
      pieces.push_back(piece());
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (auto last = piece(); !last.empty()) pieces.push_back(std::move(last));
  return pieces;
}

std::vector<std::string> split_spaces(std::string_view text) { return split_at(text, ' '); }

std::expected<std::vector<std::string>, std::string> simple(std::string_view text) {
  auto t = unicode::trim(text);
  if (t.empty()) return std::unexpected<std::string>("빈 명령");
  for (std::size_t k = 0; k < t.size();) {
    auto st = unicode::next(t, k);
    const char32_t c = st.cp;
    const bool ok = is_ascii_alpha(c) || is_ascii_digit(c) ||
                    std::u32string_view(U" -./:=\\_").find(c) != std::u32string_view::npos;
    if (!ok) {
      std::string shown;
      unicode::append(shown, c);
      return std::unexpected("단순 명령에 쓰지 않는 글자 `" + shown + "`");
    }
    k += st.len;
  }
  auto words = split_spaces(t);
  const std::string& first = words.front();
  if (first.starts_with('\\') || first.starts_with('.') || first.starts_with('/') ||
      (first.size() >= 2 && is_ascii_alpha(static_cast<unsigned char>(first[0])) && first[1] == ':'))
    return std::unexpected<std::string>("경로로 부르는 명령");
  const std::string low = lower_ascii(first);
  if (low.ends_with(".ps1") || low.ends_with(".bat") || low.ends_with(".cmd"))
    return std::unexpected<std::string>("스크립트 파일");
  auto r = resolve(first);
  if ((r.alias || r.name.find('-') != std::string::npos) && !contains(kReadOnly, r.name))
    return std::unexpected<std::string>("읽기 전용이 아닌 PowerShell 명령");
  for (std::size_t k = 1; k < words.size(); ++k)
    if (outside_path_word(words[k])) return std::unexpected<std::string>("폴더 밖 경로");
  return words;
}

bool nested_shell(std::string_view name, const std::vector<std::string>& args, std::size_t depth,
                  danger::Parsed& out) {
  const std::size_t len = name.size();
  if (len != 2 && len != 3 && len != 4 && len != 10) return false;
  if (name == "sh" || name == "bash" || name == "dash" || name == "zsh" || name == "ksh")
    return danger::read_c_script(args, depth, out);
  if (name == "wsl") return wsl_line(args, depth, out);
  if (name == "cmd") return cmd_line(args, depth, out);
  if (name == "pwsh" || name == "powershell") return pwsh_line(args, depth, out);
  return false;
}

std::optional<std::vector<std::uint8_t>> base64_bytes(std::string_view text) {
  auto t = unicode::trim(text);
  std::vector<std::uint8_t> out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : t) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else if (c == '=')
      break;
    else
      return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<std::uint8_t>((bits >> count) & 0xFF));
    }
  }
  return out;
}

std::vector<std::uint16_t> utf16_units(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint16_t> out;
  out.reserve(bytes.size() / 2);
  for (std::size_t k = 0; k + 1 < bytes.size(); k += 2)
    out.push_back(static_cast<std::uint16_t>(bytes[k] | (bytes[k + 1] << 8)));
  return out;
}

std::optional<std::string> utf16le_text(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  auto units = utf16_units(bytes);
  std::string out;
  for (std::size_t k = 0; k < units.size(); ++k) {
    const std::uint32_t u = units[k];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (k + 1 >= units.size() || units[k + 1] < 0xDC00 || units[k + 1] > 0xDFFF) return std::nullopt;
      const std::uint32_t lo = units[++k];
      unicode::append(out, static_cast<char32_t>(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00)));
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    } else {
      unicode::append(out, static_cast<char32_t>(u));
    }
  }
  return out;
}

}  // namespace quor_remote::ps
