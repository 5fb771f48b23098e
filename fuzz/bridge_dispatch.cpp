// Arbitrary bytes as a message of the main page, through the bridge's dispatch and, for
// a request, through the forwarding a worker does (the configured server is not
// usable, so nothing leaves the process). It must return; everything posted into the
// page must be JSON that the reader takes; a text with a NUL byte is never taken for
// a message; and a request the reader takes, with an integer id, gets exactly one
// response.
#include <stdlib.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/config.hpp"
#include "app/events.hpp"
#include "app/host_bridge.hpp"
#include "quor_remote/json.hpp"

namespace {

using nlohmann::json;
using namespace quor_app;

constexpr const char* kPage = "quor://localhost/index.html";

// A private configuration folder whose server address is not usable, once per process.
void setup() {
  static const bool done = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "quor-fuzz-bridge-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    ::setenv("QUOR_CONFIG_DIR", dir.c_str(), 1);
    ::setenv("QUOR_SHELL_ENV", "off", 1);
    auto rules = config::client_rules();
    rules.built_in_server = [] { return std::optional<std::string>(); };
    config::set_address_rules(rules);
    std::ofstream(std::filesystem::path(dir) / "desktop.json") << R"({"server":"ftp://127.0.0.1:9"})";
    std::filesystem::permissions(std::filesystem::path(dir) / "desktop.json", std::filesystem::perms::owner_read |
                                                                                std::filesystem::perms::owner_write);
    return true;
  }();
  (void)done;
}

// The messages posted into the page so far; each must be an object the reader takes.
std::vector<json> drain(EventChannel& channel) {
  std::vector<json> out;
  while (auto e = channel.try_pop()) {
    auto* p = std::get_if<UserEvent::PostToPage>(&e->value);
    if (p == nullptr) continue;
    auto m = quor_remote::parse_json(p->json);
    if (!m || !m->is_object() || !m->contains("type")) std::abort();
    out.push_back(std::move(*m));
  }
  return out;
}

// The bridge's start-up thread (it looks for a saved login) ends soon after the bridge
// is made. Waiting for it keeps each input to itself: nothing of one input still runs
// or allocates during the next, so the fuzzer is not sent looking for a leak after
// every input (a whole-heap scan, most of an input's time), and a crash found is one
// input's own.
struct Settle {
  const std::shared_ptr<host::Bridge>& bridge;
  ~Settle() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (bridge.use_count() > 1 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  setup();
  std::string text(reinterpret_cast<const char*>(data), size);
  auto channel = std::make_shared<EventChannel>();
  // No workers: the fuzzer plays the worker below, on this thread.
  auto bridge = host::Bridge::create(Proxy(channel), 0);
  Settle settle{bridge};

  bridge->on_message(kPage, text);
  auto posted = drain(*channel);
  if (text.find('\0') != std::string::npos) {
    // Not JSON: at most the refusal for an id found in the raw text.
    for (const auto& m : posted) {
      auto id = host::sniff_request_id(text);
      if (!id || m != json{{"type", "response"}, {"id", *id}, {"error", "앱이 받지 않는 요청입니다"}}) std::abort();
    }
  }

  auto message = quor_remote::parse_json(text);
  if (!message || !message->is_object() || message->value("type", json()) != "request") return 0;
  auto id = message->find("id");
  if (id == message->end() || !id->is_number_integer()) return 0;
  const json want = *id;
  try {
    bridge->forward_request(bridge->generation(), std::move(*message), std::nullopt);
  } catch (...) {
    // The worker catches an unexpected failure and answers it; none is expected here.
    std::abort();
  }
  int responses = 0;
  for (const auto& m : drain(*channel)) responses += m["type"] == "response" && m.value("id", json()) == want;
  if (responses != 1) std::abort();
  return 0;
}
