#include "runners.hpp"

#include <pthread.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>

#include "config.hpp"
#include "host_bridge.hpp"
#include "host_detail.hpp"
#include "quor_remote/text.hpp"
#include "quor_runner/client.hpp"
#include "quor_runner/connect.hpp"
#include "quor_runner/jobs.hpp"
#include "quor_runner/os.hpp"
#include "quor_sys/sentinel.hpp"
#include "update.hpp"

namespace quor_app::main {

using namespace std::chrono_literals;
using quor_remote::fill;
using quor_remote::Mode;
using quor_runner::client::Api;
using quor_runner::connect::Attached;
using Kind = menus::SlotState;
using Clock = std::chrono::steady_clock;

struct FolderRunners::Shared {
  Proxy proxy;
  SupervisorHooks hooks;

  std::mutex link_mu;
  HostLink link;

  std::mutex slots_mu;
  std::vector<FolderSlot> slots;

  std::mutex place_mu;
  PlaceState place;

  std::mutex threads_mu;
  std::condition_variable threads_cv;
  std::size_t threads = 0;
  std::size_t serving = 0;  // of those, the ones inside a runner's loop
  // Opens under way: each may register a runner that quitting must see take its leave.
  std::atomic<std::size_t> opening = 0;

  HostLink host() {
    std::lock_guard lock(link_mu);
    return link;
  }
  void sleep(std::chrono::milliseconds how_long) const {
    if (hooks.sleep) {
      hooks.sleep(how_long);
    } else {
      std::this_thread::sleep_for(how_long);
    }
  }
  Clock::time_point now() const { return hooks.now ? hooks.now() : Clock::now(); }
  void toast(const std::string& text, bool keep = false) const {
    proxy.post(UserEvent::Toast{quor_remote::visible(text), keep});
  }
  // What was asked did not happen (a folder stayed closed, a runner stopped, a mode
  // was not changed): the folders' ordinary toasts around it must not hide it.
  void failure(const std::string& text) const { toast(text, true); }
  void changed() const { proxy.post(UserEvent::FoldersChanged{}); }
};

namespace {

using Shared = FolderRunners::Shared;

constexpr const char* kLoginEnded = "로그인이 끝났습니다(다시 로그인해야 합니다)";
constexpr const char* kClosedMeanwhile = "연결하는 동안 연결을 해제했습니다";
constexpr auto kSessionTimeout = 30s;
constexpr auto kRunnerTimeout = 60s;
constexpr auto kModeTimeout = 30s;
constexpr auto kModePause = 5s;
constexpr int kLoweringAttempts = 3;
constexpr auto kPlaceRepeat = 60s;
constexpr int kQuitWaits = 50;
constexpr auto kQuitPause = 100ms;

// Ids of open attempts, never reused in the process (failed attempts included).
std::atomic<std::uint64_t> next_slot_id{1};

bool open_state(const SlotState& s) { return s.kind != Kind::Stopped; }

// Takes out the slots marked for removal; under the slot mutex.
void sweep(std::vector<FolderSlot>& slots) {
  std::erase_if(slots, [](const FolderSlot& s) { return s.state.kind == Kind::Stopped && s.state.reason.empty(); });
}

FolderSlot* find_slot(std::vector<FolderSlot>& slots, std::uint64_t id) {
  auto it = std::find_if(slots.begin(), slots.end(), [id](const FolderSlot& s) { return s.id == id; });
  return it == slots.end() ? nullptr : &*it;
}

void remove_slot(Shared& shared, std::uint64_t id) {
  std::lock_guard lock(shared.slots_mu);
  std::erase_if(shared.slots, [id](const FolderSlot& s) { return s.id == id; });
}

void stop_runner(Attached& runner) {
  runner.stop->exchange(true);
  runner.api->shutdown();
}

// Starts a thread counted by the supervisor; the system's reason when it cannot start.
// What the body holds is released before the count drops, so that a waiter knows the
// thread no longer touches anything of the caller's.
std::optional<std::string> start_thread(const std::shared_ptr<Shared>& shared, const char* name,
                                        std::function<void()> body) {
  {
    std::lock_guard lock(shared->threads_mu);
    ++shared->threads;
  }
  auto done = [](Shared& s) {
    std::lock_guard lock(s.threads_mu);
    --s.threads;
    s.threads_cv.notify_all();
  };
  try {
    std::thread([shared, name, body = std::move(body), done]() mutable {
      if (name != nullptr) ::pthread_setname_np(::pthread_self(), name);
      {
        auto run = std::move(body);
        run();
      }
      done(*shared);
    }).detach();
    return std::nullopt;
  } catch (const std::system_error& e) {
    done(*shared);
    return e.code().message();
  }
}

void focus(Shared& shared, const HostLink& link, const std::string& runner_id) {
  {
    std::lock_guard lock(shared.place_mu);
    shared.place = std::make_pair(runner_id, shared.now());
  }
  if (link.post) link.post(nlohmann::json{{"opened", true}, {"runner", runner_id}, {"type", "place"}});
}

std::vector<std::string> runner_ids(Shared& shared) {
  std::lock_guard lock(shared.slots_mu);
  std::vector<std::string> out;
  for (const auto& s : shared.slots)
    if (s.runner)
      if (auto id = s.runner->id(); !id.empty()) out.push_back(std::move(id));
  return out;
}

// Stops every runner not stopped yet and drops the slots that have none (those still
// connecting included); quitting asks again while opens are under way.
void stop_all(Shared& shared) {
  bool any = false;
  {
    std::lock_guard lock(shared.slots_mu);
    for (auto& s : shared.slots)
      if (s.runner && !s.runner->stop->load()) {
        stop_runner(*s.runner);
        any = true;
      }
    any = std::erase_if(shared.slots, [](const FolderSlot& s) { return !s.runner; }) > 0 || any;
  }
  if (any) shared.changed();
}

// The runner's loop until it ends, then the slot's end and what the user is told.
void serve_loop(const std::shared_ptr<Shared>& shared, const HostLink& link, const std::string& path,
                const std::shared_ptr<Attached>& runner, std::uint64_t id) {
  std::optional<std::string> reason;
  std::optional<std::string> closing;
  auto serving = [&](int by) {
    std::lock_guard lock(shared->threads_mu);
    shared->serving += by;
    shared->threads_cv.notify_all();
  };
  serving(1);
  try {
    auto served = shared->hooks.serve ? shared->hooks.serve(*runner) : runner->serve();
    if (!served) {
      if (quor_runner::connect::session_gone(served.error())) {
        if (link.check_me) link.check_me();
        closing = quor_runner::connect::account_closed(served.error());
        reason = closing.value_or(kLoginEnded);
      } else {
        reason = served.error().text();
      }
    }
  } catch (...) {
    reason = "러너에서 오류(panic)가 났습니다";
  }
  serving(-1);
  runner->leave();
  {
    std::lock_guard lock(shared->slots_mu);
    if (auto* slot = find_slot(shared->slots, id)) {
      std::string why = reason ? *reason : runner->stop->load() ? std::string() : std::string("끊겼습니다");
      slot->state = SlotState{Kind::Stopped, std::move(why)};
      slot->runner.reset();
      sweep(shared->slots);
    }
  }
  if (closing) {
    shared->failure(fill("로컬 러너를 중지했습니다({}). {}. 진행 중이던 요청도 중지되었습니다.", path, *closing));
  } else if (reason) {
    shared->failure(fill("로컬 러너가 중지되었습니다({}): {}. 작업 환경 메뉴에서 다시 여십시오.", path, *reason));
  }
  shared->changed();
}

std::expected<void, std::string> open_folder(const std::shared_ptr<Shared>& shared, const HostLink& link,
                                             const std::string& asked, Mode mode, bool focus_it, bool kept_toast) {
  auto canon = quor_runner::connect::check_folder(asked);
  if (!canon) return std::unexpected(canon.error().text());
  std::string path = quor_runner::os::show_path(*canon);
  std::uint64_t id = next_slot_id.fetch_add(1);

  std::optional<std::string> focus_id;
  {
    std::lock_guard lock(shared->slots_mu);
    auto same = std::find_if(shared->slots.begin(), shared->slots.end(),
                             [&](const FolderSlot& s) { return s.path == path && open_state(s.state); });
    if (same != shared->slots.end()) {
      if (!focus_it || !same->runner) return std::unexpected(std::string("이미 열었거나 여는 중인 폴더입니다"));
      focus_id = same->runner->id();
    } else {
      auto open = std::count_if(shared->slots.begin(), shared->slots.end(),
                                [](const FolderSlot& s) { return open_state(s.state); });
      if (static_cast<std::size_t>(open) >= kMaxOpenFolders)
        return std::unexpected(fill("폴더는 {}개까지 열 수 있습니다. 하나를 닫은 뒤 다시 여십시오.", kMaxOpenFolders));
      std::erase_if(shared->slots, [&](const FolderSlot& s) { return s.path == path; });
      shared->slots.push_back(FolderSlot{path, {}, {}, SlotState{}, id, nullptr});
    }
  }
  if (focus_id) {
    focus(*shared, link, *focus_id);
    return {};
  }
  shared->changed();

  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    remove_slot(*shared, id);
    shared->changed();
    return std::unexpected(std::move(text));
  };

