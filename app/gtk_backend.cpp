#include "gtk_backend.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "update.hpp"

// Last: the X headers define macros (None, Bool, Status) that clash with other headers.
#include <gdk/gdkx.h>

namespace quor_app::gtk {
namespace {

using platform::Point;
using platform::Size;
using quor_remote::Result;

// Defines window.ipc.postMessage, the page's message channel, before any page script.
constexpr const char* kIpcScript =
    "(function(){var h=window.webkit&&window.webkit.messageHandlers&&window.webkit.messageHandlers.quorIpc;"
    "if(!h)return;Object.defineProperty(window,'ipc',{value:Object.freeze({postMessage:function(s){"
    "h.postMessage(String(s));}}),writable:false,configurable:false});})();";

// A signal handler from a lambda without captures.
template <class F>
GCallback cb(F f) {
  return reinterpret_cast<GCallback>(+f);
}

std::string take_string(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

class GtkWin : public platform::Window {
 public:
  GtkWin(platform::WindowId id, GtkWidget* w, GtkWidget* box) : id_(id), widget_(w), box_(box) {}
  ~GtkWin() override {
    if (widget_) gtk_widget_destroy(widget_);
  }

  platform::WindowId id() const override { return id_; }
  std::string title() const override {
    const char* t = gtk_window_get_title(GTK_WINDOW(widget_));
    return t ? t : "";
  }
  void set_title(std::string_view t) override { gtk_window_set_title(GTK_WINDOW(widget_), std::string(t).c_str()); }
  double scale() const override { return gtk_widget_get_scale_factor(widget_); }
  Size frame_size() const override {
    GdkWindow* gw = gtk_widget_get_window(widget_);
    if (!gw) return content_size();
    GdkRectangle r;
    gdk_window_get_frame_extents(gw, &r);
    return {static_cast<double>(r.width), static_cast<double>(r.height)};
  }
  Size content_size() const override {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(widget_), &w, &h);
    return {static_cast<double>(w), static_cast<double>(h)};
  }
  std::optional<Point> outer_position_px() const override {
    GdkWindow* gw = gtk_widget_get_window(widget_);
    if (!gw) return std::nullopt;
    GdkRectangle r;
    gdk_window_get_frame_extents(gw, &r);
    return Point{r.x * scale(), r.y * scale()};
  }
  std::optional<Point> content_origin_px() const override {
    GdkWindow* gw = gtk_widget_get_window(widget_);
    if (!gw) return std::nullopt;
    int x = 0, y = 0;
    gdk_window_get_origin(gw, &x, &y);
    return Point{x * scale(), y * scale()};
  }
  bool minimized() const override { return state_ & GDK_WINDOW_STATE_ICONIFIED; }
  bool maximized() const override { return state_ & GDK_WINDOW_STATE_MAXIMIZED; }
  bool fullscreen() const override { return state_ & GDK_WINDOW_STATE_FULLSCREEN; }
  bool visible() const override { return gtk_widget_get_visible(widget_); }
  bool framed() const override { return mapped_; }
  bool active() const override { return gtk_window_is_active(GTK_WINDOW(widget_)); }
  void hide() override { gtk_widget_hide(widget_); }
  void focus() override { gtk_window_present(GTK_WINDOW(widget_)); }

  GtkWidget* widget() const { return widget_; }
  GtkWidget* box() const { return box_; }
  GdkWindowState state_ = GdkWindowState(0);
  // The window system mapped the window: a reparenting window manager has put its
  // frame around it by then.
  bool mapped_ = false;
  int last_x = 0, last_y = 0, last_w = 0, last_h = 0;

 private:
  platform::WindowId id_;
  GtkWidget* widget_;
  GtkWidget* box_;
};

class GtkPlatform;

struct ViewData {
  GtkPlatform* platform = nullptr;
  WebKitWebView* view = nullptr;
  platform::WebHooks hooks;
};

// A script's answer on its way back: what to call, and the view's token that tells
// whether the view is still there to answer for.
struct Answer {
  Answer(std::function<void(Result<std::string>)> f, GCancellable* token)
      : done(std::move(f)), alive(G_CANCELLABLE(g_object_ref(token))) {}
  ~Answer() { g_object_unref(alive); }
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  std::function<void(Result<std::string>)> done;
  GCancellable* alive;
};

class GtkView : public platform::WebView {
 public:
  // Holds a reference of its own to the view, so that it can still be asked (and let
  // go of its hooks) after the window it sat in was closed.
  explicit GtkView(std::unique_ptr<ViewData> data) : data_(std::move(data)) { g_object_ref(data_->view); }
  ~GtkView() override {
    // The engine may still deliver a message or a download for a view that is being
    // closed; nothing may then reach the hooks that go with this object.
    gpointer user = data_.get();
    g_signal_handlers_disconnect_by_data(data_->view, user);
    // (a view whose window is gone may have let these go already)
    if (auto* ucm = webkit_web_view_get_user_content_manager(data_->view)) g_signal_handlers_disconnect_by_data(ucm, user);
    if (auto* context = webkit_web_view_get_context(data_->view)) g_signal_handlers_disconnect_by_data(context, user);
    // A script's answer can come on a later turn of the loop, even of a loop run for
    // another view after this one; the caller that asked may be gone by then, so the
    // answers still on their way are dropped.
    g_cancellable_cancel(alive_);
    g_object_unref(alive_);
    if (notice_) {
      g_signal_handlers_disconnect_by_data(notice_, this);
      g_object_remove_weak_pointer(G_OBJECT(notice_), reinterpret_cast<gpointer*>(&notice_));
    }
    g_object_unref(data_->view);
  }
  GtkView(const GtkView&) = delete;
  GtkView& operator=(const GtkView&) = delete;
  std::optional<std::string> url() const override {
    const char* u = webkit_web_view_get_uri(data_->view);
    if (!u) return std::nullopt;
    return std::string(u);
  }
  void load(const std::string& url) override {
    drop_notice();
    webkit_web_view_load_uri(data_->view, url.c_str());
  }
  void show_stopped(const std::string& text, const std::string& button, std::function<void()> again) override {
    drop_notice();
    GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(data_->view));
    if (!parent || !GTK_IS_BOX(parent)) return;
    GtkWidget* bar = gtk_info_bar_new_with_buttons(button.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
    gtk_info_bar_set_message_type(GTK_INFO_BAR(bar), GTK_MESSAGE_WARNING);
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(bar))), label);
    again_ = std::move(again);
    g_signal_connect(bar, "response", G_CALLBACK(&GtkView::on_again), this);
    // Above the page, below the menu bar.
    gtk_box_pack_start(GTK_BOX(parent), bar, FALSE, FALSE, 0);
    gtk_widget_show_all(bar);
    notice_ = bar;
    g_object_add_weak_pointer(G_OBJECT(bar), reinterpret_cast<gpointer*>(&notice_));
  }
  void eval(const std::string& script, std::function<void(Result<std::string>)> done) override {
    auto* answer = done ? new Answer(std::move(done), alive_) : nullptr;
    webkit_web_view_evaluate_javascript(
        data_->view, script.c_str(), -1, nullptr, nullptr, alive_,
        [](GObject* obj, GAsyncResult* res, gpointer user) {
          std::unique_ptr<Answer> a(static_cast<Answer*>(user));
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(obj), res, &err);
          if (!a || g_cancellable_is_cancelled(a->alive)) {
            if (err) g_error_free(err);
            if (v) g_object_unref(v);
            return;
          }
          if (!v) {
            std::string m = err ? err->message : "script failed";
            if (err) g_error_free(err);
            a->done(quor_remote::fail(m));
            return;
          }
          std::string text = jsc_value_is_undefined(v) ? std::string() : take_string(jsc_value_to_string(v));
          g_object_unref(v);
          a->done(std::move(text));
        },
        answer);
  }

 private:
  static void on_again(GtkInfoBar*, gint, gpointer user) {
    auto* self = static_cast<GtkView*>(user);
    auto again = std::move(self->again_);
    self->drop_notice();
    if (again) again();
  }
  void drop_notice() {
    if (!notice_) return;
    GtkWidget* bar = notice_;
    g_signal_handlers_disconnect_by_data(bar, this);
    g_object_remove_weak_pointer(G_OBJECT(bar), reinterpret_cast<gpointer*>(&notice_));
    notice_ = nullptr;
    gtk_widget_destroy(bar);
  }

  std::unique_ptr<ViewData> data_;
  GCancellable* alive_ = g_cancellable_new();
  GtkWidget* notice_ = nullptr;  // the notice above the page while it shows (gone with its window)
  std::function<void()> again_;
};

