// The psyche wrapper: one long-lived process per live agent. Each turn of its
// loop runs the psyche's inner poll once and hands what it printed (an event
// line, or a PULSE_TRIGGER line when the pulse period passed quietly) to the
// psyche's resumed Claude Code session; the REPLY and NOTIFY markers of the
// session's answer go out as messages from the psyche's perch. Around that it
// starts a fresh session every 24 hours, fires the echo commune, hands itself
// over to a newly installed kiv, and ends when Self is gone, the psyche's
// perch is torn down, the psyche signs off, or the inner poll keeps coming
// back empty. It writes a log of its own (logs/psyche-<id>.log).
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/handoff.hpp"
#include "live/wrapper/kept_answers.hpp"
#include "live/wrapper/reply_gate.hpp"

namespace kiv::live::wrapper {

namespace fs = std::filesystem;
using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::uint32_t MAX_CONSECUTIVE_EMPTY_EXITS = 3;
// A fresh session is started when strictly more than this has passed since
// the last one.
inline constexpr std::int64_t FRESH_SESSION_SECS = 86400;
// How long a client run may take unless KIV_CLIENT_TIMEOUT says otherwise.
inline constexpr std::uint64_t DEFAULT_CLIENT_TIMEOUT_SECS = 600;
// The Claude Code client the wrapper runs for the psyche, found on PATH.
inline constexpr const char* DEFAULT_CLIENT = "claude";
// How much longer than its pulse period the inner poll may take before the
// wrapper ends it.
inline constexpr std::uint64_t INNER_POLL_SLACK_SECS = 60;
// The echo commune child's limit.
inline constexpr std::uint64_t ECHO_COMMUNE_LIMIT_SECS = 60;
// How long a wrapper that hands over waits for its successor to take the
// hand-off state before it carries on itself.
inline constexpr std::chrono::seconds TAKE_OVER_LIMIT{10};
// The pause after an inner poll deferred to an install that the wrapper did
// not take (another process was probing it, or it has just gone): the next
// inner poll finds it resting or taken, and a deferral that keeps coming
// cannot spin the loop.
inline constexpr std::chrono::seconds DEFERRAL_PAUSE{3};

// What one inner poll gave: its exit code and its standard output, untrimmed,
// and whether it deferred a hand-over to the wrapper (exit code 2 with the
// deferral text on standard error).
struct PollOutcome {
  std::int32_t exit_code = -1;
  std::string output;
  bool deferred = false;
};

// How the last client run ended: it finished (exit code 0 within its time),
// it failed (not found, not started, past its time limit, another exit code),
// a stop signal of the wrapper ended it or kept it from starting, or it was
// cut off from outside (its guard killed), which is no failure of the
// client's on its input.
enum class RunEnd { Finished, Failed, Stopped, CutOff };

// The client run in progress, in the psyche's perch directory: the process
// group that its guard leads, the session of that group, the wrapper's pid
// and the guard's start time in clock ticks since boot ("GROUP SESSION
// WRAPPER START"), written once the client runs and removed when the run is
// over. A wrapper killed together with the guard of its run leaves the run's
// group with nobody to end it: the agent's next wrapper, or `live stop`,
// ends it (end_client_group_left_behind), once it has made sure that the
// group is still that run's.
inline constexpr const char* CLIENT_GROUP_FILE = "client-group";

// What that file holds.
struct ClientGroup {
  std::int64_t group = 0;
  std::int64_t session = 0;  // 0 when its leader is outside our pid namespace
  std::int64_t wrapper = 0;
  std::optional<std::uint64_t> started;  // none in a record of an older kiv
};
// The file's text read back; none when it is damaged.
std::optional<ClientGroup> parse_client_group(std::string_view text);

// Ends the process group of a client run of agent `self_id` whose wrapper
// died with the run's guard, and forgets the run. Nothing while a wrapper of
// the agent runs, which ends its own runs. The group is the run's while its
// leader (the guard) has the recorded start time, or, the leader gone, while
// one of its processes started within the run's time (the client time limit
// and the kill grace after the guard's start): a group id used again by
// another group, or a record without the start time, is left alone. The
// line to log when a group was ended or left alone.
std::optional<std::string> end_client_group_left_behind(std::string_view self_id);

// The pause before a message whose run was cut off gets its next run, so
// that a guard killed over and over cannot spin the loop.
inline constexpr std::chrono::seconds CUT_OFF_RETRY_PAUSE{1};

// Set by the wrapper's SIGTERM / SIGINT / SIGHUP handler (the signal number).
extern volatile std::sig_atomic_t g_stop_signal;
// Installs that handler (no SA_RESTART, so waits return and see the flag).
void install_stop_handlers();
// Sleeps for `span`, cut short by a stop signal.
void pause_unless_stopped(std::chrono::seconds span);
// The psyche's ready file is there: the agent is meant to run.
bool ready_exists(std::string_view psyche_id);

struct WrapperState {
  std::string self_id;
  std::string psyche_id;
  // Set once a fresh launch of the session finished; until then every client
  // run is a fresh launch with the standing instructions.
  std::string session_uuid;
  std::uint64_t period = 0;
  std::uint32_t gen = 0;
  std::string session_name;
  std::uint32_t iteration = 0;
  fs::path log_path;
  fs::path exe;
  std::string cli_binary = DEFAULT_CLIENT;
  Instant last_fresh_launch;
  std::optional<std::uint64_t> next_pulse_override;
  bool hydrated_from_handoff = false;
  // The install that a hand-over started this wrapper from: neither the
  // wrapper nor its inner polls hand over to it again while it is the same
  // file (its bin/kiv may be a launcher that runs another file).
  std::optional<handoff::Install> came_from;
  RunEnd last_run_end = RunEnd::Failed;
  // A message whose run was cut off: the loop's next turn hands it to the
  // session again instead of polling (it stays in hand meanwhile).
  std::optional<std::string> cut_off_input;
  reply_gate::ReplyGate replies;
  // The psyche's answers that wait to be stored (see kept_answers.hpp).
  std::unique_ptr<KeptAnswers> answers;
  // The message in hand was answered, but some of its answers are held in
  // memory alone: it stays in hand until they are stored or kept, and no
  // next message is taken meanwhile.
  bool in_hand_waits_for_answers = false;

