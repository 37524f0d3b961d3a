#pragma once
// The plain WebSocket connections an upgrade takes along to the new process. The
// old process parks each one (it stops reading and writing, and what was in
// flight reports how far it got), writes its image, and once the new process
// holds the sockets lets it go without a sound; when the upgrade fails it resumes
// as if nothing had happened. The new process reads each image back around the
// same socket and starts it where the old one stopped.
#include <cstdint>
#include <memory>
#include <vector>

#include "app/app_state.hpp"
#include "base/image_codec.hpp"
#include "transport/websocket_handshake.hpp"

namespace qv::transport {

class HandedConnection {
 public:
  virtual ~HandedConnection() = default;

  // Stops taking new reads and writes. A read already done is handled; a write
  // under way is cancelled and keeps what the socket did not take.
  virtual void park() = 0;
  // Nothing in flight any more (or the connection is ending, and stays behind).
  virtual bool quiet() const = 0;
  // Parked while open: it goes to the new process.
  virtual bool going() const = 0;
  virtual int descriptor() = 0;
  virtual const ConnHandle& handle() const = 0;
  // Everything the browser's session on this socket is made of, besides the relay
  // state: handle, compression, limits, seat, a partly read frame, what is owed.
  virtual void write_image(base::ImageWriter& out) const = 0;

  // The upgrade failed: reading and writing go on.
  virtual void resume() = 0;
  // The new process holds the socket: this process forgets it, sending nothing,
  // running no departure, leaving the socket open for the new owner.
  virtual void let_go() = 0;

  // A connection read back from an image begins serving.
  virtual void start_restored() = 0;
};

// Every plain connection of this process that has not finished.
std::vector<std::shared_ptr<HandedConnection>> live_connections();

// What becomes of a connection whose handshake completes during an upgrade. Set
// on the loop's thread. While parking, it parks as it starts and goes along;
// once the sockets are handed over, it ends at once with Close 1012 (service
// restart), so its browser comes back to the new process instead of being cut
// off when this one exits.
enum class UpgradeStage : std::uint8_t { none, parking, handed_over };
void set_upgrade_stage(UpgradeStage stage);

// Reads one connection's image and builds it around `socket` (its permit is taken
// from `app`); it serves once started. Throws base::ImageError on a bad image.
std::shared_ptr<HandedConnection> restore_connection(LoopSocket socket, base::ImageReader& in, std::uint32_t format,
                                                     std::shared_ptr<app::AppState> app);

}  // namespace qv::transport