  auto session = link.session ? link.session() : std::expected<host::Session, std::string>(
                                                     std::unexpected(std::string("먼저 로그인하십시오.")));
  if (!session) return fail(session.error());
  bool closed = false;
  {
    std::lock_guard lock(shared->slots_mu);
    auto* slot = find_slot(shared->slots, id);
    closed = slot == nullptr;
    if (slot != nullptr) {
      slot->server = session->server;
      slot->user = session->user;
    }
  }
  if (closed) return fail(kClosedMeanwhile);

  auto login_api = Api::make(session->server, session->cookie, kSessionTimeout);
  if (!login_api) return fail(host::outer(login_api.error()));
  auto answer = login_api->post("/api/me/runner-session", nlohmann::json::object());
  if (!answer) return fail(host::outer(answer.error()));
  if (answer->status == 401) {
    if (link.check_me) link.check_me();
    // The page asks again who is signed in: it does not go on showing an account
    // that the toast says has ended.
    if (link.post) link.post(nlohmann::json{{"type", "account"}});
    return fail(kLoginEnded);
  }
  auto body = std::move(*answer).ok();
  if (!body) return fail(host::outer(body.error()));
  auto cookie = host::text_member(*body, "cookie");
  if (!cookie || cookie->find('=') == std::string::npos || cookie->find_first_of("\n\r;") != std::string::npos)
    return fail("서버가 러너용 세션을 주지 않았습니다");

