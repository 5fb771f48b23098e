#pragma once
// The application's loop as the display tests drive it.
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <variant>

#include "main.hpp"
#include "platform.hpp"

namespace quor_app::test {

// Runs the loop until the application quits (its exit code) or `most` has passed (2).
// On every wake with nothing else to do, `idle(loaded, control)` drives the test;
// `loaded` says whether the main page has finished loading at least once.
inline int run_loop(platform::Platform& platform, main::App& app,
                    const std::function<void(bool loaded, platform::Control&)>& idle,
                    std::chrono::seconds most = std::chrono::seconds(90)) {
  bool loaded = false;
  auto deadline = platform::Clock::now() + most;
  return platform.run([&](platform::Event&& e, platform::Control& c) {
    if (auto* u = std::get_if<UserEvent>(&e); u && std::holds_alternative<UserEvent::PageLoaded>(u->value))
      loaded = true;
    bool woke = std::holds_alternative<platform::WaitReached>(e);
    main::handle_event(app, std::move(e), c);
    if (c.exit_code || !woke) return;
    if (platform::Clock::now() > deadline) {
      c.exit_code = 2;
      return;
    }
    idle(loaded, c);
  });
}

// Ctrl+Q as the window with the keyboard focus receives it (no window manager gives a
// window the focus here).
inline void press_ctrl_q(GtkWidget* window) {
  GdkEvent* e = gdk_event_new(GDK_KEY_PRESS);
  e->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
  e->key.send_event = TRUE;
  e->key.time = GDK_CURRENT_TIME;
  e->key.state = GDK_CONTROL_MASK;
  e->key.keyval = GDK_KEY_q;
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), GDK_KEY_q, &keys, &n) && n > 0)
    e->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
  g_free(keys);
  gdk_event_set_device(e, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
  gtk_main_do_event(e);
  gdk_event_free(e);
}

}  // namespace quor_app::test
