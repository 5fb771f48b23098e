// Tests of the host probe: probe commands run for real, with small stand-in docker
// and lsof scripts on the search path and real processes for ps, pgrep and /proc.
#include "quor_runner/guard.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quor_runner/files.hpp"
#include "quor_sys/test_util.hpp"

namespace quor_runner::guard {
namespace {
namespace fs = std::filesystem;
namespace protect = quor_remote::protect;
using namespace std::chrono_literals;

fs::path fresh_dir(const std::string& stem) {
  std::random_device rd;
  auto dir = fs::temp_directory_path() / (stem + "-" + std::to_string(rd()) + std::to_string(::getpid()));
  fs::create_directories(dir);
  return fs::canonical(dir);
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A process started by the test, in a folder of its choice and a group of its own;
// killed and reaped when the test ends.
struct Child {
  pid_t pid = -1;
  Child(const std::vector<std::string>& argv, const fs::path& cwd) {
    pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      if (::chdir(cwd.c_str()) != 0) ::_exit(127);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::setpgid(pid, pid);
    // Wait until the program itself runs, not the forked copy of the test.
    quor_sys::testing::eventually([&] {
      std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
      std::string first;
      std::getline(cmdline, first, '\0');
      return !fs::exists("/proc/self") || first == argv[0];
    });
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  std::uint32_t id() const { return static_cast<std::uint32_t>(pid); }
};

// Running, not merely waiting to be reaped by whoever adopted it.
bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(") ");
  return close == std::string::npos || close + 2 >= text.size() || (text[close + 2] != 'Z' && text[close + 2] != 'X');
}

class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fresh_dir("guard-folder");
    elsewhere = fresh_dir("guard-elsewhere");
    bin = fresh_dir("guard-bin");
    log = bin / "args.log";
    const char* path = std::getenv("PATH");
    saved_path = path != nullptr ? path : "";
    ::setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);
    auto made_root = files::Root::make(folder);
    ASSERT_TRUE(made_root.has_value());
    root.emplace(*made_root);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path.c_str(), 1);
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::remove_all(elsewhere, ec);
    fs::remove_all(bin, ec);
  }

  // A stand-in program that records its arguments and working folder, then runs `body`.
  void fake(const std::string& name, const std::string& body) {
    auto path = bin / name;
    write_file(path, "#!/bin/sh\npwd > '" + log.string() + "'\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" +
                         log.string() + "'\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
  }
  // The working folder and the arguments of the last stand-in run.
  std::vector<std::string> logged() const {
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::vector<std::string> call(std::vector<std::string> args) const {
    args.insert(args.begin(), folder.string());
    return args;
  }

  Local probe() {
    Local local(*root, made_names, own_pids, own_groups);
    local.limit = 60s;  // only ends a hang: a busy machine may be slow to answer
    return local;
  }

  fs::path folder, elsewhere, bin, log;
  std::string saved_path;
  std::optional<files::Root> root;
  std::set<std::string> made_names;
  std::vector<std::uint32_t> own_pids, own_groups;
};

protect::Target::Compose compose(std::vector<std::string> files, std::optional<std::string> project_dir = {}) {
  protect::Target::Compose c;
  c.files = std::move(files);
  c.project_dir = std::move(project_dir);
  return c;
}

protect::Target::Pattern pattern(std::string text, bool full, bool exact) {
  protect::Target::Pattern p;
  p.pattern = std::move(text);
  p.full = full;
  p.exact = exact;
  return p;
}

const std::string kT1 = R"({{.Id}} {{.Name}} {{index .Config.Labels "com.docker.compose.project.working_dir"}})";

TEST_F(GuardTest, RunReportsExitOutputAndFolder) {
  fake("tool", "cat; echo out; echo err >&2; echo \"$GUARD_VALUE\"; exit 3");
  ::setenv("GUARD_VALUE", "from the runner", 1);
  // Limits far above what the programs need: here they only end a hang.
  auto r = run("tool", {"a b", "c"}, folder, 60s);
  ::unsetenv("GUARD_VALUE");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "out\nfrom the runner\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_TRUE(r->exited);
  EXPECT_EQ(r->code, 3);
  EXPECT_FALSE(r->success());
  EXPECT_EQ(logged(), call({"a b", "c"}));

  fake("killed", "kill -9 $$");
  auto k = run("killed", {}, folder, 60s);
  ASSERT_TRUE(k);
  EXPECT_FALSE(k->exited);
  EXPECT_FALSE(k->success());

  EXPECT_FALSE(run("no-such-program-here", {}, folder, 60s));
}

TEST_F(GuardTest, RunKillsTheWholeGroupAtTheLimit) {
  auto pidfile = bin / "sleeper.pid";
  fake("hang", "sleep 30 &\necho $! > '" + pidfile.string() + "'\nwait");
  // The limit counts from the start: where a busy machine had not let the program start
  // its child by then, the next try gives it a longer limit.
  pid_t sleeper = 0;
  for (auto limit = 300ms; sleeper == 0 && limit < 40s; limit *= 2) {
    auto start = std::chrono::steady_clock::now();
    auto r = run("hang", {}, folder, limit);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(r);
    EXPECT_GE(took, limit);
    EXPECT_LT(took, limit + 5s);
    std::ifstream(pidfile) >> sleeper;
  }
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(quor_sys::testing::eventually([&] { return !alive(sleeper); }));
}

TEST_F(GuardTest, RunReadsHugeOutputWhileTheChildRuns) {
  // Far more than a pipe holds, on both streams.
  fake("loud", "head -c 3000000 /dev/zero | tr '\\0' o; head -c 2000000 /dev/zero | tr '\\0' e >&2");
  auto r = run("loud", {}, folder, 5s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->out.size(), 3'000'000u);
  EXPECT_EQ(r->err.size(), 2'000'000u);
}

TEST_F(GuardTest, RunDoesNotTrustEndlessOutput) {
  // One writer ends at once after too much output, the other never ends and writes as
  // fast as it is read.
  fake("flood", "head -c 80000000 /dev/zero");
  fake("endless", "cat /dev/zero");
  for (const char* name : {"flood", "endless"}) {
    auto t0 = std::chrono::steady_clock::now();
    // The deadline is far beyond what the output cap needs even on a loaded machine:
    // ending well before it shows the cap, not the deadline, stopped the command.
    EXPECT_FALSE(run(name, {}, folder, 120s)) << name;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 90s) << name;
  }
}