// A dialog asked for by a worker: shown on the main thread, answered through the
// promise that the worker waits on.
struct Pending {
  std::promise<std::optional<std::string>> answer;
  std::atomic<bool> done{false};
  void give(std::optional<std::string> v) {
    if (!done.exchange(true)) answer.set_value(std::move(v));
  }
};

class GtkDialogs : public platform::Dialogs {
 public:
  explicit GtkDialogs(std::thread::id main) : main_(main) {}

  std::optional<std::filesystem::path> pick_folder(const std::string& title) override {
    auto r = ask([title](std::shared_ptr<Pending> p) {
      auto* d = gtk_file_chooser_native_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "선택",
                                            "취소");
      show_chooser(d, std::move(p));
    });
    if (!r) return std::nullopt;
    return std::filesystem::path(*r);
  }
  std::optional<std::filesystem::path> save_file(const std::string& title, const std::string& name) override {
    auto r = ask([title, name](std::shared_ptr<Pending> p) {
      auto* d = gtk_file_chooser_native_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "저장", "취소");
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(d), name.c_str());
      gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(d), TRUE);
      show_chooser(d, std::move(p));
    });
    if (!r) return std::nullopt;
    return std::filesystem::path(*r);
  }
  bool confirm(const std::string& title, const std::string& message, const std::string& accept) override {
    auto r = ask([title, message, accept](std::shared_ptr<Pending> p) {
      GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                            message.c_str());
      gtk_window_set_title(GTK_WINDOW(d), title.c_str());
      gtk_dialog_add_buttons(GTK_DIALOG(d), "취소", GTK_RESPONSE_CANCEL, accept.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
      auto* holder = new std::shared_ptr<Pending>(std::move(p));
      g_signal_connect_data(
          d, "response",
          cb([](GtkDialog* dlg, int response, gpointer user) {
            (*static_cast<std::shared_ptr<Pending>*>(user))
                ->give(response == GTK_RESPONSE_ACCEPT ? std::optional<std::string>("yes") : std::nullopt);
            gtk_widget_destroy(GTK_WIDGET(dlg));
          }),
          holder, [](gpointer user, GClosure*) { delete static_cast<std::shared_ptr<Pending>*>(user); },
          GConnectFlags(0));
      gtk_widget_show_all(d);
    });
    return r.has_value();
  }

  // Answers every dialog still open with "cancelled": the loop has ended.
  void cancel_all() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& w : open_)
      if (auto p = w.lock()) p->give(std::nullopt);
    open_.clear();
  }

 private:
  static void show_chooser(GtkFileChooserNative* d, std::shared_ptr<Pending> p) {
    auto* holder = new std::shared_ptr<Pending>(std::move(p));
    g_signal_connect_data(
        d, "response",
        cb([](GtkNativeDialog* dlg, int response, gpointer user) {
          std::optional<std::string> chosen;
          if (response == GTK_RESPONSE_ACCEPT) {
            gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dlg));
            if (f) chosen = take_string(f);
          }
          (*static_cast<std::shared_ptr<Pending>*>(user))->give(std::move(chosen));
          g_object_unref(dlg);
        }),
        holder, [](gpointer user, GClosure*) { delete static_cast<std::shared_ptr<Pending>*>(user); },
        GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
  }

  // The worker hands the dialog to the main thread and waits; the main thread never
  // waits here (asked on it, the answer is "cancelled" at once).
  std::optional<std::string> ask(std::function<void(std::shared_ptr<Pending>)> show) {
    if (std::this_thread::get_id() == main_) return std::nullopt;
    auto p = std::make_shared<Pending>();
    auto answer = p->answer.get_future();
    {
      std::lock_guard lock(mutex_);
      if (closed_) return std::nullopt;
      open_.push_back(p);
    }
    auto* job = new std::pair<std::function<void(std::shared_ptr<Pending>)>, std::shared_ptr<Pending>>(std::move(show), p);
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer user) -> gboolean {
          auto* j = static_cast<std::pair<std::function<void(std::shared_ptr<Pending>)>, std::shared_ptr<Pending>>*>(user);
          j->first(j->second);
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer user) {
          delete static_cast<std::pair<std::function<void(std::shared_ptr<Pending>)>, std::shared_ptr<Pending>>*>(user);
        });
    return answer.get();
  }

  std::thread::id main_;
  std::mutex mutex_;
  bool closed_ = false;
  std::list<std::weak_ptr<Pending>> open_;
};

