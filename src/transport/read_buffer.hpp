#pragma once
// The bytes a connection has read and not yet handled. It starts small, since most
// messages are a hundred bytes, grows only while a frame larger than it is
// arriving, and gives the memory back once such a frame is handled.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace qv::transport {

class ReadBuffer {
 public:
  // `start` bytes at first; growth beyond `largest` only when one frame needs it.
  ReadBuffer(std::size_t start, std::size_t largest)
      : start_(start), largest_(largest), bytes_(new std::uint8_t[start]), capacity_(start) {}

  void append(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    reserve(filled_ + bytes.size());
    std::memcpy(bytes_.get() + filled_, bytes.data(), bytes.size());
    filled_ += bytes.size();
  }

  // Free room at the end for the next read, at least one byte.
  std::span<std::uint8_t> room() {
    if (filled_ == capacity_) reserve(capacity_ + 1);
    return {bytes_.get() + filled_, capacity_ - filled_};
  }
  void filled(std::size_t n) { filled_ += n; }

  std::span<std::uint8_t> unread(std::size_t from) { return {bytes_.get() + from, filled_ - from}; }
  std::size_t size() const { return filled_; }
  std::span<const std::uint8_t> bytes() const { return {bytes_.get(), filled_}; }

  // The first `n` bytes are handled.
  void drop(std::size_t n) {
    if (n > 0) {
      std::memmove(bytes_.get(), bytes_.get() + n, filled_ - n);
      filled_ -= n;
    }
    if (filled_ == 0 && capacity_ > start_) {
      bytes_.reset(new std::uint8_t[start_]);
      capacity_ = start_;
    }
  }

 private:
  void reserve(std::size_t needed) {
    if (needed <= capacity_) return;
    const std::size_t grown = std::min(std::max(capacity_ * 2, needed), std::max(largest_, needed));
    std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[grown]);
    std::memcpy(bigger.get(), bytes_.get(), filled_);
    bytes_ = std::move(bigger);
    capacity_ = grown;
  }

  const std::size_t start_;
  const std::size_t largest_;
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t capacity_;
  std::size_t filled_ = 0;
};

}  // namespace qv::transport
