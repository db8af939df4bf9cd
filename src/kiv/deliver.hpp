// Delivery of one message to one perch: a TCP frame to its listener when it
// is reachable and is the perch's own (a listener of this user, held by the
// process that its registry row names), its spool otherwise. Fire-and-forget towards most callers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kiv::send {

// How one delivery ended.
enum class Outcome {
  Delivered,  // the recipient's listener took the frame and printed it
  Spooled,    // the message went into the recipient's spool
  Refused,    // the target cannot be a perch id; nothing was done
  Failed,     // neither a frame nor a spool row: the message is lost
};

std::string_view outcome_name(Outcome outcome);

// Time allowed for the connection to the recipient's listener.
inline constexpr int kConnectTimeoutMs = 2000;

// The framed text: "__REPLY_TO__:<from>\n<body>\n", or "<body>\n" without a sender.
std::string message_text(std::string_view from, std::string_view body);

// The delivery, telling the caller how it ended. Prints nothing. On Failed,
// `spool_error` (when given) receives why the spool could not be written.
Outcome deliver_body_outcome(std::string_view target, std::string_view from,
                             std::string_view body, std::string* spool_error = nullptr);

// What a command says when a delivery Failed: a listener may be there and
// busy, so only what is known ("SEND_FAILED: <target> did not take the
// message and its spool could not be written: <reason>; the message was not
// stored").
// A perch removed while the message was being stored (spool::kPerchGone)
// gives gone_text() instead.
std::string failed_delivery_text(std::string_view target, std::string_view spool_error);
// "NO_PERCH:<target> has no perch (it was removed while the message was
// sent); the message was not stored".
std::string gone_text(std::string_view target);

// The delivery for callers that must know that the text was taken or
// stored: none when it was (or the target cannot be a perch id), else what
// a command says of the failure (failed_delivery_text). A delivery that
// throws counts as failed, with the exception's text as the reason.
std::optional<std::string> deliver_or_failure(std::string_view target, std::string_view from,
                                              std::string_view body);

// The delivery for callers that do not care how it ended.
void deliver_body(std::string_view target, std::string_view from, std::string_view body);

// True when the perch's info.json exists (any kind of entry). False for an id
// that cannot name a perch directory.
bool perch_exists(std::string_view perch_id);

// True when the perch's `ready` file exists and its recorded process, or
// failing that its recorded parent, answers; a record without a numeric pid
// counts as alive. False for an id that cannot name a perch directory.
bool perch_alive(std::string_view perch_id);

}  // namespace kiv::send