// The menu bar's items by id, for the changes made after it was built. An entry goes
// when its widget is destroyed (a submenu's content replaced, the window closed).
using Registry = std::map<std::string, GtkWidget*>;

void add_items(GtkWidget* shell, const std::vector<platform::MenuItem>& items,
               const std::function<void(const std::string&)>* on_item, Registry* registry);

void remember(GtkWidget* w, const std::string& id, Registry* registry) {
  (*registry)[id] = w;
  auto* data = new std::pair<std::string, Registry*>(id, registry);
  g_signal_connect_data(
      w, "destroy", cb([](GtkWidget* widget, gpointer user) {
        auto* d = static_cast<std::pair<std::string, Registry*>*>(user);
        auto it = d->second->find(d->first);
        if (it != d->second->end() && it->second == widget) d->second->erase(it);
      }),
      data, [](gpointer user, GClosure*) { delete static_cast<std::pair<std::string, Registry*>*>(user); },
      GConnectFlags(0));
}

// The standard items: their text, their shortcut, and what they do. The editing ones
// act on the web view that has the keyboard focus in the menu's window.
struct StandardItem {
  const char* name;
  const char* text;
  guint key;
  GdkModifierType mods;
  const char* edit;  // the web view's editing command, if any
};
const StandardItem kStandard[] = {
    {"about", "Malvora Quor 정보", 0, GdkModifierType(0), nullptr},
    {"quit", "Malvora Quor 끝내기", GDK_KEY_q, GDK_CONTROL_MASK, nullptr},
    {"undo", "실행 취소", GDK_KEY_z, GDK_CONTROL_MASK, WEBKIT_EDITING_COMMAND_UNDO},
    {"redo", "다시 실행", GDK_KEY_z, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK), WEBKIT_EDITING_COMMAND_REDO},
    {"cut", "오려두기", GDK_KEY_x, GDK_CONTROL_MASK, WEBKIT_EDITING_COMMAND_CUT},
    {"copy", "복사", GDK_KEY_c, GDK_CONTROL_MASK, WEBKIT_EDITING_COMMAND_COPY},
    {"paste", "붙여넣기", GDK_KEY_v, GDK_CONTROL_MASK, WEBKIT_EDITING_COMMAND_PASTE},
    {"select_all", "모두 선택", GDK_KEY_a, GDK_CONTROL_MASK, WEBKIT_EDITING_COMMAND_SELECT_ALL},
};

const StandardItem* standard_item(std::string_view name) {
  for (const auto& s : kStandard)
    if (name == s.name) return &s;
  return nullptr;
}

// The window whose menu bar holds the item (through the submenus' attach widgets).
GtkWidget* owner_window(GtkWidget* w) {
  for (;;) {
    GtkWidget* parent = gtk_widget_get_parent(w);
    if (parent && GTK_IS_MENU(parent)) {
      w = gtk_menu_get_attach_widget(GTK_MENU(parent));
      if (!w) return nullptr;
      continue;
    }
    GtkWidget* top = gtk_widget_get_toplevel(w);
    return GTK_IS_WINDOW(top) ? top : nullptr;
  }
}

void on_standard(GtkMenuItem* item, gpointer user) {
  const auto* s = static_cast<const StandardItem*>(user);
  GtkWidget* window = owner_window(GTK_WIDGET(item));
  if (std::string_view(s->name) == "quit") {
    // The platform hears it (set_menu_bar) and asks the loop to quit.
  } else if (std::string_view(s->name) == "about") {
    gtk_show_about_dialog(window ? GTK_WINDOW(window) : nullptr, "program-name", "Malvora Quor", "version",
                          update::kVersion, nullptr);
  } else if (s->edit && window) {
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window));
    if (focus && WEBKIT_IS_WEB_VIEW(focus)) webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(focus), s->edit);
  }
}

GtkWidget* make_item(const platform::MenuItem& item, const std::function<void(const std::string&)>* on_item,
                     Registry* registry) {
  using K = platform::MenuItem::Kind;
  GtkWidget* w = nullptr;
  switch (item.kind) {
    case K::Separator:
      return gtk_separator_menu_item_new();
    case K::Check:
      w = gtk_check_menu_item_new_with_label(item.text.c_str());
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.checked);
      break;
    case K::Submenu: {
      w = gtk_menu_item_new_with_label(item.text.c_str());
      GtkWidget* sub = gtk_menu_new();
      add_items(sub, item.children, on_item, registry);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
      break;
    }
    case K::Plain:
      w = gtk_menu_item_new_with_label(item.text.c_str());
      // An item that does what a standard one does (the File menu's quit) shows its key.
      if (const StandardItem* s = standard_item(item.id); s && s->key != 0)
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(w))), s->key, s->mods);
      break;
    case K::Standard: {
      const StandardItem* s = standard_item(item.text);
      w = gtk_menu_item_new_with_label(s ? s->text : item.text.c_str());
      if (!s) break;
      // The shortcut is shown; the web view handles the editing keys itself, and the
      // window binds the quit key (set_menu_bar).
      if (s->key != 0) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(w))), s->key, s->mods);
      g_object_set_data(G_OBJECT(w), "quor-standard", const_cast<StandardItem*>(s));
      g_signal_connect(w, "activate", G_CALLBACK(on_standard), const_cast<StandardItem*>(s));
      break;
    }
  }
  gtk_widget_set_sensitive(w, item.enabled);
  if (registry && !item.id.empty()) remember(w, item.id, registry);
  if (!item.id.empty() && item.kind != K::Submenu) {
    auto* data = new std::pair<std::string, const std::function<void(const std::string&)>*>(item.id, on_item);
    g_signal_connect_data(
        w, "activate", cb([](GtkMenuItem*, gpointer user) {
          auto* d = static_cast<std::pair<std::string, const std::function<void(const std::string&)>*>*>(user);
          if (*d->second) (*d->second)(d->first);
        }),
        data, [](gpointer user, GClosure*) {
          delete static_cast<std::pair<std::string, const std::function<void(const std::string&)>*>*>(user);
        },
        GConnectFlags(0));
  }
  return w;
}

