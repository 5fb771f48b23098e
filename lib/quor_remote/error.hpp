#pragma once
// Failures travel as values: std::expected<T, Error>. An Error holds the sentence
// that is finally shown to the user or sent to the agent (Korean, as the system
// speaks) and the chain of context messages added on its way up, innermost first.
#include <expected>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace quor_remote {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // The sentence of the failure itself, without context.
  const std::string& message() const { return message_; }
  // Context messages, innermost first.
  const std::vector<std::string>& context() const { return context_; }

  // Adds a context message around the failure (the caller's view of it).
  Error& with(std::string context) & {
    context_.push_back(std::move(context));
    return *this;
  }
  Error&& with(std::string context) && {
    context_.push_back(std::move(context));
    return std::move(*this);
  }

  // "outer: inner: message", outermost first.
  std::string text() const;

  // A mark by which a caller tells this failure apart from others where it must act on
  // it (for example a question card the server already closed); empty for most.
  const std::string& kind() const { return kind_; }
  Error& of_kind(std::string kind) & {
    kind_ = std::move(kind);
    return *this;
  }
  Error&& of_kind(std::string kind) && {
    kind_ = std::move(kind);
    return std::move(*this);
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  std::vector<std::string> context_;
  std::string kind_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

// A failure of the system, in its own words.
inline std::unexpected<Error> sys_error(std::error_code err) { return fail(err.message()); }
inline std::unexpected<Error> sys_error(int errnum) { return sys_error(std::error_code(errnum, std::generic_category())); }

}  // namespace quor_remote
