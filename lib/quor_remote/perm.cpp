#include "quor_remote/perm.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "quor_remote/danger.hpp"
#include "quor_remote/text.hpp"
#include "quor_remote/unicode.hpp"
#include "quor_remote/wire_read.hpp"

namespace quor_remote::perm {

namespace {

constexpr std::string_view kEffectNames[] = {"allow", "deny", "ask"};
constexpr std::string_view kEffectLabels[] = {"허용", "거부", "확인"};

std::string join(const std::vector<std::string>& words, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count && i < words.size(); ++i) {
    if (i) out += ' ';
    out += words[i];
  }
  return out;
}

// Text or pattern as the matcher compares them.
std::u32string normal(std::string_view text, bool fold) {
  std::string t(text);
  std::replace(t.begin(), t.end(), '\\', '/');
  if (fold) t = unicode::to_lower(t);
  return unicode::decode(t);
}

// Single-backtrack wildcard match: on a mismatch after a star the text resumes one
// character further behind the latest star, so the work is at most |text| * |pattern|.
bool wild(std::u32string_view text, std::u32string_view pattern) {
  std::size_t t = 0;
  std::size_t p = 0;
  std::optional<std::size_t> star;
  std::size_t mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] != U'*' && (pattern[p] == U'?' || pattern[p] == text[t])) {
      ++t;
      ++p;
    } else if (p < pattern.size() && pattern[p] == U'*') {
      star = p++;
      mark = t;
    } else if (star) {
      p = *star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == U'*') ++p;
  return p == pattern.size();
}

bool wild_match(std::u32string_view text, std::u32string_view pattern) {
  if (pattern.size() >= 2 && pattern.ends_with(U" *") && wild(text, pattern.substr(0, pattern.size() - 2)))
    return true;
  return wild(text, pattern);
}

// One spelling of a target. A spelling that does not `count` may only refuse or ask:
// a rule matching it never makes the target covered.
struct Spelling {
  std::u32string text;
  bool counts = true;
};
using Group = std::vector<Spelling>;

// A rule ready for matching: its pattern normalised once per decision, and whether
// its action pattern takes the action at hand.
struct Ready {
  const PermRule* rule;
  std::u32string pattern;
  bool applies;
};

std::vector<Ready> ready(const std::vector<PermRule>& rules, std::string_view action, bool fold) {
  std::vector<Ready> out;
  out.reserve(rules.size());
  for (const auto& r : rules) out.push_back({&r, normal(r.pattern, fold), matches(action, r.action, false)});
  return out;
}

const PermRule* last_match(const std::vector<Ready>& rules, const std::u32string& text) {
  for (auto it = rules.rbegin(); it != rules.rend(); ++it)
    if (it->applies && wild_match(text, it->pattern)) return it->rule;
  return nullptr;
}

Verdict judge(const PermSet& set, std::string_view action, const std::vector<Group>& groups,
              const std::vector<std::string>& patterns, bool fold) {
  if (groups.empty()) return {Verdict::Allow{false}};
  const auto rules = ready(set.rules, action, fold);
  // The deny pass sees the configured rules alone, so nothing saved outranks a deny.
  for (const auto& group : groups) {
    for (const auto& s : group) {
      const PermRule* r = last_match(rules, s.text);
      if (r && r->effect == Effect::Deny) return {Verdict::Deny{"권한 규칙(" + r->text() + ")에 걸렸습니다"}};
    }
  }
  // Saved entries allow whatever effect they were stored with.
  const auto saved = ready(set.saved, action, fold);
  bool covered = true;
  for (const auto& group : groups) {
    bool matched = false;
    bool counted = false;
    for (const auto& s : group) {
      counted = counted || s.counts;
      if (last_match(saved, s.text)) {
        matched = matched || s.counts;
        continue;
      }
      const PermRule* r = last_match(rules, s.text);
      if (!r) continue;
      matched = matched || s.counts;
      if (r->effect == Effect::Ask) return {Verdict::Ask{patterns, r->text()}};
    }
    if (!matched && (counted || group.empty())) covered = false;
  }
  return {Verdict::Allow{covered}};
}

bool drive_component(std::string_view c) {
  return c.size() >= 2 && c[1] == ':' && ((c[0] >= 'a' && c[0] <= 'z') || (c[0] >= 'A' && c[0] <= 'Z'));
}