void add_items(GtkWidget* shell, const std::vector<platform::MenuItem>& items,
               const std::function<void(const std::string&)>* on_item, Registry* registry) {
  for (const auto& i : items) gtk_menu_shell_append(GTK_MENU_SHELL(shell), make_item(i, on_item, registry));
}

std::vector<GtkWidget*> menu_children(GtkWidget* shell) {
  std::vector<GtkWidget*> out;
  GList* all = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* l = all; l; l = l->next) out.push_back(GTK_WIDGET(l->data));
  g_list_free(all);
  return out;
}

// ---- Signals whose default would end the program past its quit sequence ----

// The handler below writes a byte here; the main loop reads it and quits.
int polite_pipe[2] = {-1, -1};

// The web engine's JavaScript machine stops and resumes its own threads with SIGUSR1
// (for its garbage collector), and its handler takes every SIGUSR1 for that: one sent
// from outside would crash the program. Its handler, kept to pass those on.
struct sigaction engine_usr1 {};

void on_polite_signal(int sig, siginfo_t* info, void* context) {
  int saved = errno;
  // A thread of this process signalling another (tgkill) is the engine's own business.
  bool engines = sig == SIGUSR1 && info != nullptr && info->si_code == SI_TKILL && info->si_pid == ::getpid();
  if (engines && (engine_usr1.sa_flags & SA_SIGINFO) != 0 && engine_usr1.sa_sigaction != nullptr) {
    engine_usr1.sa_sigaction(sig, info, context);
  } else if (engines && (engine_usr1.sa_flags & SA_SIGINFO) == 0 && engine_usr1.sa_handler != SIG_DFL &&
             engine_usr1.sa_handler != SIG_IGN) {
    engine_usr1.sa_handler(sig);
  } else {
    char byte = 1;
    (void)!::write(polite_pipe[1], &byte, 1);
  }
  errno = saved;
}

