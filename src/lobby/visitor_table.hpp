#pragma once
// The visitor tables: which connections registered which visitor (`presence`),
// when each visitor was last heard of, and what each connection last reported
// with `activity`. They are kept together because they expire together: a visitor
// stays only while it repeats `presence` or `status`, and a report counts only
// while its connection is still listed under the visitor it was made for.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/outbound.hpp"
#include "lobby/records.hpp"
#include "lobby/walk_schedule.hpp"

namespace qv::lobby {

// A page repeats `activity` at least this often to stay counted; a report this old
// (in whole seconds) no longer says what the page is doing.
inline constexpr std::int64_t kActivityLifetimeSeconds = 25;

// A report says what a page does now only while it is fresh, its connection is
// alive and that connection still belongs to the visitor it was reported under;
// `handles` is that visitor's list in the presence table.
bool activity_live(const ActivityRecord& record, const std::vector<ConnHandle>& handles, Instant now);

class VisitorTable {
  // Handing the relay to a new process writes and restores the tables whole.
  friend struct VisitorTableImage;

 public:
  using Handles = std::vector<ConnHandle>;
  using Presence = std::map<std::string, Handles>;
  using LastSeen = std::map<std::string, Instant>;
  using Activity = std::map<std::string, std::vector<ActivityRecord>>;

  // visitor -> its connections; a connection is listed under one visitor at most.
  const Presence& presence() const { return presence_; }
  // visitor -> when it last sent `presence` or `status`.
  const LastSeen& last_seen() const { return last_seen_; }
  // visitor -> the reports of its connections, at most one per connection.
  const Activity& activity() const { return activity_; }

  std::size_t visitor_count() const { return presence_.size(); }
  std::size_t activity_record_count() const;

  // The visitor `handle` is registered under, if any.
  const std::string* visitor_of(const ConnHandle& handle) const;

  // `presence`: `handle` speaks for `visitor` from now on, and for no other.
  void register_connection(const std::string& visitor, const ConnHandle& handle, Instant now);

  // An ended connection: it leaves every list, visitors left without a connection
  // go, and so does what was last heard of them.
  void forget_connection(const ConnHandle& handle);

  // The `status` heartbeat: the visitor of `handle` was heard of now.
  void heard_from(const ConnHandle& handle, Instant now);

  // The `activity` of `handle`, registered under `visitor`: replaces its report or
  // adds one. True when the report is new or its mode, game or mission changed.
  bool report_activity(const std::string& visitor, const ConnHandle& handle, const std::string& mode,
                       const std::optional<std::string>& game, const std::optional<std::string>& mission,
                       Instant now);

  // The first report made by `handle`, if any, and the time of its last accepted
  // mission chat message.
  const ActivityRecord* report_of(const ConnHandle& handle) const;
  void mark_mission_chat(const ConnHandle& handle, Instant now);

  // Drops every report that is no longer live.
  void clean_activity(Instant now);

  // Forgets every visitor and report.
  void clear();

  // The sweep: true when a walk may find anything to drop.
  bool walk_due(Instant now) const;
  // Drops closed connections, visitors not heard of for 25 s with what was last
  // heard of them, and reports no longer live. True when the number of visitors
  // or of reports changed, which every registered connection must hear.
  bool walk(Instant now);
  Instant walked_at() const { return schedule_.walked_at(); }
  // The next walk runs whatever the clock says.
  void make_walk_due() { schedule_.due_by(Instant::min()); }

 private:
  // Returns when the first report left goes stale (Instant::max() when none is left).
  Instant drop_dead_reports(Instant now);
  // Takes `handle` out of every list; true when it was listed under a visitor
  // other than `except`.
  bool unlist(const ConnHandle& handle, const std::string* except);

  Presence presence_;
  LastSeen last_seen_;
  Activity activity_;
  WalkSchedule schedule_;
  // Connections close without telling the table; a walk is due whenever any queue
  // closed since the last one.
  std::uint64_t closures_seen_ = 0;
};

}  // namespace qv::lobby