  // Construction from the command's four arguments: takes (and removes) the
  // psyche's wrapper-state.json when a predecessor left one. `self_id` has
  // been checked by the caller.
  static WrapperState make(std::string self_id, std::uint64_t period, std::uint32_t gen,
                           std::string session_name);

  // The loop; returns after cleanup (or never, after a hand-over).
  void run();

  // ---- the operations of the loop ----
  // Appends "<UTC time> <text>" as one line to the log (line breaks inside
  // the text are written as "\n").
  void log(std::string_view text) const;

  // A new generation (status file, commit) and its fresh launch, whose input
  // is `first_input` (a message left by an earlier wrapper) when there is one.
  void init_session(const std::optional<std::string>& first_input = std::nullopt);
  void drain_stale_init_signoffs();
  bool check_orphan();
  void fire_echo_commune_if_due();
  std::optional<PollOutcome> poll_psyche();
  // How the loop looks for a new install: refusals go to the log, a stop
  // ends a probe.
  handoff::CheckOptions handoff_check() const;
  void perform_wrapper_handoff(const handoff::Install& target);
  bool final_session(const std::string& output);
  std::optional<std::string> resume_session_checked(const std::string& output);
  void handle_pulse_trigger_recovery(const std::string& output);
  void cleanup();

  // One output of the inner poll: the signoff's last invocation (true: the
  // loop ends), else answer_input.
  bool handle_output(const std::string& output);
  // The session's answer to `output` (with the recovery of a pulse trigger),
  // its markers delivered, and the message in hand settled.
  void answer_input(const std::string& output);