// SIGUSR1 (from outside), SIGUSR2 and SIGALRM ask the application to quit, as SIGTERM
// does, instead of ending it on the spot (or crashing it) with the folders' commands
// left running and the runners still registered. A disposition that someone else set
// (ignored, or a handler of a library other than the engine's) stays. Run again once
// the web engine is up with `usr1`: it sets its SIGUSR1 handler when it starts (and
// says so on standard error when it finds one of ours there).
void install_polite_signals(bool usr1) {
  static std::once_flag made;
  std::call_once(made, [] {
    if (::pipe2(polite_pipe, O_CLOEXEC | O_NONBLOCK) != 0) polite_pipe[0] = polite_pipe[1] = -1;
  });
  if (polite_pipe[1] < 0) return;
  struct sigaction ours {};
  ours.sa_sigaction = on_polite_signal;
  ours.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&ours.sa_mask);
  sigaddset(&ours.sa_mask, SIGUSR1);  // as the engine's own handler asks
  for (int sig : {SIGUSR1, SIGUSR2, SIGALRM}) {
    if (sig == SIGUSR1 && !usr1) continue;
    struct sigaction now {};
    if (::sigaction(sig, nullptr, &now) != 0) continue;
    bool is_ours = (now.sa_flags & SA_SIGINFO) != 0 && now.sa_sigaction == on_polite_signal;
    bool is_default = (now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_DFL;
    bool is_ignored = (now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_IGN;
    if (is_ours || is_ignored || (sig != SIGUSR1 && !is_default)) continue;
    if (sig == SIGUSR1) engine_usr1 = now;
    (void)::sigaction(sig, &ours, nullptr);
  }
}

class GtkPlatform : public platform::Platform {
 public:
  GtkPlatform() : main_(std::this_thread::get_id()), dialogs_(main_) {
    // A wake-up may still be queued on the main context when this object is gone (a
    // post that raced the end of the loop); it then finds the cell empty.
    channel_->set_waker([cell = self_, pending = pending_] {
      if (!pending->exchange(true))
        g_idle_add_full(G_PRIORITY_DEFAULT, &GtkPlatform::on_wake, new std::shared_ptr<Cell>(cell),
                        [](gpointer p) { delete static_cast<std::shared_ptr<Cell>*>(p); });
    });
    // What a terminal or the system sends to end a program: hanging up (the terminal
    // was closed), interrupting and terminating. Each ends the application through its
    // quit sequence, so that no command or job of a folder is left running on its own
    // and every runner leaves the server. SIGQUIT keeps its default: it asks for an end
    // at once with a core image, the way out of a program that no longer answers (what
    // the folders' commands started then ends through the watching process).
    for (int sig : {SIGHUP, SIGTERM, SIGINT})
      signal_sources_.push_back(g_unix_signal_add_full(
          G_PRIORITY_DEFAULT, sig, &GtkPlatform::on_signal, new std::shared_ptr<Cell>(self_),
          [](gpointer p) { delete static_cast<std::shared_ptr<Cell>*>(p); }));
    install_polite_signals(false);
    if (polite_pipe[0] >= 0) {
      // What came for an earlier loop of this process is not this one's.
      char drop[64];
      while (::read(polite_pipe[0], drop, sizeof drop) > 0) {
      }
      signal_sources_.push_back(g_unix_fd_add_full(
          G_PRIORITY_DEFAULT, polite_pipe[0], G_IO_IN, &GtkPlatform::on_polite, new std::shared_ptr<Cell>(self_),
          [](gpointer p) { delete static_cast<std::shared_ptr<Cell>*>(p); }));
    }
    current_.store(this);
  }
  ~GtkPlatform() override {
    GtkPlatform* me = this;
    current_.compare_exchange_strong(me, nullptr);
    for (guint source : signal_sources_) g_source_remove(source);
    if (popup_) gtk_widget_destroy(popup_);
    channel_->close();
    self_->store(nullptr);
    if (timer_) g_source_remove(timer_);
  }

  Proxy proxy() override { return Proxy(channel_); }

  std::vector<platform::Monitor> monitors() const override {
    std::vector<platform::Monitor> out;
    GdkDisplay* d = gdk_display_get_default();
    GdkMonitor* primary = gdk_display_get_primary_monitor(d);
    for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(d, i);
      GdkRectangle r;
      gdk_monitor_get_geometry(m, &r);
      double s = gdk_monitor_get_scale_factor(m);
      platform::Monitor row{{static_cast<double>(r.x), static_cast<double>(r.y)}, r.width * s, r.height * s, s};
      if (m == primary)
        out.insert(out.begin(), row);
      else
        out.push_back(row);
    }
    return out;
  }

  std::optional<Point> pointer_px() const override {
    GdkDisplay* d = gdk_display_get_default();
    GdkSeat* seat = gdk_display_get_default_seat(d);
    GdkDevice* dev = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!dev) return std::nullopt;
    int x = 0, y = 0;
    gdk_device_get_position(dev, nullptr, &x, &y);
    GdkMonitor* m = gdk_display_get_monitor_at_point(d, x, y);
    double s = m ? gdk_monitor_get_scale_factor(m) : 1;
    return Point{x * s, y * s};
  }

  Result<std::shared_ptr<platform::Window>> create_window(const platform::WindowSpec& spec) override {
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!w) return quor_remote::fail("gtk_window_new");
    gtk_window_set_title(GTK_WINDOW(w), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(w), static_cast<int>(spec.content.w), static_cast<int>(spec.content.h));
    GdkGeometry hints{};
    hints.min_width = 1;
    hints.min_height = static_cast<int>(spec.min_height);
    gtk_window_set_geometry_hints(GTK_WINDOW(w), nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (spec.position) gtk_window_move(GTK_WINDOW(w), static_cast<int>(spec.position->x), static_cast<int>(spec.position->y));
    if (spec.maximized) gtk_window_maximize(GTK_WINDOW(w));
    gtk_window_set_focus_on_map(GTK_WINDOW(w), spec.focused);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(w), box);
    auto win = std::make_shared<GtkWin>(++next_id_, w, box);
    windows_[w] = win.get();
    // Quit's shortcut works from every window of the application, the settings and
    // update windows too, not only from the one with the menu bar.
    GtkAccelGroup* keys = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(w), keys);
    gtk_accel_group_connect(
        keys, GDK_KEY_q, GDK_CONTROL_MASK, GtkAccelFlags(0),
        g_cclosure_new(cb([](GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer user) -> gboolean {
                         if (auto* self = (*static_cast<std::shared_ptr<Cell>*>(user))->load()) self->ask_quit();
                         return TRUE;
                       }),
                       new std::shared_ptr<Cell>(self_),
                       [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<Cell>*>(p); }));
    g_object_unref(keys);
    g_signal_connect(w, "delete-event", cb([](GtkWidget* widget, GdkEvent*, gpointer user) -> gboolean {
                       auto* self = static_cast<GtkPlatform*>(user);
                       if (auto* win = self->find(widget)) self->dispatch(platform::CloseRequested{win->id()});
                       return TRUE;  // the application decides what closing means
                     }),
                     this);
    g_signal_connect(w, "configure-event", cb([](GtkWidget* widget, GdkEventConfigure* e, gpointer user) -> gboolean {
                       auto* self = static_cast<GtkPlatform*>(user);
                       auto* win = self->find(widget);
                       if (!win) return FALSE;
                       bool moved = e->x != win->last_x || e->y != win->last_y;
                       bool resized = e->width != win->last_w || e->height != win->last_h;
                       win->last_x = e->x, win->last_y = e->y, win->last_w = e->width, win->last_h = e->height;
                       if (moved) self->dispatch(platform::WindowMoved{win->id()});
                       if (resized) self->dispatch(platform::WindowResized{win->id()});
                       return FALSE;
                     }),
                     this);
    g_signal_connect(w, "window-state-event",
                     cb([](GtkWidget* widget, GdkEventWindowState* e, gpointer user) -> gboolean {
                       if (auto* win = static_cast<GtkPlatform*>(user)->find(widget)) win->state_ = e->new_window_state;
                       return FALSE;
                     }),
                     this);
    g_signal_connect(w, "map-event", cb([](GtkWidget* widget, GdkEvent*, gpointer user) -> gboolean {
                       if (auto* win = static_cast<GtkPlatform*>(user)->find(widget)) win->mapped_ = true;
                       return FALSE;
                     }),
                     this);
    g_signal_connect(w, "destroy", cb([](GtkWidget* widget, gpointer user) {
                       static_cast<GtkPlatform*>(user)->windows_.erase(widget);
                     }),
                     this);
    gtk_widget_show_all(w);
    // Let the window system map it, so that its frame can be measured.
    for (int i = 0; i < 100 && gtk_events_pending(); ++i) gtk_main_iteration_do(FALSE);
    return win;
  }

  Result<std::shared_ptr<platform::WebView>> create_webview(platform::Window& window, platform::WebViewSpec spec) override {
    auto& win = static_cast<GtkWin&>(window);
    std::string data = spec.data_dir.string();
    std::string cache = (spec.data_dir / "cache").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                        "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    if (!context) return quor_remote::fail("webkit_web_context_new");

    auto vd = std::make_unique<ViewData>();
    vd->platform = this;
    vd->hooks = std::move(spec.hooks);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Each handler lives as long as the context, which may outlive this view's handle.
    for (auto& [name, handler] : spec.schemes) {
      webkit_web_context_register_uri_scheme(context, name.c_str(), &GtkPlatform::on_scheme,
                                             new platform::SchemeHandler(handler),
                                             [](gpointer p) { delete static_cast<platform::SchemeHandler*>(p); });
      webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    }
    g_signal_connect(context, "download-started", cb([](WebKitWebContext*, WebKitDownload* d, gpointer user) {
                       auto* vd = static_cast<ViewData*>(user);
                       WebKitURIRequest* r = webkit_download_get_request(d);
                       std::string url = r ? webkit_uri_request_get_uri(r) : "";
                       webkit_download_cancel(d);
                       if (vd->hooks.on_download) vd->hooks.on_download(url);
                     }),
                     vd.get());

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(kIpcScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    g_signal_connect(ucm, "script-message-received::quorIpc",
                     cb([](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer user) {
                       auto* vd = static_cast<ViewData*>(user);
                       JSCValue* v = webkit_javascript_result_get_js_value(r);
                       if (!jsc_value_is_string(v) || !vd->hooks.on_ipc) return;
                       // The engine's own buffer goes on to whoever keeps the text: a
                       // copy of a large message here would hold up the window.
                       GBytes* bytes = jsc_value_to_string_as_bytes(v);
                       gsize size = 0;
                       const auto* data = static_cast<const char*>(bytes ? g_bytes_get_data(bytes, &size) : nullptr);
                       PageText text(std::string_view(data ? data : "", size),
                                     std::shared_ptr<const void>(bytes, [](const void* b) {
                                       if (b) g_bytes_unref(static_cast<GBytes*>(const_cast<void*>(b)));
                                     }));
                       const char* page = webkit_web_view_get_uri(vd->view);
                       vd->hooks.on_ipc(page ? page : "", std::move(text));
                     }),
                     vd.get());
    webkit_user_content_manager_register_script_message_handler(ucm, "quorIpc");

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm,
                                              nullptr));
    g_object_unref(ucm);
    g_object_unref(context);
    if (!view) return quor_remote::fail("webkit_web_view_new");
    vd->view = view;
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    g_signal_connect(view, "decide-policy",
                     cb([](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                    gpointer user) -> gboolean {
                       auto* vd = static_cast<ViewData*>(user);
                       if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                       auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(d);
                       WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(nav);
                       WebKitURIRequest* r = webkit_navigation_action_get_request(a);
                       std::string url = r ? webkit_uri_request_get_uri(r) : "";
                       if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                         if (vd->hooks.on_new_window) vd->hooks.on_new_window(url);
                         webkit_policy_decision_ignore(d);
                         return TRUE;
                       }
                       if (vd->hooks.allow_navigation && !vd->hooks.allow_navigation(url)) {
                         webkit_policy_decision_ignore(d);
                         return TRUE;
                       }
                       webkit_policy_decision_use(d);
                       return TRUE;
                     }),
                     vd.get());
    g_signal_connect(view, "load-changed", cb([](WebKitWebView* v, WebKitLoadEvent e, gpointer user) {
                       auto* vd = static_cast<ViewData*>(user);
                       if (!vd->hooks.on_page_load) return;
                       const char* u = webkit_web_view_get_uri(v);
                       if (e == WEBKIT_LOAD_STARTED) vd->hooks.on_page_load(platform::LoadStage::Started, u ? u : "");
                       // A load that another replaced ends too, while the other is
                       // under way (and with its address, or none): no page came of it.
                       if (e == WEBKIT_LOAD_FINISHED && !webkit_web_view_is_loading(v))
                         vd->hooks.on_page_load(platform::LoadStage::Finished, u ? u : "");
                     }),
                     vd.get());
    g_signal_connect(view, "web-process-terminated",
                     cb([](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer user) {
                       auto* vd = static_cast<ViewData*>(user);
                       // (ended on our own request: nothing to bring back)
                       if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || !vd->hooks.on_process_ended) return;
                       vd->hooks.on_process_ended();
                     }),
                     vd.get());
    g_signal_connect(view, "drag-data-received",
                     cb([](GtkWidget* w, GdkDragContext* ctx, int, int, GtkSelectionData* sel, guint,
                                    guint time, gpointer user) {
                       auto* vd = static_cast<ViewData*>(user);
                       if (!vd->hooks.on_drop) return;
                       std::vector<std::filesystem::path> paths;
                       if (gchar** uris = gtk_selection_data_get_uris(sel)) {
                         for (gchar** u = uris; *u; ++u)
                           if (gchar* f = g_filename_from_uri(*u, nullptr, nullptr)) paths.emplace_back(take_string(f));
                         g_strfreev(uris);
                       }
                       if (vd->hooks.on_drop(platform::DropStage::Drop, paths)) {
                         g_signal_stop_emission_by_name(w, "drag-data-received");
                         gtk_drag_finish(ctx, TRUE, FALSE, time);
                       }
                     }),
                     vd.get());

    gtk_box_pack_end(GTK_BOX(win.box()), GTK_WIDGET(view), TRUE, TRUE, 0);
    gtk_widget_show_all(win.widget());
    webkit_web_view_load_uri(view, spec.start_url.c_str());
    return std::shared_ptr<platform::WebView>(std::make_shared<GtkView>(std::move(vd)));
  }

  Result<void> set_menu_bar(platform::Window& window, const std::vector<platform::MenuItem>& items) override {
    auto& win = static_cast<GtkWin&>(window);
    GtkWidget* bar = gtk_menu_bar_new();
    for (const auto& top : items) {
      GtkWidget* item = gtk_menu_item_new_with_label(top.text.c_str());
      GtkWidget* sub = gtk_menu_new();
      add_items(sub, top.children, &on_menu_, &bar_items_);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
      gtk_menu_shell_append(GTK_MENU_SHELL(bar), item);
      for (GtkWidget* child : menu_children(sub)) {
        auto* s = static_cast<const StandardItem*>(g_object_get_data(G_OBJECT(child), "quor-standard"));
        // (Its shortcut belongs to every window: create_window.)
        if (!s || std::string_view(s->name) != "quit") continue;
        g_signal_connect_data(
            child, "activate", cb([](GtkMenuItem*, gpointer user) {
              if (auto* self = (*static_cast<std::shared_ptr<Cell>*>(user))->load()) self->ask_quit();
            }),
            new std::shared_ptr<Cell>(self_),
            [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<Cell>*>(p); }, GConnectFlags(0));
      }
    }
    gtk_box_pack_start(GTK_BOX(win.box()), bar, FALSE, FALSE, 0);
    gtk_widget_show_all(bar);
    return {};
  }
  Result<void> set_menu_items(std::string_view submenu_id, const std::vector<platform::MenuItem>& items) override {
    auto it = bar_items_.find(std::string(submenu_id));
    GtkWidget* sub = it == bar_items_.end() ? nullptr : gtk_menu_item_get_submenu(GTK_MENU_ITEM(it->second));
    if (!sub) return quor_remote::fail("no submenu " + std::string(submenu_id));
    GList* old = gtk_container_get_children(GTK_CONTAINER(sub));
    for (GList* l = old; l; l = l->next) gtk_widget_destroy(GTK_WIDGET(l->data));
    g_list_free(old);
    add_items(sub, items, &on_menu_, &bar_items_);
    gtk_widget_show_all(sub);
    return {};
  }
  Result<void> set_menu_text(std::string_view item_id, const std::string& text) override {
    auto it = bar_items_.find(std::string(item_id));
    if (it == bar_items_.end()) return quor_remote::fail("no menu item " + std::string(item_id));
    gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
    return {};
  }
  void set_menu_callback(std::function<void(const std::string&)> on_item) override { on_menu_ = std::move(on_item); }
  Result<void> show_context_menu(platform::Window& window, const std::vector<platform::MenuItem>& items,
                                 std::optional<Point> at) override {
    auto& win = static_cast<GtkWin&>(window);
    // The previous popup goes now: its items are no longer wanted.
    if (popup_) gtk_widget_destroy(popup_);
    GtkWidget* menu = gtk_menu_new();
    popup_ = menu;
    g_signal_connect(menu, "destroy", cb([](GtkWidget* m, gpointer user) {
                       auto* self = static_cast<GtkPlatform*>(user);
                       if (self->popup_ == m) self->popup_ = nullptr;
                     }),
                     this);
    add_items(menu, items, &on_menu_, nullptr);
    gtk_widget_show_all(menu);
    gtk_menu_attach_to_widget(GTK_MENU(menu), win.widget(), nullptr);
    if (at) {
      GdkRectangle r{static_cast<int>(at->x), static_cast<int>(at->y), 1, 1};
      gtk_menu_popup_at_rect(GTK_MENU(menu), gtk_widget_get_window(win.box()), &r, GDK_GRAVITY_NORTH_WEST,
                             GDK_GRAVITY_NORTH_WEST, nullptr);
    } else {
      gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
    }
    return {};
  }

  void error_dialog(const std::string& title, const std::string& message) override {
    // Whoever asked the program to end is not asked to press OK first.
    if (quit_asked_) return;
    GtkWidget* d =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(d), title.c_str());
    gtk_dialog_add_button(GTK_DIALOG(d), "확인", GTK_RESPONSE_OK);
    dialog_ = d;
    gtk_dialog_run(GTK_DIALOG(d));
    dialog_ = nullptr;
    gtk_widget_destroy(d);
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  }

  bool wait_unless_quit(std::chrono::milliseconds how_long) override {
    if (quit_asked_) return false;
    bool over = false;
    guint timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(how_long.count()),
        [](gpointer flag) -> gboolean {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &over, nullptr);
    // The signals arrive as sources of this context: each wakes the wait.
    while (!over && !quit_asked_) g_main_context_iteration(nullptr, TRUE);
    if (!over) g_source_remove(timer);
    return !quit_asked_;
  }

  platform::Dialogs& dialogs() override { return dialogs_; }

  std::vector<std::string> reveal_command(const std::filesystem::path& path) const override {
    return {"xdg-open", path.parent_path().string()};
  }
  std::vector<std::string> browser_command(const std::string& url) const override { return {"xdg-open", url}; }

  int run(platform::Handler handler) override {
    // The web engine has set its own SIGUSR1 handler by now.
    install_polite_signals(true);
    handler_ = std::move(handler);
    dispatch(platform::AllHandled{});
    // What was posted while start-up still built the window and the web view waited
    // in the channel for the handler; it comes first, in order.
    drain();
    if (!control_.exit_code && quit_asked_) dispatch(platform::QuitRequested{});
    if (!control_.exit_code) gtk_main();
    channel_->close();
    dialogs_.cancel_all();
    if (timer_) g_source_remove(timer_);
    timer_ = 0;
    dispatch(platform::LoopDestroyed{});
    handler_ = nullptr;
    return control_.exit_code.value_or(0);
  }

  GtkWin* find(GtkWidget* w) {
    auto it = windows_.find(w);
    return it == windows_.end() ? nullptr : it->second;
  }

  void dispatch(platform::Event&& e) {
    if (!handler_) return;
    bool was_running = !control_.exit_code;
    handler_(std::move(e), control_);
    if (control_.exit_code) {
      if (was_running && gtk_main_level() > 0) gtk_main_quit();
      return;
    }
    arm_timer();
  }

 private:
  void arm_timer() {
    auto wait = control_.wait_until - platform::Clock::now();
    auto ms = std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
    if (timer_) g_source_remove(timer_);
    timer_ = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(ms), &GtkPlatform::on_timer, this, nullptr);
  }

  static gboolean on_timer(gpointer user) {
    auto* self = static_cast<GtkPlatform*>(user);
    self->timer_ = 0;
    self->dispatch(platform::WaitReached{});
    if (!self->control_.exit_code) self->dispatch(platform::AllHandled{});
    return G_SOURCE_REMOVE;
  }

  // Hands every posted event to the handler. Before the loop runs there is no handler
  // yet (start-up turns the main context while it builds the window and the web view):
  // the events then stay in the channel until run() takes them.
  void drain() {
    pending_->store(false);
    if (!handler_) return;
    while (!control_.exit_code) {
      auto e = channel_->try_pop();
      if (!e) break;
      dispatch(std::move(*e));
    }
    if (!control_.exit_code) dispatch(platform::AllHandled{});
  }

  static gboolean on_wake(gpointer user) {
    if (auto* self = (*static_cast<std::shared_ptr<Cell>*>(user))->load()) self->drain();
    return G_SOURCE_REMOVE;
  }

  // The desktop's ways of asking the application to quit: the standard Quit item (and
  // its shortcut) and the signals. The loop answers with its quit sequence; asked
  // before the loop runs, the request waits for it, and a start-up that is waiting for
  // the lock or showing why it cannot start ends there.
  void ask_quit() {
    if (control_.exit_code) return;
    if (handler_) {
      dispatch(platform::QuitRequested{});
      return;
    }
    quit_asked_ = true;
    if (dialog_) gtk_dialog_response(GTK_DIALOG(dialog_), GTK_RESPONSE_CANCEL);
  }
  static gboolean on_signal(gpointer user) {
    if (auto* self = (*static_cast<std::shared_ptr<Cell>*>(user))->load()) self->ask_quit();
    return G_SOURCE_CONTINUE;
  }
  static gboolean on_polite(gint fd, GIOCondition, gpointer user) {
    char drop[64];
    while (::read(fd, drop, sizeof drop) > 0) {
    }
    if (auto* self = (*static_cast<std::shared_ptr<Cell>*>(user))->load()) self->ask_quit();
    return G_SOURCE_CONTINUE;
  }

 public:
  // The X server has gone (a logout, a dropped ssh -X): every later call of the window
  // system fails the same way, and Xlib ends the process once this returns. The quit
  // path runs first, less its window work: the folders' runners stop, their commands
  // end and each runner leaves the server.
  static int on_display_lost(Display*) {
    GtkPlatform* self = current_.load();
    if (self == nullptr) ::_exit(1);
    if (std::this_thread::get_id() == self->main_) lost_on_main();
    // Met on another thread: the main thread takes the quit path; this one waits for
    // the end, which comes within the quit's own bounds (should the main thread itself
    // wait for this one, the bound ends it).
    static std::atomic<bool> posted{false};
    if (!posted.exchange(true)) g_idle_add_full(G_PRIORITY_HIGH, &GtkPlatform::on_display_lost_idle, nullptr, nullptr);
    std::this_thread::sleep_for(std::chrono::seconds(15));
    ::_exit(1);
  }

 private:
  [[noreturn]] static void lost_on_main() {
    static bool handling = false;  // the main thread's alone
    GtkPlatform* self = current_.load();
    if (self == nullptr || std::exchange(handling, true)) ::_exit(1);
    std::cerr << "quor-desktop: 화면(X 서버)과의 연결이 끊겨 앱을 끝냅니다\n";
    ::_exit(self->display_lost());
  }
  static gboolean on_display_lost_idle(gpointer) { lost_on_main(); }
  // The exit status: the quit's when the loop ran, else that of a start that gave up.
  int display_lost() {
    if (!handler_) return 1;
    if (!control_.exit_code) handler_(platform::DisplayLost{}, control_);
    return control_.exit_code.value_or(0);
  }

  static void on_scheme(WebKitURISchemeRequest* request, gpointer user) {
    const auto& handler = *static_cast<platform::SchemeHandler*>(user);
    platform::SchemeRequest r{webkit_uri_scheme_request_get_http_method(request) ?: "GET",
                              webkit_uri_scheme_request_get_uri(request)};
    platform::SchemeResponse answer = handler ? handler(r) : platform::SchemeResponse{404, {}, {}};
    GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer.headers) {
      soup_message_headers_append(headers, name.c_str(), value.c_str());
      if (name == "content-type") webkit_uri_scheme_response_set_content_type(response, value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static inline std::atomic<GtkPlatform*> current_{nullptr};  // the one whose loop the display serves
  std::thread::id main_;
  GtkDialogs dialogs_;
  std::shared_ptr<EventChannel> channel_ = std::make_shared<EventChannel>();
  using Cell = std::atomic<GtkPlatform*>;
  std::shared_ptr<Cell> self_ = std::make_shared<Cell>(this);
  std::shared_ptr<std::atomic<bool>> pending_ = std::make_shared<std::atomic<bool>>(false);
  platform::Handler handler_;
  platform::Control control_;
  guint timer_ = 0;
  std::vector<guint> signal_sources_;
  bool quit_asked_ = false;
  GtkWidget* dialog_ = nullptr;  // the error dialog while it shows
  platform::WindowId next_id_ = 0;
  std::map<GtkWidget*, GtkWin*> windows_;
  std::function<void(const std::string&)> on_menu_;
  Registry bar_items_;
  GtkWidget* popup_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<platform::Platform>> open() {
  if (!gtk_init_check(nullptr, nullptr))
    return quor_remote::fail(
        "화면(DISPLAY)이 없어 창을 띄울 수 없습니다; 화면 없이 실행하려면 xvfb-run -a dbus-run-session -- "
        "quor-desktop");
  // GDK's own handler of a lost X connection ends the process on the spot.
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) XSetIOErrorHandler(&GtkPlatform::on_display_lost);
  return std::unique_ptr<platform::Platform>(std::make_unique<GtkPlatform>());
}

}  // namespace quor_app::gtk
