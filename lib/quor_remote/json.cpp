#include "quor_remote/json.hpp"

#include <limits>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

namespace quor_remote {

namespace {

using nlohmann::json;

struct TooDeep {};

std::unexpected<Error> too_deep() {
  return fail("JSON이 너무 깊게 중첩되어 있습니다(최대 " + std::to_string(kMaxJsonDepth) + "단계).");
}

int hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return -1;
  int v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    char c = text[i];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The text with every lone surrogate escape turned into "\ufffd" (same length, so the
// library's error positions still point into the caller's text), or none when there
// is none to mend. A backslash outside a string stays an error whatever follows it,
// so the scan need not know where strings begin.
std::optional<std::string> mend_surrogates(std::string_view text) {
  std::optional<std::string> out;
  for (auto at = text.find('\\'); at != std::string_view::npos; at = text.find('\\', at)) {
    if (at + 1 >= text.size() || text[at + 1] != 'u') {
      at += 2;  // a one-character escape, "\\" included
      continue;
    }
    int unit = hex4(text, at + 2);
    bool high = unit >= 0xD800 && unit <= 0xDBFF;
    bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (high && at + 12 <= text.size() && text[at + 6] == '\\' && text[at + 7] == 'u') {
      int next = hex4(text, at + 8);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        at += 12;
        continue;
      }
    }
    if (high || low) {
      if (!out) out.emplace(text);
      out->replace(at + 2, 4, "fffd");
    }
    at += 6;
  }
  return out;
}

// The checks that come before the library sees the text; the text it should read.
Result<std::string_view> prepared(std::string_view text, std::optional<std::string>& mended) {
  if (text.find('\0') != std::string_view::npos) return fail("JSON 글 안에 NUL 문자가 있습니다.");
  mended = mend_surrogates(text);
  return mended ? std::string_view(*mended) : text;
}

// Passes every event on to the caller's handler and refuses nesting beyond the bound.
class Bounded : public JsonEvents {
 public:
  explicit Bounded(JsonEvents& inner) : inner_(inner) {}
  bool deep = false;
  bool stopped = false;
  std::string error;

  bool null() override { return pass(inner_.null()); }
  bool boolean(bool v) override { return pass(inner_.boolean(v)); }
  bool number_integer(number_integer_t v) override { return pass(inner_.number_integer(v)); }
  bool number_unsigned(number_unsigned_t v) override { return pass(inner_.number_unsigned(v)); }
  bool number_float(number_float_t v, const string_t& s) override { return pass(inner_.number_float(v, s)); }
  bool string(string_t& v) override { return pass(inner_.string(v)); }
  bool binary(binary_t& v) override { return pass(inner_.binary(v)); }
  bool start_object(std::size_t n) override { return open() && pass(inner_.start_object(n)); }
  bool key(string_t& k) override { return pass(inner_.key(k)); }
  bool end_object() override {
    --depth_;
    return pass(inner_.end_object());
  }
  bool start_array(std::size_t n) override { return open() && pass(inner_.start_array(n)); }
  bool end_array() override {
    --depth_;
    return pass(inner_.end_array());
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  bool open() {
    if (depth_ >= kMaxJsonDepth) {
      deep = true;
      return false;
    }
    ++depth_;
    return true;
  }
  bool pass(bool ok) {
    if (!ok) stopped = true;
    return ok;
  }

  JsonEvents& inner_;
  std::size_t depth_ = 0;
};

}  // namespace

Result<json> parse_json(std::string_view text) {
  std::optional<std::string> mended;
  auto input = prepared(text, mended);
  if (!input) return std::unexpected(std::move(input.error()));
  auto guard = [](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        static_cast<std::size_t>(depth) >= kMaxJsonDepth) {
      throw TooDeep{};
    }
    return true;
  };
  try {
    return json::parse(input->begin(), input->end(), guard);
  } catch (const TooDeep&) {
    return too_deep();
  } catch (const json::exception& e) {
    return fail(std::string("JSON을 읽지 못했습니다: ") + e.what());
  }
}

Result<void> read_json_events(std::string_view text, JsonEvents& events) {
  std::optional<std::string> mended;
  auto input = prepared(text, mended);
  if (!input) return std::unexpected(std::move(input.error()));
  Bounded bounded(events);
  if (json::sax_parse(input->begin(), input->end(), &bounded)) return {};
  if (bounded.deep) return too_deep();
  if (bounded.stopped) return fail("JSON을 읽다가 멈췄습니다.");
  return fail("JSON을 읽지 못했습니다: " + bounded.error);
}

Result<std::string> dump_json(const json& value) {
  // Depth first with one iterator pair a level: the check itself must not recurse.
  std::vector<std::pair<json::const_iterator, json::const_iterator>> levels;
  auto enter = [&](const json& v) {
    if (!v.is_structured()) return true;
    if (levels.size() >= kMaxJsonDepth) return false;
    levels.emplace_back(v.cbegin(), v.cend());
    return true;
  };
  if (!enter(value)) return too_deep();
  while (!levels.empty()) {
    auto& [at, end] = levels.back();
    if (at == end) {
      levels.pop_back();
      continue;
    }
    const json& child = *at;
    ++at;
    if (!enter(child)) return too_deep();
  }
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<std::int64_t> json_i64(const json& value) {
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace quor_remote