  auto runner_api = Api::make(session->server, *cookie, kRunnerTimeout);
  if (!runner_api) return fail(host::outer(runner_api.error()));
  Api runner_client = *runner_api;  // shares the pool; for the logout once the attach has it

  auto notice = std::make_shared<std::atomic<bool>>(false);
  quor_runner::connect::Options options;
  options.folder = *canon;
  options.mode = mode;
  quor_runner::connect::Hooks hooks;
  hooks.client = "desktop";
  hooks.log = [proxy = shared->proxy, path, notice](std::string_view line) { log_sink(proxy, path, *notice, line); };
  // The proxy alone: the supervisor's list holds the runner, which holds this hook.
  hooks.on_reattach = [proxy = shared->proxy](const std::string&) { proxy.post(UserEvent::FoldersChanged{}); };
  // However the mode changes, the page's row, the menus and the title follow it.
  hooks.on_mode = [proxy = shared->proxy] { proxy.post(UserEvent::FoldersChanged{}); };
  hooks.stdin_terminal = false;
  auto attached = quor_runner::connect::attach_with(std::move(*runner_api), options, std::move(hooks));
  if (!attached) {
    runner_client.logout_quick();
    return fail(attached.error().text());
  }
  auto runner = *attached;
  {
    std::unique_lock lock(shared->slots_mu);
    auto* slot = find_slot(shared->slots, id);
    if (slot == nullptr) {
      lock.unlock();
      runner->leave();
      return fail(kClosedMeanwhile);
    }
    slot->state = SlotState{Kind::Running, {}};
    slot->runner = runner;
  }
  shared->changed();

