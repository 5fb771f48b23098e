#pragma once
// The offer of this computer's git login for a project's https repository: the page
// asks, the user sees what goes where and agrees, and the login git already has for
// that host is stored in the project on the server. One offer at a time.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "events.hpp"
#include "host.hpp"
#include "quor_runner/client.hpp"
#include "quor_runner/gitlogin.hpp"

namespace quor_app::gitlogin {

// True from the acceptance of a "git-login" message until its final response.
extern std::atomic<bool> PENDING;

// Where the final response goes: the message's id at the page generation it came in.
struct Reply {
  std::shared_ptr<host::Host> host;
  Proxy proxy;
  std::shared_ptr<const nlohmann::json> id;
  std::uint64_t generation = 0;
};

// The offer waiting for the user's answer. Dropping it unanswered ends the offer.
struct LoginRequest {
  Reply reply;
  std::string dialog;
  std::optional<quor_runner::client::Api> api;
  quor_runner::gitlogin::Target target;
  std::int64_t project = 0;
  bool answered = false;
  ~LoginRequest();
};

// The offer as prepared, before its reply context is known.
struct Offer {
  std::string dialog;
  quor_runner::client::Api api;
  quor_runner::gitlogin::Target target;
  std::int64_t project = 0;
};

// The page's "git-login" message, on the main thread; the work goes on elsewhere.
void on_message(const std::shared_ptr<host::Host>& host, Proxy proxy, std::uint64_t generation,
                const nlohmann::json& id, const nlohmann::json& message);

// The server checks and the confirmation text; a failure text otherwise.
std::expected<Offer, std::string> offer(host::Host& host, std::int64_t project,
                                        const quor_runner::gitlogin::Target& target);

// The user's decision (or false when the main window was not the key one).
void answer(std::shared_ptr<LoginRequest> request, bool decision);

// git's login for the target, stored in the project: the members of the stored
// outcome, or a failure text. `limit` bounds git's run.
std::expected<nlohmann::json, std::string> fill_and_store(const quor_runner::client::Api& api, std::int64_t project,
                                                          const quor_runner::gitlogin::Target& target,
                                                          std::chrono::milliseconds limit);

void respond(const Reply& reply, const nlohmann::json& fields);

std::expected<nlohmann::json, std::string> get_json(const quor_runner::client::Api& api, const std::string& path);

std::string dialog_text(const std::string& authority, const std::string& project_name, const std::string& server,
                        bool is_default, bool replaces);

// How long git may run; lowered only by tests.
void set_fill_limit(std::chrono::milliseconds limit);

}  // namespace quor_app::gitlogin
