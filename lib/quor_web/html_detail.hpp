#pragma once
// Shared by the inline and block layers of the HTML renderers.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor_web/html.hpp"

namespace quor_web::html::detail {

// The clock of one conversion, read by the work done: every layer counts the bytes it
// handles (a text handled again at another level counts again), and the clock is read
// once per step of that count. A page of few nodes but much text then reads it as
// often as a page of many small nodes, and a conversion ends within one step of work
// after its deadline, whatever the page's shape.
class Meter {
 public:
  using Time = std::chrono::steady_clock::time_point;

  Meter() = default;
  Meter(std::optional<Time> deadline, Time (*now)()) : deadline_(deadline), now_(now) {}

  // Counts work; true once the deadline has passed.
  bool spend(std::size_t bytes) {
    if (!deadline_ || late_) return late_;
    work_ += bytes;
    if (work_ >= next_) {
      next_ = work_ + kStep;
      read();
    }
    return late_;
  }
  // Reads the clock now.
  bool read() {
    if (deadline_ && !late_ && now_() >= *deadline_) late_ = true;
    return late_;
  }
  bool late() const { return late_; }

  // A node costs as much as this many bytes of text.
  static constexpr std::size_t kNode = 64;

 private:
  static constexpr std::uint64_t kStep = 64 * 1024;
  std::optional<Time> deadline_{};
  Time (*now_)() = nullptr;
  std::uint64_t work_ = 0;
  std::uint64_t next_ = kStep;
  bool late_ = false;
};

// The attributes that the renderers look up (each by its first pair). A conversion's
// reading keeps only the first pair of each of these: a tag of megabytes of others adds
// nothing to hold.
inline constexpr std::array<std::string_view, 8> RENDERED_ATTRS = {"alt",    "aria-hidden", "class", "hidden",
                                                                    "href",   "src",         "start", "style"};

// parse(), with the work counted: once the deadline has passed, the reading stops and
// gives what it has (the caller gives up on it).
std::vector<Node> parse(std::string_view html, Meter& meter);

// The byte length of the White_Space character at `at`, or 0 when there is none.
std::size_t ws_len(std::string_view text, std::size_t at);

// Append forms of collapse_ws, inline_ and inline_children; with a meter, the work is
// counted and an element met after the deadline adds nothing.
void append_collapsed(std::string& out, std::string_view text);
void append_inline(std::string& out, const Node& node, const Ctx& ctx, std::uint32_t depth, Meter* meter = nullptr);
void append_inline_children(std::string& out, const El& el, const Ctx& ctx, std::uint32_t depth,
                            Meter* meter = nullptr);

// Appends text_of(node) to `out`.
void append_text_of(std::string& out, const Node& node);

}  // namespace quor_web::html::detail
