#pragma once
// Process-wide counters of what the relay did, read by the metrics listener.
//
// Handlers bump them on the packet path, so they must cost next to nothing and
// never wait: each is a relaxed atomic add, and nothing here takes the state lock.
// A scrape may see one counter a packet ahead of another; every reader of a rate
// is blind to that.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qv::base {

class Counter {
 public:
  void add(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// When the relay began serving, as Unix time in seconds (0 until noted). A relay
// handed over to a new process keeps the first process's start, so
// process_start_time_seconds steps only when the relay really restarted.
class StartTime {
 public:
  // The process's own start: kept only when no earlier start is known yet.
  void note(double unix_seconds) {
    double unknown = 0;
    value_.compare_exchange_strong(unknown, unix_seconds, std::memory_order_relaxed);
  }
  // The start of the process this one took over from, which wins over its own.
  void carry_over(double unix_seconds) { value_.store(unix_seconds, std::memory_order_relaxed); }
  double seconds() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

enum class Transport : std::uint8_t { plain = 0, reliable = 1 };
inline constexpr std::size_t kTransports = 2;

// connection_limit: all 512 permits taken; address_limit: the client's address
// holds its share of them.
enum class RefusedUpgrade : std::uint8_t { origin = 0, connection_limit = 1, not_accepting = 2, address_limit = 3 };
inline constexpr std::size_t kRefusedUpgrades = 4;

// The limit that made the relay end a connection.
enum class ClosedBy : std::uint8_t {
  frame_rate = 0,    // frames per second, or pieces of one message
  message_rate = 1,  // control or voice messages per second
  packet_rate = 2,   // match packets per second
  errors = 3,        // the twelfth error
  idle = 4,          // nothing heard for 45 s
  unregistered = 5,  // neither registered nor seated after 30 s
  write_timeout = 6, // a write that did not finish in 5 s
  queue_full = 7,    // the outbound queue stayed full ("Slow connection")
};
inline constexpr std::size_t kClosedByLimits = 8;

// Control messages are counted by their catalogue number (the index of
// wire::Command, whose 23 commands the metrics text checks against this count);
// one more slot holds text that is no command at all.
inline constexpr std::size_t kCommandSlots = 24;
inline constexpr std::size_t kInvalidCommandSlot = kCommandSlots - 1;

struct RelayCounters {
  // Match packets accepted from a sender, and copies queued to receivers.
  std::array<Counter, kTransports> packets_in, packets_out, bytes_in, bytes_out;
  Counter frames_replayed;     // reliable frames sent again after a resume
  Counter gap_notices;         // `transport_gap` events queued to players
  Counter receivers_dropped;   // receivers cut off because their queue was full
  Counter status_pushes;       // activity `status` events queued to pages
  Counter status_push_bytes;   // their text, before any compression
  std::array<Counter, kRefusedUpgrades> upgrades_refused;
  std::array<Counter, kClosedByLimits> connections_closed;

  // Bumped by the connection tasks, outside the lock.
  alignas(64) std::array<Counter, kCommandSlots> control_messages;
  alignas(64) std::array<Counter, kCommandSlots> errors;
  alignas(64) Counter websocket_bytes_received;
  alignas(64) Counter websocket_bytes_sent;

  // Read by a scrape only.
  StartTime started;

  void packet_in(Transport t, std::size_t bytes) {
    packets_in[static_cast<std::size_t>(t)].add();
    bytes_in[static_cast<std::size_t>(t)].add(bytes);
  }
  void packet_out(Transport t, std::size_t bytes) {
    packets_out[static_cast<std::size_t>(t)].add();
    bytes_out[static_cast<std::size_t>(t)].add(bytes);
  }
  // One plain packet of `bytes` queued for `receivers` players.
  void packets_out_plain(std::size_t receivers, std::size_t bytes) {
    packets_out[static_cast<std::size_t>(Transport::plain)].add(receivers);
    bytes_out[static_cast<std::size_t>(Transport::plain)].add(receivers * bytes);
  }
  void refused(RefusedUpgrade why) { upgrades_refused[static_cast<std::size_t>(why)].add(); }
  void closed_by(ClosedBy limit) { connections_closed[static_cast<std::size_t>(limit)].add(); }
  // One activity summary of `bytes` queued to one page.
  void status_push(std::size_t bytes) {
    status_pushes.add();
    status_push_bytes.add(bytes);
  }
  // One control message of catalogue number `slot`; `failed` when it was answered
  // with an `error` event.
  void command(std::size_t slot, bool failed) {
    if (slot >= kCommandSlots) slot = kInvalidCommandSlot;
    control_messages[slot].add();
    if (failed) errors[slot].add();
  }
};

// The one set of the process. Tests compare values before and after, never
// absolute ones, since every test in a binary shares it. Constant-initialised, so
// reaching it costs no guard check on the packet path.
inline RelayCounters& relay_counters() {
  static constinit RelayCounters counters;
  return counters;
}

}  // namespace qv::base
