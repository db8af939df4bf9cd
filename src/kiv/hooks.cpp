#include "kiv/hooks.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/fdio.hpp"
#include "common/file_lock.hpp"
#include "common/fileio.hpp"
#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "common/utf8.hpp"
#include "kiv/event.hpp"
#include "kiv/handlers.hpp"

namespace kiv::hooks {

bool serves(const InfoJson& rec, const HookInput& in) {
  if (rec.session_id != in.session_id) return false;
  if (in.agent_id) {
    return rec.state == PerchState::Working && rec.agent_id && *rec.agent_id == *in.agent_id;
  }
  switch (rec.state) {
    case PerchState::Psyche:
    case PerchState::Spine:
    case PerchState::Touch:
      return false;
    case PerchState::Working:
      // A working perch belongs to its subagent; the main agent gets only
      // the ones no subagent claims.
      return !rec.agent_id;
    default:
      return true;
  }
}

std::vector<std::string> perches_with_marker(const fs::path& kivery, const HookInput& in) {
  std::vector<std::string> ids;
  kivery::DirScan scan(kivery);
  while (auto entry = scan.next()) {
    // The marker first, one look relative to the open directory: with
    // nothing waiting no path is built and no record is read.
    if (!entry->maybe_dir || !scan.has_file(entry->name, ".has-messages")) continue;
    if (!kivery::is_valid_perch_id(entry->name) || !utf8::is_valid(entry->name)) continue;
    auto rec = scan.perch_record(entry->name);
    if (!rec || !serves(*rec, in)) continue;
    ids.emplace_back(entry->name);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<Taken> take_waiting(const fs::path& kivery, const std::vector<std::string>& perch_ids) {
  std::vector<Taken> out;
  for (const auto& id : perch_ids) {
    // While the perch's poll is printing its spool, those messages are its
    // to deliver: take nothing and leave the marker for the next hook.
    auto lock = file_lock::FileLock::try_acquire(spool::take_lock_path(id, kivery));
    if (!lock) continue;
    // The marker stays until the marks are committed: a hook killed on the
    // way leaves it for the next one.
    auto reader = std::make_unique<spool::Reader>(id, kivery);
    // What a reader handed out and never marked is marked now, never
    // handed out again; while that fails (a full disk), nothing is taken.
    auto record = std::make_unique<spool::PrintRecord>(id, kivery);
    if (!spool::settle_handed_out(*reader, *record)) continue;
    auto entries = reader->peek_all();
    if (!entries) continue;
    if (entries->empty()) {
      (void)reader->clear_marker_unless_waiting();
      continue;
    }
    Taken t{id, {}, {}, std::move(lock), std::move(reader), std::move(record)};
    for (const auto& e : *entries) {
      t.texts.push_back(spool::drained_text(e.from_id, e.body));
      t.ids.push_back(e.id);
    }
    // Nothing is handed out that could not be marked (a full disk): it
    // would come again with every hook.
    if (!t.spool->try_marks(t.ids)) continue;
    out.push_back(std::move(t));
  }
  return out;
}

namespace {

// One message of the block: its element with "&", "<" and ">" escaped, so
// that no body closes the element or the block; its line breaks stay.
std::string block_line(std::string_view text) {
  return event::render_received(text, event::BodyForm::block) + "\n";
}

}  // namespace

std::string messages_block(const std::vector<Taken>& taken) {
  std::string block;
  if (taken.size() == 1) {
    block += "<kiv_messages perch=\"" + event::escape_attr(taken.front().perch_id) + "\">\n";
    for (const auto& text : taken.front().texts) block += block_line(text);
  } else {
    block += "<kiv_messages>\n";
    for (const auto& t : taken) {
      block += "<perch id=\"" + event::escape_attr(t.perch_id) + "\">\n";
      for (const auto& text : t.texts) block += block_line(text);
      block += "</perch>\n";
    }
  }
  block += "</kiv_messages>";
  return block;
}

std::string hook_output(std::string_view event_name, std::string_view context) {
  nlohmann::ordered_json specific;
  specific["hookEventName"] = std::string(event_name);
  specific["additionalContext"] = std::string(context);
  nlohmann::ordered_json out;
  out["hookSpecificOutput"] = std::move(specific);
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void confirm_taken(const fs::path& kivery, std::vector<Taken>& taken) {
  for (auto& t : taken) {
    for (std::int64_t id : t.ids) (void)t.record->note(id);
    if (t.spool->mark_delivered(t.ids)) {
      t.record->clear();
      (void)t.spool->clear_marker_unless_waiting();
    } else {
      (void)fileio::write_all(kivery / t.perch_id / ".has-messages", "");
    }
    t.record.reset();
    t.spool.reset();
    t.lock.reset();
  }
}

void put_back(const fs::path& kivery, std::vector<Taken>& taken) {
  for (auto& t : taken) {
    // Nothing was marked: the messages wait as they were (order, deferred
    // flag, age). Only the marker must tell the next hook so.
    (void)fileio::write_all(kivery / t.perch_id / ".has-messages", "");
    t.record.reset();
    t.spool.reset();
    t.lock.reset();
  }
}

int run_message_hook(std::string_view event_name, int in_fd, int out_fd) {
  try {
    const auto in = read_hook_input(in_fd);
    if (!in || in->session_id.empty()) return 0;
    const auto kivery = kivery::existing_kivery_dir();
    if (!kivery) return 0;
    const auto ids = perches_with_marker(*kivery, *in);
    if (ids.empty()) return 0;
    auto taken = take_waiting(*kivery, ids);
    if (taken.empty()) return 0;
    if (fdio::write_all(out_fd, hook_output(event_name, messages_block(taken)))) {
      confirm_taken(*kivery, taken);
    } else {
      put_back(*kivery, taken);
    }
  } catch (...) {
    // Nothing may stop the tool call or the prompt.
  }
  return 0;
}

}  // namespace kiv::hooks

namespace kiv::cmd {

int run_hook_check(const cli::Commands::HookCheck&) {
  return hooks::run_message_hook("PreToolUse", STDIN_FILENO, STDOUT_FILENO);
}

int run_hook_prompt(const cli::Commands::HookPrompt&) {
  return hooks::run_message_hook("UserPromptSubmit", STDIN_FILENO, STDOUT_FILENO);
}

}  // namespace kiv::cmd
