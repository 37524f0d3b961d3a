#pragma once
// The room table: every room by its code, at most 64, and the seat a connection
// believes it owns. A room leaves the table only through `remove` or `clear`, which
// count every removal: a seat may keep the room it found while that count has not
// moved, since adding a room moves no other room.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "lobby/records.hpp"
#include "lobby/walk_schedule.hpp"

namespace qv::lobby {

class RoomTable;

// The room and player a connection believes it owns.
struct SeatBinding {
  std::string room;
  std::uint16_t player = 0;
  // The room this seat's code led to when it was last looked up, kept so that the
  // next packet of the match skips the look-up by code; trusted only by the same
  // table while it has removed no room since (`RoomTable::room_of`). A seat is
  // always assigned whole, so a new code never comes with an old room.
  mutable Room* found = nullptr;
  mutable const RoomTable* found_in = nullptr;
  mutable std::uint64_t found_at = 0;

  bool operator==(const SeatBinding& other) const { return room == other.room && player == other.player; }
};
using Seat = std::optional<SeatBinding>;

class RoomTable {
  using Map = std::map<std::string, Room, std::less<>>;

 public:
  using iterator = Map::iterator;
  using const_iterator = Map::const_iterator;

  std::size_t size() const { return rooms_.size(); }
  bool empty() const { return rooms_.empty(); }
  bool contains(std::string_view code) const { return rooms_.find(code) != rooms_.end(); }

  // Nothing when no room has this code.
  Room* find(std::string_view code) {
    auto it = rooms_.find(code);
    return it == rooms_.end() ? nullptr : &it->second;
  }
  const Room* find(std::string_view code) const {
    auto it = rooms_.find(code);
    return it == rooms_.end() ? nullptr : &it->second;
  }
  Room& at(std::string_view code) { return const_cast<Room&>(std::as_const(*this).at(code)); }
  const Room& at(std::string_view code) const {
    const Room* room = find(code);
    if (!room) throw std::out_of_range("no room with this code");
    return *room;
  }

  // In code order. A walk may change rooms but not the table.
  iterator begin() { return rooms_.begin(); }
  iterator end() { return rooms_.end(); }
  const_iterator begin() const { return rooms_.begin(); }
  const_iterator end() const { return rooms_.end(); }

  // Puts `room` under `code`; a room that had the code is removed first.
  Room& insert(std::string code, Room room) {
    auto [it, added] = rooms_.try_emplace(std::move(code));
    if (!added) ++removals_;
    it->second = std::move(room);
    return it->second;
  }

  // Every removal of a room goes through these two, so no seat trusts the room it
  // found before.
  void remove(std::string_view code) {
    auto it = rooms_.find(code);
    if (it == rooms_.end()) return;
    ++removals_;
    rooms_.erase(it);
  }
  void clear() {
    ++removals_;
    rooms_.clear();
  }

  // The room of a seat, by its code unless the seat still holds the one it found
  // before; nothing when the room is gone.
  Room* room_of(const SeatBinding& seat) {
    if (seat.found && seat.found_in == this && seat.found_at == removals_) return seat.found;
    Room* room = find(seat.room);
    seat.found = room;
    seat.found_in = this;
    seat.found_at = removals_;
    return room;
  }

  // The sweep's walks of every room: for seats whose reconnect window has passed,
  // and for quick-match lobbies whose map preparation took too long.
  WalkSchedule lost_seats;
  WalkSchedule stalled_quick_lobbies;

 private:
  Map rooms_;
  std::uint64_t removals_ = 0;
};

}  // namespace qv::lobby
