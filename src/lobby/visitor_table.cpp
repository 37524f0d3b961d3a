// The presence, last-seen and activity tables, and the walk that expires them.
#include "lobby/visitor_table.hpp"

#include <algorithm>
#include <chrono>

namespace qv::lobby {

namespace {

constexpr auto kActivityLifetime = std::chrono::seconds(kActivityLifetimeSeconds);
// An entry or report made after one walk is seen by the next, which then knows
// when it expires, long before it does.
static_assert(kPresenceLifetime >= 2 * kSweepWalkInterval);
static_assert(kActivityLifetime >= 2 * kSweepWalkInterval);

bool listed(const std::vector<ConnHandle>& handles, const ConnHandle& handle) {
  return std::find(handles.begin(), handles.end(), handle) != handles.end();
}

}  // namespace

bool activity_live(const ActivityRecord& record, const std::vector<ConnHandle>& handles, Instant now) {
  return whole_seconds_between(record.updated_at, now) < kActivityLifetimeSeconds &&
         connection_open(record.owner) && listed(handles, record.owner);
}

std::size_t VisitorTable::activity_record_count() const {
  std::size_t n = 0;
  for (const auto& [visitor, records] : activity_) n += records.size();
  return n;
}

const std::string* VisitorTable::visitor_of(const ConnHandle& handle) const {
  for (const auto& [visitor, handles] : presence_)
    if (listed(handles, handle)) return &visitor;
  return nullptr;
}

bool VisitorTable::unlist(const ConnHandle& handle, const std::string* except) {
  bool elsewhere = false;
  for (auto it = presence_.begin(); it != presence_.end();) {
    if (std::erase(it->second, handle) != 0 && (!except || it->first != *except)) elsewhere = true;
    it = it->second.empty() ? presence_.erase(it) : std::next(it);
  }
  return elsewhere;
}

void VisitorTable::register_connection(const std::string& visitor, const ConnHandle& handle, Instant now) {
  // Moved, a connection leaves behind its reports under the old visitor, and
  // perhaps that visitor's last-seen entry: the next walk clears them at once.
  if (unlist(handle, &visitor)) schedule_.due_by(now);
  last_seen_[visitor] = now;
  auto& handles = presence_[visitor];
  if (!listed(handles, handle)) handles.push_back(handle);
}

void VisitorTable::forget_connection(const ConnHandle& handle) {
  unlist(handle, nullptr);
  std::erase_if(last_seen_, [&](const auto& entry) { return !presence_.contains(entry.first); });
}

void VisitorTable::heard_from(const ConnHandle& handle, Instant now) {
  for (const auto& [visitor, handles] : presence_)
    if (listed(handles, handle)) last_seen_[visitor] = now;
}

bool VisitorTable::report_activity(const std::string& visitor, const ConnHandle& handle, const std::string& mode,
                                   const std::optional<std::string>& game,
                                   const std::optional<std::string>& mission, Instant now) {
  auto& records = activity_[visitor];
  const auto own =
      std::find_if(records.begin(), records.end(), [&](const ActivityRecord& r) { return r.owner == handle; });
  if (own == records.end()) {
    records.push_back(ActivityRecord{mode, game, mission, now, std::nullopt, handle});
    return true;
  }
  const bool changed = own->mode != mode || own->game != game || own->mission != mission;
  own->mode = mode;
  own->game = game;
  own->mission = mission;
  own->updated_at = now;  // last_mission_chat_at is kept: a refresh must not reopen the wait
  return changed;
}

const ActivityRecord* VisitorTable::report_of(const ConnHandle& handle) const {
  for (const auto& [visitor, records] : activity_)
    for (const ActivityRecord& r : records)
      if (r.owner == handle) return &r;
  return nullptr;
}

void VisitorTable::mark_mission_chat(const ConnHandle& handle, Instant now) {
  for (auto& [visitor, records] : activity_) {
    for (ActivityRecord& r : records) {
      if (r.owner == handle) {
        r.last_mission_chat_at = now;
        return;
      }
    }
  }
}

void VisitorTable::clean_activity(Instant now) { drop_dead_reports(now); }

void VisitorTable::clear() {
  presence_.clear();
  last_seen_.clear();
  activity_.clear();
}

Instant VisitorTable::drop_dead_reports(Instant now) {
  Instant first_stale = Instant::max();
  for (auto it = activity_.begin(); it != activity_.end();) {
    auto& records = it->second;
    if (const auto presence = presence_.find(it->first); presence == presence_.end()) {
      records.clear();  // a visitor gone from the presence table takes its reports along
    } else {
      std::erase_if(records, [&](const ActivityRecord& r) { return !activity_live(r, presence->second, now); });
      for (const ActivityRecord& r : records) first_stale = std::min(first_stale, r.updated_at + kActivityLifetime);
    }
    it = records.empty() ? activity_.erase(it) : std::next(it);
  }
  return first_stale;
}

// Nothing in the tables can have changed since the last walk unless an entry
// expired, a `presence` moved a connection, or a connection closed.
bool VisitorTable::walk_due(Instant now) const {
  return schedule_.due(now) || queues_closed_so_far() != closures_seen_;
}

bool VisitorTable::walk(Instant now) {
  closures_seen_ = queues_closed_so_far();  // before the walk: a later closure walks again
  const std::size_t visitors_before = presence_.size();
  const std::size_t records_before = activity_record_count();
  for (auto it = presence_.begin(); it != presence_.end();) {
    std::erase_if(it->second, [](const ConnHandle& h) { return !connection_open(h); });
    it = it->second.empty() ? presence_.erase(it) : std::next(it);
  }
  // A browser stays listed only while it repeats `presence` or `status`.
  std::erase_if(presence_, [&](const auto& entry) {
    auto seen = last_seen_.find(entry.first);
    return seen == last_seen_.end() || now - seen->second >= kPresenceLifetime;
  });
  std::erase_if(last_seen_, [&](const auto& entry) { return !presence_.contains(entry.first); });
  Instant next_due = drop_dead_reports(now);
  for (const auto& [visitor, seen] : last_seen_) next_due = std::min(next_due, seen + kPresenceLifetime);
  schedule_.walked(now, next_due);
  return presence_.size() != visitors_before || activity_record_count() != records_before;
}

}  // namespace qv::lobby
