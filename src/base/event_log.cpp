/*
 * Formats operator log lines and limits how many reach the sink. LogLine builds "event=…
 * key=value" text, passing every value through append_log_value, which writes it bare or quoted
 * and escaped. EventLog runs each call under one mutex. note spends a per-window budget and, once
 * it is used up, tallies lines by event name; roll writes those tallies as one log_suppressed line
 * whenever a new window opens or flush forces it. event_log keeps one process-wide instance that
 * writes to standard error and flushes after every line.
 */
#include "base/event_log.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace qv::base {
namespace {

// What may stand bare after "key=": nothing that splits a line, a key or a quote.
bool plain_token_byte(unsigned char c) {
  // Space, '=', quote and backslash are missing here, so a bare value can never split into a
  // second key or look like a quoted one.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_' || c == ':' || c == '/' || c == '@' || c == '+' || c == ',' || c == '[' || c == ']' || c == '%';
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void append_log_value(std::string& out, std::string_view value) {
  // A value that was cut is always quoted, so its "..." lands inside the quotes: a 250-byte plain
  // token becomes its first 200 bytes in quotes, ending in "...".
  const bool cut = value.size() > kMaxLogValueBytes;
  if (cut) value = value.substr(0, kMaxLogValueBytes);
  // An empty value fails this test and comes out as "", so a key is never followed by nothing.
  if (!cut && !value.empty() &&
      std::all_of(value.begin(), value.end(), [](char c) { return plain_token_byte(static_cast<unsigned char>(c)); })) {
    out += value;
    return;
  }
  out += '"';
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Each remaining byte outside printable ASCII is written as its two hex digits, high
        // nibble first: 0xC3 becomes \xc3 and 0x7F becomes \x7f.
        if (c < 0x20 || c > 0x7E) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  if (cut) out += "...";
  out += '"';
}

LogLine::LogLine(std::string_view event) : event_(event) {
  text_ = "event=";
  append_log_value(text_, event);
}

LogLine& LogLine::add(std::string_view key, std::string_view value) {
  text_ += ' ';
  text_ += key;
  text_ += '=';
  append_log_value(text_, value);
  return *this;
}

LogLine& LogLine::add_number(std::string_view key, std::int64_t value) {
  // Any int64 needs at most 20 characters, sign included, so 24 always suffices and to_chars
  // cannot fail.
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  text_ += ' ';
  text_ += key;
  text_ += '=';
  text_.append(digits, end);
  return *this;
}

EventLog::EventLog(const Clock& clock, Sink sink, std::size_t lines_per_second)
    : clock_(clock), sink_(std::move(sink)), budget_(lines_per_second) {}

void EventLog::enable(bool on) {
  std::lock_guard lock(mutex_);
  enabled_ = on;
}

bool EventLog::enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

void EventLog::write(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line += text;
  line += '\n';
  sink_(line);
}

void EventLog::roll(Instant now) {
  if (held_ > 0) {
    LogLine line("log_suppressed");
    line.add("count", held_);
    // Each held event name becomes a key with its own tally after the total, for example count=7
    // upgrade_refused=5 conn_limit=2.
    for (const auto& [event, count] : held_by_event_) line.add(event, count);
    write(line.text());
  }
  held_ = 0;
  held_by_event_.clear();
  written_ = 0;
  window_start_ = now;
}

void EventLog::note(const LogLine& line) {
  std::lock_guard lock(mutex_);
  if (!enabled_) return;
  const Instant now = clock_.now();
  // The first note always opens a window, and later ones open a new window a second after the last
  // roll, so windows follow traffic rather than whole clock seconds.
  if (!started_ || now - window_start_ >= seconds(1)) {
    started_ = true;
    roll(now);
  }
  // With a budget of 20, the 21st line in a window is not written; it raises held_ and its event's
  // tally instead.
  if (written_ < budget_) {
    ++written_;
    write(line.text());
    return;
  }
  ++held_;
  // A linear search: the list holds one entry per distinct event held back in this window.
  const auto it = std::find_if(held_by_event_.begin(), held_by_event_.end(),
                               [&](const auto& entry) { return entry.first == line.event(); });
  if (it != held_by_event_.end()) {
    ++it->second;
  } else {
    held_by_event_.emplace_back(std::string(line.event()), 1);
  }
}

void EventLog::always(const LogLine& line) {
  std::lock_guard lock(mutex_);
  if (!enabled_) return;
  write(line.text());
}

void EventLog::flush(bool now) {
  std::lock_guard lock(mutex_);
  // When nothing is held back, flush leaves the window as it is, so the budget left in this second
  // is kept.
  if (!enabled_ || held_ == 0) return;
  const Instant at = clock_.now();
  if (now || at - window_start_ >= seconds(1)) roll(at);
}

EventLog& event_log() {
  static const SystemClock clock;
  // The clock is declared first, so it is built before the log that refers to it and destroyed
  // after it.
  static EventLog log(clock, [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  });
  return log;
}

}  // namespace qv::base
