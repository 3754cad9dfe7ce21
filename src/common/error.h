// Error values passed across module lines instead of exceptions.
// An Error is the whole text a user may see: lower case, the failed step, ": ", the reason.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

struct [[nodiscard]] Error {
  std::string text;
};

// Empty means success.
using MaybeError = std::optional<Error>;

// A value or an Error: the basics of std::expected, which C++20 lacks.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}
  Result(Error err) : state_(std::move(err)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

// "open news/1.html: Permission denied": the operation, the path and the system's message for err.
Error sysError(std::string_view op, std::string_view path, int err);

// The system's message for err ("No such file or directory").
std::string errnoText(int err);
