/*
 * Builds the JSON spec that the no-name launch question is made from, and render turns it into one
 * compact line. build_spec takes one of two paths. With a name, resolve_spec checks the id, looks
 * it up in the agent-ids history, and walks the perch records with that kiv id to learn whether it
 * is online and in which other directories it has run. Without a name, the history is filtered by
 * collect_candidates and sorted, and history_spec picks auto for one candidate, pick for several,
 * or prompt-new for none. The pick and prompt-new questions share one shape: only kOptionCount
 * entries become options, while body_addendum lists every entry as a bullet.
 */
#include "live/pick_spec.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "common/id_validate.hpp"
#include "common/kivery.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"

namespace kiv::live::pick_spec {

namespace {

constexpr std::string_view kEmDash = "\xE2\x80\x94";
constexpr std::string_view kHeader = "Agent";
constexpr std::string_view kPickQuestion = "Which agent to launch?";
constexpr std::string_view kPromptNewQuestion =
    "No agents in this repo's history yet. Pick a starter or type your own.";
constexpr std::string_view kPickIntro = "All known agents in this repo:";
constexpr std::string_view kPickOutro = "(Or type a different name as 'Other'.)";
constexpr std::string_view kPromptNewIntro =
    "No agents in this repo's history yet. Pick a starter or type your own short single-word ID.";
constexpr std::string_view kPromptNewPool = "Full starter pool:";
constexpr std::string_view kUnknownRepo = "<unknown>";

// Only ASCII letters, digits, '_' and '-' pass, so no byte of a multibyte UTF-8 sequence is ever
// accepted.
bool is_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// "- <label> — <text>"
std::string bullet(std::string_view label, std::string_view text) {
  std::string line = "- ";
  line += label;
  line += ' ';
  line += kEmDash;
  line += ' ';
  line += text;
  return line;
}

ojson option(std::string_view label, std::string_view description) {
  ojson o = ojson::object();
  o["label"] = label;
  o["description"] = description;
  return o;
}

// The keys are inserted in a fixed order, and ordered_json prints them in that order.
ojson question(std::string_view kind, std::string_view text, ojson options, std::string addendum) {
  ojson spec = ojson::object();
  spec["kind"] = kind;
  spec["header"] = kHeader;
  spec["question"] = text;
  spec["options"] = std::move(options);
  spec["body_addendum"] = std::move(addendum);
  return spec;
}

// With 5 sorted candidates, the first 3 become options and all 5 appear as bullets, each with its
// age from time::relative_time against `now`.
ojson pick(const std::vector<Candidate>& sorted, std::int64_t now) {
  ojson options = ojson::array();
  std::string addendum(kPickIntro);
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const std::string age = time::relative_time(sorted[i].last_active, now);
    if (i < kOptionCount) options.push_back(option(sorted[i].id, age));
    addendum += '\n';
    addendum += bullet(sorted[i].id, age);
  }
  addendum += "\n\n";
  addendum += kPickOutro;
  return question("pick", kPickQuestion, std::move(options), std::move(addendum));
}

// With prefix "myrepo" a label reads "myrepo-bug-handler". The longest starter name has 11
// characters, so a 52-character prefix plus the hyphen gives at most 64, the length the id rule
// allows.
ojson prompt_new(const std::optional<std::string>& prefix) {
  auto label = [&](std::string_view name) {
    return prefix ? *prefix + "-" + std::string(name) : std::string(name);
  };
  ojson options = ojson::array();
  std::string addendum(kPromptNewIntro);
  addendum += "\n\n";
  addendum += kPromptNewPool;
  for (std::size_t i = 0; i < STARTER_POOL.size(); ++i) {
    const auto& row = STARTER_POOL[i];
    if (i < kOptionCount) options.push_back(option(label(row.name), row.description));
    addendum += '\n';
    addendum += bullet(label(row.name), row.description);
  }
  addendum += "\n\n(Or type any other ID ";
  addendum += kEmDash;
  addendum += " must match [A-Za-z0-9_-]{1,64}.)";
  return question("prompt-new", kPromptNewQuestion, std::move(options), std::move(addendum));
}

// The names of a path, without the empty ones a doubled or trailing
// separator leaves.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    if (!part.empty()) out.push_back(part.string());
  }
  return out;
}

// An empty path is returned as it is, and a path that cannot be resolved (for example a deleted
// directory) falls back to its raw form, so it is still compared component by component.
fs::path canonical_or_itself(const fs::path& p) {
  if (p.empty()) return p;
  std::error_code ec;
  auto canonical = fs::canonical(p, ec);
  return ec ? p : canonical;
}

fs::path current_dir_or_empty() {
  std::error_code ec;
  auto here = fs::current_path(ec);
  return ec ? fs::path() : here;
}

// A linear search that keeps the first occurrence in its original place.
void add_once(std::vector<std::string>& list, std::string text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
}

// "error" is present only for an invalid name. The remaining keys always appear, with other_repos
// written as a JSON array.
ojson resolve_object(std::string_view name, std::optional<std::string> error, bool in_history,
                     bool live, const std::vector<std::string>& other_repos) {
  ojson spec = ojson::object();
  spec["kind"] = "resolve";
  spec["name"] = name;
  if (error) spec["error"] = *error;
  spec["in_this_repo_history"] = in_history;
  spec["live"] = live;
  spec["other_repos"] = other_repos;
  return spec;
}

}  // namespace

