// Arbitrary bytes through the sh reader and the other command-word readers: each
// must return, never crash, loop or recurse without bound, whatever the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quor_remote/danger.hpp"
#include "quor_remote/invocation.hpp"
#include "quor_remote/mode.hpp"
#include "quor_remote/policy_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  quor_remote::danger::Parsed reading;
  quor_remote::danger::parse(text, 0, reading);
  // Whatever is read stays within what the text can hold, once the words it computes
  // from its own pieces are put in (at most twice its length and 256 bytes).
  if (reading.cmds.size() > 2 * size + 257 || reading.targets.size() > 2 * size + 256) __builtin_trap();
  for (const auto& cmd : reading.cmds)
    if (cmd.name.find_first_of("/\\") != std::string::npos) __builtin_trap();

  for (auto shell : {quor_remote::Shell::Sh, quor_remote::Shell::PowerShell, quor_remote::Shell::Cmd}) {
    auto words = quor_remote::split_simple(text, shell);
    if (words && words->empty()) __builtin_trap();  // a plain command has a first word
  }
  for (const auto& call : quor_remote::unwrapped_commands(text)) (void)quor_remote::python_name(call.name);
  (void)quor_remote::outside_path_word(text);
  (void)quor_remote::plain_words(text);
  (void)quor_remote::danger::strip_white_space(text);
  (void)quor_remote::protect::sh_commands({std::string(text), std::string(text)});
  return 0;
}
