#pragma once
// The near hint for a path an agent guessed wrong: the deepest folder of the path
// that exists, the names in it that look like the missing one, and the text that
// points the agent at them. The file system is reached only through the two
// callbacks, so the folder root decides what may be looked at.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quor_remote::near {

struct Located {
  std::string folder;               // relative path of the deepest existing folder ("" for the root)
  std::vector<std::string> names;   // relative paths of entries of that folder
};

// folder_ok(relative path): a real folder the hint may show; folder_names(relative
// path): its entry names, sorted.
Located locate(std::string_view rel, const std::function<bool(std::string_view)>& folder_ok,
               const std::function<std::vector<std::string>(std::string_view)>& folder_names);

// At most n candidates that look like `missing`, best first: the same name in other
// letter case, the same stem with another extension, containment, then small edit
// distances of the stems.
std::vector<std::string> similar_names(std::string_view missing, const std::vector<std::string>& candidates,
                                       std::size_t n);

// The hint text (begins with a line break); paths are shown under `shown`, the
// folder's display form.
std::string hint(const Located& where, const std::vector<std::string>& corrected, bool is_folder,
                 std::string_view shown);

}  // namespace quor_remote::near
