/*
 * Sends one message and waits for a single reply on a temporary perch named from the sender and
 * this process id. The perch is created, its take lock held, its record written, its listener
 * bound and its ready file written; only then is the body delivered or spooled to the target. The
 * wait checks the perch's spool first and then the listener on each turn, until a reply, the
 * deadline or a stop signal. Locals are destroyed in reverse order: the listener, then the take
 * lock, then the perch directory, and last the old signal handlers are restored.
 */
#include "kiv/ring.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/fdio.hpp"
#include "common/file_lock.hpp"
#include "common/fileio.hpp"
#include "common/kivery.hpp"
#include "common/time.hpp"
#include "common/listener.hpp"
#include "common/platform/process.hpp"
#include "common/spool.hpp"
#include "kiv/ancestor.hpp"
#include "kiv/deliver.hpp"
#include "kiv/event.hpp"
#include "kiv/handlers.hpp"
#include "kiv/send.hpp"
#include "kiv/session.hpp"
#include "kiv/setup.hpp"

namespace kiv::ring {

namespace fs = std::filesystem;

namespace {

// Set only by the handler, cleared at the start of each run, and also handed to the take-lock
// wait.
volatile std::sig_atomic_t g_stop = 0;

void on_stop_signal(int) { g_stop = 1; }

// Catches the signals that end a waiting ring for as long as it lives, so
// that the temporary perch is always taken down.
class StopSignals {
 public:
  StopSignals() {
    // sa_flags stays zero, so there is no SA_RESTART, and a caught signal interrupts the blocking
    // receive.
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    // The previous dispositions are kept in old_ so the destructor can put them back.
    for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &sa, &old_[i]);
  }
  ~StopSignals() {
    for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &old_[i], nullptr);
  }

 private:
  static constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction old_[3] {};
};

// The temporary perch, removed with everything in it at the end. The
// listener (a member declared after this one) ends first.
class TempPerch {
 public:
  explicit TempPerch(std::string id) : id_(std::move(id)) {}
  ~TempPerch() {
    try {
      (void)kivery::remove_perch_dir(kivery::perch_dir(id_));
    } catch (const FatalError&) {
      // An unsafe data home: the perch stays for `doctor` to report.
    }
  }
  const std::string& id() const { return id_; }

 private:
  std::string id_;
};

// One waiting message of the perch's spool, when its marker says so.
std::optional<std::string> take_spooled(const std::string& id) {
  struct stat st {};
  const fs::path marker = kivery::perch_dir(id) / ".has-messages";
  // With no marker, the spool is not opened at all.
  if (::stat(marker.c_str(), &st) != 0) return std::nullopt;
  ::unlink(marker.c_str());
  auto one = spool::drain_one(id, kivery::kivery_dir());
  // A drain failure and an empty spool both count as no reply yet.
  if (!one || !*one) return std::nullopt;
  // Anything after the first reply stays for nobody; the perch goes away.
  return std::move(**one);
}

}  // namespace

// From "alice" and pid 4321 this gives "alice-ring-4321"; with no sender it gives "ring-4321".
std::string reply_perch_id(const std::optional<std::string>& from, std::uint32_t pid) {
  return (from ? *from + "-ring-" : std::string("ring-")) + std::to_string(pid);
}

