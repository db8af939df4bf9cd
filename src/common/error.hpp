// Error values and the one fatal error type of kiv.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace kiv {

// A failure that ends the process: main prints "MESSAGE: detail" on standard
// error and exits 1. Callers that must survive it (alarm firing, commune ...)
// catch it around the call.
class FatalError : public std::runtime_error {
 public:
  FatalError(std::string message, std::string detail)
      : std::runtime_error(message + ": " + detail),
        message_(std::move(message)),
        detail_(std::move(detail)) {}
  const std::string& message() const { return message_; }
  const std::string& detail() const { return detail_; }

 private:
  std::string message_;
  std::string detail_;
};

// The error side of a fallible operation: the text shown to whoever asks.
struct Error {
  std::string message;
};

// A value or an error. Kept deliberately small: construct from either side,
// test with ok() or a bool conversion, read with value() / error().
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const Error& error() const { return std::get<1>(v_); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), ok_(false) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const { return error_; }

 private:
  Error error_;
  bool ok_ = true;
};

using Status = Result<void>;

}  // namespace kiv
