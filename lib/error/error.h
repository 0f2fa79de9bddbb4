#pragma once
// The one error value that porch's operations return: a message, nothing more.
// Platform errors keep their own words; porch's own are short lower-case texts.

#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace porch {

struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  const std::string& what() const { return message; }
  bool operator==(const Error&) const = default;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace porch
