/*
 * Renders the relay's counters and one MetricsSnapshot as Prometheus text-format output.
 * render_metrics walks a fixed sequence of metric families. For each family, the file-local Writer
 * appends a HELP and TYPE header and then one sample line per value. Labelled counter arrays go
 * through per_label, which pairs each counter slot with the name at the same index in one of the
 * constant name tables. The version and compiler strings are the only label text from outside this
 * file, and they are escaped first; process metrics appear only when the snapshot says they were
 * read.
 */
#include "front/metrics_text.hpp"

#include <array>
#include <charconv>
#include <cstdio>

#include "wire/command.hpp"

namespace qv::front {
namespace {

// The "type" of each control message in catalogue order (the alternatives of
// wire::Command), then the slot of text that was no command.
static_assert(wire::kCommandCount + 1 == base::kCommandSlots, "one counter slot per command, and one more");
// Built at compile time so that the label table and the counter arrays share one index scheme:
// slot i holds the name of command i, and the extra slot kInvalidCommandSlot is then set to
// "invalid".
constexpr std::array<std::string_view, base::kCommandSlots> kCommandNames = [] {
  std::array<std::string_view, base::kCommandSlots> names{};
  for (std::size_t i = 0; i < wire::kCommandCount; ++i) names[i] = wire::command_name(i);
  names[base::kInvalidCommandSlot] = "invalid";
  return names;
}();

// Each name table is indexed like its counter array in base::RelayCounters. per_label pairs them
// by position, so reordering one without the other would put counts under the wrong label.
constexpr std::array<std::string_view, base::kTransports> kTransportNames = {"plain", "reliable"};
constexpr std::array<std::string_view, base::kRefusedUpgrades> kRefusalNames = {"origin", "connection_limit",
                                                                                "not_accepting", "address_limit"};
constexpr std::array<std::string_view, base::kClosedByLimits> kLimitNames = {
    "frame_rate", "message_rate", "packet_rate", "errors", "idle", "unregistered", "write_timeout", "queue_full"};

// Accumulates the whole response in one string that take() moves out; render_metrics creates one
// Writer per call.
class Writer {
 public:
  // Writes the two comment lines that introduce a metric family. Sample lines for that name must
  // follow before the next family begins, as every call in render_metrics does.
  void family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }
  // An empty label writes the bare name, as in "quorvantis_relay_rooms_limit 64". With a label it
  // writes "quorvantis_relay_rooms{phase="lobby"} 3". The 24-byte buffer holds the 20 digits of
  // the largest uint64.
  void sample(std::string_view name, std::uint64_t value, std::string_view label = {},
              std::string_view label_value = {}) {
    head(name, label, label_value);
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, end);
    out_ += '\n';
  }
  // Unlabelled floating-point sample for CPU seconds and start time. to_chars without a format
  // gives the shortest text that reads back to the same double, so 12.5 becomes "12.5".
  void sample(std::string_view name, double value) {
    head(name, {}, {});
    char buf[40];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, end);
    out_ += '\n';
  }
  void raw(std::string_view text) { out_ += text; }
  std::string take() { return std::move(out_); }

 private:
  // Emits the name, the optional single {label="value"} block, and the space that separates it
  // from the value.
  void head(std::string_view name, std::string_view label, std::string_view label_value) {
    out_ += name;
    if (!label.empty()) {
      out_ += '{';
      out_ += label;
      out_ += "=\"";
      out_ += label_value;  // only fixed names of this file, nothing to escape
      out_ += "\"}";
    }
    out_ += ' ';
  }
  std::string out_;
};

// Label values in the text format escape backslash, double quote and line feed.
std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    // A backslash or quote gets a backslash put in front of it and is then copied. A line feed
    // becomes the two characters \n instead. For example, the text 1"2 comes out as 1\"2.
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// N ties the counter array and its name table to the same length at compile time, so a table with
// a name too few or too many does not compile.
template <std::size_t N>
void per_label(Writer& w, std::string_view name, std::string_view label,
               const std::array<base::Counter, N>& counters, const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i) w.sample(name, counters[i].value(), label, names[i]);
}

}  // namespace

