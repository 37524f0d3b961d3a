#pragma once
// A given environment for the start-up rules, instead of the process's own.
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "front/options.hpp"

namespace qv::front::testing {

using Env = std::map<std::string, std::string>;

inline EnvLookup lookup(Env env) {
  return [env = std::move(env)](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace qv::front::testing
