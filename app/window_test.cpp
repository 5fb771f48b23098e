#include "window.hpp"

#include <gtest/gtest.h>

#include "headless.hpp"
#include "test_util.hpp"

namespace quor_app::window {
namespace {

using config::Position;
using config::WindowGeometry;
using platform::Monitor;

TEST(MonitorTest, SlackOfEightPointsOnEverySide) {
  Monitor only{{0, 0}, 1920, 1080, 1};
  struct Case {
    WindowGeometry r;
    bool shown;
  } cases[] = {
      {{Position{100, -2}, 800, 600, false}, true},    // top 2 points above the border
      {{Position{1129, 0}, 800, 600, false}, false},  // right side 9 points beyond
      {{Position{1128, 0}, 800, 600, false}, true},   // exactly 8 beyond
      {{Position{-8, -8}, 1936, 1096, false}, true},
      {{Position{-9, 0}, 800, 600, false}, false},
      {{std::nullopt, 1920, 1080, false}, true},       // no position: tested at the origin
      {{std::nullopt, 1929, 1080, false}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(monitor_shows(c.r, only), c.shown) << c.r.w << " at " << (c.r.position ? c.r.position->x : -1);
}

TEST(MonitorTest, SecondMonitorAndScaleFactors) {
  // A 2x monitor right of the first: 3840 device pixels are 1920 points.
  std::vector<Monitor> two{{{0, 0}, 1920, 1080, 1}, {{1920, 0}, 3840, 2160, 2}};
  WindowGeometry right{Position{2000, 100}, 1200, 800, false};
  EXPECT_EQ(fits_on_monitor(right, two), right);
  EXPECT_EQ(fits_on_monitor(right, {two[0]}), std::nullopt);
  EXPECT_EQ(fits_on_monitor(std::nullopt, two), std::nullopt);
  // An origin of 100.3 points at 1.5x is 150 pixels, back to 100 points.
  Monitor frac{{100.3, 0}, 1500, 1500, 1.5};
  EXPECT_TRUE(monitor_shows({Position{92, 0}, 1000, 1000, false}, frac));
  EXPECT_FALSE(monitor_shows({Position{91.9, 0}, 1000, 1000, false}, frac));
  EXPECT_EQ(through_pixels_signed(1e12, 1), 2147483647.0);
  EXPECT_EQ(through_pixels(-5, 1), 0.0);
  EXPECT_EQ(through_pixels(2.5, 1), 3.0);
  EXPECT_EQ(through_pixels_signed(-2.5, 1), -3.0);
}

TEST(MainWindow, SpecFromTheRestoredGeometry) {
  auto spec = main_window_spec(WindowGeometry{Position{5, 6}, 320, 300, true});
  EXPECT_EQ(spec.content, (platform::Size{320, 480}));
  EXPECT_EQ(spec.position, (platform::Point{5, 6}));
  EXPECT_TRUE(spec.maximized);
  EXPECT_EQ(spec.min_height, 480);
  auto none = main_window_spec(std::nullopt);
  EXPECT_EQ(none.content, (platform::Size{1280, 860}));
  EXPECT_FALSE(none.position);
  EXPECT_EQ(none.title, "Malvora Quor");
}

// Fake windows keep frame = content + 28 points of title bar, so the inner size is
// the same before and after the decoration is measured.
headless::FakeWindow window(double w, double h, double scale = 1) {
  headless::FakeWindow f;
  f.scale_factor = scale;
  f.content = {w, h};
  f.frame = {w, h + 28};
  f.outer_px = platform::Point{100 * scale, 50 * scale};
  f.origin_px = platform::Point{100 * scale, 78 * scale};
  return f;
}

TEST(MainWindow, ChromeIsMeasuredOnceAndPointerIsTestedInPixels) {
  forget_window_chrome();
  auto w = window(800, 600, 2);
  measure_window_chrome(w);
  auto other = window(800, 600, 2);
  other.frame = {900, 900};
  measure_window_chrome(other);  // the first measurement stays
  EXPECT_EQ(window_chrome(), (platform::Size{0, 28}));
  w.frame = {1000.25, 728};
  EXPECT_EQ(window_inner_size(w), (platform::Size{1000.5, 700}));

  auto p = window(800, 600, 2);
  EXPECT_TRUE(pointer_in_window(p, platform::Point{200, 156}));
  EXPECT_TRUE(pointer_in_window(p, platform::Point{200 + 1599, 156 + 1199}));
  EXPECT_FALSE(pointer_in_window(p, platform::Point{200 + 1600, 156}));
  EXPECT_FALSE(pointer_in_window(p, platform::Point{199, 156}));
  EXPECT_FALSE(pointer_in_window(p, std::nullopt));
  p.origin_px.reset();
  EXPECT_FALSE(pointer_in_window(p, platform::Point{200, 156}));
}

using Save = test::ConfigDir;

TEST_F(Save, WritesOnlyChangesAndKeepsTheNormalRectangleWhenZoomed) {
  auto w = window(800, 600);
  std::optional<WindowGeometry> last, saved;
  save_window_geometry(w, last, saved);
  EXPECT_EQ(read("desktop-window.json"), R"({"h":600.0,"max":false,"w":800.0,"x":100.0,"y":50.0})");

  std::filesystem::remove(dir / "desktop-window.json");
  save_window_geometry(w, last, saved);  // unchanged: not written
  EXPECT_FALSE(std::filesystem::exists(dir / "desktop-window.json"));

  w.is_maximized = true;
  w.content = {1920, 1000};
  w.frame = {1920, 1028};
  save_window_geometry(w, last, saved);
  EXPECT_EQ(read("desktop-window.json"), R"({"h":600.0,"max":true,"w":800.0,"x":100.0,"y":50.0})");
  EXPECT_EQ(config::load_window(), (WindowGeometry{Position{100, 50}, 800, 600, true}));

  // Nothing known yet and the window hidden: nothing to write.
  auto hidden = window(800, 600);
  hidden.is_visible = false;
  std::optional<WindowGeometry> none_last, none_saved;
  std::filesystem::remove(dir / "desktop-window.json");
  save_window_geometry(hidden, none_last, none_saved);
  EXPECT_FALSE(std::filesystem::exists(dir / "desktop-window.json"));
}

}  // namespace
}  // namespace quor_app::window
