/*
 * Turns the relay's notable happenings into counter bumps and event-log lines. Refused upgrades
 * and limit closings are both counted in the process-wide counters and logged. Accept failures and
 * shutdown are logged only. Each line is built as a LogLine named for the event, with keys added
 * in a fixed order. Enum reasons become their names through tables indexed by the enum's value.
 */
#include "base/relay_events.hpp"

#include <array>
#include <csignal>
#include <string>

#include "base/event_log.hpp"

namespace qv::base {
namespace {

// Indexed by RefusedUpgrade's value, so these names must stay in the enum's order; likewise for
// kLimitNames with ClosedBy.
constexpr std::array<std::string_view, kRefusedUpgrades> kRefusalNames = {"origin", "connection_limit",
                                                                           "not_accepting", "address_limit"};
constexpr std::array<std::string_view, kClosedByLimits> kLimitNames = {
    "frame_rate", "message_rate", "packet_rate", "errors", "idle", "unregistered", "write_timeout", "queue_full"};

std::string_view signal_name(int signal_number) {
  switch (signal_number) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    // Any signal other than SIGTERM and SIGINT is logged under the one name "other".
    default: return "other";
  }
}

}  // namespace

// The enum's underlying value is the index, so RefusedUpgrade::address_limit (3) gives
// "address_limit".
std::string_view refusal_name(RefusedUpgrade why) { return kRefusalNames[static_cast<std::size_t>(why)]; }
std::string_view limit_name(ClosedBy limit) { return kLimitNames[static_cast<std::size_t>(limit)]; }

// Counts the refusal before logging it, so the counter moves even if the log line is held back.
void upgrade_refused(RefusedUpgrade why, std::optional<std::string_view> origin, std::string_view client) {
  relay_counters().refused(why);
  LogLine line("upgrade_refused");
  line.add("reason", refusal_name(why));
  // The origin says which page was turned away; for the other reasons it is
  // the listed one and tells nothing new.
  // the listed one and tells nothing new. No header, no key.
  if (why == RefusedUpgrade::origin && origin) line.add("origin", *origin);
  // An empty client address is written as "-", so the key is never left without a value.
  line.add("client", client.empty() ? std::string_view("-") : client);
  event_log().note(line);
}

void connection_closed(ClosedBy limit, std::string_view client) {
  relay_counters().closed_by(limit);
  LogLine line("connection_closed");
  line.add("limit", limit_name(limit));
  line.add("client", client.empty() ? std::string_view("-") : client);
  event_log().note(line);
}

void accept_failed(std::string_view listener, std::string_view error) {
  LogLine line("accept_failed");
  line.add("listener", listener);
  line.add("error", error);
  event_log().note(line);
}

void shutdown_begun(int signal_number) {
  LogLine line("shutdown");
  line.add("signal", signal_name(signal_number));
  // Unlike the other events here, this one is written through always() rather than note().
  event_log().always(line);
}

}  // namespace qv::base
