#include "quor_remote/runner_info.hpp"

#include <nlohmann/json.hpp>

#include "quor_remote/json_util.hpp"

namespace quor_remote {

using nlohmann::json;

using json_util::or_null;

void to_json(json& j, const GitInfo& git) {
  j = json::object();
  j["branch"] = or_null(git.branch);
  j["commit"] = or_null(git.commit);
  j["dirty"] = git.dirty;
  if (git.origin) j["origin"] = *git.origin;
  if (git.root) j["root"] = *git.root;
}

void to_json(json& j, const ToolCheck& tool) {
  j = json::object();
  j["name"] = tool.name;
  j["found"] = tool.found;
  j["version"] = or_null(tool.version);
}

void to_json(json& j, const RunnerInfo& info) {
  j = json::object();
  j["host"] = info.host;
  j["os"] = info.os;
  j["arch"] = info.arch;
  j["shell"] = info.shell.name();
  j["folder"] = info.folder;
  j["git"] = or_null(info.git);
  if (info.svn) j["svn"] = *info.svn;
  if (info.svn_root) j["svn_root"] = *info.svn_root;
  if (info.svn_uuid) j["svn_uuid"] = *info.svn_uuid;
  j["tools"] = info.tools;
  j["version"] = info.version;
  j["protocol"] = info.protocol;
  j["client"] = info.client;
  j["ops"] = info.ops;
}

}  // namespace quor_remote