  // ---- the message in hand (the inner poll keeps it in the psyche's perch) ----
  // A message that an earlier wrapper took and never saw answered; a leftover
  // signoff notice is dropped (with a log line), never obeyed.
  std::optional<std::string> take_leftover_input();
  // After the runs for `output`: removed when the last run finished and
  // its answers are stored or kept (else left in place until they are), kept in
  // place for the next wrapper when a stop signal ended it, kept in place and
  // noted in `cut_off_input` for the next run when it was cut off, else set
  // aside under a name of its own (logged with its size and path). A pulse
  // trigger is no message and keeps nothing.
  void settle_input(const std::string& output);
  // The message of a cut-off run handed to the session again, after
  // CUT_OFF_RETRY_PAUSE (cut short by a stop signal, which leaves it in
  // hand for the next wrapper).
  void retry_cut_off_input();
  // While answers wait that only this process holds: tries to store or keep
  // them every ANSWER_RETRY_PERIOD (cut short by a stop signal, or ended by
  // a lost ready file), then settles the message in hand that waited for
  // them.
  void wait_for_answers();

  // The REPLY / NOTIFY markers of `answer` delivered from the psyche's perch;
  // a REPLY answers the sender of `output`'s first event, else Self, as far
  // as the reply gate lets it. Content that is not UTF-8 goes out with each
  // ill-formed part replaced by U+FFFD. An answer that cannot be stored is
  // kept in `answers` and stored later.
  void deliver_markers(const std::string& output, const std::string& answer);

  // ---- passive context and pulse period ----
  // The block listing Self's future alarms, or the empty text.
  std::string compose_passive_context() const;
  std::string compose_passive_context_at(std::int64_t now) const;
  // The override once (clearing it), else the configured period.
  std::uint64_t select_pulse_period();

  // ---- the client ----
  // Ends what is left of the client run that an earlier wrapper of the
  // agent recorded in CLIENT_GROUP_FILE and no longer runs (it was killed
  // together with the run's guard): SIGKILL to the group when a process of
  // this user still lives in it, in the recorded session; logged.
  void end_client_group_left_behind();
  // Runs `binary` with `args` in the psyche directory with `input` on its
  // standard input; the trimmed answer when it ended with 0 and said
  // something, else none (the reason is logged). Sets last_run_end.
  std::optional<std::string> run_client(const std::string& binary, const std::vector<std::string>& args,
                                        const std::string& input);
  // One turn of the session with `input`: resumed when the session was
  // created, else a fresh launch with the standing instructions before the
  // input, which creates the session when it finishes.
  std::optional<std::string> resume_with(const std::string& binary, const std::string& input);
  // The standing instructions and the psyche's context payload, which open a
  // fresh session.
  std::string fresh_launch_text() const;
};

// ---- the pure decisions of the loop ----
// Only white space (or nothing).
bool is_empty_output(std::string_view output);
// Some line of the output is kiv's own signoff notice: the event line of a
// message without sender whose body is the notice (see
// signoff::is_signoff_notice), or a notice line itself. A message that only
// mentions "init_signoff" is no signoff.
bool is_init_signoff(std::string_view output);
// Some line (split at line feeds, a carriage return before one dropped),
// without white space at both ends, begins with "PULSE_TRIGGER".
bool is_pulse_trigger(std::string_view output);
// Strictly more than FRESH_SESSION_SECS since the last fresh launch.
bool daily_refresh_due(std::chrono::steady_clock::duration since_launch);
// The inner poll's arguments (without the executable).
std::vector<std::string> inner_poll_args(std::string_view psyche_id, std::uint64_t pulse_secs);
// The successor's arguments at a hand-over: the configured period, never an
// override.
std::vector<std::string> successor_args(const WrapperState& s);
// A KIV_CLIENT_TIMEOUT value as seconds: a whole number of at least 1,
// written in digits alone; none for anything else (empty, a sign, a unit, 0,
// or a number above ten billion). `live start` refuses what this does not take.
std::optional<std::uint64_t> client_timeout_from(std::string_view text);
// The client's time limit: KIV_CLIENT_TIMEOUT seconds when it is a positive
// whole number, else DEFAULT_CLIENT_TIMEOUT_SECS.
std::uint64_t client_timeout_secs();

}  // namespace kiv::live::wrapper
