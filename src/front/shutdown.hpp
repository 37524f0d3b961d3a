#pragma once
// The process's shutdown signal: the first SIGTERM or SIGINT (Ctrl+C).
//
// How to use it:
//
//   install_shutdown_signal(io_context.get_executor());   // once, at start-up,
//                                                          // before anything is bound
//   co_await shutdown_signal();   // in any number of tasks; completes at the first
//                                 // signal, or at once when it has already come
//
// Installing early matters: until then SIGTERM still ends the process at once.
// A second SIGTERM or SIGINT, while the first one's shutdown is still under way,
// ends the process at once, as if it had not been handled at all.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace qv::front {

// Throws std::runtime_error whose text begins "install SIGTERM handler" (or
// "install SIGINT handler") when the handler cannot be registered.
void install_shutdown_signal(boost::asio::any_io_executor executor);

boost::asio::awaitable<void> shutdown_signal();

bool shutdown_requested();

// Completes shutdown_signal() as a signal would (tests; host controls may use it).
void request_shutdown();

// The stop's last resort when it cannot go on for want of memory: the process
// ends at once with status 0, as an immediate stop would end it, rather than
// aborting on the exception.
[[noreturn]] void end_stop_at_once();

}  // namespace qv::front