  auto now_mode = runner->worker->mode();
  config::remember_folder(session->server, session->user, path, now_mode, true);
  if (focus_it) focus(*shared, link, runner->id());
  // The folder as the page's list and the menus show it ("~" for the home folder).
  shared->toast(fill("폴더를 열었습니다: {} ({}).{}", menus::home_short(path), mode_label(now_mode),
                     notice->load() ? fill(" 이 앱의 버전({})이 서버와 다릅니다. 파일 메뉴의 업데이트 확인에서 새 "
                                           "버전을 확인할 수 있습니다.",
                                           update::kVersion)
                                    : std::string()),
                kept_toast);

  auto failed = start_thread(shared, "quor-runner", [shared, link, path, runner, id] {
    serve_loop(shared, link, path, runner, id);
  });
  if (failed) {
    // No loop will ever end this runner: it leaves the server now.
    runner->leave();
    return fail(*failed);
  }
  return {};
}

// Tells the server of a mode change, a lowering up to three times.
void post_mode(const std::shared_ptr<Shared>& shared, const HostLink& link, const host::Session& session,
               const std::string& runner_id, const std::shared_ptr<std::atomic<bool>>& stop, Mode mode,
               bool lowering) {
  std::string failure;
  int attempts = lowering ? kLoweringAttempts : 1;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) {
      shared->sleep(kModePause);
      if (stop->load()) return;
    }
    auto api = Api::make(session.server, session.cookie, kModeTimeout);
    if (!api) {
      failure = api.error().text();
      continue;
    }
    auto answer = api->post(fill("/api/runners/{}/mode", runner_id), nlohmann::json{{"mode", mode.name()}});
    if (!answer) {
      failure = answer.error().text();
      continue;
    }
    if (answer->status >= 200 && answer->status <= 299) {
      if (lowering) shared->toast(fill("실행 권한을 {} 내렸습니다.", mode.quoted_ro()));
      shared->changed();
      return;
    }
    if (answer->status == 401) {
      if (link.check_me) link.check_me();
      failure = kLoginEnded;
      break;
    }
    failure = fill("서버 답 {}", answer->status);
  }
  if (lowering) {
    shared->failure(fill("이 컴퓨터에서는 실행 권한을 {} 내렸지만 서버에 알리지 못했습니다({}). 서버와 화면에는 이전 "
                       "권한이 표시될 수 있으며, 이 컴퓨터에서는 내린 권한으로만 실행합니다. 일치시키려면 폴더를 "
                       "닫은 뒤 다시 여십시오.",
                       mode.quoted_ro(), failure));
  } else {
    shared->failure(fill("실행 권한을 올리지 못했습니다({}).", failure));
  }
  shared->changed();
}

}  // namespace

std::string_view mode_label(Mode mode) { return mode.label(); }

void log_sink(const Proxy& proxy, std::string_view path, std::atomic<bool>& version_notice, std::string_view line) {
  if (line.starts_with("알림: 서버 버전")) version_notice.exchange(true);
  for (std::string_view start : {"서버에 닿지 않습니다", "서버에 다시 닿았습니다", "다시 연결하지 못했습니다", "다시 연결했습니다"}) {
    if (line.starts_with(start)) {
      proxy.post(UserEvent::Toast{quor_remote::visible(fill("로컬 러너({}): {}", path, line))});
      break;
    }
  }
  // One write for the whole line: the jobs of every folder log at the same time.
  std::string whole = "quor-desktop[실행기]: ";
  whole.append(line).push_back('\n');
  std::cerr.write(whole.data(), static_cast<std::streamsize>(whole.size()));
}

