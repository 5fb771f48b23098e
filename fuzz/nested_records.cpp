// Arbitrary JSON into every nested-record reader of the runner protocol: each must
// give a record or one non-empty error text, never crash, throw or loop.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quor_browser/action.hpp"
#include "quor_remote/browser_line.hpp"
#include "quor_remote/json.hpp"
#include "quor_remote/perm.hpp"
#include "quor_remote/rule.hpp"
#include "quor_remote/snap_act.hpp"
#include "quor_remote/update.hpp"

namespace {

template <class R>
void check(const R& r) {
  if (!r && r.error().text().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = quor_remote::parse_json(text);
  if (!value) return 0;
  check(quor_remote::read_snap_act(*value));
  check(quor_remote::read_undo_plan(*value));
  check(quor_browser::read_action(*value));
  check(quor_remote::read_rule(*value));
  check(quor_remote::perm::read_perm_set(*value));
  check(quor_remote::update::read_release(*value));
  (void)quor_remote::browser_line(*value);
  return 0;
}
