/*
 * Keeps the psyche's answers that could not be stored, in memory and in a JSON file, and tries
 * them again until they are stored. deliver() tries a new answer at once or queues it, retry()
 * walks the queue in order, and the retrier thread calls retry() on a timer. All three share
 * waiting_ and on_file_ under mutex_. Each waiting answer carries a serial, and on_file_ lists the
 * serials the file held after the last successful write or read. file_behind() and file_lacks()
 * compare the two lists to decide when the file must be rewritten.
 */
#include "live/wrapper/kept_answers.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>

#include "common/fileio.hpp"
#include "common/json_reader.hpp"

namespace kiv::live::wrapper {

namespace {

using ordered_json = nlohmann::ordered_json;

// What one file may hold: answers, each as long as the psyche made it.
constexpr std::size_t kKeptLimit = 64 * 1024 * 1024;

}  // namespace

std::string kept_answers_text(const std::vector<Answer>& answers) {
  ordered_json list = ordered_json::array();
  for (const auto& a : answers) {
    ordered_json one = ordered_json::object();
    one["kind"] = a.kind;
    one["to"] = a.target;
    one["body"] = a.body;
    list.push_back(std::move(one));
  }
  // The dump is indented by two spaces. The replace handler turns bytes that are not UTF-8 into
  // U+FFFD rather than throwing, so a body never makes the dump fail.
  return list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::vector<Answer>> parse_kept_answers(std::string_view text) {
  const auto parsed = json_reader::parse<ordered_json>(text);
  if (!parsed || !parsed.value->is_array()) return std::nullopt;
  std::vector<Answer> out;
  for (const auto& el : *parsed.value) {
    // It is all or nothing: one element that is not an object with three string fields rejects the
    // whole text. An empty array gives an empty list, not none.
    if (!el.is_object()) return std::nullopt;
    const auto kind = el.find("kind");
    const auto to = el.find("to");
    const auto body = el.find("body");
    if (kind == el.end() || to == el.end() || body == el.end() || !kind->is_string() || !to->is_string() ||
        !body->is_string()) {
      return std::nullopt;
    }
    out.push_back(Answer{kind->get<std::string>(), to->get<std::string>(), body->get<std::string>()});
  }
  return out;
}

KeptAnswers::KeptAnswers(fs::path file, std::string sender, Log log, Store store)
    : file_(std::move(file)), log_(std::move(log)), store_(std::move(store)) {
  // Without a given store, answers go out through send::deliver_body_outcome as `sender`; this is
  // the only use of `sender`.
  if (!store_) {
    store_ = [sender = std::move(sender)](const Answer& a, std::string* why) {
      return send::deliver_body_outcome(a.target, sender, a.body, why);
    };
  }
}

// Joins the retrier before the members are destroyed, since its loop uses this object.
KeptAnswers::~KeptAnswers() { stop_retrying(); }

std::string KeptAnswers::name(const Answer& a) const { return "[MARKER] " + a.kind + " to " + a.target; }

bool KeptAnswers::file_holds(std::uint64_t serial) const {
  return std::find(on_file_.begin(), on_file_.end(), serial) != on_file_.end();
}

bool KeptAnswers::file_behind() const {
  // True when the file lists a serial that has left waiting_, that is, an answer stored or dropped
  // since the last write.
  return std::any_of(on_file_.begin(), on_file_.end(), [this](std::uint64_t serial) {
    return std::none_of(waiting_.begin(), waiting_.end(), [serial](const Waiting& w) { return w.serial == serial; });
  });
}

bool KeptAnswers::file_lacks() const {
  // True when a waiting answer joined after the last successful write, for example because that
  // write failed.
  return std::any_of(waiting_.begin(), waiting_.end(), [this](const Waiting& w) { return !file_holds(w.serial); });
}

void KeptAnswers::write_file() {
  std::vector<std::uint64_t> serials;
  Status st;
  if (waiting_.empty()) {
    // No rewrite needed, which a full disk may refuse: the file goes.
    if (::unlink(file_.c_str()) != 0 && errno != ENOENT) st = Error{file_.string() + ": " + std::strerror(errno)};
  } else {
    std::vector<Answer> answers;
    for (const auto& w : waiting_) {
      answers.push_back(w.answer);
      serials.push_back(w.serial);
    }
    st = fileio::write_durable(file_, kept_answers_text(answers));
  }
  // On failure on_file_ keeps its old value, so the mismatch stays visible and retry() attempts
  // the write again.
  if (!st) {
    // Said once for as long as the same failure lasts.
    if (st.error().message != write_error_) {
      log_("answers waiting to be stored could not be written to " + file_.string() + ": " + st.error().message);
    }
    write_error_ = st.error().message;
    return;
  }
  if (!write_error_.empty()) log_("answers waiting to be stored are kept in " + file_.string() + " again");
  write_error_.clear();
  // After an unlink, serials is empty, which matches a file that no longer exists.
  on_file_ = std::move(serials);
}

std::size_t KeptAnswers::take_leftovers() {
  std::lock_guard<std::mutex> lock(mutex_);
  auto text = fileio::read_record(file_, kKeptLimit, fileio::Say::Caller);
  if (text.missing()) return 0;
  if (!text) {
    log_("answers left by an earlier wrapper cannot be read: " + text.error().message);
    return 0;
  }
  auto answers = parse_kept_answers(*text);
  if (!answers) {
    log_("answers left by an earlier wrapper in " + file_.string() + " are no list of answers; left in place");
    return 0;
  }
  // Leftovers get fresh serials and count as on file, since they were just read from it, so no
  // rewrite follows.
  for (auto& a : *answers) {
    const std::uint64_t serial = next_serial_++;
    waiting_.push_back(Waiting{std::move(a), serial, 0, {}});
    on_file_.push_back(serial);
  }
  if (!waiting_.empty()) {
    log_(std::to_string(waiting_.size()) + " answer(s) left by an earlier wrapper wait in " + file_.string());
  }
  // This is the size of the whole queue. It equals the number taken only when nothing waited
  // before.
  return waiting_.size();
}

bool KeptAnswers::try_store(Waiting& w) {
  // Every attempt counts, so attempts > 1 marks a retry. deliver() logs the first failure, not
  // this method.
  ++w.attempts;
  std::string why;
  send::Outcome outcome = send::Outcome::Failed;
  try {
    // A throwing store counts as Failed, with the exception's text as the reason.
    outcome = store_(w.answer, &why);
  } catch (const std::exception& e) {
    why = e.what();
  }
  switch (outcome) {
    case send::Outcome::Delivered:
    case send::Outcome::Spooled:
      if (w.attempts > 1) log_(name(w.answer) + ": stored after " + std::to_string(w.attempts) + " attempts");
      return true;
    // Refused returns true like a store, so the caller drops the answer instead of retrying it.
    case send::Outcome::Refused:
      log_(name(w.answer) + " dropped: " + w.answer.target + " cannot be a perch id");
      return true;
    case send::Outcome::Failed:
      break;
  }
  if (why.empty()) why = "no reason given";
  // A retry says only what changed.
  if (w.attempts > 1 && why != w.last_error) log_(name(w.answer) + " still not stored: " + why);
  w.last_error = why;
  return false;
}

Kept KeptAnswers::deliver(const Answer& answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  Waiting w{answer, next_serial_++, 0, {}};
  // Example: an answer to perch A already waits. A new answer to A is not tried and queues behind
  // it with the reason "an earlier answer to A waits".
  const bool behind_earlier = std::any_of(waiting_.begin(), waiting_.end(),
                                          [&](const Waiting& e) { return e.answer.target == answer.target; });
  if (!behind_earlier && try_store(w)) return Kept::Stored;
  const std::string why = behind_earlier ? "an earlier answer to " + answer.target + " waits" : w.last_error;
  waiting_.push_back(std::move(w));
  write_file();
  // The answer counts as OnDisk only if this write succeeded. After a failed write it stays in
  // memory until a later rewrite.
  const bool in_file = file_holds(waiting_.back().serial);
  log_(name(answer) + " not stored: " + why + "; kept " +
       (in_file ? "in " + file_.string() : std::string("in memory only")) + ", tried again every " +
       std::to_string(ANSWER_RETRY_PERIOD.count()) + "s");
  return in_file ? Kept::OnDisk : Kept::InMemory;
}

std::size_t KeptAnswers::retry() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Brings the file in line first, so an earlier failed write is retried once per round.
  if (file_behind() || file_lacks()) write_file();
  std::size_t stored = 0;
  std::vector<std::string> failed;  // recipients that refused this round: their later answers wait
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (std::find(failed.begin(), failed.end(), it->answer.target) != failed.end()) {
      ++it;
      continue;
    }
    // One stored answer at most that the file still holds: a crash doubles no more.
    if (file_holds(it->serial) && file_behind()) break;
    if (!try_store(*it)) {
      failed.push_back(it->answer.target);
      ++it;
      continue;
    }
    // The answer is erased before the rewrite, so the written file no longer lists it.
    it = waiting_.erase(it);
    ++stored;
    write_file();
  }
  return stored;
}

