#pragma once
// One admitted WebSocket connection: its task completes the handshake and then
// owns the socket for the connection's whole life.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <memory>

#include "app/app_state.hpp"
#include "transport/websocket_endpoint.hpp"

namespace qv::transport {

// Switches protocols for an admitted `request` (the origin and the permit are
// already checked) and starts the connection, which then runs on its own: this
// returns once the handshake is done, so nothing of the HTTP exchange is kept for
// the connection's life. `leftover` holds the bytes the HTTP layer read past the
// request. The permit is returned when the connection ends. `client` goes into the connection's
// handle, for the per-address limits.
template <class Stream>
boost::asio::awaitable<void> run_connection(Stream stream, UpgradeRequest request,
                                            boost::beast::flat_buffer leftover,
                                            std::shared_ptr<app::AppState> app, app::Permit permit,
                                            ClientAddress client);

extern template boost::asio::awaitable<void> run_connection<boost::beast::tcp_stream>(
    boost::beast::tcp_stream, UpgradeRequest, boost::beast::flat_buffer, std::shared_ptr<app::AppState>,
    app::Permit, ClientAddress);
extern template boost::asio::awaitable<void> run_connection<TlsStream>(
    TlsStream, UpgradeRequest, boost::beast::flat_buffer, std::shared_ptr<app::AppState>, app::Permit,
    ClientAddress);

}  // namespace qv::transport