TEST_F(GuardTest, RunGivesUpWhenADescendantHoldsThePipes) {
  fake("leaver", "sleep 30 &\necho started");
  auto r = run("leaver", {}, folder, 300ms);
  EXPECT_FALSE(r);
}

TEST(GuardText, SaysMissingAndCanonicalText) {
  EXPECT_TRUE(says_missing("Error: No such container: web"));
  EXPECT_TRUE(says_missing("no configuration file provided: NOT FOUND"));
  EXPECT_FALSE(says_missing("permission denied"));
  EXPECT_EQ(canonical_text("/definitely/not/there"), "/definitely/not/there");
  auto here = fs::canonical(fs::current_path()).string();
  EXPECT_EQ(canonical_text(here + "/./../quor_runner"), here);
}

TEST_F(GuardTest, Container) {
  auto p = probe();
  fs::create_directories(folder / "svc");
  fake("docker", "echo 'abc123 /web " + folder.string() + "/svc/../svc'");
  auto found = p.container("web");
  EXPECT_EQ(logged(), call({"inspect", "--type", "container", "--format", kT1, "web"}));
  ASSERT_TRUE(std::holds_alternative<protect::Found<protect::ContainerFacts>>(found));
  auto facts = std::get<protect::Found<protect::ContainerFacts>>(found).facts;
  EXPECT_EQ(facts, (protect::ContainerFacts{"abc123", "/web", (folder / "svc").string()}));

  fake("docker", "printf 'abc123 /web <no value>\\r\\nsecond line\\n'");
  auto plain = p.container("web");
  ASSERT_TRUE(std::holds_alternative<protect::Found<protect::ContainerFacts>>(plain));
  EXPECT_EQ(std::get<protect::Found<protect::ContainerFacts>>(plain).facts,
            (protect::ContainerFacts{"abc123", "/web", std::nullopt}));

  fake("docker", "echo 'Error: No such container: web' >&2; exit 1");
  EXPECT_TRUE(std::holds_alternative<protect::Absent>(p.container("web")));
  fake("docker", "echo 'Cannot connect to the Docker daemon' >&2; exit 1");
  EXPECT_TRUE(std::holds_alternative<protect::Unsure>(p.container("web")));
  fake("docker", "echo");
  EXPECT_TRUE(std::holds_alternative<protect::Unsure>(p.container("web")));
  fs::remove(bin / "docker");
  ::setenv("PATH", bin.c_str(), 1);  // no docker anywhere
  EXPECT_TRUE(std::holds_alternative<protect::Unsure>(p.container("web")));
}

