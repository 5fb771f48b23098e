#pragma once
// The main window's geometry: whether a saved rectangle is still shown by a monitor,
// the decoration measured once, the content size that the geometry records, the
// pointer test of the place menu, and saving the geometry when it changed.
#include <optional>
#include <vector>

#include "config.hpp"
#include "platform.hpp"

namespace quor_app::window {

inline constexpr double kDefaultWidth = 1280;
inline constexpr double kDefaultHeight = 860;
inline constexpr double kMinHeight = 480;
inline constexpr double kMonitorSlack = 8;

// Logical points through whole device pixels and back: rounded to nearest, halves
// away from zero, kept within the signed 32-bit range.
double through_pixels_signed(double points, double scale);
// The same for sizes, kept within 0 … 4,294,967,295.
double through_pixels(double points, double scale);

bool monitor_shows(const config::WindowGeometry& r, const platform::Monitor& monitor);
// The geometry when some monitor shows it, else none.
std::optional<config::WindowGeometry> fits_on_monitor(const std::optional<config::WindowGeometry>& r,
                                                      const std::vector<platform::Monitor>& monitors);

// The window spec of the main window for the restored geometry R (or none).
platform::WindowSpec main_window_spec(const std::optional<config::WindowGeometry>& r);

// The decoration size, set by the first measurement of the main window once the
// window system has framed it (until then the content size stands for the inner size).
void measure_window_chrome(const platform::Window& window);
// A new main window (the application started again in the same process) is measured
// anew.
void forget_window_chrome();
std::optional<platform::Size> window_chrome();
platform::Size window_inner_size(const platform::Window& window);
bool pointer_in_window(const platform::Window& window, const std::optional<platform::Point>& pointer_px);

// Takes the current normal geometry into `last` and writes it when it differs from
// `saved`.
void save_window_geometry(const platform::Window& window, std::optional<config::WindowGeometry>& last,
                          std::optional<config::WindowGeometry>& saved);

}  // namespace quor_app::window
