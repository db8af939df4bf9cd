// The psyche's answers that could not be stored yet: a REPLY or NOTIFY whose
// recipient neither took it nor had a spool that could be written (a full
// disk, a damaged spool). Such an answer is kept, in the wrapper's memory
// and in the file "answers-kept" of the psyche's perch, and stored once the
// recipient's spool can be written again: a thread of the wrapper tries
// every ANSWER_RETRY_PERIOD, whatever the loop is waiting for, and a wrapper
// that starts takes over what an earlier one left in the file.
//
// Stored exactly once as far as a crash allows: the file is rewritten after
// each answer is stored, and no answer that the file holds is stored while
// the file still holds one that was stored already. A wrapper that dies
// between a store and the rewrite doubles at most that one answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kiv/deliver.hpp"

namespace kiv::live::wrapper {

namespace fs = std::filesystem;

inline constexpr const char* KEPT_ANSWERS_FILE = "answers-kept";
inline constexpr std::chrono::seconds ANSWER_RETRY_PERIOD{3};

// One answer of the psyche on its way: the marker's kind ("REPLY" or
// "NOTIFY"), the recipient perch and the text (valid UTF-8).
struct Answer {
  std::string kind;
  std::string target;
  std::string body;
  bool operator==(const Answer&) const = default;
};

// The file's text: a JSON array of {"kind", "to", "body"} objects.
std::string kept_answers_text(const std::vector<Answer>& answers);
// The answers of a file's text; none when it is no such array.
std::optional<std::vector<Answer>> parse_kept_answers(std::string_view text);

// Where an answer stands after an attempt.
enum class Kept {
  Stored,      // delivered or stored in the recipient's spool
  OnDisk,      // waits, kept in the file
  InMemory,    // waits, and the file could not be written: only this process holds it
};

class KeptAnswers {
 public:
  // Stores one answer from `sender`: how it ended, and why on Failed.
  using Store = std::function<send::Outcome(const Answer& answer, std::string* why)>;
  using Log = std::function<void(const std::string&)>;

  // `file` is where the answers are kept; `sender` the psyche's perch id.
  KeptAnswers(fs::path file, std::string sender, Log log, Store store = {});
  ~KeptAnswers();
  KeptAnswers(const KeptAnswers&) = delete;
  KeptAnswers& operator=(const KeptAnswers&) = delete;

  // Takes what an earlier wrapper left in the file; the number taken.
  std::size_t take_leftovers();
  // Stores `answer` now, unless an earlier answer to the same recipient
  // still waits (answers to one recipient keep their order); keeps it when
  // it cannot be stored. Failures are logged.
  Kept deliver(const Answer& answer);
  // One attempt at everything that waits, in order, and at writing the
  // file when it is behind. The number stored.
  std::size_t retry();
  // Nothing waits that only this process holds: every waiting answer is in
  // the file.
  bool all_kept() const;
  // The number of answers waiting.
  std::size_t waiting() const;
  // Where the answers are kept.
  const fs::path& file() const { return file_; }

  // A thread that calls retry() every ANSWER_RETRY_PERIOD while answers
  // wait; it takes none of the process's stop signals.
  void start_retrying();
  void stop_retrying();
  // While the lock is held, no answer is being stored (for a hand-over,
  // whose successor takes the file).
  std::unique_lock<std::mutex> hold() { return std::unique_lock<std::mutex>(mutex_); }

 private:
  struct Waiting {
    Answer answer;
    std::uint64_t serial = 0;
    std::uint32_t attempts = 0;
    std::string last_error;
  };
  // Under mutex_.
  bool try_store(Waiting& w);
  void write_file();
  bool file_holds(std::uint64_t serial) const;
  bool file_behind() const;  // the file holds an answer that no longer waits
  bool file_lacks() const;   // an answer waits that the file does not hold
  std::string name(const Answer& a) const;

  fs::path file_;
  Log log_;
  Store store_;
  mutable std::mutex mutex_;
  std::vector<Waiting> waiting_;
  std::vector<std::uint64_t> on_file_;  // serials the file holds, as last written or read
  std::uint64_t next_serial_ = 1;
  std::string write_error_;  // the last failure to write the file, until a write succeeds
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread retrier_;
};

}  // namespace kiv::live::wrapper
