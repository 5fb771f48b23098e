// Tests of the verdict against a scripted host, the names a command made, and the path
// and wildcard helpers. The plan of each kind of command is tested in the
// protect_*_test.cpp files beside this one.
#include "quor_remote/protect.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "quor_remote/test_plan.hpp"

namespace quor_remote::protect {
namespace {

using test_util::compose_text;
using test_util::panes_text;
using test_util::pattern_text;

// A host whose every answer is scripted and whose questions are recorded in order.
struct Scripted : Probe {
  std::string folder = "/Users/a/MyApp";
  std::set<std::string> made_names;
  std::set<std::uint32_t> own;
  std::map<std::string, Answer<ContainerFacts>> containers;
  std::map<std::string, Answer<std::optional<std::string>>> volumes;
  Answer<std::string> compose = Absent{};
  std::map<std::string, std::vector<std::string>> projects;  // missing: cannot tell
  std::map<std::uint32_t, Answer<ProcessFacts>> processes;   // missing: no such process
  std::map<std::string, std::vector<std::uint32_t>> lists;   // patterns, ports, pid files; missing: cannot tell
  std::vector<std::string> calls;

  template <class M, class K, class D>
  static auto pick(const M& m, const K& k, D fallback) {
    auto it = m.find(k);
    return it == m.end() ? fallback : it->second;
  }
  std::optional<std::vector<std::uint32_t>> list(const std::string& key) {
    auto it = lists.find(key);
    if (it == lists.end()) return std::nullopt;
    return it->second;
  }

