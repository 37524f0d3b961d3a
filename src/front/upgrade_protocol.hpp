#pragma once
// The conversation on an upgrade's channel, in order:
//   new -> old  "hello"                 the new process is up and waits for the state
//   old -> new  the image header        format, size, number of sockets
//   old -> new  the sockets, then the image's bytes
//   new -> old  "ok" or "no:<reason>"   it holds everything, or refuses the state
#include <chrono>
#include <string_view>

namespace qv::front {

inline constexpr std::string_view kHello = "hello";
inline constexpr std::string_view kConfirmed = "ok";
inline constexpr std::string_view kRefusedPrefix = "no:";

// How long a new process may take to start and say hello.
inline constexpr auto kHelloWait = std::chrono::seconds(10);
// How long the old process, paused, waits for the new one to take the state and
// confirm: far above the few milliseconds it takes, far below a keep-alive.
inline constexpr auto kConfirmWait = std::chrono::seconds(5);
// How long a new process waits for the state after its hello: the old one first
// lets every connection finish what it has in flight.
inline constexpr auto kStateWait = std::chrono::seconds(15);

// Set in a new process's environment: it stops itself (SIGSTOP) once it holds
// the state and before it confirms, so a test can kill it halfway.
inline constexpr const char* kTestStopVariable = "QUORVANTIS_TEST_UPGRADE_STOP";

}  // namespace qv::front