// The path with every ".." applied to the component before it, as the file system
// would resolve it without links: "/p/x/../private/key" is "/p/private/key". ".."
// never climbs above "/" or a drive; a relative path keeps its leading "..".
std::string lexical(std::string_view path) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    const auto slash = path.find('/', at);
    parts.push_back(path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  const bool rooted = parts.front().empty() || drive_component(parts.front());
  std::vector<std::string_view> kept;
  for (std::size_t i = rooted ? 1 : 0; i < parts.size(); ++i) {
    const auto c = parts[i];
    if (c != "..") {
      kept.push_back(c);
    } else if (!kept.empty() && kept.back() != "..") {
      kept.pop_back();
    } else if (!rooted) {
      kept.push_back(c);
    }
  }
  std::string out = rooted ? std::string(parts.front()) : std::string();
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (rooted || i) out += '/';
    out += kept[i];
  }
  if (out.empty()) return rooted ? "/" : ".";
  return out;
}

// A command as its program name and words: /bin/rm x, \rm x and "rm" x are
// all "rm x".
std::optional<std::string> program_form(const Cmd& cmd) {
  if (cmd.words.empty()) return std::nullopt;
  std::string name = danger::program_name(cmd.words.front());
  if (name.empty()) return std::nullopt;
  for (std::size_t i = 1; i < cmd.words.size(); ++i) name += ' ' + cmd.words[i];
  return name;
}

void add_spelling(Group& group, std::string_view text, bool counts, bool fold) {
  auto t = normal(text, fold);
  for (const auto& s : group)
    if (s.text == t) return;
  group.push_back({std::move(t), counts});
}

}  // namespace

const std::array<KeyRow, 137> KEY_TABLE = {{
    {"cat", 1}, {"cd", 1}, {"chmod", 1}, {"chown", 1}, {"cp", 1}, {"echo", 1}, {"env", 1}, {"export", 1},
    {"grep", 1}, {"kill", 1}, {"killall", 1}, {"ln", 1}, {"ls", 1}, {"mkdir", 1}, {"mv", 1}, {"ps", 1}, {"pwd", 1},
    {"rm", 1}, {"rmdir", 1}, {"sleep", 1}, {"source", 1}, {"tail", 1}, {"touch", 1}, {"unset", 1}, {"which", 1},
    {"aws", 3}, {"az", 3}, {"bazel", 2}, {"brew", 2}, {"bun", 2}, {"bun run", 3}, {"bun x", 3}, {"cargo", 2},
    {"cargo add", 3}, {"cargo run", 3}, {"cdk", 2}, {"cf", 2}, {"cmake", 2}, {"composer", 2}, {"consul", 2},
    {"consul kv", 3}, {"crictl", 2}, {"deno", 2}, {"deno task", 3}, {"docker", 2}, {"docker builder", 3},
    {"docker compose", 3}, {"docker container", 3}, {"docker image", 3}, {"docker network", 3}, {"docker volume", 3},
    {"doctl", 3}, {"eksctl", 2}, {"eksctl create", 3}, {"firebase", 2}, {"flyctl", 2}, {"gcloud", 3}, {"gh", 3},
    {"git", 2}, {"git config", 3}, {"git remote", 3}, {"git stash", 3}, {"go", 2}, {"gradle", 2}, {"helm", 2},
    {"heroku", 2}, {"hugo", 2}, {"ip", 2}, {"ip addr", 3}, {"ip link", 3}, {"ip netns", 3}, {"ip route", 3},
    {"kind", 2}, {"kind create", 3}, {"kubectl", 2}, {"kubectl kustomize", 3}, {"kubectl rollout", 3},
    {"kustomize", 2}, {"make", 2}, {"mc", 2}, {"mc admin", 3}, {"minikube", 2}, {"mongosh", 2}, {"mvn", 2},
    {"mysql", 2}, {"ng", 2}, {"npm", 2}, {"npm exec", 3}, {"npm init", 3}, {"npm run", 3}, {"npm view", 3},
    {"npx", 2}, {"nvm", 2}, {"nx", 2}, {"openssl", 2}, {"openssl req", 3}, {"openssl x509", 3}, {"pip", 2},
    {"pipenv", 2}, {"pnpm", 2}, {"pnpm dlx", 3}, {"pnpm exec", 3}, {"pnpm run", 3}, {"podman", 2},
    {"podman container", 3}, {"podman image", 3}, {"poetry", 2}, {"psql", 2}, {"pulumi", 2}, {"pulumi stack", 3},
    {"pyenv", 2}, {"python", 2}, {"rake", 2}, {"rbenv", 2}, {"redis-cli", 2}, {"rustup", 2}, {"serverless", 2},
    {"sfdx", 3}, {"skaffold", 2}, {"sls", 2}, {"sst", 2}, {"swift", 2}, {"systemctl", 2}, {"terraform", 2},
    {"terraform workspace", 3}, {"tmux", 2}, {"turbo", 2}, {"ufw", 2}, {"vault", 2}, {"vault auth", 3},
    {"vault kv", 3}, {"vercel", 2}, {"volta", 2}, {"wp", 2}, {"yarn", 2}, {"yarn dlx", 3}, {"yarn run", 3},
}};