// Families appear in a scrape in the order written here, and each family's samples sit directly
// under its own header.
std::string render_metrics(const base::RelayCounters& c, const MetricsSnapshot& s, std::string_view version,
                           std::string_view compiler) {
  Writer w;
  w.family("quorvantis_relay_build_info", "gauge", "Version of the running relay and the compiler that built it.");
  // build_info carries two labels on one sample whose value is always 1. Writer::sample takes one
  // label at most, so the line is written raw. Both values are escaped because, unlike the fixed
  // label values elsewhere here, they come from the caller.
  w.raw("quorvantis_relay_build_info{version=\"" + escaped(version) + "\",compiler=\"" + escaped(compiler) +
        "\"} 1\n");

  w.family("quorvantis_relay_connections_open", "gauge", "WebSocket connections holding a permit.");
  w.sample("quorvantis_relay_connections_open", s.connections_open);
  w.family("quorvantis_relay_connections_limit", "gauge", "WebSocket connections the relay admits at most.");
  w.sample("quorvantis_relay_connections_limit", s.connections_limit);
  w.family("quorvantis_relay_upgrades_refused_total", "counter", "WebSocket upgrades refused, by reason.");
  per_label(w, "quorvantis_relay_upgrades_refused_total", "reason", c.upgrades_refused, kRefusalNames);
  w.family("quorvantis_relay_connections_closed_total", "counter",
           "WebSocket connections the relay ended for going over a limit, by limit.");
  per_label(w, "quorvantis_relay_connections_closed_total", "limit", c.connections_closed, kLimitNames);

  w.family("quorvantis_relay_rooms", "gauge", "Rooms by phase.");
  // The two phases are separate snapshot fields rather than an array, so they are written one by
  // one instead of through per_label.
  w.sample("quorvantis_relay_rooms", s.rooms_lobby, "phase", "lobby");
  w.sample("quorvantis_relay_rooms", s.rooms_playing, "phase", "playing");
  w.family("quorvantis_relay_rooms_limit", "gauge", "Rooms the relay holds at most.");
  w.sample("quorvantis_relay_rooms_limit", s.rooms_limit);
  w.family("quorvantis_relay_players", "gauge",
           "Seated players, connected or disconnected inside their reconnect window.");
  w.sample("quorvantis_relay_players", s.players_connected, "state", "connected");
  w.sample("quorvantis_relay_players", s.players_disconnected, "state", "disconnected");

  w.family("quorvantis_relay_control_messages_total", "counter", "Control messages read, by command.");
  // Control messages and errors share kCommandNames, so each family gets one sample per command
  // plus one labelled "invalid".
  per_label(w, "quorvantis_relay_control_messages_total", "command", c.control_messages, kCommandNames);
  w.family("quorvantis_relay_errors_total", "counter", "Error events sent, by the command that caused them.");
  per_label(w, "quorvantis_relay_errors_total", "command", c.errors, kCommandNames);

  w.family("quorvantis_relay_packets_in_total", "counter", "Match packets accepted from senders.");
  per_label(w, "quorvantis_relay_packets_in_total", "transport", c.packets_in, kTransportNames);
  w.family("quorvantis_relay_packets_out_total", "counter", "Match packets queued to receivers.");
  per_label(w, "quorvantis_relay_packets_out_total", "transport", c.packets_out, kTransportNames);
  w.family("quorvantis_relay_bytes_in_total", "counter", "Bytes of match packets accepted from senders.");
  per_label(w, "quorvantis_relay_bytes_in_total", "transport", c.bytes_in, kTransportNames);
  w.family("quorvantis_relay_bytes_out_total", "counter", "Bytes of match packets queued to receivers.");
  per_label(w, "quorvantis_relay_bytes_out_total", "transport", c.bytes_out, kTransportNames);
  w.family("quorvantis_relay_websocket_bytes_received_total", "counter",
           "Bytes of WebSocket messages read from browsers.");
  w.sample("quorvantis_relay_websocket_bytes_received_total", c.websocket_bytes_received.value());
  w.family("quorvantis_relay_websocket_bytes_sent_total", "counter", "Bytes of WebSocket messages written to browsers.");
  w.sample("quorvantis_relay_websocket_bytes_sent_total", c.websocket_bytes_sent.value());

  w.family("quorvantis_relay_reliable_frames_replayed_total", "counter", "Reliable frames sent again after a resume.");
  w.sample("quorvantis_relay_reliable_frames_replayed_total", c.frames_replayed.value());
  w.family("quorvantis_relay_transport_gap_notices_total", "counter",
           "Reliable transport gap notices sent to players missing frames.");
  w.sample("quorvantis_relay_transport_gap_notices_total", c.gap_notices.value());
  w.family("quorvantis_relay_receivers_dropped_total", "counter",
           "Receivers marked disconnected because their outbound queue was full.");
  w.sample("quorvantis_relay_receivers_dropped_total", c.receivers_dropped.value());
  w.family("quorvantis_relay_status_pushes_total", "counter", "Activity status events pushed to pages.");
  w.sample("quorvantis_relay_status_pushes_total", c.status_pushes.value());
  w.family("quorvantis_relay_status_push_bytes_total", "counter",
           "Bytes of the activity status events pushed to pages, before compression.");
  w.sample("quorvantis_relay_status_push_bytes_total", c.status_push_bytes.value());
  w.family("quorvantis_relay_quick_queue_length", "gauge", "Entries waiting in quick matchmaking.");
  w.sample("quorvantis_relay_quick_queue_length", s.quick_queue_length);

  // A start time of zero means it was not determined. The family is then left out entirely rather
  // than reporting the epoch.
  if (s.start_time_seconds > 0) {
    w.family("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
    w.sample("process_start_time_seconds", s.start_time_seconds);
  }
  // The three process families are gated together by process_known. Where /proc could not be read
  // they are absent from the output, not reported as zero.
  if (s.process_known) {
    w.family("process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds.");
    w.sample("process_cpu_seconds_total", s.cpu_seconds);
    w.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    w.sample("process_resident_memory_bytes", s.resident_bytes);
    w.family("process_open_fds", "gauge", "Number of open file descriptors.");
    w.sample("process_open_fds", s.open_fds);
  }
  return w.take();
}

}  // namespace qv::front