std::string title_text(const std::vector<std::pair<SlotState, std::optional<Mode>>>& rows) {
  std::string title = "Malvora Quor";
  std::size_t running = 0;
  std::size_t stopped = 0;
  std::optional<Mode> shared_mode;
  bool mixed = false;
  for (const auto& [state, mode] : rows) {
    if (state.kind == Kind::Running) {
      ++running;
      if (mode) {
        if (!shared_mode) {
          shared_mode = mode;
        } else if (*shared_mode != *mode) {
          mixed = true;
        }
      }
    } else if (state.kind == Kind::Stopped) {
      ++stopped;
    }
  }
  if (running > 0)
    title += fill(" — 로컬 폴더 {}개 · {}", running,
                  mixed || !shared_mode ? std::string_view("여러 권한") : mode_label(*shared_mode));
  if (stopped > 0) title += fill(" · 연결 해제됨 {}개", stopped);
  return title;
}

FolderRunners::FolderRunners(Proxy proxy, SupervisorHooks hooks) : shared_(std::make_shared<Shared>()) {
  shared_->proxy = std::move(proxy);
  shared_->hooks = std::move(hooks);
}

FolderRunners::~FolderRunners() = default;

void FolderRunners::set_host(std::weak_ptr<host::Bridge> bridge) {
  HostLink link;
  link.session = [bridge]() -> std::expected<host::Session, std::string> {
    auto b = bridge.lock();
    if (!b) return std::unexpected(std::string("먼저 로그인하십시오."));
    return b->session_or_error();
  };
  link.check_me = [bridge] {
    if (auto b = bridge.lock()) b->check_me();
  };
  link.post = [bridge](const nlohmann::json& message) {
    if (auto b = bridge.lock()) b->post(b->generation(), message);
  };
  set_link(std::move(link));
}

void FolderRunners::set_link(HostLink link) {
  std::lock_guard lock(shared_->link_mu);
  shared_->link = std::move(link);
}

std::expected<void, std::string> FolderRunners::open_folder(const std::string& path, Mode mode, bool focus) {
  return main::open_folder(shared_, shared_->host(), path, mode, focus, false);
}

void FolderRunners::spawn_open_folder(const std::string& path, Mode mode, bool focus, bool kept_toast) {
  ++shared_->opening;
  auto failed = start_thread(shared_, nullptr, [shared = shared_, link = shared_->host(), path, mode, focus, kept_toast] {
    try {
      auto opened = main::open_folder(shared, link, path, mode, focus, kept_toast);
      if (!opened) shared->failure(fill("폴더를 열지 못했습니다: {}", opened.error()));
    } catch (...) {
      shared->failure("폴더를 열다 오류가 났습니다");
    }
    --shared->opening;
  });
  if (failed) {
    --shared_->opening;
    shared_->failure(fill("폴더를 열지 못했습니다: {}", *failed));
  }
}

void FolderRunners::close_folder(std::uint64_t id) {
  {
    std::lock_guard lock(shared_->slots_mu);
    if (auto* slot = find_slot(shared_->slots, id)) {
      config::remember_folder(slot->server, slot->user, slot->path, std::nullopt, false);
      if (slot->runner) {
        stop_runner(*slot->runner);
      } else {
        slot->state = SlotState{Kind::Stopped, {}};
      }
    }
    sweep(shared_->slots);
  }
  shared_->changed();
}

void FolderRunners::stop_all_runners() { stop_all(*shared_); }

void FolderRunners::quit_runners() {
  {
    std::lock_guard lock(shared_->slots_mu);
    for (const auto& s : shared_->slots)
      if (s.runner) config::remember_folder(s.server, s.user, s.path, s.runner->worker->mode(), true);
  }
  // An open under way finds its slot gone and has its runner leave; one that had not
  // made its slot yet makes it after this, and the next round stops what it put there.
  // Quitting waits for either.
  for (int i = 0; i < kQuitWaits; ++i) {
    stop_all(*shared_);
    {
      std::lock_guard lock(shared_->slots_mu);
      if (shared_->opening == 0 &&
          std::none_of(shared_->slots.begin(), shared_->slots.end(), [](const FolderSlot& s) { return s.runner; }))
        break;
    }
    shared_->sleep(kQuitPause);
  }
  // What the commands left behind and came to us, however it hides, goes with them.
  quor_sys::sentinel::end_adopted();
}