TEST_F(GuardTest, VolumeProject) {
  auto p = probe();
  fake("docker", "echo ' myapp '");
  auto found = p.volume_project("data");
  EXPECT_EQ(logged(),
            call({"volume", "inspect", "--format", R"({{index .Labels "com.docker.compose.project"}})", "data"}));
  EXPECT_EQ(found, (protect::Answer<std::optional<std::string>>(protect::Found<std::optional<std::string>>{"myapp"})));
  fake("docker", "echo '<no value>'");
  EXPECT_EQ(p.volume_project("data"),
            (protect::Answer<std::optional<std::string>>(protect::Found<std::optional<std::string>>{})));
  fake("docker", "echo 'Error response from daemon: get data: no such volume' >&2; exit 1");
  EXPECT_TRUE(std::holds_alternative<protect::Absent>(p.volume_project("data")));
  fake("docker", "exit 1");
  EXPECT_TRUE(std::holds_alternative<protect::Unsure>(p.volume_project("data")));
}

TEST_F(GuardTest, ComposeName) {
  auto p = probe();
  fake("docker", R"(echo '{"name":"app","services":{}}')");
  auto found = p.compose_name(compose({"a.yml", "b.yml"}, std::string("dir")));
  EXPECT_EQ(logged(), call({"compose", "-f", "a.yml", "-f", "b.yml", "--project-directory", "dir", "config", "--format",
                            "json"}));
  EXPECT_EQ(found, (protect::Answer<std::string>(protect::Found<std::string>{"app"})));
  p.compose_name({});
  EXPECT_EQ(logged(), call({"compose", "config", "--format", "json"}));

  // Only a missing compose file leaves nothing to protect.
  fake("docker", "echo 'no configuration file provided: not found' >&2; exit 1");
  EXPECT_TRUE(std::holds_alternative<protect::Absent>(p.compose_name({})));
  fake("docker", "echo 'open /x/a.yml: no such file or directory' >&2; exit 1");
  EXPECT_TRUE(std::holds_alternative<protect::Absent>(p.compose_name(compose({"a.yml"}))));
  // Everything else is unconfirmed: a failure, no JSON, no name, no docker, no answer in time.
  fake("docker", "echo 'services.web Additional property bad is not allowed' >&2; exit 15");
  EXPECT_TRUE(std::holds_alternative<protect::Unsure>(p.compose_name({})));
  fake("docker", "echo 'name: app'");
  EXPECT_TRUE(std::holds_alternative<protect::Unsure>(p.compose_name({})));
  fake("docker", R"(echo '{"name": 5}')");
  EXPECT_TRUE(std::holds_alternative<protect::Unsure>(p.compose_name({})));
  fake("docker", R"(echo '["app"]')");
  EXPECT_TRUE(std::holds_alternative<protect::Unsure>(p.compose_name({})));
  fake("docker", "sleep 30");
  p.limit = 200ms;
  EXPECT_TRUE(std::holds_alternative<protect::Unsure>(p.compose_name({})));
  fs::remove(bin / "docker");
  ::setenv("PATH", bin.c_str(), 1);
  EXPECT_TRUE(std::holds_alternative<protect::Unsure>(p.compose_name({})));
}

