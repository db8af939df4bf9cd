#include "kiv/hook_input.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "common/json_reader.hpp"

namespace kiv::hooks {

namespace {

using json = nlohmann::json;

// The least room a read is given.
constexpr std::size_t kMinRead = 4096;

// The monotonic clock, read by a system call: through the vDSO it would cost
// this short-lived process two page faults, more than the calls themselves.
std::chrono::milliseconds monotonic_now() {
  timespec ts{};
  (void)::syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &ts);
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(ts.tv_sec) +
                                                               std::chrono::nanoseconds(ts.tv_nsec));
}

bool only_white_space(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

// Collects the top-level text fields while the parser checks the rest.
class FieldPicker : public nlohmann::json_sax<json> {
 public:
  explicit FieldPicker(HookInput& out) : out_(out) {}

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }

  bool string(string_t& val) override {
    if (depth_ == 1 && target_ != nullptr) *target_ = std::move(val);
    if (depth_ == 1 && opt_target_ != nullptr) *opt_target_ = std::move(val);
    return value();
  }

  bool start_object(std::size_t) override {
    if (depth_ == 0) top_is_object_ = true;
    return enter();
  }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }

  bool key(string_t& name) override {
    target_ = nullptr;
    opt_target_ = nullptr;
    if (depth_ != 1) return true;
    if (name == "session_id") target_ = &out_.session_id;
    else if (name == "hook_event_name") target_ = &out_.hook_event_name;
    else if (name == "cwd") target_ = &out_.cwd;
    else if (name == "transcript_path") target_ = &out_.transcript_path;
    else if (name == "agent_id") opt_target_ = &out_.agent_id;
    else if (name == "agent_type") opt_target_ = &out_.agent_type;
    // A repeated key with a value of another type leaves the field absent.
    if (target_ != nullptr) target_->clear();
    if (opt_target_ != nullptr) opt_target_->reset();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  bool top_is_object() const { return top_is_object_; }

 private:
  bool value() {
    target_ = nullptr;
    opt_target_ = nullptr;
    return depth_ > 0;  // a bare scalar is no hook input
  }
  bool enter() {
    target_ = nullptr;
    opt_target_ = nullptr;
    ++depth_;
    return true;
  }
  bool leave() {
    --depth_;
    return true;
  }

  HookInput& out_;
  int depth_ = 0;
  bool top_is_object_ = false;
  std::string* target_ = nullptr;
  std::optional<std::string>* opt_target_ = nullptr;
};

}  // namespace

RawInput read_input(int fd, std::size_t cap, std::chrono::milliseconds wait) {
  RawInput in;
  if (fd < 0) {
    in.fault = InputFault::Unreadable;
    return in;
  }
  const auto deadline = monotonic_now() + wait;
  for (;;) {
    const auto left = (deadline - monotonic_now()).count();
    if (left <= 0) {
      in.fault = InputFault::Unreadable;
      return in;
    }
    pollfd pfd{fd, POLLIN, 0};
    const int rc = ::poll(&pfd, 1, static_cast<int>(left));
    if (rc < 0) {
      if (errno == EINTR) continue;
      in.fault = InputFault::Unreadable;
      return in;
    }
    if (rc == 0) continue;  // the deadline check above ends the wait
    if ((pfd.revents & POLLNVAL) != 0) {
      in.fault = InputFault::Unreadable;
      return in;
    }
    // Straight into the text, whose room doubles as it fills: a small input
    // touches one page, a large one takes few reads. One byte past `cap`
    // tells a too large input.
    const std::size_t used = in.bytes.size();
    if (in.bytes.capacity() - used < kMinRead / 4) {
      in.bytes.reserve(std::max(2 * in.bytes.capacity(), used + kMinRead));
    }
    in.bytes.resize(std::min(in.bytes.capacity(), cap + 1));
    const ssize_t n = ::read(fd, in.bytes.data() + used, in.bytes.size() - used);
    in.bytes.resize(used + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      in.fault = InputFault::Unreadable;
      return in;
    }
    if (n == 0) break;
    if (in.bytes.size() > cap) {
      in.bytes.clear();
      in.fault = InputFault::TooLarge;
      return in;
    }
  }
  if (only_white_space(in.bytes)) in.fault = InputFault::Empty;
  return in;
}

std::optional<HookInput> parse_hook_input(std::string_view text) {
  HookInput out;
  FieldPicker picker(out);
  if (json_reader::read_with<json>(text, picker) || !picker.top_is_object()) return std::nullopt;
  return out;
}

std::optional<HookInput> read_hook_input(int fd) {
  RawInput in = read_input(fd);
  if (in.fault != InputFault::None) return std::nullopt;
  return parse_hook_input(in.bytes);
}

}  // namespace kiv::hooks
