#pragma once
// What the desktop shell needs of the bridge between the page and the server. The
// bridge with its workers, logins and streams plugs in behind this; `host::Basic`
// answers what needs no server (the page generation, the settings, the "server"
// message) so that the application runs before any login exists.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "config.hpp"
#include "events.hpp"
#include "page_text.hpp"

namespace quor_app::host {

struct Session {
  std::string server;
  std::string cookie;  // one name=value pair
  std::string user;
};

class Host {
 public:
  virtual ~Host() = default;
  // The current page generation; a message made for another one is never delivered.
  virtual std::uint64_t generation() const = 0;
  // One message of the main page; `origin` is the address of the document that sent it.
  virtual void on_message(const std::string& origin, PageText text) = 0;
  // A page load started: a new generation, open progress streams cancelled.
  virtual void cancel_streams() = 0;
  virtual config::Config config_snapshot() = 0;
  virtual std::optional<std::string> take_notice() = 0;
  virtual std::optional<Session> session() = 0;
  virtual void shutdown() = 0;
  // Notices a changed server address: the old login is forgotten and logged out.
  virtual void check_session() {}
  // Ends the current login here and on its server.
  virtual void logout() {}
};

// Posts the JSON value as compact text for the page at `generation`.
void post(const Proxy& proxy, std::uint64_t generation, const nlohmann::json& message);

class Basic : public Host {
 public:
  explicit Basic(Proxy proxy);
  std::uint64_t generation() const override { return generation_.load(); }
  void on_message(const std::string& origin, PageText text) override;
  void cancel_streams() override { generation_.fetch_add(1); }
  config::Config config_snapshot() override;
  std::optional<std::string> take_notice() override;
  std::optional<Session> session() override { return std::nullopt; }
  void shutdown() override {}

 private:
  Proxy proxy_;
  std::atomic<std::uint64_t> generation_{0};
  std::mutex mutex_;
  std::pair<config::Config, std::optional<config::Stamp>> config_;
  std::optional<std::string> notice_;
};

}  // namespace quor_app::host