// Inverse of reply_perch_id: the last "ring-" must start the id or follow a '-', and be followed
// by 1 to 10 digits with no leading zero. "alice-ring-4321" gives 4321; "ring-0" and "bring-5"
// give none.
std::optional<std::uint32_t> ring_perch_pid(std::string_view perch_id) {
  static constexpr std::string_view kWord = "ring-";
  const auto at = perch_id.rfind(kWord);
  if (at == std::string_view::npos) return std::nullopt;
  if (at != 0 && perch_id[at - 1] != '-') return std::nullopt;
  const std::string_view digits = perch_id.substr(at + kWord.size());
  if (digits.empty() || digits.size() > 10 || digits.front() == '0') return std::nullopt;
  std::uint64_t pid = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Ten digits can exceed 32 bits, e.g. 9999999999.
  if (pid > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(pid);
}

int run(std::string_view target, const std::optional<std::string>& from, std::string_view body,
        std::chrono::milliseconds wait, std::ostream& out, std::ostream& err) {
  if (!kivery::is_valid_perch_id(target)) {
    err << setup::invalid_perch_id_text(target) << "\n";
    return 1;
  }
  if (from && !send::valid_sender(*from)) {
    err << "INVALID_SENDER: '" << *from
        << "' cannot be a sender id (a perch id without line breaks); nothing was sent\n";
    return 1;
  }
  StopSignals signals;
  g_stop = 0;

  // Declared before the take lock and the listener, so the directory is removed only after both
  // have ended.
  TempPerch perch(reply_perch_id(from, platform::current_pid()));
  if (auto st = setup::ensure_perch(perch.id(), false); !st) {
    err << "RING_FAILED: " << st.error().message << "\n";
    return 1;
  }
  // The reply is ring's alone: holding the perch's take lock keeps the
  // session's message hooks from taking it first.
  auto take_lock = file_lock::FileLock::acquire(spool::take_lock_path(perch.id(), kivery::kivery_dir()), {file_lock::kCommandPatience, &g_stop});
  if (!take_lock) {
    err << "RING_FAILED: " << take_lock.error().message << "\n";
    return 1;
  }
  InfoJson record;
  record.kiv_id = perch.id();
  record.started = time::now_pacific();
  record.mode = "ring";
  record.pid = PidValue::number(platform::current_pid());
  record.session_id = session::resolve_session_id(std::nullopt);
  record.state = PerchState::Listener;
  record.parent_pid = resume::find_claude_ancestor_pid();
  if (auto st = setup::write_record(perch.id(), record); !st) {
    err << "RING_FAILED: " << st.error().message << "\n";
    return 1;
  }
  auto listener = listener::Listener::bind_with_timeout(perch.id(), std::chrono::milliseconds(500));
  if (!listener) {
    err << "RING_FAILED: " << listener.error().message << "\n";
    return 1;
  }
  (void)fileio::write_all(kivery::ready_file(perch.id()), "");

  std::string spool_error;
  const auto outcome = send::deliver_body_outcome(target, perch.id(), body, &spool_error);
  if (outcome == send::Outcome::Refused) {
    err << setup::invalid_perch_id_text(target) << "\n";
    return 1;
  }
  if (outcome == send::Outcome::Failed) {
    err << send::failed_delivery_text(target, spool_error) << "\n";
    return 1;
  }
  // Flushed so the status line shows before the possibly long wait.
  err << (outcome == send::Outcome::Delivered ? "DELIVERED:" : "SPOOLED:") << target
      << " (waiting for a reply on " << perch.id() << ")\n";
  err.flush();

  const auto deadline = listener::Clock::now() + wait;
  while (g_stop == 0) {
    // The spool is checked on every turn, since a reply may be spooled instead of arriving through
    // the listener.
    std::optional<std::string> reply = take_spooled(perch.id());
    std::optional<listener::Delivery> delivery;
    // When the wait ends without a delivery (deadline or signal), the checks of the stop flag and
    // the deadline decide.
    if (!reply && (delivery = listener->receive_until(deadline))) reply = delivery->text();
    if (reply) {
      out << event::render_received(*reply) << "\n";
      out.flush();
      // The replier's receipt only once the reply is out.
      if (delivery) delivery->acknowledge();
      return 0;
    }
    if (listener::Clock::now() >= deadline) break;
  }
  // Whole seconds are shown as seconds, other waits in ms: 30000 gives "30 seconds", 1500 gives
  // "1500 ms".
  err << "NO_REPLY:" << target << " did not reply within "
      << (wait.count() % 1000 == 0 ? std::to_string(wait.count() / 1000) + " seconds"
                                   : std::to_string(wait.count()) + " ms")
      << (g_stop != 0 ? " (interrupted)" : "") << "\n";
  return 1;
}

// A read failure is reported as SEND_FAILED; body errors are printed as their own message. The
// wait is kReplyWait.
int run_command(std::string_view target, const std::optional<std::string>& from, int input_fd) {
  auto input = fdio::read_message_input(input_fd);
  if (!input) {
    fdio::FdOStream(STDERR_FILENO) << "SEND_FAILED: cannot read the message body: " << input.error().message << "\n";
    return 1;
  }
  auto body = send::body_from_input(*input);
  if (!body) {
    fdio::FdOStream(STDERR_FILENO) << body.error().message << "\n";
    return 1;
  }
  fdio::FdOStream out(STDOUT_FILENO);
  fdio::FdOStream err(STDERR_FILENO);
  return run(target, from, *body, kReplyWait, out, err);
}

}  // namespace kiv::ring

namespace kiv::cmd {

int run_ring(const cli::Commands::Ring& cmd) {
  return ring::run_command(cmd.target, cmd.from, STDIN_FILENO);
}

}  // namespace kiv::cmd