void FolderRunners::set_folder_mode(std::uint64_t id, Mode mode) {
  std::shared_ptr<Attached> runner;
  {
    std::lock_guard lock(shared_->slots_mu);
    if (auto* slot = find_slot(shared_->slots, id)) runner = slot->runner;
  }
  if (!runner) return;
  bool lowering = mode < runner->worker->mode();
  if (lowering) {
    runner->worker->set_mode(mode);
    shared_->changed();
  }
  auto link = shared_->host();
  auto session = link.session ? link.session() : std::expected<host::Session, std::string>(std::unexpected(""));
  if (!session) return;
  auto failed = start_thread(shared_, nullptr,
                             [shared = shared_, link, session = *session, id = runner->id(), stop = runner->stop, mode,
                              lowering] { post_mode(shared, link, session, id, stop, mode, lowering); });
  if (failed) host::log_line("실행 권한 변경을 서버에 알릴 스레드를 시작하지 못했습니다: " + *failed);
}

void FolderRunners::repost_place() {
  PlaceState place;
  {
    std::lock_guard lock(shared_->place_mu);
    place = std::exchange(shared_->place, std::nullopt);
  }
  if (!place || shared_->now() - place->second >= kPlaceRepeat) return;
  auto ids = main::runner_ids(*shared_);
  if (std::find(ids.begin(), ids.end(), place->first) == ids.end()) return;
  auto link = shared_->host();
  if (link.post) link.post(nlohmann::json{{"opened", true}, {"runner", place->first}, {"type", "place"}});
}

std::vector<std::string> FolderRunners::runner_ids() { return main::runner_ids(*shared_); }

std::size_t FolderRunners::running_jobs() {
  std::lock_guard lock(shared_->slots_mu);
  std::size_t sum = 0;
  for (const auto& s : shared_->slots)
    if (s.runner) sum += s.runner->worker->running_count();
  return sum;
}

std::vector<std::filesystem::path> FolderRunners::open_roots() {
  std::lock_guard lock(shared_->slots_mu);
  std::vector<std::filesystem::path> out;
  for (const auto& s : shared_->slots)
    if (s.state.kind == Kind::Running) out.emplace_back(s.path);
  return out;
}

std::vector<menus::FolderItem> FolderRunners::folder_items_snapshot() {
  std::lock_guard lock(shared_->slots_mu);
  std::vector<menus::FolderItem> out;
  for (const auto& s : shared_->slots) out.push_back(menus::FolderItem{s.id, s.path, s.state.kind});
  return out;
}

std::vector<menus::FolderEntry> FolderRunners::menu_folder_entries() {
  std::lock_guard lock(shared_->slots_mu);
  std::vector<menus::FolderEntry> out;
  for (const auto& s : shared_->slots)
    if (s.runner) out.push_back(menus::FolderEntry{s.path, s.runner->id(), s.id, s.runner->worker->mode()});
  return out;
}

std::string FolderRunners::title_suffix() {
  std::vector<std::pair<SlotState, std::optional<Mode>>> rows;
  {
    std::lock_guard lock(shared_->slots_mu);
    for (const auto& s : shared_->slots)
      rows.emplace_back(s.state, s.runner ? std::optional<Mode>(s.runner->worker->mode()) : std::nullopt);
  }
  return title_text(rows);
}

std::vector<FolderSlot> FolderRunners::slots() {
  std::lock_guard lock(shared_->slots_mu);
  return shared_->slots;
}

bool FolderRunners::wait_threads(std::chrono::milliseconds most) {
  std::unique_lock lock(shared_->threads_mu);
  return shared_->threads_cv.wait_for(lock, most, [this] { return shared_->threads == 0; });
}

bool FolderRunners::settle(std::chrono::milliseconds most) {
  std::unique_lock lock(shared_->threads_mu);
  return shared_->threads_cv.wait_for(lock, most, [this] { return shared_->threads == shared_->serving; });
}

}  // namespace quor_app::main