std::string PermRule::text() const {
  std::string out = action;
  out += " `";
  out += visible(pattern);
  out += "` ";
  out += effect.label();
  return out;
}

bool matches(std::string_view text, std::string_view pattern, bool fold) {
  return wild_match(normal(text, fold), normal(pattern, fold));
}

std::vector<std::string> prefix(const std::vector<std::string>& words) {
  // Sorted once per process: a line may hold thousands of commands.
  static const auto sorted = [] {
    std::array<KeyRow, KEY_TABLE.size()> rows = KEY_TABLE;
    std::sort(rows.begin(), rows.end(), [](const KeyRow& a, const KeyRow& b) { return a.phrase < b.phrase; });
    return rows;
  }();
  static const std::size_t longest =
      std::max_element(KEY_TABLE.begin(), KEY_TABLE.end(), [](const KeyRow& a, const KeyRow& b) {
        return a.len < b.len;
      })->len;
  const std::size_t limit = std::min(words.size(), longest);
  for (std::size_t count = limit; count >= 1; --count) {
    const std::string phrase = join(words, count);
    const auto it = std::lower_bound(sorted.begin(), sorted.end(), phrase,
                                     [](const KeyRow& row, const std::string& p) { return row.phrase < p; });
    if (it != sorted.end() && it->phrase == phrase) {
      const auto n = static_cast<std::ptrdiff_t>(std::min(limit, it->len));
      return {words.begin(), words.begin() + n};
    }
  }
  if (words.empty()) return {};
  return {words.front()};
}

std::vector<std::string> shell_patterns(const std::vector<Cmd>& cmds) {
  std::vector<std::string> out;
  for (const auto& cmd : cmds) {
    const auto key = prefix(cmd.words);
    std::string pattern = join(key, key.size()) + " *";
    if (std::find(out.begin(), out.end(), pattern) == out.end()) out.push_back(std::move(pattern));
  }
  return out;
}

