#pragma once
// A short list of player ids collected while delivering one packet (receivers whose
// queue refused it). A room holds at most six players, so the list lives on the
// stack and the packet path allocates nothing for it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv::reliable {

class SmallIds {
 public:
  void push(std::uint16_t id) {
    if (inline_count_ < inline_.size()) {
      inline_[inline_count_++] = id;
    } else {
      spill_.push_back(id);  // only if a room ever held more players than seats
    }
  }
  bool empty() const { return inline_count_ == 0; }

  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < inline_count_; ++i) f(inline_[i]);
    for (auto id : spill_) f(id);
  }

 private:
  std::array<std::uint16_t, 8> inline_{};
  std::size_t inline_count_ = 0;
  std::vector<std::uint16_t> spill_;
};

}  // namespace qv::reliable