TEST_F(GuardTest, ProjectDirs) {
  auto p = probe();
  fs::create_directories(folder / "a");
  fake("docker", "printf '%s\\n' '" + folder.string() + "/a/' '' '  /not/there  '");
  auto dirs = p.project_dirs("app");
  EXPECT_EQ(logged(), call({"ps", "-a", "--filter", "label=com.docker.compose.project=app", "--format",
                            R"({{.Label "com.docker.compose.project.working_dir"}})"}));
  EXPECT_EQ(dirs, (std::vector<std::string>{(folder / "a").string(), "/not/there"}));
  fake("docker", "true");
  EXPECT_EQ(p.project_dirs("app"), std::vector<std::string>{});
  fake("docker", "exit 1");
  EXPECT_EQ(p.project_dirs("app"), std::nullopt);
}

TEST_F(GuardTest, ProcessFromProc) {
  if (!fs::exists("/proc/self")) GTEST_SKIP() << "no /proc on this host";
  fs::create_directories(folder / "web");
  Child sleeper({"sleep", "30.25"}, folder / "web");
  auto p = probe();
  auto answer = p.process(sleeper.id());
  ASSERT_TRUE(std::holds_alternative<protect::Found<protect::ProcessFacts>>(answer));
  auto facts = std::get<protect::Found<protect::ProcessFacts>>(answer).facts;
  EXPECT_EQ(facts.cwd, (folder / "web").string());
  EXPECT_EQ(facts.command, "sleep 30.25 ");
  EXPECT_TRUE(std::holds_alternative<protect::Absent>(p.process(4'000'000'000u)));
}

TEST_F(GuardTest, ProcessFromPsAndLsof) {
  fs::create_directories(folder / "web");
  Child sleeper({"sleep", "30.5"}, folder / "web");
  auto p = probe();
  p.proc = bin / "no-proc";
  fake("lsof", "printf 'p1\\nfcwd\\nn" + (folder / "web").string() + "\\r\\n'");
  auto answer = p.process(sleeper.id());
  EXPECT_EQ(logged(), call({"-a", "-n", "-P", "-p", std::to_string(sleeper.id()), "-d", "cwd", "-Fn"}));
  ASSERT_TRUE(std::holds_alternative<protect::Found<protect::ProcessFacts>>(answer));
  EXPECT_EQ(std::get<protect::Found<protect::ProcessFacts>>(answer).facts,
            (protect::ProcessFacts{(folder / "web").string(), "sleep 30.5"}));

  fake("lsof", "exit 1");
  answer = p.process(sleeper.id());
  ASSERT_TRUE(std::holds_alternative<protect::Found<protect::ProcessFacts>>(answer));
  EXPECT_EQ(std::get<protect::Found<protect::ProcessFacts>>(answer).facts,
            (protect::ProcessFacts{std::nullopt, "sleep 30.5"}));

  EXPECT_TRUE(std::holds_alternative<protect::Absent>(p.process(4'000'000'000u)));
  fake("ps", "exit 2");
  EXPECT_TRUE(std::holds_alternative<protect::Unsure>(p.process(sleeper.id())));
}

TEST_F(GuardTest, OwnPid) {
  Child mine({"sleep", "30.75"}, folder);
  Child theirs({"sleep", "30.75"}, elsewhere);
  own_pids = {42};
  auto p = probe();
  EXPECT_TRUE(p.own_pid(42));
  EXPECT_FALSE(p.own_pid(mine.id()));  // no own groups: nothing is asked
  own_groups = {mine.id()};
  auto q = probe();
  EXPECT_TRUE(q.own_pid(mine.id()));
  EXPECT_FALSE(q.own_pid(theirs.id()));
  EXPECT_FALSE(q.own_pid(4'000'000'000u));
}

TEST_F(GuardTest, PatternPids) {
  Child sleeper({"sleep", "30.125"}, elsewhere);
  auto p = probe();
  EXPECT_EQ(p.pattern_pids(pattern("sleep 30.125", true, true)), std::vector<std::uint32_t>{sleeper.id()});
  EXPECT_EQ(p.pattern_pids(pattern("30.125", true, false)), std::vector<std::uint32_t>{sleeper.id()});
  EXPECT_EQ(p.pattern_pids(pattern("nothing-runs-by-this-name", false, true)), std::vector<std::uint32_t>{});

  fake("pgrep", "echo 7; echo +8 x");
  EXPECT_EQ(p.pattern_pids(pattern("-x", false, false)), (std::vector<std::uint32_t>{7, 8}));
  EXPECT_EQ(logged(), call({"--", "-x"}));
  p.pattern_pids(pattern("node", true, true));
  EXPECT_EQ(logged(), call({"-f", "-x", "--", "node"}));
  fake("pgrep", "exit 2");
  EXPECT_EQ(p.pattern_pids(pattern("node", false, false)), std::nullopt);
  fs::remove(bin / "pgrep");
  ::setenv("PATH", bin.c_str(), 1);
  EXPECT_EQ(p.pattern_pids(pattern("node", false, false)), std::nullopt);
}

TEST_F(GuardTest, PatternFlagsReachPgrep) {
  // A program whose name holds regular-expression characters, run in another folder.
  auto odd = bin / "qsl+ee";
  fs::copy_file("/bin/sleep", odd);
  Child sleeper({odd.string(), "30.0625"}, elsewhere);
  auto p = probe();
  auto literal = pattern("qsl+ee", false, true);
  literal.literal = true;
  EXPECT_EQ(p.pattern_pids(literal), std::vector<std::uint32_t>{sleeper.id()});
  EXPECT_EQ(p.pattern_pids(pattern("qsl+ee", false, true)), std::vector<std::uint32_t>{});  // as a regex
  auto upper = pattern("QSL\\+EE", false, true);
  EXPECT_EQ(p.pattern_pids(upper), std::vector<std::uint32_t>{});
  upper.ignore_case = true;
  EXPECT_EQ(p.pattern_pids(upper), std::vector<std::uint32_t>{sleeper.id()});

  fake("pgrep", "exit 1");
  auto all = pattern("a.b", true, true);
  all.ignore_case = all.inverse = all.literal = true;
  EXPECT_EQ(p.pattern_pids(all), std::vector<std::uint32_t>{});
  EXPECT_EQ(logged(), call({"-f", "-x", "-i", "-v", "--", "a\\.b"}));
}

TEST_F(GuardTest, ComposeNameWithTheCommandsVariablesAndFolder) {
  fs::create_directories(folder / "sub");
  fake("docker", R"(echo "{\"name\":\"${COMPOSE_PROJECT_NAME:-none}\"}")");
  auto p = probe();
  protect::Target::Compose c;
  c.env = {"COMPOSE_PROJECT_NAME=other"};
  c.env_files = {"x.env"};
  c.dir = "sub";
  EXPECT_EQ(p.compose_name(c), (protect::Answer<std::string>(protect::Found<std::string>{"other"})));
  EXPECT_EQ(logged(), (std::vector<std::string>{(folder / "sub").string(), "compose", "--env-file", "x.env", "config",
                                                "--format", "json"}));
  EXPECT_EQ(p.compose_name({}), (protect::Answer<std::string>(protect::Found<std::string>{"none"})));
  // A folder that is not inside this one, or not there, cannot be asked about.
  for (const char* dir : {"../", "missing", "/tmp"}) {
    c.dir = dir;
    EXPECT_TRUE(std::holds_alternative<protect::Unsure>(p.compose_name(c))) << dir;
  }
}

TEST_F(GuardTest, PortPids) {
  auto p = probe();
  const protect::Target::Port port{":3000"};
  fake("lsof", "printf '123\\n456\\n'");
  EXPECT_EQ(p.port_pids(port), (std::vector<std::uint32_t>{123, 456}));
  EXPECT_EQ(logged(), call({"-t", "-n", "-P", "-i", ":3000"}));
  p.port_pids(protect::Target::Port{"tcp:3000", {"TCP:LISTEN", "UDP:Idle"}});
  EXPECT_EQ(logged(), call({"-t", "-n", "-P", "-i", "tcp:3000", "-s", "TCP:LISTEN", "-s", "UDP:Idle"}));
  fake("lsof", "exit 1");
  EXPECT_EQ(p.port_pids(port), std::vector<std::uint32_t>{});
  fake("lsof", "echo 'lsof: unknown protocol'; exit 1");
  EXPECT_EQ(p.port_pids(port), std::nullopt);
  fake("lsof", "sleep 30");
  p.limit = 200ms;
  EXPECT_EQ(p.port_pids(port), std::nullopt);
}

TEST_F(GuardTest, PidFile) {
  write_file(folder / "run/app.pid", "123\n");
  write_file(folder / "srv/run/app.pid", " +456\t789 ");
  write_file(elsewhere / "x.pid", "5\n");
  write_file(folder / "bad.pid", "-1\n");
  write_file(folder / "zero.pid", "0\n");
  write_file(folder / "bytes.pid", "12 \xff\n");
  write_file(folder / "big.pid", std::string(70'000, ' ') + "1");
  auto p = probe();
  EXPECT_EQ(p.pid_file("run/app.pid", {"srv/"}), (std::vector<std::uint32_t>{123, 456, 789}));
  EXPECT_EQ(p.pid_file((folder / "run/app.pid").string(), {}), std::vector<std::uint32_t>{123});
  EXPECT_EQ(p.pid_file((elsewhere / "x.pid").string(), {}), std::nullopt);
  EXPECT_EQ(p.pid_file("../x.pid", {}), std::nullopt);
  EXPECT_EQ(p.pid_file("missing.pid", {}), std::vector<std::uint32_t>{});
  EXPECT_EQ(p.pid_file("app.pid", {"run", "srv/run"}), (std::vector<std::uint32_t>{123, 456, 789}));
  // Once one candidate lies outside the folder, the command may read a file there.
  EXPECT_EQ(p.pid_file((elsewhere / "x.pid").string(), {"srv"}), std::nullopt);
  EXPECT_EQ(p.pid_file("x.pid", {elsewhere.string()}), std::nullopt);
  EXPECT_EQ(p.pid_file("app.pid", {"run", "../elsewhere"}), std::nullopt);
  // A folder or path that only the shell knows cannot be followed.
  EXPECT_EQ(p.pid_file("app.pid", {"$DIR"}), std::nullopt);
  EXPECT_EQ(p.pid_file("$F", {}), std::nullopt);
  EXPECT_EQ(p.pid_file("app.pid", {"~/run"}), std::nullopt);
  // kill would be handed "-1", "0" or unread words: not confirmed.
  EXPECT_EQ(p.pid_file("bad.pid", {}), std::nullopt);
  EXPECT_EQ(p.pid_file("zero.pid", {}), std::nullopt);
  EXPECT_EQ(p.pid_file("bytes.pid", {}), std::nullopt);
  EXPECT_EQ(p.pid_file("big.pid", {}), std::nullopt);
}

TEST_F(GuardTest, RootAndMade) {
  made_names = {"web"};
  auto p = probe();
  EXPECT_EQ(p.root(), folder.string());
  EXPECT_TRUE(p.made("web"));
  EXPECT_FALSE(p.made("Web"));
}

TEST_F(GuardTest, VerdictOverRealProcesses) {
  Child mine({"sleep", "30.375"}, folder);
  Child theirs({"sleep", "30.375"}, elsewhere);
  auto p = probe();
  if (!fs::exists("/proc/self")) p.proc = bin / "no-proc";
  EXPECT_EQ(protect::judge("kill " + std::to_string(mine.id()), quor_remote::Shell::Sh, p), std::nullopt);
  auto refusal = protect::judge("kill -9 " + std::to_string(theirs.id()), quor_remote::Shell::Sh, p);
  ASSERT_TRUE(refusal);
  EXPECT_NE(refusal->find("PID " + std::to_string(theirs.id()) + " 는 이 폴더 밖에서 띄운 것"), std::string::npos);
  // pkill by a pattern that matches both is refused for the other one.
  EXPECT_TRUE(protect::judge("pkill -f 'sleep 30.375'", quor_remote::Shell::Sh, p));
}

// A loopback listener of this folder's job and a client of another folder connected
// to it: lsof with a state filter names only the listener, without it the client too.
TEST_F(GuardTest, PortStateFilterOverRealSockets) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t client = ::fork();
  if (client == 0) {
    ::close(listener);
    ::close(ready[0]);
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::chdir(elsewhere.c_str()) != 0 || ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      ::_exit(1);
    char one = 1;
    if (::write(ready[1], &one, 1) != 1) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char got = 0;
  ASSERT_EQ(::read(ready[0], &got, 1), 1);
  ::close(ready[0]);
  own_pids = {static_cast<std::uint32_t>(::getpid())};
  auto p = probe();
  const auto port = std::to_string(ntohs(addr.sin_port));
  for (const auto& command : {"kill $(lsof -ti:" + port + " -sTCP:LISTEN)",
                              "lsof -t -s TCP:LISTEN -i tcp:" + port + " | xargs kill -9"})
    EXPECT_EQ(protect::judge(command, quor_remote::Shell::Sh, p), std::nullopt) << command;
  auto unfiltered = protect::judge("kill $(lsof -ti:" + port + ")", quor_remote::Shell::Sh, p);
  ASSERT_TRUE(unfiltered);
  EXPECT_NE(unfiltered->find("PID " + std::to_string(client) + " 는 이 폴더 밖에서 띄운 것"), std::string::npos)
      << *unfiltered;
  ::kill(client, SIGKILL);
  int status = 0;
  ::waitpid(client, &status, 0);
  ::close(listener);
}

// Stopping what another folder runs, spelled in ways that once slipped past.
TEST_F(GuardTest, OtherSpellingsOfStoppingAnotherFoldersProcess) {
  auto named = bin / "quorsleeper";
  fs::copy_file("/bin/sleep", named);
  Child theirs({named.string(), "30.03125"}, elsewhere);
  auto own_copy = bin / "quormine";
  fs::copy_file("/bin/sleep", own_copy);
  Child mine({own_copy.string(), "30.03125"}, folder);
  auto p = probe();
  if (!fs::exists("/proc/self")) p.proc = bin / "no-proc";
  auto pid = std::to_string(theirs.id());
  const std::string others = "PID " + pid + " 는 이 폴더 밖에서 띄운 것";
  fake("lsof", "exit 1");  // nothing listens on the port asked about
  struct Case {
    std::string command;
    std::string refusal;  // a part of the refusal text
  };
  for (const auto& c : std::vector<Case>{
           {"killall -I QUORSLEEPER", others},
           {"killall --ignore-case QuorSleeper", others},
           {"pkill -i QUORSLEEPER", others},
           {"killall -r 'quor.leeper'", others},
           {"pkill --pgroup " + pid, "미리 알 수 없어"},
           {"pkill -e --pg " + pid, "미리 알 수 없어"},
           {"pkill -fg" + pid, "미리 알 수 없어"},
           {"echo " + pid + " > own.pid; kill $(cat own.pid)", "미리 알 수 없어"},
           {"P=$(pgrep -x quormine); kill ${P:-" + pid + "}", "미리 알 수 없어"},
           {"pgrep -x quormine | sed 's/.*/" + pid + "/' | xargs kill", "미리 알 수 없어"},
           {"eval kill " + pid, others},
           {"K=kill; $K -9 " + pid, others},
           {"alias k=kill\nk " + pid, others},
           // The port has no listener; the other selections pick the other folder's process.
           {"kill $(lsof -t -i:18799 -p " + pid + ")", "미리 알 수 없어"},
           {"lsof -t -i:18799 -p " + pid + " | xargs kill", "미리 알 수 없어"},
           {"lsof -t -i:18799 -c quorsleeper | xargs kill", "미리 알 수 없어"},
           {"lsof -t -i:18799 +D " + elsewhere.string() + " | xargs kill", "미리 알 수 없어"},
           {"lsof -t -i:18799 -u " + std::to_string(::getuid()) + " | xargs kill", "미리 알 수 없어"},
           {"lsof -t -i:18799 " + named.string() + " | xargs kill", "미리 알 수 없어"},
       }) {
    auto verdict = protect::judge(c.command, quor_remote::Shell::Sh, p);
    ASSERT_TRUE(verdict) << c.command;
    EXPECT_NE(verdict->find(c.refusal), std::string::npos) << c.command << ": " << *verdict;
  }
  // The same spellings still pass for this folder's own process.
  auto own = std::to_string(mine.id());
  for (const auto& command :
       std::vector<std::string>{"eval kill " + own, "K=kill; $K " + own, "kill $(pgrep -x quormine | head -n 1)"})
    EXPECT_EQ(protect::judge(command, quor_remote::Shell::Sh, p), std::nullopt) << command;
}

// docker exec and a compose project under other variables or another folder, with a
// stand-in docker that knows one container and one project of another folder.
TEST_F(GuardTest, OtherSpellingsOfTouchingAnotherFoldersContainers) {
  fake("docker", "case \"$1 $2\" in\n"
                 "  'inspect --type') echo 'abc /web " + elsewhere.string() + "' ;;\n"
                 "  'ps -a') [ \"$4\" = label=com.docker.compose.project=other ] && echo '" + elsewhere.string() +
                 "' || echo '" + folder.string() + "' ;;\n"
                 "  *) echo '{\"name\":\"'\"${COMPOSE_PROJECT_NAME:-mine}\"'\"}' ;;\n"
                 "esac");
  fs::create_directories(folder / "sub");
  auto p = probe();
  for (const std::string command : {
           "docker exec web sh -c 'kill 1'",
           "docker container exec -u root web rm -rf /data",
           "docker cp x.sh web:/tmp/",
           "COMPOSE_PROJECT_NAME=other docker compose down",
           "export COMPOSE_PROJECT_NAME=other; docker compose down",
           "cd ../other && docker compose down",
           "cd sub && docker compose -f ../../other/compose.yml down",
           "cd sub && COMPOSE_PROJECT_NAME=other docker compose stop",
       }) {
    EXPECT_TRUE(protect::judge(command, quor_remote::Shell::Sh, p)) << command;
  }
  for (const std::string command : {"docker compose down", "cd sub && docker compose down"})
    EXPECT_EQ(protect::judge(command, quor_remote::Shell::Sh, p), std::nullopt) << command;
}

}  // namespace
}  // namespace quor_runner::guard