  std::string root() override {
    calls.push_back("root");
    return folder;
  }
  bool made(std::string_view name) override {
    calls.push_back("made " + std::string(name));
    return made_names.contains(std::string(name));
  }
  bool own_pid(std::uint32_t pid) override {
    calls.push_back("own " + std::to_string(pid));
    return own.contains(pid);
  }
  Answer<ContainerFacts> container(std::string_view name) override {
    calls.push_back("container " + std::string(name));
    return pick(containers, std::string(name), Answer<ContainerFacts>(Absent{}));
  }
  Answer<std::optional<std::string>> volume_project(std::string_view name) override {
    calls.push_back("volume " + std::string(name));
    return pick(volumes, std::string(name), Answer<std::optional<std::string>>(Absent{}));
  }
  Answer<std::string> compose_name(const Target::Compose& c) override {
    calls.push_back("compose_name" + compose_text(c));
    return compose;
  }
  std::optional<std::vector<std::string>> project_dirs(std::string_view project) override {
    calls.push_back("project " + std::string(project));
    auto it = projects.find(std::string(project));
    if (it == projects.end()) return std::nullopt;
    return it->second;
  }
  Answer<ProcessFacts> process(std::uint32_t pid) override {
    calls.push_back("process " + std::to_string(pid));
    return pick(processes, pid, Answer<ProcessFacts>(Absent{}));
  }
  std::optional<std::vector<std::uint32_t>> pattern_pids(const Target::Pattern& p) override {
    calls.push_back("pattern " + pattern_text(p));
    return list(p.pattern);
  }
  std::optional<std::vector<std::uint32_t>> port_pids(const Target::Port& port) override {
    std::string call = "port " + port.spec;
    for (const auto& s : port.states) call += " -s " + s;
    calls.push_back(call);
    return list(port.spec);
  }
  std::optional<std::vector<std::uint32_t>> pid_file(std::string_view path,
                                                     const std::vector<std::string>& dirs) override {
    std::string call = "pid_file " + std::string(path);
    for (const auto& d : dirs) call += " in " + d;
    calls.push_back(call);
    return list(std::string(path));
  }
  bool superuser() override {
    calls.push_back("superuser");
    return runs_as_root;
  }
  std::optional<std::vector<std::uint32_t>> pane_pids(const Target::Panes& panes) override {
    calls.push_back("panes " + panes_text(panes));
    return list(panes_text(panes));
  }
  Answer<std::vector<std::pair<std::string, std::string>>> package_manifests(std::string_view dir,
                                                                             bool below) override {
    calls.push_back("package " + std::string(dir) + (below ? " below" : ""));
    return pick(manifests, std::string(dir), Answer<std::vector<std::pair<std::string, std::string>>>(Absent{}));
  }
  bool runs_as_root = false;
  std::map<std::string, Answer<std::vector<std::pair<std::string, std::string>>>> manifests;  // missing: none
};

const std::string kOpen = "이 러너는 이 명령을 돌리지 않습니다(";
const std::string kA =
    "지우거나 멈추지 말고, 이 폴더의 compose 에서 container_name·볼륨 이름·포트를 다른 값으로 바꿔 새로 띄우세요"
    "(이 폴더에서 만든 것만 지우고 멈출 수 있습니다)";
const std::string kB =
    "compose 파일의 name: 이나 -p 로 이 폴더만의 프로젝트 이름을 주고, container_name·볼륨 이름·포트도 겹치지 않게 "
    "바꾸세요";
const std::string kCSh =
    "이 폴더에서 띄운 프로세스의 PID 만 kill <PID> 로 끄고, 포트가 겹치면 이 앱의 포트를 다른 값으로 바꾸세요";
const std::string kCWin =
    "이 대화에서 띄운 프로세스의 PID 만 Stop-Process -Id <PID> 로 끄고, 포트가 겹치면 이 앱의 포트를 다른 값으로 "
    "바꾸세요";
const std::string kDSh = "pgrep 이나 lsof -ti:<포트> 로 PID 를 확인한 뒤 이 폴더에서 띄운 것만 kill <PID> 로 끄세요";
const std::string kDWin =
    "Get-Process 나 Get-NetTCPConnection -LocalPort <포트> 로 PID 를 확인한 뒤 이 대화에서 띄운 것만 "
    "Stop-Process -Id <PID> 로 끄세요";
const std::string kE = "컨테이너·볼륨 이름을 명령에 직접 적으세요(이 폴더에서 만든 것만 됩니다)";
const std::string kF = "이 폴더에서 만든 컨테이너·볼륨 이름을 직접 적어 지우세요";

std::string refused(const std::string& reason, const std::string& advice) { return kOpen + reason + "). " + advice; }

ContainerFacts facts(std::string id, std::string name, std::optional<std::string> workdir = std::nullopt) {
  return ContainerFacts{std::move(id), std::move(name), std::move(workdir)};
}

struct VerdictCase {
  std::string name;
  std::string command;
  std::function<void(Scripted&)> script;
  std::optional<std::string> verdict;
  std::vector<std::string> calls;
  Shell shell = Shell::Sh;
};

void expect_verdicts(const std::vector<VerdictCase>& cases) {
  for (const auto& c : cases) {
    Scripted probe;
    if (c.script) c.script(probe);
    EXPECT_EQ(judge(c.command, c.shell, probe), c.verdict) << c.name;
    EXPECT_EQ(probe.calls, c.calls) << c.name;
  }
}

TEST(Judge, MarksRefuseBeforeAnyQuestion) {
  expect_verdicts({
      {"empty plan", "make test && cd x", nullptr, std::nullopt, {}},
      {"containers",
       "docker ps -q | xargs docker rm",
       nullptr,
       refused("지우거나 멈출 컨테이너·볼륨을 미리 알 수 없어 막았습니다", kE),
       {}},
      {"prune beside a made container",
       "docker rm web && docker system prune -f",
       [](Scripted& p) { p.made_names = {"web"}; },
       refused("이 폴더 밖의 멈춘 컨테이너·볼륨까지 지우는 명령이라 막았습니다", kF),
       {}},
      {"processes, sh", "kill $P", nullptr, refused("끌 프로세스를 미리 알 수 없어 막았습니다", kDSh), {}},
      {"processes, PowerShell",
       "Stop-Process",
       nullptr,
       refused("끌 프로세스를 미리 알 수 없어 막았습니다", kDWin),
       {},
       Shell::PowerShell},
      {"processes, cmd",
       "taskkill /f",
       nullptr,
       refused("끌 프로세스를 미리 알 수 없어 막았습니다", kDWin),
       {},
       Shell::Cmd},
  });
}

TEST(Judge, Containers) {
  const std::string others = "다른 작업의 컨테이너·볼륨이라 막았습니다";
  expect_verdicts({
      {"made here",
       "docker rm web",
       [](Scripted& p) {
         for (auto& name : made("docker run --name web nginx", "")) p.made_names.insert(name);
         p.containers["web"] = Found<ContainerFacts>{facts("abc", "/web")};
       },
       std::nullopt,
       {"root", "container web", "made abc", "made web"}},
      {"made by another folder",
       "docker rm web",
       [](Scripted& p) { p.containers["web"] = Found<ContainerFacts>{facts("abc", "/web")}; },
       refused(others + ": web 은 이 폴더 밖에서 만든 것", kA),
       {"root", "container web", "made abc", "made web", "made web"}},
      {"made id",
       "docker stop 1a2b",
       [](Scripted& p) {
         p.made_names = {"1a2bfull"};
         p.containers["1a2b"] = Found<ContainerFacts>{facts("1a2bfull", "/api")};
       },
       std::nullopt,
       {"root", "container 1a2b", "made 1a2bfull"}},
      {"compose working directory below the folder",
       "docker rm web",
       [](Scripted& p) { p.containers["web"] = Found<ContainerFacts>{facts("abc", "/web", "/Users/a/MyApp/svc")}; },
       std::nullopt,
       {"root", "container web"}},
      {"compose working directory is the folder",
       "docker rm web",
       [](Scripted& p) { p.containers["web"] = Found<ContainerFacts>{facts("abc", "/web", "/Users/a/MyApp")}; },
       std::nullopt,
       {"root", "container web"}},
      {"compose working directory elsewhere",
       "docker rm web",
       [](Scripted& p) { p.containers["web"] = Found<ContainerFacts>{facts("abc", "/web", "/Users/a/MyApp2")}; },
       refused(others + ": web 은 이 폴더 밖에서 만든 것", kA),
       {"root", "container web", "made abc", "made web", "made web"}},
      {"no such container, then an unsure one",
       "docker rm old web",
       [](Scripted& p) { p.containers["web"] = Unsure{}; },
       refused("컨테이너가 이 폴더에서 만든 것인지 확인하지 못해 막았습니다: web", kA),
       {"root", "container old", "container web"}},
      {"first refusal ends the verdict",
       "docker rm web db",
       [](Scripted& p) { p.containers["web"] = Unsure{}; },
       refused("컨테이너가 이 폴더에서 만든 것인지 확인하지 못해 막았습니다: web", kA),
       {"root", "container web"}},
  });
}

TEST(Judge, Volumes) {
  const std::string others = "다른 작업의 컨테이너·볼륨이라 막았습니다";
  expect_verdicts({
      {"project is the folder's default name",
       "docker volume rm data",
       [](Scripted& p) {
         p.volumes["data"] = Found<std::optional<std::string>>{"myapp"};
         p.projects["myapp"] = {};
       },
       std::nullopt,
       {"root", "volume data", "project myapp", "compose_name"}},
      {"project of nobody here",
       "docker volume rm data",
       [](Scripted& p) {
         p.volumes["data"] = Found<std::optional<std::string>>{"other"};
         p.projects["other"] = {};
         p.compose = Found<std::string>{"myapp"};
       },
       refused(others + ": other 프로젝트는 이 폴더의 것이 아님", kA),
       {"root", "volume data", "project other", "compose_name", "made other"}},
      {"project is the compose name",
       "docker volume rm data",
       [](Scripted& p) {
         p.volumes["data"] = Found<std::optional<std::string>>{"web2"};
         p.projects["web2"] = {};
         p.compose = Found<std::string>{"web2"};
       },
       std::nullopt,
       {"root", "volume data", "project web2", "compose_name"}},
      {"project made here",
       "docker volume rm data",
       [](Scripted& p) {
         p.volumes["data"] = Found<std::optional<std::string>>{"tmp1"};
         p.projects["tmp1"] = {};
         p.compose = Unsure{};
         p.made_names = {"tmp1"};
       },
       std::nullopt,
       {"root", "volume data", "project tmp1", "compose_name", "made tmp1"}},
      {"project with containers here",
       "docker volume rm data",
       [](Scripted& p) {
         p.volumes["data"] = Found<std::optional<std::string>>{"x"};
         p.projects["x"] = {"/Users/a/MyApp"};
       },
       std::nullopt,
       {"root", "volume data", "project x"}},
      {"made by hand here",
       "docker volume rm cache",
       [](Scripted& p) {
         p.volumes["cache"] = Found<std::optional<std::string>>{};
         p.made_names = {"cache"};
       },
       std::nullopt,
       {"root", "volume cache", "made cache"}},
      {"made by hand elsewhere",
       "docker volume rm cache",
       [](Scripted& p) { p.volumes["cache"] = Found<std::optional<std::string>>{}; },
       refused(others + ": cache 은 이 폴더에서 만든 볼륨이 아님", kA),
       {"root", "volume cache", "made cache"}},
      {"unsure",
       "docker volume rm cache",
       [](Scripted& p) { p.volumes["cache"] = Unsure{}; },
       refused("볼륨이 이 폴더에서 만든 것인지 확인하지 못해 막았습니다: cache", kA),
       {"root", "volume cache"}},
  });
}

TEST(Judge, Compose) {
  const std::string unsure = "compose 프로젝트가 이 폴더의 것인지 확인하지 못해 막았습니다";
  expect_verdicts({
      {"file outside the folder",
       "docker compose -f /tmp/x.yml down",
       nullptr,
       refused("다른 작업의 컨테이너·볼륨이라 막았습니다: 이 폴더 밖의 compose 파일", kA),
       {"root"}},
      {"project directory outside",
       "docker compose --project-directory ../b down",
       nullptr,
       refused("다른 작업의 컨테이너·볼륨이라 막았습니다: 이 폴더 밖의 compose 파일", kA),
       {"root"}},
      {"named project, containers here and elsewhere",
       "docker compose -p app down",
       [](Scripted& p) {
         p.projects["app"] = {"/Users/a/MyApp", "/Users/b/Other"};
       },
       refused("다른 폴더가 같은 compose 프로젝트 이름을 쓰고 있어 막았습니다: app", kB),
       {"root", "project app"}},
      {"named project without containers",
       "docker compose -p app up -d",
       [](Scripted& p) { p.projects["app"] = {}; },
       std::nullopt,
       {"root", "project app"}},
      {"project directories unknown",
       "docker compose -p app down",
       nullptr,
       refused(unsure + ": app", kA),
       {"root", "project app"}},
      {"name from the compose tool",
       "docker compose -f dev.yml down",
       [](Scripted& p) {
         p.compose = Found<std::string>{"myapp"};
         p.projects["myapp"] = {"/Users/a/MyApp/"};
       },
       std::nullopt,
       {"root", "compose_name -f dev.yml", "project myapp"}},
      {"no compose file at all",
       "docker compose down",
       [](Scripted& p) { p.compose = Absent{}; },
       std::nullopt,
       {"root", "compose_name"}},
      // The compose tool could not say which project the files make: nothing is confirmed.
      {"compose tool cannot tell",
       "docker compose down",
       [](Scripted& p) { p.compose = Unsure{}; },
       refused(unsure, kA),
       {"root", "compose_name"}},
  });
}

TEST(Judge, Processes) {
  auto found = [](std::optional<std::string> cwd, std::optional<std::string> command) {
    return Answer<ProcessFacts>(Found<ProcessFacts>{ProcessFacts{std::move(cwd), std::move(command)}});
  };
  expect_verdicts({
      {"sorted, each once, own job never looked at",
       "kill 7 3 7",
       [](Scripted& p) { p.own = {3}; },
       std::nullopt,
       {"root", "own 3", "own 7", "process 7"}},
      {"command line names the folder",
       "kill 9",
       [&](Scripted& p) { p.processes[9] = found(std::nullopt, "node /Users/a/MyApp/server.js"); },
       std::nullopt,
       {"root", "own 9", "process 9"}},
      {"command line names a sibling folder",
       "kill 9",
       [&](Scripted& p) { p.processes[9] = found(std::nullopt, "node /Users/a/MyApp2/server.js"); },
       refused("다른 작업의 프로세스라 막았습니다: PID 9 는 이 폴더 밖에서 띄운 것", kCSh),
       {"root", "own 9", "process 9"}},
      {"working directory inside",
       "kill 9",
       [&](Scripted& p) { p.processes[9] = found("/Users/a/MyApp/web", "node x"); },
       std::nullopt,
       {"root", "own 9", "process 9"}},
      {"unsure",
       "kill 9",
       [&](Scripted& p) { p.processes[9] = Unsure{}; },
       refused("프로세스가 이 폴더에서 띄운 것인지 확인하지 못해 막았습니다: PID 9", kCSh),
       {"root", "own 9", "process 9"}},
      {"unsure, PowerShell advice",
       "Stop-Process -Id 9",
       [&](Scripted& p) { p.processes[9] = Unsure{}; },
       refused("프로세스가 이 폴더에서 띄운 것인지 확인하지 못해 막았습니다: PID 9", kCWin),
       {"root", "own 9", "process 9"},
       Shell::PowerShell},
      {"targets gathered before processes are asked",
       "kill $(cat app.pid) 4; pkill -f srv; lsof -ti:80 | xargs kill",
       [&](Scripted& p) {
         p.lists["app.pid"] = {8};
         p.lists["srv"] = {2, 8};
         p.lists[":80"] = {};
       },
       std::nullopt,
       {"root", "pid_file app.pid", "pattern srv full", "port :80", "own 2", "process 2", "own 4", "process 4", "own 8",
        "process 8"}},
      {"PID file outside the folder",
       "cd srv && kill $(cat run/app.pid)",
       nullptr,
       refused("끌 프로세스를 미리 알 수 없어 막았습니다: run/app.pid 는 이 폴더 안의 PID 파일이 아님", kCSh),
       {"root", "pid_file run/app.pid in srv"}},
      {"pattern lookup failed",
       "pkill node",
       nullptr,
       refused("끌 프로세스를 확인하지 못해 막았습니다: node", kCSh),
       {"root", "pattern node"}},
      {"port lookup failed",
       "lsof -ti tcp:8080 | xargs kill",
       nullptr,
       refused("끌 프로세스를 확인하지 못해 막았습니다: tcp:8080", kCSh),
       {"root", "port tcp:8080"}},
      {"tmux panes judged as processes",
       "tmux -L w kill-session -t dev",
       [&](Scripted& p) {
         p.lists["session -t dev -L w"] = {5, 9};
         p.processes[5] = found("/Users/a/MyApp", "bash");
         p.processes[9] = found("/Users/b/Other", "bash");
       },
       refused("다른 작업의 프로세스라 막았습니다: PID 9 는 이 폴더 밖에서 띄운 것", kCSh),
       {"root", "panes session -t dev -L w", "own 5", "process 5", "own 9", "process 9"}},
      {"tmux session without panes", "tmux kill-server", [](Scripted& p) { p.lists["server"] = {}; },
       std::nullopt, {"root", "panes server"}},
      {"tmux panes unknown",
       "tmux kill-pane -a -t %3",
       nullptr,
       refused("끌 프로세스를 확인하지 못해 막았습니다: tmux kill-pane -a -t %3", kCSh),
       {"root", "panes pane others -t %3"}},
  });
}

TEST(Judge, FedElevatedAndPortKillers) {
  const std::string others = "다른 작업의 프로세스라 막았습니다: PID 9 는 이 폴더 밖에서 띄운 것";
  auto on_port = [](Scripted& p) {
    p.lists[":3000"] = {9};
    p.processes[9] = Found<ProcessFacts>{ProcessFacts{"/Users/b/Other", "node x"}};
  };
  expect_verdicts({
      {"the common way to free a port", "lsof -ti:3000 | xargs kill -9",
       [](Scripted& p) { p.lists[":3000"] = {}; }, std::nullopt, {"root", "port :3000"}},
      {"a PID file of another folder read by xargs", "cat own.pid | xargs -a ../other/x.pid kill", nullptr,
       refused("끌 프로세스를 미리 알 수 없어 막았습니다: ../other/x.pid 는 이 폴더 안의 PID 파일이 아님", kCSh),
       {"root", "pid_file ../other/x.pid"}},
      {"kill-port through npx", "npx kill-port 3000", on_port, refused(others, kCSh),
       {"root", "port :3000", "own 9", "process 9"}},
      {"fkill by name", "fkill node", [](Scripted& p) { p.lists["node"] = {}; }, std::nullopt,
       {"root", "pattern node exact icase literal"}},
      {"the state filter reaches the probe", "kill $(lsof -ti:3000 -sTCP:LISTEN)",
       [](Scripted& p) { p.lists[":3000"] = {}; }, std::nullopt, {"root", "port :3000 -s TCP:LISTEN"}},
      {"a source under sudo, runner not root", "sudo kill -9 $(sudo lsof -ti:3000)", on_port,
       refused("끌 프로세스를 미리 알 수 없어 막았습니다", kDSh), {"superuser"}},
      {"a source under sudo, runner root", "sudo kill -9 $(sudo lsof -ti:3000)",
       [&](Scripted& p) {
         on_port(p);
         p.runs_as_root = true;
       },
       refused(others, kCSh), {"superuser", "root", "port :3000", "own 9", "process 9"}},
      {"a source in a root shell, runner not root", "su -c 'kill -9 $(lsof -ti:3000)'", on_port,
       refused("끌 프로세스를 미리 알 수 없어 막았습니다", kDSh), {"superuser"}},
      {"a source run as another user, runner not root", "runuser -u bob -- lsof -ti:3000 | xargs kill", on_port,
       refused("끌 프로세스를 미리 알 수 없어 막았습니다", kDSh), {"superuser"}},
      {"a PID file of another folder read by parallel", "parallel --arg-file ../other/x.pid kill", nullptr,
       refused("끌 프로세스를 미리 알 수 없어 막았습니다: ../other/x.pid 는 이 폴더 안의 PID 파일이 아님", kCSh),
       {"root", "pid_file ../other/x.pid"}},
      {"kill-port through pnpm dlx", "pnpm dlx kill-port 3000", on_port, refused(others, kCSh),
       {"root", "port :3000", "own 9", "process 9"}},
      {"kill through pnpm exec", "pnpm exec kill 9", on_port, refused(others, kCSh), {"root", "own 9", "process 9"}},
      {"kill in parallel's shell", "parallel 'kill -9' ::: 9", on_port, refused(others, kCSh),
       {"root", "own 9", "process 9"}},
  });
}

TEST(Judge, OtherSpellingsOfTheSameStop) {
  const std::string others = "다른 작업의 컨테이너·볼륨이라 막았습니다";
  const std::string outside = refused(others + ": 이 폴더 밖의 compose 파일", kA);
  auto foreign = [](Scripted& p) {
    p.processes[9] = Found<ProcessFacts>{ProcessFacts{"/Users/b/Other", "node x"}};
  };
  expect_verdicts({
      {"pid file written first", "echo 9 > own.pid; kill $(cat own.pid)", nullptr,
       refused("끌 프로세스를 미리 알 수 없어 막았습니다", kDSh), {}},
      {"eval", "eval kill 9", foreign,
       refused("다른 작업의 프로세스라 막았습니다: PID 9 는 이 폴더 밖에서 띄운 것", kCSh),
       {"root", "own 9", "process 9"}},
      {"variable command word", "K=kill; $K -9 9", foreign,
       refused("다른 작업의 프로세스라 막았습니다: PID 9 는 이 폴더 밖에서 띄운 것", kCSh),
       {"root", "own 9", "process 9"}},
      {"ignore case reaches the probe", "killall -I NODE",
       [](Scripted& p) { p.lists["NODE"] = {}; }, std::nullopt,
       {"root", "pattern NODE exact icase literal"}},
      {"docker exec", "docker exec web sh",
       [](Scripted& p) { p.containers["web"] = Found<ContainerFacts>{facts("abc", "/web")}; },
       refused(others + ": web 은 이 폴더 밖에서 만든 것", kA),
       {"root", "container web", "made abc", "made web", "made web"}},
      {"project from the environment", "COMPOSE_PROJECT_NAME=other docker compose down",
       [](Scripted& p) { p.projects["other"] = {"/Users/b/Other"}; },
       refused("다른 폴더가 같은 compose 프로젝트 이름을 쓰고 있어 막았습니다: other", kB),
       {"root", "project other"}},
      {"-p wins over the environment", "COMPOSE_PROJECT_NAME=other docker compose -p mine down",
       [](Scripted& p) { p.projects["mine"] = {}; }, std::nullopt, {"root", "project mine"}},
      {"another folder", "cd ../other && docker compose down", nullptr, outside, {"root"}},
      {"file relative to the folder changed into", "cd sub && docker compose -f ../../x.yml down", nullptr, outside,
       {"root"}},
      {"compose file from the environment", "COMPOSE_FILE=/tmp/x.yml docker compose down", nullptr, outside,
       {"root"}},
      {"env file outside", "docker compose --env-file ../o/.env down", nullptr, outside, {"root"}},
      {"asked where it runs", "cd sub && docker compose down",
       [](Scripted& p) {
         p.compose = Found<std::string>{"sub"};
         p.projects["sub"] = {"/Users/a/MyApp/sub"};
       },
       std::nullopt, {"root", "compose_name in sub", "project sub"}},
  });
}

// A package script run by name is judged by what the folder's package.json says it
// runs, with the pre- and post- scripts around it; what cannot be read is unknown.
TEST(Judge, PackageScriptsRunByName) {
  using Manifests = std::vector<std::pair<std::string, std::string>>;
  auto package = [](std::string dir, std::string json) {
    return [dir, json](Scripted& p) { p.manifests[dir] = Found<Manifests>{{{"", json}}}; };
  };
  const std::string unknown = refused("끌 프로세스를 미리 알 수 없어 막았습니다", kDSh);
  auto others = [](std::uint32_t pid) {
    return refused("다른 작업의 프로세스라 막았습니다: PID " + std::to_string(pid) + " 는 이 폴더 밖에서 띄운 것", kCSh);
  };
  expect_verdicts({
      {"a script that stops another folder's server",
       "npm run stop",
       [&](Scripted& p) {
         package("", R"({"scripts": {"stop": "kill-port 3000"}})")(p);
         p.lists[":3000"] = {9};
         p.processes[9] = Answer<ProcessFacts>(Found<ProcessFacts>{ProcessFacts{"/elsewhere", std::nullopt}});
       },
       others(9),
       {"package ", "root", "port :3000", "own 9", "process 9"}},
      {"pre and post scripts, and the words handed on",
       "npm test -- 9",
       [&](Scripted& p) {
         package("", R"({"scripts": {"pretest": "kill 7", "test": "kill", "posttest": "pkill -x node"}})")(p);
         p.processes[9] = Answer<ProcessFacts>(Found<ProcessFacts>{ProcessFacts{"/elsewhere", std::nullopt}});
         p.lists["node"] = {};
       },
       others(9),
       {"package ", "root", "pattern node exact", "own 7", "process 7", "own 9", "process 9"}},
      {"a script that runs a program of that name instead",
       "yarn tsc -b",
       package("", R"({"scripts": {}})"),
       std::nullopt,
       {"package "}},
      {"a package.json that is no object", "npm stop", package("", "[1]"), unknown, {"package "}},
      {"the host cannot read it", "npm stop", [](Scripted& p) { p.manifests[""] = Unsure{}; }, unknown, {"package "}},
      {"restart without its own script stops and starts",
       "npm restart",
       package("", R"({"scripts": {"stop": "kill 7", "start": "node ."}})"),
       std::nullopt,
       {"package ", "root", "own 7", "process 7"}},
      {"a package in a folder: its paths are the folder's",
       "cd web && npm --prefix api run stop",
       [&](Scripted& p) {
         package("web/api", R"j({"scripts": {"stop": "kill $(cat run/app.pid)"}})j")(p);
         p.lists["web/api/run/app.pid"] = {};
       },
       std::nullopt,
       {"package web/api", "root", "pid_file web/api/run/app.pid in web"}},
      {"scripts that run scripts",
       "pnpm stop",
       [&](Scripted& p) {
         package("", R"({"scripts": {"stop": "npm run halt", "halt": "kill 7"}})")(p);
         p.own = {7};
       },
       std::nullopt,
       {"package ", "package ", "root", "own 7"}},
      {"a script that runs itself", "npm run loop", package("", R"({"scripts": {"loop": "npm run loop"}})"), unknown,
       {"package ", "package ", "package ", "package "}},
      {"a Windows runner's script, which cmd.exe runs",
       "npm run stop",
       [&](Scripted& p) {
         package("", R"({"scripts": {"stop": "taskkill /f /pid 9"}})")(p);
         p.processes[9] = Answer<ProcessFacts>(Found<ProcessFacts>{ProcessFacts{"C:/elsewhere", std::nullopt}});
       },
       refused("다른 작업의 프로세스라 막았습니다: PID 9 는 이 폴더 밖에서 띄운 것", kCWin),
       {"package ", "root", "own 9", "process 9"},
       Shell::PowerShell},
      {"every package of a workspace",
       "pnpm -r stop",
       [](Scripted& p) {
         p.manifests[""] = Found<Manifests>{{{"", R"({"scripts": {}})"}, {"api", R"({"scripts": {"stop": "kill 7"}})"}}};
       },
       std::nullopt,
       {"package  below", "root", "own 7", "process 7"}},
  });
}

// A package script that is not there runs nothing: without a package.json, or
// without the script in it, the manager stops with an error. A package folder
// without one runs the scripts of the package.json above it, inside the folder.
TEST(Judge, PackageScriptsThatAreNotThere) {
  using Manifests = std::vector<std::pair<std::string, std::string>>;
  auto package = [](std::string dir, std::string json) {
    return [dir, json](Scripted& p) { p.manifests[dir] = Found<Manifests>{{{"", json}}}; };
  };
  auto elsewhere = [](Scripted& p) {
    p.processes[9] = Answer<ProcessFacts>(Found<ProcessFacts>{ProcessFacts{"/elsewhere", std::nullopt}});
  };
  const std::string others =
      refused("다른 작업의 프로세스라 막았습니다: PID 9 는 이 폴더 밖에서 띄운 것", kCSh);
  std::vector<VerdictCase> cases;
  for (std::string command : {"npm test", "npm t", "npm start", "npm stop", "npm restart", "npm run demo",
                              "npm run lint", "yarn test", "pnpm run lint"})
    cases.push_back({"no package.json: " + command, command, nullptr, std::nullopt, {"package "}});
  for (std::string command : {"npm test", "npm stop", "npm restart", "npm run demo"})
    cases.push_back({"no such script: " + command, command, package("", R"({"scripts": {"build": "tsc"}})"),
                     std::nullopt, {"package "}});
  cases.push_back({"a test script that kills another folder's process", "npm test",
                   [&](Scripted& p) {
                     package("", R"({"scripts": {"test": "kill 9"}})")(p);
                     elsewhere(p);
                   },
                   others, {"package ", "root", "own 9", "process 9"}});
  cases.push_back({"a package folder without one runs the scripts above it", "cd web && npm stop",
                   [&](Scripted& p) {
                     package("", R"({"scripts": {"stop": "kill 9"}})")(p);
                     elsewhere(p);
                   },
                   others, {"package web", "package ", "root", "own 9", "process 9"}});
  cases.push_back({"the host cannot read it", "npm test", [](Scripted& p) { p.manifests[""] = Unsure{}; },
                   refused("끌 프로세스를 미리 알 수 없어 막았습니다", kDSh), {"package "}});
  expect_verdicts(cases);
}

TEST(Made, NamesAndIds) {
  const std::string id(64, 'a');
  const std::string upper = "0123456789ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef";
  struct Case {
    std::string command;
    std::string output;
    std::vector<std::string> names;
  };
  std::vector<Case> cases = {
      {"docker run -d --name=api img", id + "\n", {id, "api"}},
      {"docker run --name $N img", "", {}},
      {"docker -H h run --name x img", id, {}},
      {"docker RUN --name x img", id, {}},
      {"docker container create --name web --name db img", " " + upper + " \r\n", {upper, "db", "web"}},
      {"docker volume create data", "data\n", {"data"}},
      {"docker volume create -d local --label a=b cache --opt", "", {"cache"}},
      {"docker volume create --opt", "", {}},
      {"docker ps", id, {}},
      {"docker run --name web img; docker run --name web img", id + "\n" + id, {id, "web"}},
      {"docker run img", "short\n" + id + "x\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(made(c.command, c.output), c.names) << c.command;
}

TEST(PathForms, UnderAndMentions) {
  struct Case {
    std::string path;
    std::string root;
    bool under;
  };
  for (const auto& c : std::vector<Case>{
           {"/a/b", "/a/b", true},
           {"/a/b/c", "/a/b/", true},
           {"/a/bc", "/a/b", false},
           {"/a", "/a/b", false},
           {"/anything", "/", false},
           {"/", "/", false},
           {"c:/proj/src", "C:\\Proj\\", true},
           {"\\\\?\\C:\\Proj\\x", "c:/proj", true},
           {"\\\\?\\UNC\\Srv\\Share\\x", "//srv/share", true},
           {"/A/B", "/a/b", false},
       })
    EXPECT_EQ(under(c.path, c.root), c.under) << c.path << " in " << c.root;

  struct Text {
    std::string text;
    std::string root;
    bool mentions;
  };
  for (const auto& c : std::vector<Text>{
           {"node /Users/a/MyApp/server.js", "/Users/a/MyApp", true},
           {"node /Users/a/MyApp2/server.js", "/Users/a/MyApp", false},
           {"node /Users/a/MyApp2 /Users/a/MyApp", "/Users/a/MyApp", true},
           {"--root=/Users/a/MyApp,x", "/Users/a/MyApp", true},
           {"cd '/Users/a/MyApp'", "/Users/a/MyApp", true},
           {"x /Users/a/MyApp\ty", "/Users/a/MyApp", true},
           {"/Users/a/MyApp:8080", "/Users/a/MyApp", true},
           {"anything at all /", "/", false},
           {"C:\\PROJ\\app.exe", "c:/proj", true},
           {"node.exe C:\\Projx\\a", "C:\\Proj", false},
       })
    EXPECT_EQ(mentions(c.text, c.root), c.mentions) << c.text << " / " << c.root;
}

TEST(PathForms, ComposeDefault) {
  EXPECT_EQ(compose_default("C:\\work\\My_App-2\\"), "my_app-2");
  EXPECT_EQ(compose_default("/Users/a/My App/"), "myapp");
  EXPECT_EQ(compose_default("/Users/a/MyApp"), "myapp");
  EXPECT_EQ(compose_default("/"), "");
}

TEST(Glob, Cases) {
  struct Case {
    std::string pattern;
    std::string text;
    bool match;
  };
  for (const auto& c : std::vector<Case>{
           {"*.LOG", "app.log", true},
           {"[a-c]x", "bx", true},
           {"[a-c]x", "dx", false},
           {"[]x", "[]x", true},
           {"a?", "a", false},
           {"a?", "ab", true},
           {"*", "", true},
           {"a*b*c", "aXXbYYbc", true},
           {"a*b", "aXbY", false},
           {"[ab-]", "-", true},
           {"[x", "[x", true},
           {"NODE*", "node.exe", true},
           {"ÄB*", "äbc", true},
       })
    EXPECT_EQ(glob(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

}  // namespace
}  // namespace quor_remote::protect