// Characters that are not allowed are dropped, not replaced: "my.repo" gives "myrepo". The cut to
// 52 happens after filtering, and every kept character is one byte, so the cut can never split a
// character.
std::optional<std::string> repo_prefix(std::string_view base_name) {
  std::string kept;
  for (char c : base_name) {
    if (is_id_char(c)) kept += c;
  }
  if (kept.empty()) return std::nullopt;
  if (kept.size() > kMaxPrefixLength) kept.resize(kMaxPrefixLength);
  return kept;
}

// Equal times and equal ids keep their input order. A time of 0 (one that did not parse) sorts
// after any later time.
void sort_candidates(std::vector<Candidate>& candidates) {
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.last_active != b.last_active) return a.last_active > b.last_active;
    // std::string compares as unsigned bytes (char_traits<char>::compare).
    return a.id < b.id;
  });
}

// Because && short-circuits, an id that fails the rule is never looked up as a perch and is always
// kept. Duplicate history entries are kept as well.
std::vector<Candidate> collect_candidates(const agent_ids::AgentIdsState& history) {
  std::vector<Candidate> out;
  for (const auto& entry : history.ids) {
    if (id_validate::is_valid_agent_id(entry.id) && kivery::is_perch_online(entry.id)) continue;
    out.push_back({entry.id, agent_ids::iso_to_epoch(entry.last_active)});
  }
  return out;
}

// `now` is used only by pick. An auto spec carries just the id.
ojson history_spec(const std::vector<Candidate>& sorted, std::int64_t now,
                   const std::optional<std::string>& prefix) {
  if (sorted.empty()) return prompt_new(prefix);
  if (sorted.size() == 1) {
    ojson spec = ojson::object();
    spec["kind"] = "auto";
    spec["id"] = sorted.front().id;
    return spec;
  }
  return pick(sorted, now);
}

bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

// "/a/b/" gives "b", because the empty trailing part is skipped. "/a/b/." also gives "b". "/" and
// "/a/.." give none.
std::optional<std::string> last_component(const fs::path& p) {
  std::optional<std::string> last;
  for (const auto& part : p) {
    const std::string name = part.string();
    // A root comes as "/", "//" or more slashes; it names no directory.
    if (name.empty() || name == "." || name.find_first_not_of('/') == std::string::npos) continue;
    last = name;
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

// An invalid name returns at once, with all flags false, and reads neither the history nor the
// perch records.
ojson resolve_spec(std::string_view name, const fs::path& here) {
  if (const auto check = validate_agent_id(name); !check) {
    return resolve_object(name, "invalid id: " + check.error().message(), false, false, {});
  }
  const auto history = agent_ids::read_from(agent_ids::AGENT_IDS_RELATIVE_PATH);
  const bool in_history = std::any_of(history.ids.begin(), history.ids.end(),
                                      [&](const agent_ids::AgentEntry& e) { return e.id == name; });
  // The current directory is resolved once, so each recorded cwd is compared against the same
  // resolved form.
  const fs::path here_canonical = canonical_or_itself(here);

  bool live = false;
  std::vector<std::string> other_repos;
  // `live` becomes true when any matching perch is online, including one in this very directory.
  // Such a perch is still not listed under other_repos.
  for (const auto& [perch_id, record] : kivery::enumerate_perches()) {
    if (kivery::is_worker_perch(perch_id) || record.kiv_id != name) continue;
    if (kivery::is_perch_online(perch_id)) live = true;
    if (!record.cwd) {
      // A perch without a recorded cwd adds "<unknown>" only when the name is not in this
      // project's history, and adds it only once.
      if (!in_history) add_once(other_repos, std::string(kUnknownRepo));
      continue;
    }
    const fs::path recorded(*record.cwd);
    if (same_path(canonical_or_itself(recorded), here_canonical)) continue;
    // Only names that are valid UTF-8 are added. Several perches in directories with the same base
    // name collapse into one entry.
    if (auto last = last_component(recorded); last && utf8::is_valid(*last)) {
      add_once(other_repos, std::move(*last));
    }
  }
  return resolve_object(name, std::nullopt, in_history, live, other_repos);
}

ojson build_spec(const std::optional<std::string>& resolve) {
  if (resolve) return resolve_spec(*resolve, current_dir_or_empty());

  const auto history = agent_ids::read_from(agent_ids::AGENT_IDS_RELATIVE_PATH);
  const std::int64_t now = time::now_epoch_or_zero();
  auto candidates = collect_candidates(history);
  sort_candidates(candidates);

  std::optional<std::string> prefix;
  // The prefix is worked out only when there are no candidates, since only prompt-new uses it. If
  // the current directory cannot be read, or its base name is not UTF-8, the starter labels stay
  // unprefixed.
  if (candidates.empty()) {
    std::error_code ec;
    const fs::path here = fs::current_path(ec);
    if (!ec) {
      if (auto base = last_component(here); base && utf8::is_valid(*base)) prefix = repo_prefix(*base);
    }
  }
  return history_spec(candidates, now, prefix);
}

// An indent of -1 gives compact output, and false for ensure_ascii writes non-ASCII as UTF-8. The
// replace handler turns invalid UTF-8 into U+FFFD instead of throwing.
std::string render(const ojson& spec) {
  return spec.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

}  // namespace kiv::live::pick_spec
