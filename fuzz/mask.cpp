// Arbitrary bytes through the masker and the secret-file views: no crash, no hang, and
// the windowed masking gives exactly what the whole-text scan gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "quor_mask/detail.hpp"
#include "quor_mask/mask.hpp"

// The seed corpus keeps lines of tens of kilobytes for the replay test, and libFuzzer
// takes its longest seed as the size limit of what it makes: inputs that long cost a
// tenth of a second each (two full scans, a regular expression search per match),
// and a minute of fuzzing then tries a few thousand inputs. Unless a limit is asked
// for, the usual 4 KiB holds (longer seeds are cut to it); windows and their edges,
// many keys to a line and long runs without a break are all met well within it.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i) {
    if (std::string_view((*argv)[i]).starts_with("-max_len=")) return 0;
  }
  static char limit[] = "-max_len=4096";
  static std::vector<char*> args;
  args.assign(*argv, *argv + *argc);
  args.push_back(limit);
  args.push_back(nullptr);
  *argc += 1;
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto fast = quor_mask::mask(text);
  if (!(fast == quor_mask::detail::mask_plain(text))) std::abort();
  // The first line picks the file name, the rest is the content.
  auto nl = text.find('\n');
  auto name = nl == std::string_view::npos ? std::string_view("f") : text.substr(0, std::min<std::size_t>(nl, 64));
  auto content = nl == std::string_view::npos ? text : text.substr(nl + 1);
  (void)quor_mask::secret_view(name, content);
  (void)quor_mask::secret_lines(content);
  return 0;
}
