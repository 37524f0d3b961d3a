#pragma once
// What the relay tells its operator while it runs: one line per event on standard
// error, which the journal keeps, in the key=value form that journald's viewers
// and log tools split without a parser of their own:
//
//   event=upgrade_refused reason=origin origin="https://x.example" client=203.0.113.9
//
// The first key is always `event`; keys are fixed lower-case names from the code.
// Values come from the world (an Origin header, an address a proxy reported), so a
// value that is not a plain token is quoted, and every byte outside printable
// ASCII is escaped: a hostile header can neither start a second line nor forge a
// key. Nothing a player writes (chat, names, packets) is ever logged.
//
// Lines a flood can repeat (a refused upgrade, a connection ended by a limit) go
// through `note`, which lets a few through each second and then counts what it
// held back; the count comes out as one `event=log_suppressed count=N` line when
// the second is over, so a flood cannot fill the disk and still shows its size.
// Lines that come once per run or per operator action go through `always`.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/clock.hpp"

namespace qv::base {

// A value longer than this is cut, and its quoted form ends in "...": an 8 KB
// header is not worth 8 KB of log on every refusal.
inline constexpr std::size_t kMaxLogValueBytes = 200;

// Appends `value` as a log value: bare when it is a plain token, otherwise in
// double quotes with backslash escapes (\" \\ \n \r \t, \xHH for any other byte
// outside printable ASCII). An empty value is "".
void append_log_value(std::string& out, std::string_view value);

// One line, built key by key.
class LogLine {
 public:
  explicit LogLine(std::string_view event);

  LogLine& add(std::string_view key, std::string_view value);
  template <class Number>
    requires std::is_integral_v<Number>
  LogLine& add(std::string_view key, Number value) {
    return add_number(key, static_cast<std::int64_t>(value));
  }

  std::string_view event() const { return event_; }
  // The line without its line break.
  const std::string& text() const { return text_; }

 private:
  LogLine& add_number(std::string_view key, std::int64_t value);
  std::string event_;
  std::string text_;
};

class EventLog {
 public:
  // Receives each whole line, line break included, in one call.
  using Sink = std::function<void(std::string_view line)>;
  // Enough for every refusal of a busy minute to show; a flood costs at most this
  // many lines and one count a second.
  static constexpr std::size_t kLinesPerSecond = 20;

  EventLog(const Clock& clock, Sink sink, std::size_t lines_per_second = kLinesPerSecond);

  // A line a flood can repeat: written while this second's budget lasts, counted
  // otherwise.
  void note(const LogLine& line);
  // A line of start, stop or settings: never held back.
  void always(const LogLine& line);
  // Writes the count of lines held back once their second is over. The shell
  // calls it every second, so a flood that stops is still reported; at the end
  // of the process it is called with `now` true, and the count comes out at once.
  void flush(bool now = false);

  // Off until start-up turns it on: home relay mode keeps its console to the
  // banner, and tests that refuse upgrades stay quiet.
  void enable(bool on);
  bool enabled() const;

 private:
  void roll(Instant now);  // with mutex_ held
  void write(std::string_view text);

  const Clock& clock_;
  Sink sink_;
  const std::size_t budget_;
  mutable std::mutex mutex_;
  bool enabled_ = false;
  bool started_ = false;
  Instant window_start_{};
  std::size_t written_ = 0;
  std::uint64_t held_ = 0;
  std::vector<std::pair<std::string, std::uint64_t>> held_by_event_;
};

// The process's log: the system clock, standard error.
EventLog& event_log();

}  // namespace qv::base
