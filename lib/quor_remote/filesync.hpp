#pragma once
// The pure core of the instruction and skill sync: the records of a folder's sync
// state, the planner that compares the last agreed state, the folder and the server
// and returns the steps that bring both sides together, and the shared rules for
// where server items live in the folder, how their texts are made canonical, how a
// skill's main file is written and read, and how conflict copies are named.
//
// Paths are relative to the synced folder, "/"-separated, compared as byte strings.
// Nothing here touches files or the network, and nothing fails.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quor_remote::filesync {

// The folder that holds instructions and the one that holds skills.
inline constexpr std::string_view kInstDir = "개발 지침";
inline constexpr std::string_view kSkillDir = "프로젝트 지식";
// The main file of a skill folder, and its part.
inline constexpr std::string_view kSkillMain = "SKILL.md";

// Kinds of a recorded conflict.
inline constexpr std::string_view kBothChanged = "both_changed";
inline constexpr std::string_view kBothNew = "both_new";
inline constexpr std::string_view kServerDeleted = "server_deleted";

// Why a file is left alone.
inline constexpr std::string_view kReadOnlyNote = "읽기 전용 프로젝트라 서버에 올리지 않습니다";
inline constexpr std::string_view kNotPlaceableNote =
    "개발 지침 폴더의 .md·.txt 나 스킬 폴더(SKILL.md 가 있는 폴더) 안이 아니라 올리지 않습니다";
inline constexpr std::string_view kUnreadNote =
    "256KB 가 넘거나 글이 아닌 파일, 링크처럼 동기화가 읽지 않는 파일이라 그대로 둡니다";
inline constexpr std::string_view kUnreadDirNote =
    "링크이거나 열어 볼 수 없는 폴더라 동기화가 들어가지 않고 그 안의 파일을 그대로 둡니다";

// Why a file added to a skill folder that the server moved stays where it was: the
// same name is taken in the skill's new folder, which the note names.
std::string left_behind_note(std::string_view new_dir);

// One file as the server has it now.
struct Remote {
  std::string path{};  // where it belongs in the folder
  std::string part{};  // "" instruction, "SKILL.md" skill main file, else path inside the skill
  std::optional<std::string> sha{};  // none: the item is at the recorded revision, so unchanged
  std::int64_t id = 0;
  std::int32_t rev = 0;

  friend bool operator==(const Remote&, const Remote&) = default;
};

// What both sides agreed on at the last sync.
struct Base {
  std::int64_t id = 0;
  std::string part{};
  std::int32_t rev = 0;
  std::string sha{};  // "" when no agreed text is known

  friend bool operator==(const Base&, const Base&) = default;
};

// An unresolved conflict.
struct Conflict {
  std::int64_t id = 0;
  std::string part{};
  std::int32_t rev = 0;   // the server revision it was recorded against
  std::string copy{};     // the conflict copy holding the server's text; "" for none
  std::string why{};      // kBothChanged, kBothNew or kServerDeleted
  // SHA-256 of the copy's bytes as the sync wrote them; "" when not known (no copy, or
  // a state written before it was kept). A copy that no longer holds them holds the
  // person's own work and is never simply dropped.
  std::string copy_sha{};

  friend bool operator==(const Conflict&, const Conflict&) = default;
};

// The sync state of one folder (".quor/sync.json").
struct State {
  std::string server{};  // normalised server address; "" before the first run
  std::int64_t ns = 0;   // project number; 0 before the first run
  std::map<std::string, Base> files{};
  std::map<std::string, Conflict> conflicts{};
  std::set<std::string> deletes{};  // local deletions the user confirmed for the server

  friend bool operator==(const State&, const State&) = default;
};

