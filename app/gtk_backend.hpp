#pragma once
// The Linux backend: GTK 3 windows and menus, WebKitGTK 4.1 web views, GTK dialogs.
#include <memory>

#include "platform.hpp"

namespace quor_app::gtk {

// Opens the display; the failure says why (no display, most often).
quor_remote::Result<std::unique_ptr<platform::Platform>> open();

}  // namespace quor_app::gtk
