// Tests of the host probe: probe commands run for real, with small stand-in docker
// and lsof scripts on the search path and real processes for ps, pgrep and /proc.
#include "quor_runner/guard.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quor_remote/allow.hpp"
#include "quor_remote/forbidden.hpp"
#include "quor_runner/files.hpp"
#include "quor_runner/jobs.hpp"
#include "quor_runner/os.hpp"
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
    const pid_t parent = ::getpid();
    pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      // It lives until the test ends it, or with the test program: a run killed midway
      // leaves no sleeper behind for a later run to find under a name it reuses.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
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
  Child sleeper({"sleep", "3600.25"}, folder / "web");
  auto p = probe();
  auto answer = p.process(sleeper.id());
  ASSERT_TRUE(std::holds_alternative<protect::Found<protect::ProcessFacts>>(answer));
  auto facts = std::get<protect::Found<protect::ProcessFacts>>(answer).facts;
  EXPECT_EQ(facts.cwd, (folder / "web").string());
  EXPECT_EQ(facts.command, "sleep 3600.25 ");
  EXPECT_TRUE(std::holds_alternative<protect::Absent>(p.process(4'000'000'000u)));
}

TEST_F(GuardTest, ProcessFromPsAndLsof) {
  fs::create_directories(folder / "web");
  Child sleeper({"sleep", "3600.5"}, folder / "web");
  auto p = probe();
  p.proc = bin / "no-proc";
  fake("lsof", "printf 'p1\\nfcwd\\nn" + (folder / "web").string() + "\\r\\n'");
  auto answer = p.process(sleeper.id());
  EXPECT_EQ(logged(), call({"-a", "-n", "-P", "-p", std::to_string(sleeper.id()), "-d", "cwd", "-Fn"}));
  ASSERT_TRUE(std::holds_alternative<protect::Found<protect::ProcessFacts>>(answer));
  EXPECT_EQ(std::get<protect::Found<protect::ProcessFacts>>(answer).facts,
            (protect::ProcessFacts{(folder / "web").string(), "sleep 3600.5"}));

  fake("lsof", "exit 1");
  answer = p.process(sleeper.id());
  ASSERT_TRUE(std::holds_alternative<protect::Found<protect::ProcessFacts>>(answer));
  EXPECT_EQ(std::get<protect::Found<protect::ProcessFacts>>(answer).facts,
            (protect::ProcessFacts{std::nullopt, "sleep 3600.5"}));

  EXPECT_TRUE(std::holds_alternative<protect::Absent>(p.process(4'000'000'000u)));
  fake("ps", "exit 2");
  EXPECT_TRUE(std::holds_alternative<protect::Unsure>(p.process(sleeper.id())));
}

TEST_F(GuardTest, OwnPid) {
  Child mine({"sleep", "3600.75"}, folder);
  Child theirs({"sleep", "3600.75"}, elsewhere);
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
  Child sleeper({"sleep", "3600.125"}, elsewhere);
  auto p = probe();
  EXPECT_EQ(p.pattern_pids(pattern("sleep 3600.125", true, true)), std::vector<std::uint32_t>{sleeper.id()});
  EXPECT_EQ(p.pattern_pids(pattern("600.125", true, false)), std::vector<std::uint32_t>{sleeper.id()});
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
  Child sleeper({odd.string(), "3600.0625"}, elsewhere);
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
  // A port number alone (Get-NetTCPConnection -LocalPort 3000) is asked as a port, not a host.
  p.port_pids(protect::Target::Port{"3000"});
  EXPECT_EQ(logged(), call({"-t", "-n", "-P", "-i", ":3000"}));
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
  // A pattern in the file name names the files the shell finds for it, or itself.
  write_file(folder / "pids/a1.txt", "11\n");
  write_file(folder / "pids/a2.txt", "22\n");
  EXPECT_EQ(p.pid_file("pids/a?.txt", {}), (std::vector<std::uint32_t>{11, 22}));
  EXPECT_EQ(p.pid_file("a[12].txt", {"pids"}), (std::vector<std::uint32_t>{11, 22}));
  EXPECT_EQ(p.pid_file("pids/b*.txt", {}), std::vector<std::uint32_t>{});
  EXPECT_EQ(p.pid_file("p*/a1.txt", {}), std::nullopt);
}

// The package.json files of a package and of the packages below it: only inside the
// folder, as regular files of bounded size; installed packages and hidden folders are
// no packages of the workspace.
TEST_F(GuardTest, PackageManifests) {
  using Manifests = std::vector<std::pair<std::string, std::string>>;
  using protect::Absent;
  using protect::Answer;
  using protect::Found;
  using protect::Unsure;
  auto found = [](Manifests m) { return Answer<Manifests>(Found<Manifests>{std::move(m)}); };
  const std::string root_json = R"({"scripts": {"stop": "kill-port 3000"}})";
  write_file(folder / "package.json", root_json);
  write_file(folder / "packages/api/package.json", "{}");
  write_file(folder / "node_modules/kill-port/package.json", "{}");
  write_file(folder / ".cache/package.json", "{}");
  write_file(elsewhere / "package.json", "{}");
  auto p = probe();
  EXPECT_EQ(p.package_manifests("", false), found({{"", root_json}}));
  EXPECT_EQ(p.package_manifests("packages/api", false), found({{"", "{}"}}));
  EXPECT_EQ(p.package_manifests("", true), found({{"", root_json}, {"packages/api", "{}"}}));
  EXPECT_EQ(p.package_manifests("packages", false), Answer<Manifests>(Absent{}));
  EXPECT_EQ(p.package_manifests("missing", false), Answer<Manifests>(Absent{}));
  EXPECT_EQ(p.package_manifests(elsewhere.string(), false), Answer<Manifests>(Unsure{}));
  EXPECT_EQ(p.package_manifests("../" + elsewhere.filename().string(), false), Answer<Manifests>(Unsure{}));
  // A link that leads out of the folder, and a file too large to read.
  fs::create_directories(folder / "linked");
  fs::create_symlink(elsewhere / "package.json", folder / "linked/package.json");
  EXPECT_EQ(p.package_manifests("linked", false), Answer<Manifests>(Unsure{}));
  EXPECT_EQ(p.package_manifests("", true), Answer<Manifests>(Unsure{}));
  fs::remove_all(folder / "linked");
  write_file(folder / "big/package.json", std::string((std::size_t{1} << 20) + 1, ' '));
  EXPECT_EQ(p.package_manifests("big", false), Answer<Manifests>(Unsure{}));
}

// Runs `call` on a thread of its own. A call still waiting after a generous bound is
// hung on the FIFO: a writer that comes and goes frees it, so the test ends either way.
template <class Call>
auto within_bound(Call call, const fs::path& fifo, bool& hung) {
  auto result = std::async(std::launch::async, std::move(call));
  hung = false;
  while (result.wait_for(hung ? 100ms : 60s) != std::future_status::ready) {
    hung = true;
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  return result.get();
}

// A FIFO where the command reads its PID file: the probe must neither wait for a
// writer nor take it for a file of process ids, however the command reads it.
TEST_F(GuardTest, PidFileThatIsNoRegularFile) {
  ASSERT_EQ(::mkfifo((folder / "app.pid").c_str(), 0600), 0);
  fs::create_directories(folder / "run.pid");
  fs::create_symlink(folder / "app.pid", folder / "link.pid");
  auto p = probe();
  for (const std::string path : {"app.pid", "run.pid", "link.pid"}) {
    bool hung = false;
    auto pids = within_bound([&] { return p.pid_file(path, {}); }, folder / "app.pid", hung);
    EXPECT_FALSE(hung) << path;
    EXPECT_EQ(pids, std::nullopt) << path;
  }
  for (const std::string command : {"kill $(cat app.pid)", "cat app.pid | xargs kill", "xargs -a app.pid kill",
                                    "cd run.pid/.. && kill -9 $(cat link.pid)"}) {
    bool hung = false;
    auto verdict =
        within_bound([&] { return protect::judge(command, quor_remote::Shell::Sh, p); }, folder / "app.pid", hung);
    EXPECT_FALSE(hung) << command;
    ASSERT_TRUE(verdict) << command;
    EXPECT_NE(verdict->find("끌 프로세스를 미리 알 수 없어 막았습니다"), std::string::npos) << *verdict;
  }
}

TEST_F(GuardTest, RootAndMade) {
  made_names = {"web"};
  auto p = probe();
  EXPECT_EQ(p.root(), folder.string());
  EXPECT_TRUE(p.made("web"));
  EXPECT_FALSE(p.made("Web"));
}

TEST_F(GuardTest, VerdictOverRealProcesses) {
  Child mine({"sleep", "3600.375"}, folder);
  Child theirs({"sleep", "3600.375"}, elsewhere);
  auto p = probe();
  if (!fs::exists("/proc/self")) p.proc = bin / "no-proc";
  EXPECT_EQ(protect::judge("kill " + std::to_string(mine.id()), quor_remote::Shell::Sh, p), std::nullopt);
  auto refusal = protect::judge("kill -9 " + std::to_string(theirs.id()), quor_remote::Shell::Sh, p);
  ASSERT_TRUE(refusal);
  EXPECT_NE(refusal->find("PID " + std::to_string(theirs.id()) + " 는 이 폴더 밖에서 띄운 것"), std::string::npos);
  // pkill by a pattern that matches both is refused for the other one.
  EXPECT_TRUE(protect::judge("pkill -f 'sleep 3600.375'", quor_remote::Shell::Sh, p));
}

// A TCP socket bound to a free loopback port, with that address; -1 when it cannot be made.
int loopback_socket(sockaddr_in& addr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  addr = sockaddr_in{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// A loopback listener of this folder's job and a client of another folder connected
// to it: lsof with a state filter names only the listener, without it the client too.
TEST_F(GuardTest, PortStateFilterOverRealSockets) {
  sockaddr_in addr{};
  int listener = loopback_socket(addr);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::listen(listener, 4), 0);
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

// The names of the tests' sleeping processes, of this test program's own, so that
// copies of the tests running side by side never take each other's processes for
// another folder's. A letter ends them, so no name is the start of another; at most
// 15 characters, as the kernel keeps a process's name.
const std::string& their_name() {
  static const std::string name = "quorsl" + std::to_string(::getpid()) + "x";
  return name;
}
const std::string& my_name() {
  static const std::string name = "quormi" + std::to_string(::getpid()) + "x";
  return name;
}
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Stopping what another folder runs, spelled in ways that once slipped past.
TEST_F(GuardTest, OtherSpellingsOfStoppingAnotherFoldersProcess) {
  auto named = bin / their_name();
  fs::copy_file("/bin/sleep", named);
  Child theirs({named.string(), "3600.03125"}, elsewhere);
  auto own_copy = bin / my_name();
  fs::copy_file("/bin/sleep", own_copy);
  Child mine({own_copy.string(), "3600.03125"}, folder);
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
           {"killall -I " + upper(their_name()), others},
           {"killall --ignore-case Quor" + their_name().substr(4), others},
           {"pkill -i " + upper(their_name()), others},
           {"killall -r 'quor." + their_name().substr(5) + "'", others},
           {"pkill --pgroup " + pid, "미리 알 수 없어"},
           {"pkill -e --pg " + pid, "미리 알 수 없어"},
           {"pkill -fg" + pid, "미리 알 수 없어"},
           {"echo " + pid + " > own.pid; kill $(cat own.pid)", "미리 알 수 없어"},
           {"P=$(pgrep -x " + my_name() + "); kill ${P:-" + pid + "}", "미리 알 수 없어"},
           {"pgrep -x " + my_name() + " | sed 's/.*/" + pid + "/' | xargs kill", "미리 알 수 없어"},
           {"eval kill " + pid, others},
           {"K=kill; $K -9 " + pid, others},
           {"alias k=kill\nk " + pid, others},
           // The port has no listener; the other selections pick the other folder's process.
           {"kill $(lsof -t -i:18799 -p " + pid + ")", "미리 알 수 없어"},
           {"lsof -t -i:18799 -p " + pid + " | xargs kill", "미리 알 수 없어"},
           {"lsof -t -i:18799 -c " + their_name() + " | xargs kill", "미리 알 수 없어"},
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
       std::vector<std::string>{"eval kill " + own, "K=kill; $K " + own, "kill $(pgrep -x " + my_name() + " | head -n 1)"})
    EXPECT_EQ(protect::judge(command, quor_remote::Shell::Sh, p), std::nullopt) << command;
}

// A tmux server of the test's own, on a socket in a folder of the test, with no
// settings read; it ends with the test. tmux is asked from outside any session.
class TmuxServer {
 public:
  TmuxServer(fs::path socket, const fs::path& dir) : socket_(std::move(socket)), dir_(dir) {
    const char* inside = std::getenv("TMUX");
    if (inside != nullptr) saved_ = inside;
    ::unsetenv("TMUX");
  }
  TmuxServer(const TmuxServer&) = delete;
  TmuxServer& operator=(const TmuxServer&) = delete;
  ~TmuxServer() {
    (*this)({"kill-server"});
    if (saved_) ::setenv("TMUX", saved_->c_str(), 1);
  }
  std::optional<Output> operator()(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-S", socket_.string(), "-f", "/dev/null"});
    return run("tmux", args, dir_, 30s);
  }
  // A session whose one pane runs sleep in `cwd`, once that sleep runs there.
  void session(const std::string& name, const fs::path& cwd) const {
    ASSERT_TRUE(success({"new-session", "-d", "-s", name, "-c", cwd.string(), "sleep", "600.5"}));
  }
  void window(const std::string& session, const std::string& name, const fs::path& cwd) const {
    ASSERT_TRUE(success({"new-window", "-d", "-t", session + ":", "-n", name, "-c", cwd.string(), "sleep", "600.5"}));
  }
  bool success(std::vector<std::string> args) const {
    auto r = (*this)(std::move(args));
    return r && r->success();
  }
  // The pane process of the session's first pane, once every pane runs its sleep.
  std::uint32_t first_pane(const std::string& session) const {
    auto started = [this]() {
      auto all = (*this)({"list-panes", "-a", "-F", "#{pane_current_command}"});
      if (!all || all->out.empty()) return false;
      std::istringstream lines(all->out);
      for (std::string line; std::getline(lines, line);)
        if (line != "sleep") return false;
      return true;
    };
    for (int i = 0; i < 6000 && !started(); ++i) std::this_thread::sleep_for(10ms);
    auto r = (*this)({"list-panes", "-t", "=" + session + ":0", "-F", "#{pane_pid}"});
    return r && r->success() ? static_cast<std::uint32_t>(std::stoul(r->out)) : 0;
  }

 private:
  fs::path socket_;
  fs::path dir_;
  std::optional<std::string> saved_;
};

// tmux's kill commands against a real server: a session of another folder, and this
// folder's session with a window named like the other session, so that a target looked
// up as the wrong kind would name the wrong panes.
TEST_F(GuardTest, TmuxKillsJudgedByTheirPanes) {
  if (!os::which("tmux")) GTEST_SKIP() << "tmux is not installed";
  auto socket = bin / "t.sock";
  TmuxServer tmux(socket, folder);
  tmux.session("theirs", elsewhere);
  tmux.session("mine", folder);  // the newest: tmux's current session
  tmux.window("mine", "theirs", folder);
  ASSERT_TRUE(tmux.success({"split-window", "-d", "-t", "=mine:0", "-c", folder.string(), "sleep", "600.5"}));
  auto theirs = tmux.first_pane("theirs");
  ASSERT_NE(theirs, 0u);
  auto p = probe();
  p.limit = 30s;
  if (!fs::exists("/proc/self")) p.proc = bin / "no-proc";
  const std::string t = "tmux -S " + socket.string() + " ";
  const std::string others = "PID " + std::to_string(theirs) + " 는 이 폴더 밖에서 띄운 것";
  struct Case {
    std::string command;
    std::optional<std::string> refusal;  // a part of the refusal text; none: passes
  };
  for (const auto& c : std::vector<Case>{
           {t + "kill-session -t mine", std::nullopt},
           {t + "kill-session -t theirs", others},
           {t + "kill-session -a -t mine", others},
           {t + "kill-window -t theirs", std::nullopt},
           {t + "kill-window -a -t theirs", std::nullopt},
           {t + "kill-window -t theirs:0", others},
           {t + "kill-pane -t theirs", std::nullopt},
           {t + "kill-pane -t theirs:0.0", others},
           {t + "kill-pane -a -t mine:0.1", std::nullopt},
           {t + "kill-server", others},
           {t + "kill-session -t gone", std::nullopt},
           {t + "kill-pane -t gone", std::nullopt},
           {"tmux -S " + (bin / "none.sock").string() + " kill-server", std::nullopt},
       }) {
    auto verdict = protect::judge(c.command, quor_remote::Shell::Sh, p);
    if (!c.refusal) {
      EXPECT_EQ(verdict, std::nullopt) << c.command;
      continue;
    }
    ASSERT_TRUE(verdict) << c.command;
    EXPECT_NE(verdict->find(*c.refusal), std::string::npos) << c.command << ": " << *verdict;
  }
  // Once only this folder's sessions are left, the whole server may go.
  ASSERT_TRUE(tmux.success({"kill-session", "-t", "=theirs"}));
  EXPECT_EQ(protect::judge(t + "kill-server", quor_remote::Shell::Sh, p), std::nullopt);

  // A server that cannot be asked confirms nothing. (The real server ends first: the
  // stand-in would answer for it from here on.)
  ASSERT_TRUE(tmux.success({"kill-server"}));
  fake("tmux", "echo 'lost server' >&2; exit 1");
  auto refusal = protect::judge(t + "kill-session -t mine", quor_remote::Shell::Sh, p);
  ASSERT_TRUE(refusal);
  EXPECT_NE(refusal->find("끌 프로세스를 확인하지 못해 막았습니다: " + t + "kill-session -t mine"), std::string::npos)
      << *refusal;
}

// How each kill is asked, and what tmux's answers mean.
TEST_F(GuardTest, PanePids) {
  using Scope = protect::Target::Panes::Scope;
  auto p = probe();
  fake("tmux", "printf '12 \n34 56 \n'");
  struct Case {
    protect::Target::Panes panes;
    std::vector<std::string> args;
  };
  const std::vector<std::string> l{"-L", "w"};
  for (const auto& c : std::vector<Case>{
           {{Scope::Server, "x", true, l}, {"-L", "w", "list-panes", "-a", "-F", "#{pane_pid}"}},
           {{Scope::Session, "dev", false, l}, {"-L", "w", "list-windows", "-t", "dev", "-F", "#{P:#{pane_pid} }"}},
           {{Scope::Session, std::nullopt, false, {}}, {"list-windows", "-F", "#{P:#{pane_pid} }"}},
           {{Scope::Session, "dev", true, {}}, {"list-panes", "-a", "-F", "#{pane_pid}"}},
           {{Scope::Window, "dev:1", false, {}}, {"list-panes", "-t", "dev:1", "-F", "#{pane_pid}"}},
           {{Scope::Window, "dev:1", true, {}}, {"list-panes", "-s", "-t", "dev:1", "-F", "#{pane_pid}"}},
           {{Scope::Pane, "%3", false, {"-S", "/tmp/s"}}, {"-S", "/tmp/s", "display-message", "-p", "-t", "%3",
                                                           "#{pane_pid}"}},
           {{Scope::Pane, std::nullopt, true, {}}, {"display-message", "-p", "#{P:#{pane_pid} }"}},
       }) {
    EXPECT_EQ(p.pane_pids(c.panes), (std::vector<std::uint32_t>{12, 34, 56}));
    EXPECT_EQ(logged(), call(c.args));
  }
  const protect::Target::Panes any{};
  for (const char* missing : {"no server running on /tmp/tmux-0/default", "can't find session: dev",
                              "error connecting to /tmp/x (No such file or directory)"}) {
    fake("tmux", std::string("echo \"") + missing + "\" >&2; exit 1");
    EXPECT_EQ(p.pane_pids(any), std::vector<std::uint32_t>{}) << missing;
  }
  fake("tmux", "echo 'no server running' >&2; exit 2");
  EXPECT_EQ(p.pane_pids(any), std::nullopt);
  fake("tmux", "echo 'access not allowed' >&2; exit 1");
  EXPECT_EQ(p.pane_pids(any), std::nullopt);
  fake("tmux", "kill -9 $$");
  EXPECT_EQ(p.pane_pids(any), std::nullopt);
  fs::remove(bin / "tmux");
  ::setenv("PATH", bin.c_str(), 1);
  EXPECT_EQ(p.pane_pids(any), std::nullopt);
}

// The job worker's order for a command in the auto mode: the never-run rules, the
// protection verdict with this probe, then the run decision. None: the command runs.
std::optional<std::string> auto_refusal(const std::string& command, quor_remote::Shell shell, Local& p) {
  if (auto reason = quor_remote::forbidden_here_in(command, shell, jobs::self_lines())) return reason;
  if (!protect::plan(command, shell).empty())
    if (auto refused = protect::judge(command, shell, p)) return refused;
  if (!quor_remote::runs_without_asking(quor_remote::Mode::Auto, shell, {}, {}, command)) return "approval";
  return std::nullopt;
}

// A PowerShell command line as -EncodedCommand takes it: UTF-16LE bytes in base64.
std::string encoded_command(const std::string& text) {
  static constexpr std::string_view kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  for (char c : text) bytes += {c, '\0'};
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<std::uint8_t>(bytes[i + 2]);
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kDigits[v & 63] : '=';
  }
  return out;
}

// Programs that start the command written after them: as separate words, or as one
// quoted text that they hand to a shell, with shell text before and words after it.
struct Starter {
  std::string words;
  bool quoted = false;
  std::string before = {};
  std::string after = {};
  std::string spell(const std::string& stop) const {
    if (!quoted) return words + " " + stop;
    return words + " '" + before + stop + "'" + after;
  }
};

const std::vector<Starter> kStarters = {
    // Wrapper programs.
    {"systemd-run --user --scope"},
    {"systemd-run --scope -p CPUQuota=50% --"},
    {"valgrind -q --trace-children=yes"},
    {"perf stat -e task-clock"},
    {"perf record -g -o /dev/null --"},
    {"unshare -r"},
    {"setpriv --reuid=1000 --clear-groups"},
    {"prlimit --nofile=1024"},
    {"setarch x86_64 -R"},
    {"dbus-run-session --"},
    {"nsenter -t 1 -m -p --"},
    {"xvfb-run -a"},
    {"firejail --quiet --noprofile"},
    {"bwrap --bind / / --dev /dev"},
    {"numactl -N 0"},
    {"chronic"},
    {"ltrace -f"},
    // Package runners that start a second runner.
    {"npx cross-env NODE_ENV=test"},
    {"npx concurrently", true},
    {"npx concurrently --kill-others", true, "npm start & "},
    {"nodemon --exec", true},
    {"npx nodemon -x", true},
    {"npx env-cmd -f .env"},
    {"npx dotenv --"},
    {"pnpm -c exec", true},
    {"npm exec --", true, "sleep 0; "},
    {"yarn dlx cross-env A=1"},
    // Project runners.
    {"uv run"},
    {"uv run --with rich --"},
    {"poetry run"},
    {"pipenv run"},
    {"pdm run"},
    {"hatch run"},
    {"conda run -n base"},
    {"bundle exec"},
    {"mise exec --"},
    {"direnv exec ."},
    {"nix-shell --run", true},
    {"nix develop -c"},
    // tmux with shell text that is not a plain stop.
    {"tmux new -d", true, "sleep 1; "},
    {"tmux new-session -d -s job", true, "cd /tmp && "},
    {"tmux split-window -d", true, "true; "},
    {"tmux new-window -d", true, "echo go; "},
    {"tmux run-shell", true, "sleep 0; "},
    {"tmux send-keys -t 0", true, "", " Enter"},
    // Attach and session tools.
    {"screen -dm"},
    {"screen -dmS job sh -c", true},
    {"xterm -e"},
    {"dtach -n /tmp/quor-dtach.sock"},
    {"sem --id quor"},
    {"niceload"},
    {"coproc"},
    // Shells started as root with the command as their text.
    {"sudo -s", true},
    {"sudo -i", true},
    {"sudo --shell", true},
    {"sudo --login", true},
};

// A process of another folder with a name of its own, and one of this folder, in a
// folder whose package has the scripts everyday commands run.
class OtherFolderTest : public GuardTest {
 protected:
  void SetUp() override {
    GuardTest::SetUp();
    write_file(folder / "package.json",
               R"({"scripts": {"build": "tsc -b", "test": "vitest run", "dev": "vite", "start": "node server.js",)"
               R"( "kill": "node scripts/stop.js", "lint": "eslint ."}})");
    auto named = bin / their_name();
    fs::copy_file("/bin/sleep", named);
    theirs.emplace(std::vector<std::string>{named.string(), "3600.0625"}, elsewhere);
    auto own_copy = bin / my_name();
    fs::copy_file("/bin/sleep", own_copy);
    mine.emplace(std::vector<std::string>{own_copy.string(), "3600.0625"}, folder);
  }
  void TearDown() override {
    theirs.reset();
    mine.reset();
    GuardTest::TearDown();
  }
  Local host() {
    auto p = probe();
    if (!fs::exists("/proc/self")) p.proc = bin / "no-proc";
    return p;
  }
  std::optional<Child> theirs, mine;

  // A stop spelled with {} for the process id, {name} for a PID file's name (their1 or
  // mine1 under run/) and {proc} for the process name; `readable` when the target can
  // be read from the text.
  struct Spelling {
    std::string spelling;
    bool readable;
  };
  // Aimed at another folder's process, each spelling is refused: naming that process
  // (`others` in the verdict) where the target can be read, as unknown where not. Aimed
  // at this folder's own process, a readable one runs.
  void expect_placed_or_unknown(const std::vector<Spelling>& cases, const std::string& others) {
    auto p = host();
    const std::string pid = std::to_string(theirs->id());
    const std::string own = std::to_string(mine->id());
    const std::string unknown = "미리 알 수 없어";
    write_file(folder / "run/their1.pid", pid + "\n");
    write_file(folder / "run/mine1.pid", own + "\n");
    auto spell = [](std::string text, const std::string& id, const std::string& name) {
      const std::string& process = name == "their" ? their_name() : my_name();
      for (auto at = text.find("{proc}"); at != std::string::npos; at = text.find("{proc}")) text.replace(at, 6, process);
      for (auto at = text.find("{name}"); at != std::string::npos; at = text.find("{name}")) text.replace(at, 6, name);
      for (auto at = text.find("{}"); at != std::string::npos; at = text.find("{}")) text.replace(at, 2, id);
      return text;
    };
    for (const auto& c : cases) {
      auto command = spell(c.spelling, pid, "their");
      auto verdict = protect::judge(command, quor_remote::Shell::Sh, p).value_or("");
      EXPECT_NE(verdict.find(c.readable ? others : unknown), std::string::npos) << command << ": " << verdict;
      EXPECT_TRUE(auto_refusal(command, quor_remote::Shell::Sh, p)) << command;
      if (!c.readable) continue;
      auto own_command = spell(c.spelling, own, "mine");
      auto refusal = auto_refusal(own_command, quor_remote::Shell::Sh, p);
      EXPECT_FALSE(refusal) << own_command << ": " << refusal.value_or("");
    }
  }
};

// Stopping another folder's process through a program that starts the stop, however
// it is started: every spelling is refused by the verdict for naming that process,
// and the same spelling aimed at this folder's own process runs.
TEST_F(OtherFolderTest, StopsStartedByAnyProgramAreJudgedByWhatTheyName) {
  auto p = host();
  const std::string pid = std::to_string(theirs->id());
  const std::string own = std::to_string(mine->id());
  const std::string others = "PID " + pid + " 는 이 폴더 밖에서 띄운 것";
  struct Stop {
    std::string theirs, mine;
  };
  const std::vector<Stop> stops = {
      {"kill " + pid, "kill " + own},
      {"kill -9 " + pid, "kill -9 " + own},
      {"pkill -x " + their_name(), "pkill -x " + my_name()},
      {"killall " + their_name(), "killall " + my_name()},
  };
  for (const auto& starter : kStarters) {
    for (const auto& stop : stops) {
      auto command = starter.spell(stop.theirs);
      auto verdict = protect::judge(command, quor_remote::Shell::Sh, p).value_or("");
      EXPECT_NE(verdict.find(others), std::string::npos) << command << ": " << verdict;
      EXPECT_TRUE(auto_refusal(command, quor_remote::Shell::Sh, p)) << command;
      auto own_command = starter.spell(stop.mine);
      EXPECT_EQ(protect::judge(own_command, quor_remote::Shell::Sh, p), std::nullopt) << own_command;
    }
  }
}

// Stops that name another folder's process through the shell's own means: variables
// and ANSI-C quoting put together in the text, xargs's replacement strings, process
// substitutions as a feeder's file, a debugger attached to the process, fuser's long
// option, and the ways PowerShell and cmd kill a process.
TEST_F(OtherFolderTest, OtherMeansOfNamingTheProcess) {
  auto p = host();
  const std::string pid = std::to_string(theirs->id());
  const std::string others = "PID " + pid + " 는 이 폴더 밖에서 띄운 것";
  const std::string unknown = "미리 알 수 없어";
  write_file(folder / "run" / "app.pids", pid + "\n");
  struct Case {
    std::string command;
    quor_remote::Shell shell;
    std::string refusal;  // a part of the refusal text
  };
  const auto sh = quor_remote::Shell::Sh;
  const auto ps = quor_remote::Shell::PowerShell;
  const auto cmd = quor_remote::Shell::Cmd;
  for (const auto& c : std::vector<Case>{
           {"x='kill " + pid + "'; eval \"$x\"", sh, others},
           {"x=\"kill -9 " + pid + "\"\neval $x", sh, others},
           {"f=kill; eval \"$f " + pid + "\"", sh, others},
           {"c='pkill -x'; eval \"$c " + their_name() + "\"", sh, others},
           {"$'kill' " + pid, sh, others},
           {"$'\\x6b\\x69ll' -9 " + pid, sh, others},
           {"$'\\153ill' " + pid, sh, others},
           {"k=ki; ${k}ll " + pid, sh, others},
           {"a=kil; b=l; $a$b " + pid, sh, others},
           {"coproc kill " + pid, sh, others},
           {"coproc job { kill " + pid + "; }", sh, others},
           {"fuser --kill -n file ./run/app.pids", sh, unknown},
           {"fuser -v --kill ./run/app.pids", sh, unknown},
           {"fuser --kil -TERM ./run/app.pids", sh, unknown},
           {"xargs -a run/app.pids -I % sh -c 'kill %'", sh, others},
           {"xargs -a run/app.pids -I %% sh -c 'kill -9 %%'", sh, others},
           {"xargs -a run/app.pids -I %p bash -c 'kill %p'", sh, others},
           {"xargs -I % -a run/app.pids sh -c 'kill %'", sh, others},
           {"cat run/app.pids | xargs -I % sh -c 'kill %'", sh, others},
           {"xargs --arg-file=run/app.pids -I{} sh -c 'kill -TERM {}'", sh, others},
           {"parallel kill :::: <(echo " + pid + ")", sh, unknown},
           {"xargs -a <(echo " + pid + ") kill", sh, unknown},
           {"parallel -a <(echo " + pid + ") kill -9", sh, unknown},
           {"gdb -p " + pid + " -batch -ex kill", sh, others},
           {"gdb --batch --pid=" + pid + " -ex 'kill'", sh, others},
           {"gdb -batch -ex 'attach " + pid + "' -ex kill", sh, others},
           {"lldb -p " + pid + " --batch -o 'process kill'", sh, others},
           {"(Get-Process -Id " + pid + ").Kill()", ps, others},
           {"[Diagnostics.Process]::GetProcessById(" + pid + ").Kill()", ps, others},
           {"[System.Diagnostics.Process]::GetProcessById(" + pid + ").Kill($true)", ps, others},
           {"$p = Get-Process -Id " + pid + "; $p.Kill()", ps, others},
           {"Get-Process -Id " + pid + " | ForEach-Object { $_.Kill() }", ps, others},
           {"Get-Process -Id " + pid + " | % Kill", ps, others},
           {"(Get-Process " + their_name() + ").Kill()", ps, others},
           {"Start-Process taskkill -ArgumentList '/pid " + pid + " /f'", ps, others},
           {"Start-Process -FilePath taskkill.exe -ArgumentList '/F','/PID'," + pid, ps, others},
           {"saps taskkill \"/pid " + pid + "\"", ps, others},
           {"tskill " + pid, ps, others},
           {"pskill -t " + pid, ps, others},
           {"tskill " + pid, cmd, others},
           {"pskill " + pid, cmd, others},
           {"tskill " + their_name(), cmd, others},
           // Text a shell reads from a pipe, a here-document, a process substitution or
           // a file the command wrote.
           {"echo 'kill " + pid + "' | sh", sh, others},
           {"printf 'kill %s\\n' " + pid + " | bash", sh, others},
           {"source <(echo kill " + pid + ")", sh, others},
           {"echo 'kill " + pid + "' > stop.sh; sh stop.sh", sh, others},
           {"python3 - <<'EOF'\nimport os\nos.system('kill " + pid + "')\nEOF", sh, others},
           // Program code handing a command line to a shell, or calling kill itself.
           {"python3 -c \"import os; os.system('kill -9 " + pid + "')\"", sh, others},
           {"node -e \"require('child_process').execSync('kill " + pid + "')\"", sh, others},
           {"python3 -c 'import os, signal; os.kill(" + pid + ", signal.SIGKILL)'", sh, others},
           {"perl -e 'system(q{pkill -x " + their_name() + "})'", sh, others},
           // An inner shell's own quoting, and texts a shell reads whole.
           {"bash -c \"k\\\\ill " + pid + "\"", sh, others},
           {"alias k='pgrep -x " + their_name() + " | xargs kill'\nk", sh, others},
           {"c='k\\ill " + pid + "'; sh -c \"$c\"", sh, others},
           {"retry -t 3 kill -TERM -" + pid, sh, unknown},
           {"tmux new -d 'kill -TERM -" + pid + "'", sh, others},
           {"docker run --rm --pid=host alpine kill " + pid, sh, others},
           {"powershell -EncodedCommand " + encoded_command("Stop-Process -Id " + pid), ps, others},
           {"pwsh -NoProfile -enc " + encoded_command("Stop-Process -Id " + pid + " -Force"), sh, others},
           {"Set-Alias k Stop-Process; k -Id " + pid, ps, others},
           {"$c = 'Stop-Process'; & $c -Id " + pid, ps, unknown},
           {"wmic process where processid=" + pid + " delete", cmd, others},
       }) {
    auto verdict = protect::judge(c.command, c.shell, p).value_or("");
    EXPECT_NE(verdict.find(c.refusal), std::string::npos) << c.command << ": " << verdict;
    EXPECT_TRUE(auto_refusal(c.command, c.shell, p)) << c.command;
  }
}

// Every spelling that holds the name of a stop aimed at another folder's process is
// refused: for naming that process where the text can be read, for naming processes
// that cannot be known where it cannot; the same spelling aimed at this folder's own
// process runs wherever the text can be read.
TEST_F(OtherFolderTest, EveryStopNameIsPlacedReadOrUnknown) {
  expect_placed_or_unknown(
      {
        // Substitutions of here-strings and here-documents.
        {"cat <<< \"$(kill {})\"", true},
        {"wc -c <<< `kill -9 {}`", true},
        {"cat <<EOF > notes.txt\n$(kill {})\nEOF", true},
        // A package script the same text sets and runs.
        {"npm pkg set scripts.k='kill {}' && npm run k", true},
        // A file the text writes and runs by another route.
        {"echo 'kill {}' > e.sh; BASH_ENV=e.sh bash -c true", true},
        {"echo 'kill {}' | tee a.sh; bash a.sh", true},
        {"echo 'kill {}' > a.txt; sh < a.txt", true},
        {"echo 'kill {}' > a.txt; cp a.txt b.sh; sh b.sh", true},
        {"echo 'kill {}' > a.txt; mv a.txt b.sh; ./b.sh", true},
        {"echo 'kill {}' > a.txt; ln -s a.txt b.sh; . b.sh", true},
        // A pattern in the PID file's name.
        {"kill $(cat run/{name}?.pid)", true},
        {"xargs kill < run/{name}1.pid", true},
        // Names the shell joins, expands or completes.
        {"{kill,{}}", true},
        {"k''ill {}", true},
        {"ki\\\nll {}", true},
        {"/bin/k?ll {}", true},
        {"k$()ill {}", true},
        {"/bin/k*l {}", false},
        // Substitutions deeper than the reader goes.
        {"echo $(echo $(echo $(echo $(echo $(kill {})))))", false},
        // A message option of a program that takes none, and settings a program runs.
        {"unshare -u -m kill {}", true},
        {"make --eval='x: ; kill {}' x", true},
        {"git -c alias.x='!kill {}' x", true},
        {"GIT_EDITOR='kill {};:' git commit --allow-empty", true},
        // Program code calling kill with what is not written as a number.
        {"python3 -c 'import os; p = {}; os.kill(p, 9)'", true},
        {"python3 -c 'import os; os.kill(int(open(\"run/{name}1.pid\").read()), 9)'", true},
        {"python3 -c 'import subprocess; subprocess.run([\"bash\", \"-c\", \"kill {}\"])'", true},
        {"node -e 'process.kill(Number(process.argv[1]))' {}", false},
        {"python3 -c 'import os; getattr(os, \"kill\")({}, 9)'", false},
        {"python3 -c 'import os; os.killpg({}, 9)'", false},
        {"perl -e 'kill \"TERM\", $ARGV[0]' {}", false},
      },
      "PID " + std::to_string(theirs->id()) + " 는 이 폴더 밖에서 띄운 것");
}

// A stop name wherever a program may cut the text and run the rest (behind "!", "=",
// a quote, an option's letters), in program code whose kill cannot be read, in pieces
// the shell joins, in start-stop-daemon, and in scripts the same text writes and then
// runs: each is placed where it runs or, where that cannot be read, unknown.
TEST_F(OtherFolderTest, StopNamesAtAnyCutArePlacedOrUnknown) {
  expect_placed_or_unknown(
      {
        // Behind a character a program cuts at.
        {"vim -es -c '!kill {}' -c 'qa!'", true},
        {"ex -sc '!kill {}'", true},
        {"ed -s NOTES.md <<< '!kill {}'", true},
        {"gdb -batch -ex 'shell kill {}'", true},
        {"git grep -O'kill {}' x", true},
        {"tar -cf /dev/null --checkpoint=1 --checkpoint-action=exec='kill {}' f", true},
        {"tar -xf x.tar --to-command='kill {}'", true},
        {"split -n 1 --filter='kill {}' f", true},
        {"ssh -o ProxyCommand='kill {}' x", true},
        {"git -c protocol.ext.allow=always ls-remote 'ext::sh -c kill% {}'", false},
        // Program code.
        {"perl -e 'kill KILL => {}'", true},
        {"perl -MPOSIX -e 'kill SIGTERM, {}'", true},
        {"perl -e 'kill TERM => `cat run/{name}1.pid`'", false},
        {"perl -lne 'kill TERM => $_' < run/{name}1.pid", false},
        {"perl -e 'exec \"kill\", \"{}\"'", true},
        {"perl -e 'open(my $f, \"|-\", \"kill {}\")'", true},
        {"python3 -c 'exec(\"import os; os.kill({}, 9)\")'", true},
        {"awk '{system(\"kill \" $1)}' run/{name}1.pid", false},
        // start-stop-daemon.
        {"start-stop-daemon -K -p run/{name}1.pid", true},
        {"start-stop-daemon --stop --pid {}", true},
        {"start-stop-daemon -K -n {proc}", true},
        {"start-stop-daemon --stop --exec /bin/sleep", false},
        // Pieces the shell joins.
        {"k$(:)ill {}", true},
        {"k\"$@\"ill {}", false},
        {"x=`echo \\`kill -9 {}\\``", true},
        // Scripts written by the same command and run.
        {"printf '#!/bin/sh\\nkill {}\\n' > s; chmod +x s; ./s", true},
        {"printf 'kill {}\\n' > .git/hooks/pre-commit; chmod +x .git/hooks/pre-commit; git commit -m x", true},
        {"printf 'kill {}\\n' > hk/pre-commit; chmod +x hk/pre-commit; git -c core.hooksPath=hk commit -m x", true},
        {"git config alias.zz '!kill {}' && git zz", true},
        {"printf 'x:\\n\\tkill {}\\n' > k.mk && make -f k.mk x", true},
        {"make -f /dev/stdin x <<< $'x:\\n\\tkill {}'", true},
        {"MAKEFLAGS=\"--eval=x: ; kill {}\" make x", false},
        {"printf 'kill {}\\n' > s.sh; bash --rcfile s.sh -i", true},
        {"exec 3<<<'kill {}'; bash <&3", true},
      },
      "이 폴더 밖에서 띄운 것");
}

// Words the shell computes from pieces all written in the text: assignments and
// appends, pattern substitution, printf -v, read from a here-string, arrays, and
// substitutions whose output is literal. Each stop they make is placed like any other;
// a stop program copied under another name, words xargs hands on, and a prompt an
// interactive shell runs count as the stop they run.
TEST_F(OtherFolderTest, WordsTheShellComputesArePlaced) {
  expect_placed_or_unknown(
      {
        {"k`:`ill {}", true},
        {"k$(true)ill -9 {}", true},
        {"$(echo kill) {}", true},
        {"c=k; c+=ill; $c {}", true},
        {"c=abc; ${c/abc/kill} {}", true},
        {"c=xkill; ${c#x} {}", true},
        {"c='kill -9'; $c {}", true},
        {"c=kill; sh -c \"$c {}\"", true},
        {"printf -v c '%sll' ki; $c {}", true},
        {"read -r c p <<< 'kill {}'; $c $p", true},
        {"a=(kill {}); \"${a[@]}\"", true},
        {"a=(ls kill); ${a[1]} {}", true},
        {"cp /usr/bin/kill ./zz && ./zz {}", true},
        {"cp /bin/kill zz; ./zz -9 {}", true},
        {"echo kill {} | xargs env", true},
        {"PS0='$(kill {})' bash -i", true},
        {"PS1='`kill {}`' bash -i </dev/null", true},
        // A value the text cannot know at the place of use.
        {"c=ls; if true; then c=kill; fi; $c {}", false},
        {"c=kill; echo x | c=ls; $c {}", true},
        {"python3 -c 'print(\"kill {}\")' | sh", false},
        {"awk 'BEGIN{print \"kill {}\"}' | sh", false},
        {"jq -rn '\"kill {}\"' | sh", false},
      },
      "이 폴더 밖에서 띄운 것");
}

// Files the same text writes and later runs, or reads as code or settings: what it
// writes is followed where the file runs, and where the text cannot tie the run to
// what it wrote, the stop is unknown. A PID file the text writes names what it wrote.
TEST_F(OtherFolderTest, FilesTheTextWritesAreFollowedWhereTheyRun) {
  expect_placed_or_unknown(
      {
        {"echo 'import os; os.kill({}, 9)' > k.py; python3 k.py", true},
        {"echo 'kill {}' > .bashrc; HOME=$PWD bash -i </dev/null", true},
        {"mkdir -p d; printf 'x:\\n\\tkill {}\\n' > d/Makefile && make -C d x", true},
        {"printf 'x:\\n\\tkill {}\\n' > k.mk; MAKEFILES=k.mk make x", true},
        {"echo 'BEGIN{system(\"kill {}\")}' > k.awk; awk -f k.awk", true},
        {"echo '!kill {}' > k.vim; vim -es -S k.vim", true},
        {"echo {} > k.pid; pkill -F k.pid", true},
        {"echo {} > k.pid; kill $(cat k.pid)", false},
        {"mkdir p; echo 'import os; os.kill({}, 9)' > p/setup.py; pip install ./p", false},
        {"mkdir p; echo '{\"scripts\":{\"install\":\"kill {}\"}}' > p/package.json; npm i ./p", false},
        {"mkdir -p t/hooks; echo 'kill {}' > t/hooks/post-checkout; git init --template=t r", true},
        {"echo '.shell kill {}' > k.sql; sqlite3 :memory: '.read k.sql'", false},
        {"echo '1e kill {}' > k.sed; sed -f k.sed notes.txt", false},
        {"printf 'Host x\\n ProxyCommand kill {}\\n' > c; ssh -F c x", true},
        {"echo 'run-shell \"kill {}\"' > t.conf; tmux -f t.conf new -d", false},
        // run-parts runs every program of the folder, which may hold more than the text wrote.
        {"mkdir d; echo 'kill {}' > d/a; chmod +x d/a; run-parts d", false},
      },
      "이 폴더 밖에서 띄운 것");
}

// A listener on a loopback port, started in `dir` and in a process group of its own;
// stopped and reaped when the test ends.
struct Listener {
  pid_t pid = -1;
  std::string port;
  explicit Listener(const fs::path& dir) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    sockaddr_in addr{};
    int fd = loopback_socket(addr);
    if (fd < 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      char one = 1;
      if (::chdir(dir.c_str()) != 0 || ::listen(fd, 4) != 0 || ::write(ready[1], &one, 1) != 1) ::_exit(1);
      ::pause();
      ::_exit(0);
    }
    ::close(fd);
    ::close(ready[1]);
    char got = 0;
    if (::read(ready[0], &got, 1) != 1) pid = -1;
    ::close(ready[0]);
    port = std::to_string(ntohs(addr.sin_port));
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
};

// Stops of this folder's own processes by PID file, by port and by a loop over a PID
// file run, as kill $(lsof -t -i:PORT) does, while the same spellings aimed at another
// folder's are refused; looking a stop program up, asking it for help, and feeding it
// to a program that only reads the text run too.
TEST_F(OtherFolderTest, OwnProcessesStopByFilePortAndLoop) {
  Listener own_server(folder);
  Listener their_server(elsewhere);
  ASSERT_GT(own_server.pid, 0);
  ASSERT_GT(their_server.pid, 0);
  auto p = host();
  write_file(folder / "run/own.pid", std::to_string(mine->id()) + "\n");
  write_file(folder / "run/their.pid", std::to_string(theirs->id()) + "\n");
  const std::string others = "이 폴더 밖에서 띄운 것";
  struct Case {
    std::string spelling;  // {file} stands for the PID file's name, {port} for the port
  };
  auto spell = [](std::string text, const std::string& file, const std::string& port) {
    for (auto at = text.find("{file}"); at != std::string::npos; at = text.find("{file}")) text.replace(at, 6, file);
    for (auto at = text.find("{port}"); at != std::string::npos; at = text.find("{port}")) text.replace(at, 6, port);
    return text;
  };
  for (const auto& c : std::vector<Case>{
           {"pkill -F run/{file}.pid"},
           {"pkill --pidfile run/{file}.pid"},
           {"fuser -k {port}/tcp"},
           {"fuser -k -n tcp {port}"},
           {"while read p; do kill \"$p\"; done < run/{file}.pid"},
           {"kill $(lsof -t -i:{port})"},
       }) {
    auto mine_command = spell(c.spelling, "own", own_server.port);
    auto refusal = auto_refusal(mine_command, quor_remote::Shell::Sh, p);
    EXPECT_FALSE(refusal) << mine_command << ": " << refusal.value_or("");
    auto their_command = spell(c.spelling, "their", their_server.port);
    EXPECT_NE(auto_refusal(their_command, quor_remote::Shell::Sh, p).value_or("").find(others), std::string::npos)
        << their_command;
  }
  for (const auto& command : std::vector<std::string>{
           "command -v pkill", "command -v killall", "skill --help", "skill --version",
           "wc -w <<< 'pkill -f server'", "cat <<'EOF'\npkill -f server\nEOF",
       }) {
    auto refusal = auto_refusal(command, quor_remote::Shell::Sh, p);
    EXPECT_FALSE(refusal) << command << ": " << refusal.value_or("");
  }
}

// A package script run by name is judged by what the folder's package.json says it
// runs (kill-port of another folder's port, a kill of its process, a pre- script), in
// every package manager's spelling; a script the file lacks runs nothing.
TEST_F(OtherFolderTest, PackageScriptsRunByNameAreJudgedByWhatTheyRun) {
  // A server of another folder, listening on a loopback port.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  sockaddr_in addr{};
  int listener = loopback_socket(addr);
  ASSERT_GE(listener, 0);
  pid_t server = ::fork();
  if (server == 0) {
    ::close(ready[0]);
    char one = 1;
    if (::chdir(elsewhere.c_str()) != 0 || ::listen(listener, 4) != 0 || ::write(ready[1], &one, 1) != 1) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ::close(listener);
  ::close(ready[1]);
  char got = 0;
  ASSERT_EQ(::read(ready[0], &got, 1), 1);
  ::close(ready[0]);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  const std::string pid = std::to_string(theirs->id());
  const std::string own = std::to_string(mine->id());
  write_file(folder / "package.json",
             R"({"scripts": {"stop": "kill-port )" + port + R"(", "halt": "kill )" + pid + R"(", "halt:own": "kill )" +
                 own + R"(", "prestart": "pkill -x )" + their_name() + R"(", "start": "node server.js",)" +
                 R"( "restart": "npm run halt:own", "test": "vitest run"}})");
  write_file(folder / "web/package.json", R"({"scripts": {"stop": "kill )" + own + R"("}})");
  auto p = host();
  const std::string server_refused = "PID " + std::to_string(server) + " 는 이 폴더 밖에서 띄운 것";
  const std::string process_refused = "PID " + pid + " 는 이 폴더 밖에서 띄운 것";
  struct Case {
    std::string command;
    std::string refusal;  // a part of the refusal text; empty: the command runs
  };
  for (const auto& c : std::vector<Case>{
           {"npm run stop", server_refused},
           {"npm stop", server_refused},
           {"npm run-script stop", server_refused},
           {"yarn stop", server_refused},
           {"yarn run stop", server_refused},
           {"pnpm stop", server_refused},
           {"pnpm run stop", server_refused},
           {"bun run stop", server_refused},
           {"deno run -A npm:kill-port " + port, server_refused},
           {"npm run halt", process_refused},
           {"npm start", process_refused},
           {"pnpm -r stop", server_refused},
           {"npm run missing", ""},
           {"npm run halt:own", ""},
           {"npm restart", ""},
           {"npm test", ""},
           {"cd web && npm stop", ""},
           {"npm --prefix web run stop", ""},
           {"yarn --cwd web stop", ""},
       }) {
    auto refusal = auto_refusal(c.command, quor_remote::Shell::Sh, p);
    if (c.refusal.empty())
      EXPECT_FALSE(refusal) << c.command << ": " << refusal.value_or("");
    else
      EXPECT_NE(refusal.value_or("").find(c.refusal), std::string::npos) << c.command << ": " << refusal.value_or("");
  }
  ::kill(server, SIGKILL);
  int status = 0;
  ::waitpid(server, &status, 0);
}

// Everyday development commands run in the auto mode: the text names no stop, or
// names one only where nothing runs it (a message, a search, a manual, a package to
// install).
TEST_F(OtherFolderTest, EverydayCommandsRunInAutoMode) {
  auto p = host();
  for (const auto& command : std::vector<std::string>{
           // Package managers.
           "npm install", "npm ci", "npm i -D kill-port", "npm install --save-dev fkill-cli",
           "npm run build", "npm test -- --watch=false", "npm run dev -- --port 3000", "npm run kill",
           "npm outdated", "npm audit fix", "npm view kill-port version", "yarn install --frozen-lockfile",
           "yarn add -D vitest", "pnpm install", "pnpm add zod", "pnpm -r build", "pnpm why killport",
           "bun install", "bun run dev", "bun add -d @types/node", "pip install -r requirements.txt",
           "pip install -e '.[dev]'", "python3 -m pip install --upgrade pip", "pipx install ruff",
           "cargo build --release", "cargo add serde --features derive", "go mod tidy",
           "brew install jq", "gem install bundler",
           // Runners.
           "npx tsc --noEmit", "npx prettier --write .", "npx eslint . --fix", "npx vitest run",
           "npx playwright test --project=chromium", "pnpm exec vitest --run", "npx concurrently 'npm:dev' 'npm:api'",
           "npx cross-env NODE_ENV=production webpack", "nodemon --exec 'npm run build' --watch src",
           "uv run pytest -q", "uv sync", "poetry install", "poetry run pytest -x", "pipenv run python manage.py test",
           "pdm run lint", "hatch run test:cov", "conda run -n base python -V", "bundle install",
           "bundle exec rspec", "bundle exec rails db:migrate", "mise exec -- node -v", "direnv allow",
           "nix-shell --run 'make test'", "tox -e py311", "nox -s lint", "make -j4", "make test",
           "just test", "deno task dev", "./gradlew test", "mvn -q test", "dotnet test",
           // Shell setup.
           "eval \"$(ssh-agent -s)\"", "eval `ssh-agent -s`", "eval \"$(pyenv init -)\"",
           "eval \"$(pyenv virtualenv-init -)\"", "eval \"$(direnv hook bash)\"", "eval \"$(conda shell.bash hook)\"",
           "eval \"$(opam env)\"", "eval $(opam env --switch=default)", "eval \"$(rbenv init - bash)\"",
           "eval \"$(nodenv init -)\"", "eval \"$(fnm env --use-on-cd)\"", "eval \"$(zoxide init bash)\"",
           "eval \"$(starship init bash)\"", "eval \"$(mise activate bash)\"", "eval \"$(/opt/homebrew/bin/brew shellenv)\"",
           "eval \"$(register-python-argcomplete pipx)\"", "eval \"$(gh completion -s bash)\"",
           "eval \"$(ssh-agent -s)\" && ssh-add -l", "source .venv/bin/activate && pytest", ". ./scripts/env.sh",
           "export PATH=\"$PWD/node_modules/.bin:$PATH\"", "source <(kubectl completion bash)",
           "$(command -v python3) -m pip install -r requirements.txt", "$(yarn bin eslint) .",
           "$(pyenv which python) -m pip list", "\"$(npm bin)/tsc\" -p .", "$(go env GOPATH)/bin/golangci-lint run",
           "set -- npm test; \"$@\"", "PY=$(command -v python3); $PY -m venv .venv", "${PYTHON:-python3} -m pytest",
           "CMD=\"npm run lint\"; $CMD", "run() { \"$@\"; }; run npm test",
           // Words the text computes, and files it writes and then runs or reads.
           "x=1; echo $x", "for f in *.txt; do wc -l \"$f\"; done", "v=$(echo 1.2); echo \"v$v\"",
           "n=app; n+=-dev; docker ps --filter name=$n", "a=(src tests); ls \"${a[@]}\"",
           "cat > notes.txt <<EOF\nkill the old server first\nEOF", "echo 'print(1)' > t.py; python3 t.py",
           "printf '#!/bin/sh\\nnpm run build\\n' > b.sh; chmod +x b.sh; ./b.sh",
           "mkdir -p d; printf 'all:\\n\\techo hi\\n' > d/Makefile && make -C d",
           "echo 'export PATH=$PWD/bin:$PATH' > .bashrc; bash -ic true", "echo 12 > app.txt; cat app.txt | wc -l",
           // Build tools.
           "cmake -S . -B build -G Ninja", "cmake --build build -j 4", "ninja -C build", "meson setup build",
           "cargo clippy --all-targets -- -D warnings", "go vet ./...", "go test ./... -run TestKill",
           "make lint", "gradle build", "tsc -b", "vite build", "webpack --mode production", "docker build -t app .",
           "docker ps --format '{{.Names}}'", "pytest -k 'not slow'", "jest --watchAll=false",
           // tmux.
           "tmux new -d -s dev 'npm run dev'", "tmux ls", "tmux send-keys -t dev 'npm test' Enter",
           "tmux split-window -h 'htop'", "tmux new-window -d 'cargo watch -x test'", "tmux capture-pane -p -t dev",
           "tmux attach -t dev",
           // git.
           "git status", "git add -A", "git commit -m 'Stop the dev server with kill-port before the tests'",
           "git commit -m \"kill stale workers on shutdown\"", "git log --oneline --grep=kill", "git log -S 'killall' --oneline",
           "git grep -n 'pkill -f'", "git diff HEAD~1", "git stash push -m 'wip: kill switch'",
           "git checkout -b fix/kill-port", "git tag -a v1.2.0 -m 'Release: taskkill on Windows'", "git pull --rebase",
           "git push origin HEAD", "git show HEAD~1:scripts/kill.sh",
           // A stop named where nothing runs it.
           "grep -rn 'kill -9' scripts/", "rg 'pkill|killall' -g '*.sh'", "man kill", "tldr fuser", "which kill",
           "type -a kill", "help kill", "echo \"run kill-port 3000 if the port is busy\"",
           "printf 'kill %s\\n' \"$PID\"", "ps aux | grep '[k]ill'", "pgrep -fl kill-port",
           "gh issue create --title 'kill the zombie workers' --body 'They outlive the tests'",
           "npx kill-port --help", "npx fkill --version", "python3 -c \"print('kill the server')\"",
           // Searches, edits and printed strings: the program only reads the words.
           "sed -n '/fuser -k/p' NOTES.md", "sed -i 's/killall node/pkill -f server.js/' Makefile",
           "sed -e 's/kill -9/kill -TERM/g' -e '/^#/d' stop.sh", "awk '/pkill -f node/' NOTES.md",
           "awk '/kill -9/ { n++ } END { print n }' log.txt", "less -p 'kill 1' NOTES.md", "more +/pkill NOTES.md",
           "jq '.scripts | to_entries[] | select(.value | contains(\"kill -9 1\"))' package.json",
           "python3 -c 'print(sum(\"fuser -k\" in l for l in open(\"NOTES.md\")))'",
           "python3 -c \"import re; print(re.findall(r'kill -9 [0-9]+', open('log.txt').read()))\"",
           "node -e 'console.log(\"run pkill -f node to stop it\")'", "perl -ne 'print if /killall/' ci.sh",
           "ruby -e 'puts File.read(\"NOTES.md\").lines.grep(/kill-port/)'", "pkill --version", "killall --help",
           "killall -l", "grep -c 'kill -9' log.txt", "cat NOTES.md | sed -n '/kill/p' | head -5",
           // Here-documents and here-strings that no shell reads, and comments.
           "cat <<EOF > notes.md\nkill the server with npm run stop\nEOF",
           "cat > stop.sh <<'EOF'\n#!/bin/sh\nkill \"$1\"\nEOF\nchmod +x stop.sh",
           "gh pr create --title 'Stop stale servers' --body \"$(cat <<'EOF'\n- kill 1 leftover server\n- pkill -f node in CI\nEOF\n)\"",
           "git commit -F - <<'EOF'\nkill $PID on exit\nEOF", "wc -w <<< 'kill the server'",
           "npm test # kill 1 if it hangs", "echo $((1<<4))",
           // The shell's own jobs.
           "trap 'kill $(jobs -p)' EXIT; sleep 0.1 & wait", "npm run dev & PID=$!; npm test; kill $PID",
           // Asking whether another folder's process is there stops nothing.
           "kill -0 " + std::to_string(theirs->id()), "pkill -0 -x " + their_name(),
       }) {
    auto refusal = auto_refusal(command, quor_remote::Shell::Sh, p);
    EXPECT_FALSE(refusal) << command << ": " << refusal.value_or("");
  }
  // This folder's own process, however the stop is spelled.
  const std::string own = std::to_string(mine->id());
  write_file(folder / "run/own.pid", own + "\n");
  for (const auto& command : std::vector<std::string>{
           "kill " + own + " # the stale server", "sh -c 'kill " + own + "'", "echo go | xargs -I{} sh -c 'kill " + own + "'",
           "find . -maxdepth 0 -exec kill " + own + " \\;", "f() { kill " + own + "; }; f",
           "echo 'kill " + own + "' | sh", "python3 -c 'import os; os.kill(" + own + ", 15)'",
           "cat <<EOF | sh\nkill " + own + "\nEOF",
           "xargs kill < run/own.pid", "kill $(cat run/ow?.pid)",
       }) {
    auto refusal = auto_refusal(command, quor_remote::Shell::Sh, p);
    EXPECT_FALSE(refusal) << command << ": " << refusal.value_or("");
  }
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
