#pragma once
// The hooks that the main web view and the menus call: each turns what it receives
// into an application event or a call into the bridge.
#include <memory>
#include <string>

#include "events.hpp"
#include "host.hpp"
#include "platform.hpp"

namespace quor_app::webview {

// The main web view's hooks, holding copies of the bridge and the proxy.
platform::WebHooks main_hooks(std::shared_ptr<host::Host> host, Proxy proxy);

// Every chosen menu item becomes UserEvent::Menu with its id.
std::function<void(const std::string&)> on_menu_event(Proxy proxy);

// The drop hook on its own (the first dropped existing directory is opened).
bool on_drop(const Proxy& proxy, platform::DropStage stage, const std::vector<std::filesystem::path>& paths);

}  // namespace quor_app::webview