bool KeptAnswers::all_kept() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !file_lacks();
}

std::size_t KeptAnswers::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_.size();
}

void KeptAnswers::start_retrying() {
  // A second call while the thread runs does nothing.
  if (retrier_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // stopping_ is reset so that a restart after stop_retrying() runs its loop again.
    stopping_ = false;
  }
  // The thread inherits the mask: the stop signals stay with the loop,
  // whose waits they cut short.
  sigset_t stops, old;
  sigemptyset(&stops);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, sig);
  ::pthread_sigmask(SIG_BLOCK, &stops, &old);
  retrier_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
      wake_.wait_for(lock, ANSWER_RETRY_PERIOD, [this] { return stopping_; });
      // A wake-up with nothing waiting and the file in line does nothing. A file that still lists
      // a stored answer gets a retry() so it is rewritten.
      if (stopping_ || (waiting_.empty() && !file_behind())) continue;
      // retry() takes mutex_ itself, and std::mutex is not recursive, so the loop lets go of it
      // first.
      lock.unlock();
      retry();
      lock.lock();
    }
  });
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void KeptAnswers::stop_retrying() {
  if (!retrier_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // stopping_ is set under the lock, so the wait's predicate cannot miss it between its check
    // and its sleep.
    stopping_ = true;
  }
  wake_.notify_all();
  retrier_.join();
}

}  // namespace kiv::live::wrapper