// One planned step.
struct Action {
  struct Pull {
    std::string path, part;
    std::int64_t id = 0;
    friend bool operator==(const Pull&, const Pull&) = default;
  };
  struct SetBase {
    std::string path, part, sha;
    std::int64_t id = 0;
    std::int32_t rev = 0;
    friend bool operator==(const SetBase&, const SetBase&) = default;
  };
  struct Push {
    std::string path, part;
    std::int64_t id = 0;
    std::int32_t rev = 0;
    friend bool operator==(const Push&, const Push&) = default;
  };
  struct Create {
    std::string path;
    friend bool operator==(const Create&, const Create&) = default;
  };
  struct MoveOnServer {
    std::string from, to;
    std::int64_t id = 0;
    std::int32_t rev = 0;
    friend bool operator==(const MoveOnServer&, const MoveOnServer&) = default;
  };
  struct MoveLocal {
    std::string from, to;
    friend bool operator==(const MoveLocal&, const MoveLocal&) = default;
  };
  struct Conflict {
    std::string path, part, why;
    std::int64_t id = 0;
    std::int32_t rev = 0;
    friend bool operator==(const Conflict&, const Conflict&) = default;
  };
  struct ServerDeleted {
    std::string path;
    friend bool operator==(const ServerDeleted&, const ServerDeleted&) = default;
  };
  struct RemoveLocal {
    std::string path;
    friend bool operator==(const RemoveLocal&, const RemoveLocal&) = default;
  };
  struct AskDelete {
    std::string path;
    friend bool operator==(const AskDelete&, const AskDelete&) = default;
  };
  struct DeleteOnServer {
    std::string path, part;
    std::int64_t id = 0;
    std::int32_t rev = 0;
    friend bool operator==(const DeleteOnServer&, const DeleteOnServer&) = default;
  };
  struct Forget {
    std::string path;
    friend bool operator==(const Forget&, const Forget&) = default;
  };
  struct Skip {
    std::string path, note;
    friend bool operator==(const Skip&, const Skip&) = default;
  };

  std::variant<Pull, SetBase, Push, Create, MoveOnServer, MoveLocal, Conflict, ServerDeleted, RemoveLocal, AskDelete,
               DeleteOnServer, Forget, Skip>
      kind;

  friend bool operator==(const Action&, const Action&) = default;
};

// Where a new local file would go on the server.
struct Place {
  struct Instruction {
    std::string folder, name;
    friend bool operator==(const Instruction&, const Instruction&) = default;
  };
  struct Skill {
    std::string folder, name;
    friend bool operator==(const Skill&, const Skill&) = default;
  };
  struct SkillFile {
    std::string dir, part;
    friend bool operator==(const SkillFile&, const SkillFile&) = default;
  };

  std::variant<Instruction, Skill, SkillFile> kind;

  friend bool operator==(const Place&, const Place&) = default;
};

// A skill's main file, read.
struct Skill {
  std::optional<std::string> name{};
  std::optional<std::string> description{};
  std::string body{};

  friend bool operator==(const Skill&, const Skill&) = default;
};

// The steps that bring the folder (`locals`: path to content hash) and the server
// together, in the order they are to be carried out. `unread` names files the folder
// holds but whose text was not read (too large, not text, links, closed to the user):
// such a file is no local deletion, so it is never asked about or deleted on the
// server; it is reported as left alone, or brought up to date when the server changed
// it, and keeps its record when the server deleted its item. `unread_dirs` names
// folders the scan did not enter (links, folders it could not list or enter): every
// file last agreed on below one of them is left as it was, neither deleted nor
// written, and each such folder is reported once, whether or not it holds known files.
std::vector<Action> plan(const State& state, const std::map<std::string, std::string>& locals,
                         const std::vector<Remote>& remotes, bool readonly, const std::set<std::string>& unread = {},
                         const std::set<std::string>& unread_dirs = {});

// The server place of a new local file, given the skill folders of the run.
std::optional<Place> place(std::string_view path, const std::set<std::string>& skill_dirs);

// "개발 지침/folder/name" and "프로젝트 지식/folder/name/part", empty pieces dropped.
std::string inst_path(std::string_view folder, std::string_view name);
std::string skill_path(std::string_view folder, std::string_view name, std::string_view part);

// Line breaks trimmed at both ends, trailing white space removed, one final "\n".
std::string canon(std::string_view text);

// The text as a double-quoted YAML scalar.
std::string yaml_quote(std::string_view text);

// A skill's main file as the folder holds it.
std::string render_skill(std::string_view name, std::string_view description, std::string_view body);
Skill parse_skill(std::string_view text);

// The lines of a skill's main file that the server's copy of it leaves out: the front
// matter's entries other than the first "name" and the first "description" (each as
// its first line), comments and stray lines. The body and those two entries survive.
std::vector<std::string> unkept_lines(std::string_view text);

// "a/b.md" at revision 7 -> "a/b.conflict-v7.md".
std::string conflict_copy(std::string_view path, std::int32_t rev);
bool is_conflict_copy(std::string_view path);

// The skill folder of a path to a skill's main file.
std::optional<std::string_view> skill_dir_of(std::string_view path);

// The state file's text: two-space indented JSON, members in record order, no final
// line break.
std::string state_text(const State& state);
// The state read back; none when the text breaks any rule of the file.
std::optional<State> read_state(std::string_view text);

}  // namespace quor_remote::filesync