std::string abs_path(std::string_view root, std::string_view path) {
  auto slashes = [](std::string_view s) {
    std::string t(unicode::trim(s));
    std::replace(t.begin(), t.end(), '\\', '/');
    return t;
  };
  std::string p = slashes(path);
  const bool absolute = p.starts_with('/') || (p.size() >= 2 && p[1] == ':' &&
                                               ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')));
  std::string joined;
  if (absolute) {
    joined = std::move(p);
  } else {
    std::string r = slashes(root);
    while (r.ends_with('/')) r.pop_back();
    std::string_view rest = p;
    while (rest.starts_with("./")) rest.remove_prefix(2);
    joined = (rest.empty() || rest == ".") ? r : r + "/" + std::string(rest);
  }
  std::string out;
  std::size_t index = 0;
  for (std::size_t at = 0;; ++index) {
    const auto slash = joined.find('/', at);
    const std::string_view c =
        std::string_view(joined).substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    if (c != "." && (!c.empty() || index == 0)) {
      if (index > 0) out += '/';
      out += c;
    }
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  return out.empty() ? "/" : out;
}

Verdict PermSet::decide_groups(std::string_view action, const std::vector<std::vector<std::string>>& groups,
                               const std::vector<std::string>& patterns, bool fold) const {
  std::vector<Group> ready_groups;
  ready_groups.reserve(groups.size());
  for (const auto& g : groups) {
    Group group;
    for (const auto& t : g) group.push_back({normal(t, fold), true});
    ready_groups.push_back(std::move(group));
  }
  return judge(*this, action, ready_groups, patterns, fold);
}

Verdict PermSet::decide(std::string_view action, const std::vector<std::string>& targets,
                        const std::vector<std::string>& patterns, bool fold) const {
  std::vector<std::vector<std::string>> groups;
  groups.reserve(targets.size());
  for (const auto& t : targets) groups.push_back({t});
  return decide_groups(action, groups, patterns, fold);
}

Verdict PermSet::path(std::string_view action, std::string_view root, std::string_view path, bool fold) const {
  const std::string target = abs_path(root, path);
  std::vector<std::string> patterns;
  if (action == "read" || action == "edit") patterns.emplace_back("*");
  // ".." must not carry a path past a rule: the resolved form is judged too, and it
  // alone decides whether allow rules cover the path.
  const std::string resolved = lexical(target);
  Group group;
  if (resolved != target) add_spelling(group, target, false, fold);
  add_spelling(group, resolved, true, fold);
  return judge(*this, action, {group}, patterns, fold);
}

Verdict PermSet::shell(std::string_view line, Shell shell) const {
  auto cmds = scan(line, shell);
  if (!cmds) {
    for (const auto& r : rules) {
      if (r.effect == Effect::Deny && matches("shell", r.action, false)) {
        return {Verdict::Deny{"명령의 구조를 나눠 볼 수 없어(" + std::string(cmds.error()) + ") 거부 규칙(" + r.text() +
                              ")과 맞춰 보지 못했습니다. 단순한 명령으로 나눠 다시 하세요"}};
      }
    }
    for (const auto& r : rules)
      if (r.effect == Effect::Ask && matches("shell", r.action, false)) return {Verdict::Ask{{}, r.text()}};
    return {Verdict::Allow{false}};
  }
  if (cmds->empty()) return {Verdict::Allow{false}};
  const bool fold = shell.windows();
  std::vector<Group> groups;
  for (const auto& cmd : *cmds) {
    Group group;
    add_spelling(group, cmd.text, true, fold);
    for (const auto& alt : cmd.alternatives) add_spelling(group, alt, true, fold);
    // sh runs /bin/rm, \rm and "rm" as rm: deny and ask rules see that form.
    if (shell == Shell::Sh)
      if (auto form = program_form(cmd)) add_spelling(group, *form, false, fold);
    groups.push_back(std::move(group));
  }
  if (shell == Shell::Sh) {
    // The policy's own reader sees through wrappers and nested shells ("sudo rm x",
    // "bash -c 'rm x'"); the programs it finds may only refuse or ask too.
    danger::Parsed parsed;
    danger::parse(line, 0, parsed);
    Group extra;
    for (const auto& c : parsed.cmds) {
      if (c.name.empty() || state_only(c.name)) continue;
      std::string form = c.name;
      for (const auto& a : c.args) form += ' ' + a;
      add_spelling(extra, form, false, fold);
    }
    if (!extra.empty()) groups.push_back(std::move(extra));
  }
  return judge(*this, "shell", groups, shell_patterns(*cmds), fold);
}

std::string_view Effect::name() const { return kEffectNames[value]; }

std::string_view Effect::label() const { return kEffectLabels[value]; }

std::optional<Effect> Effect::from_name(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kEffectNames); ++i) {
    if (kEffectNames[i] == name) return Effect(static_cast<Value>(i));
  }
  return std::nullopt;
}

Result<Effect> read_effect(const nlohmann::json& value) { return wire::choice_of<Effect>(kEffectNames)(value); }

Result<PermRule> read_perm_rule(const nlohmann::json& value) {
  return wire::record<PermRule>(value, wire::structure("PermRule"), wire::req("action", &PermRule::action, wire::text),
                                wire::req("pattern", &PermRule::pattern, wire::text),
                                wire::req("effect", &PermRule::effect, read_effect));
}

Result<PermSet> read_perm_set(const nlohmann::json& value) {
  return wire::record<PermSet>(value, wire::structure("PermSet"),
                               wire::def("rules", &PermSet::rules, wire::list(read_perm_rule)),
                               wire::def("saved", &PermSet::saved, wire::list(read_perm_rule)));
}

}  // namespace quor_remote::perm
