#pragma once
// What the sync tests reach inside the sync: a save made at the instant a write of the
// sync is about to put its text in place, and modes that bind the superuser.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <string_view>
#include <utility>

#include "quor_runner/filesync_detail.hpp"

namespace quor_runner::filesync::testing {

// While it lives, `save` runs with the path of each file the sync writes over, at the
// given instant of the write.
class SaveAt {
 public:
  SaveAt(detail::Instant instant, std::function<void(std::string_view path)> save) : instant_(instant) {
    detail::at_instant(instant_, std::move(save));
  }
  ~SaveAt() { detail::at_instant(instant_, {}); }
  SaveAt(const SaveAt&) = delete;
  SaveAt& operator=(const SaveAt&) = delete;

 private:
  detail::Instant instant_;
};

// After the sync read the file to judge it and before the new text takes its place.
class SaveBeforeReplacing : public SaveAt {
 public:
  explicit SaveBeforeReplacing(std::function<void(std::string_view path)> save)
      : SaveAt(detail::Instant::kReplacing, std::move(save)) {}
};

// A folder that cannot be listed, for the superuser too: the tests run as root, who
// reads a folder of mode 000 all the same, so the calling thread gives up the rights
// that override file modes while the guard lives. Linux keeps capabilities per thread,
// so the test server's threads are not touched. For an ordinary user nothing changes.
class ModesBindRoot {
 public:
  ModesBindRoot() {
    if (::geteuid() != 0) return;
    if (::syscall(SYS_capget, &head_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~((1U << CAP_DAC_OVERRIDE) | (1U << CAP_DAC_READ_SEARCH));
    lowered_ = ::syscall(SYS_capset, &head_, lowered) == 0;
  }
  ~ModesBindRoot() {
    if (lowered_) ::syscall(SYS_capset, &head_, saved_);
  }
  ModesBindRoot(const ModesBindRoot&) = delete;
  ModesBindRoot& operator=(const ModesBindRoot&) = delete;

  // False when running as root without the means to give the rights up.
  bool holds() const { return ::geteuid() != 0 || lowered_; }

 private:
  __user_cap_header_struct head_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool lowered_ = false;
};

}  // namespace quor_runner::filesync::testing
