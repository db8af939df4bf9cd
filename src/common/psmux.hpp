// The handle on the outside executable psmux.exe in the data home's bin
// directory, and the text frame in which an incoming message is shown.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kiv::psmux {

namespace fs = std::filesystem;

// The fixed opening of a framed message.
inline constexpr std::string_view INCOMING_SENTINEL = "--- [INCOMING]";
// The file name stays the same on every platform.
inline constexpr const char* PSMUX_FILE_NAME = "psmux.exe";

enum class IoErrorKind { NotFound, Other };

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;
};

class PsmuxResult;

struct Psmux {
  fs::path exe;  // bin_dir() / "psmux.exe"

  // bin_dir() (created when missing; failing to create it is fatal) joined
  // with "psmux.exe". Anything with metadata there counts as present; else
  // the error kind NotFound, "psmux.exe not found at {path}".
  static PsmuxResult create();
};

// A Psmux or the I/O error that prevented it.
class [[nodiscard]] PsmuxResult {
 public:
  PsmuxResult(Psmux value) : v_(std::in_place_index<0>, std::move(value)) {}
  PsmuxResult(IoError error) : v_(std::in_place_index<1>, std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const Psmux& value() const { return std::get<0>(v_); }
  const IoError& error() const { return std::get<1>(v_); }

 private:
  std::variant<Psmux, IoError> v_;
};

// The same as Psmux::create().
PsmuxResult make();

// "--- [INCOMING] message from {from} ---\n{body}", nothing after the body.
std::string frame_message(std::string_view from, std::string_view body);

}  // namespace kiv::psmux
