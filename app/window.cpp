#include "window.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace quor_app::window {
namespace {

double clamp_round(double v, double lo, double hi) {
  if (std::isnan(v)) return 0;
  return std::clamp(std::round(v), lo, hi);  // std::round rounds halves away from zero
}

// Set by the first measurement of a framed main window; read on the main thread.
std::optional<platform::Size> chrome;

}  // namespace

double through_pixels_signed(double points, double scale) {
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  return clamp_round(points * scale, lo, hi) / scale;
}

double through_pixels(double points, double scale) {
  constexpr double hi = std::numeric_limits<std::uint32_t>::max();
  return clamp_round(points * scale, 0, hi) / scale;
}

bool monitor_shows(const config::WindowGeometry& r, const platform::Monitor& m) {
  double mx = through_pixels_signed(m.origin.x, m.scale);
  double my = through_pixels_signed(m.origin.y, m.scale);
  double mw = m.px_w / m.scale;
  double mh = m.px_h / m.scale;
  double ox = r.position ? r.position->x : mx;
  double oy = r.position ? r.position->y : my;
  return ox >= mx - kMonitorSlack && oy >= my - kMonitorSlack && mx + mw + kMonitorSlack >= ox + r.w &&
         my + mh + kMonitorSlack >= oy + r.h;
}

std::optional<config::WindowGeometry> fits_on_monitor(const std::optional<config::WindowGeometry>& r,
                                                      const std::vector<platform::Monitor>& monitors) {
  if (!r) return std::nullopt;
  for (const auto& m : monitors)
    if (monitor_shows(*r, m)) return r;
  return std::nullopt;
}

platform::WindowSpec main_window_spec(const std::optional<config::WindowGeometry>& r) {
  platform::WindowSpec spec;
  spec.title = "Malvora Quor";
  spec.min_height = kMinHeight;
  if (r) {
    spec.content = {r->w, std::max(r->h, kMinHeight)};
    if (r->position) spec.position = platform::Point{r->position->x, r->position->y};
    spec.maximized = r->max;
  } else {
    spec.content = {kDefaultWidth, kDefaultHeight};
  }
  return spec;
}

void measure_window_chrome(const platform::Window& window) {
  // Some window managers put their frame around a new window only a moment after it
  // was shown: measured before that, the decoration would count as content, and every
  // start would save (and then open) the window a few points larger than it was.
  if (chrome || !window.framed()) return;
  double s = window.scale();
  auto frame = window.frame_size();
  auto content = window.content_size();
  chrome = platform::Size{
      std::max(0.0, through_pixels(frame.w, s) - through_pixels(content.w, s)),
      std::max(0.0, through_pixels(frame.h, s) - through_pixels(content.h, s)),
  };
}

void forget_window_chrome() { chrome.reset(); }

std::optional<platform::Size> window_chrome() { return chrome; }

platform::Size window_inner_size(const platform::Window& window) {
  double s = window.scale();
  measure_window_chrome(window);  // at the first use once the frame is there
  if (chrome) {
    auto frame = window.frame_size();
    return {std::max(0.0, through_pixels(frame.w, s) - chrome->w),
            std::max(0.0, through_pixels(frame.h, s) - chrome->h)};
  }
  auto content = window.content_size();
  return {through_pixels(content.w, s), through_pixels(content.h, s)};
}

bool pointer_in_window(const platform::Window& window, const std::optional<platform::Point>& pointer_px) {
  auto origin = window.content_origin_px();
  if (!pointer_px || !origin) return false;
  double dx = pointer_px->x - origin->x;
  double dy = pointer_px->y - origin->y;
  auto inner = window_inner_size(window);
  double s = window.scale();
  return dx >= 0 && dx < inner.w * s && dy >= 0 && dy < inner.h * s;
}

void save_window_geometry(const platform::Window& window, std::optional<config::WindowGeometry>& last,
                          std::optional<config::WindowGeometry>& saved) {
  if (!window.minimized() && !window.maximized() && !window.fullscreen() && window.visible()) {
    auto inner = window_inner_size(window);
    config::WindowGeometry now{std::nullopt, inner.w, inner.h, false};
    if (auto pos = window.outer_position_px()) {
      double s = window.scale();
      now.position = config::Position{pos->x / s, pos->y / s};
    }
    last = now;
  }
  if (!last) return;
  config::WindowGeometry c = *last;
  c.max = window.maximized();
  if (saved && *saved == c) return;
  config::save_window(c);
  saved = c;
}

}  // namespace quor_app::window
