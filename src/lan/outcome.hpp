#pragma once
// A value or the error text that ends home relay mode ("LAN relay: " + text).
#include <optional>
#include <string>
#include <utility>

namespace qv::lan {

template <class T>
struct Outcome {
  std::optional<T> value;
  std::string error;

  static Outcome ok(T v) { return Outcome{std::move(v), {}}; }
  static Outcome fail(std::string text) { return Outcome{std::nullopt, std::move(text)}; }
  explicit operator bool() const { return value.has_value(); }
  T& operator*() { return *value; }
  const T& operator*() const { return *value; }
  T* operator->() { return &*value; }
  const T* operator->() const { return &*value; }
};

}  // namespace qv::lan
