/*
 * Creates perch directories and spools, and builds and writes perch records. The setup command
 * calls ensure_perch, then existing_record, build_record and write_record, in that order.
 * build_record merges the caller's request with whatever record already exists, so a rewrite keeps
 * parent and agent ids. Failures come back as Error values carrying a readable reason.
 */
#include "kiv/setup.hpp"

#include <system_error>

#include "common/fileio.hpp"
#include "common/kivery.hpp"
#include "common/spool.hpp"
#include "common/time.hpp"

namespace kiv::setup {

namespace fs = std::filesystem;

std::string invalid_perch_id_text(std::string_view id) {
  std::string text = "INVALID_PERCH_ID: '";
  text += kivery::shown_perch_id(id);
  text += "' cannot name a perch: ";
  // perch_id_problem supplies the specific reason when it has one; otherwise the generic phrase
  // fills in.
  text += kivery::perch_id_problem(id).value_or("the id is refused");
  return text;
}

InfoJson build_record(const RecordRequest& request, const std::optional<InfoJson>& existing) {
  // The state comes from the request if given, else from the existing record, else it is Listener.
  PerchState state = PerchState::Listener;
  if (request.state) {
    state = *request.state;
  } else if (existing) {
    state = existing->state;
  }
  InfoJson record;
  record.kiv_id = request.id;
  // The start time is always fresh, even when the existing record supplies other fields.
  record.started = time::now_pacific();
  record.mode = request.mode;
  record.pid = request.pid;
  record.session_id = request.session_id;
  record.state = state;
  record.parent_pid = request.parent_pid;
  if (existing) {
    record.parent_id = existing->parent_id;
    record.agent_id = existing->agent_id;
  }
  // Only a Live record carries a working directory. Any other state leaves the new record's
  // default, dropping both the request's and the old one.
  if (state == PerchState::Live) record.cwd = request.cwd;
  return record;
}

std::optional<InfoJson> existing_record(std::string_view id) {
  // A record that cannot be read is written anew, and a write that fails says why.
  auto record = read_perch_record(kivery::perch_dir(id), fileio::Say::Caller);
  // An unreadable or unparsable record yields none, so build_record treats the perch as new.
  if (!record) return std::nullopt;
  return std::move(record).value();
}

Status ensure_perch(std::string_view id, bool with_spool) {
  if (!kivery::is_valid_perch_id(id)) return Error{invalid_perch_id_text(id)};
  (void)kivery::perch_dir(id);  // an existing one must be private, never a link
  const fs::path root = kivery::kivery_dir();
  // With a spool, the function returns right after open_spool, relying on it to create the
  // directory. make_private_dirs runs only without a spool.
  if (with_spool) {
    // Opening the spool creates the directory, the database and its table.
    auto db = spool::open_spool(id, root);
    if (!db) return Error{"cannot create the spool of " + std::string(id) + ": " + db.error().message};
    return {};
  }
  if (auto err = kivery::make_private_dirs(root / std::string(id))) {
    return Error{"cannot create the perch directory of " + std::string(id) + ": " + err.message()};
  }
  return {};
}

Status write_record(std::string_view id, const InfoJson& record) {
  const fs::path path = kivery::info_path(id);
  // The whole serialized record is written to info.json.
  if (auto st = fileio::write_all(path, record.serialize()); !st) {
    // The error names the path already.
    return Error{"cannot write " + st.error().message};
  }
  return {};
}

}  // namespace kiv::setup

