"""A fault-injecting TCP proxy on loopback, for the chaos tests.

One FaultProxy listens on its own loopback port and forwards every connection to
the relay. The test holds the proxy of each client, so it always knows which
client a connection belongs to, and injects faults into the current one:

    proxy = FaultProxy(relay_port)
    await proxy.start()                  # proxy.port accepts connections
    link = proxy.current                 # the newest connection, unless it is
                                         # closed or about to be cut; else None
    link.reset()                         # both sockets end at once (RST)
    link.close()                         # both sockets end with FIN
    link.cut_mid_chunk("down")           # the next bytes relay -> client are cut
                                         # off at a random offset, then reset
    link.delay("up", 0.05, 2.0)          # every chunk client -> relay waits 50 ms,
                                         # for the next 2 s
    link.stall("down", 1.5)              # nothing relay -> client for 1.5 s
    await proxy.stop()

"up" is client -> relay, "down" is relay -> client. Order and content of the bytes
that pass are never changed; a cut only ever drops a suffix of the stream.
"""
import asyncio
import random


class Link:
    """One proxied connection: two pumps, one per direction."""

    def __init__(self, proxy, client_reader, client_writer, relay_reader, relay_writer):
        self.proxy = proxy
        self.writers = (client_writer, relay_writer)
        self.closed = False
        self.doomed = False           # a cut is on its way
        self.cut_kind = None          # how the link ended, when the proxy ended it
        self._delay = {"up": (0.0, 0.0), "down": (0.0, 0.0)}   # (seconds, until)
        self._stall_until = {"up": 0.0, "down": 0.0}
        self._cut_next = None         # direction whose next chunk is cut
        self._rng = proxy.rng
        loop = asyncio.get_running_loop()
        self._tasks = [loop.create_task(self._pump("up", client_reader, relay_writer)),
                       loop.create_task(self._pump("down", relay_reader, client_writer))]

    # ---- faults ------------------------------------------------------------

    def reset(self, kind="reset"):
        if self.closed:
            return
        self.closed = True
        self.cut_kind = kind
        for w in self.writers:
            w.transport.abort()
        for t in self._tasks:
            t.cancel()

    def close(self):
        if self.closed:
            return
        self.closed = True
        self.cut_kind = "close"
        for w in self.writers:
            try:
                w.close()
            except OSError:
                pass
        for t in self._tasks:
            t.cancel()

    def cut_mid_chunk(self, direction, fallback=0.2):
        """Cuts the stream in the middle of the next chunk that goes `direction`,
        so the receiving side sees a frame begin and never end; a quiet link is
        reset after `fallback` seconds instead."""
        self._cut_next = direction
        self.doomed = True
        asyncio.get_running_loop().call_later(fallback, self.reset, "reset")

    def delay(self, direction, seconds, duration):
        self._delay[direction] = (seconds, asyncio.get_running_loop().time() + duration)

    def stall(self, direction, seconds):
        self._stall_until[direction] = asyncio.get_running_loop().time() + seconds

    # ---- forwarding ----------------------------------------------------------

    async def _pump(self, direction, reader, writer):
        loop = asyncio.get_running_loop()
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                seconds, until = self._delay[direction]
                if seconds and loop.time() < until:
                    await asyncio.sleep(seconds)
                wait = self._stall_until[direction] - loop.time()
                if wait > 0:
                    await asyncio.sleep(wait)
                if self._cut_next == direction:
                    keep = self._rng.randrange(len(data))
                    if keep:
                        writer.write(data[:keep])
                        await writer.drain()
                    self.proxy.mid_chunk_cuts += 1
                    self.reset("mid-chunk")
                    return
                writer.write(data)
                await writer.drain()
        except (ConnectionError, OSError, asyncio.CancelledError):
            pass
        # One side ended: so does the other, as a router in between would see it.
        if not self.closed:
            self.close()


class FaultProxy:
    def __init__(self, target_port, rng=None, host="127.0.0.1"):
        self.target_port = target_port
        self.host = host
        self.rng = rng or random.Random()
        self.port = None
        self.links = []
        self.mid_chunk_cuts = 0
        self._server = None

    @property
    def current(self):
        if self.links and not self.links[-1].closed and not self.links[-1].doomed:
            return self.links[-1]
        return None

    async def start(self):
        self._server = await asyncio.start_server(self._accept, self.host, 0)
        self.port = self._server.sockets[0].getsockname()[1]
        return self

    async def _accept(self, client_reader, client_writer):
        try:
            relay_reader, relay_writer = await asyncio.open_connection(self.host, self.target_port)
        except OSError:
            client_writer.transport.abort()
            return
        self.links.append(Link(self, client_reader, client_writer, relay_reader, relay_writer))

    async def stop(self):
        if self._server:
            self._server.close()
            await self._server.wait_closed()
        for link in self.links:
            link.reset()
