"""A UDP relay on loopback between one client and a server, which loses packets on demand.

The client sends to ``relay.port``; the relay forwards to the server from a socket of its own and sends the
server's packets back to the client's latest address. ``loss`` drops that share of the packets each way
(seeded, so a run repeats); ``partition()`` drops everything both ways until ``heal()``, or one way only:
"up" (the client's packets: its uplink gone while the server's still arrive) or "down" (the server's).
``limit_size(n)`` drops every packet whose UDP payload is above n bytes, both ways, from then on (a path whose
MTU shrank, a tunnel that came up: routers drop what no longer fits); ``limit_size(None)`` lifts it.

    relay = await LossyRelay(server_port, loss=0.2).start()
    relay.partition(); ...; relay.heal()
    relay.partition("up"); ...; relay.heal()
    relay.limit_size(1200)
"""
import asyncio
import random


class LossyRelay:
    def __init__(self, server_port, *, loss=0.0, seed=1, host="127.0.0.1"):
        self.server = (host, server_port)
        self.host = host
        self.loss = loss
        self.random = random.Random(seed)
        self.cut = set()  # the ways ("up", "down") dropped entirely
        self.client = None  # the client's address, from its latest packet
        self.passed = {"up": 0, "down": 0}
        self.dropped = {"up": 0, "down": 0}
        self.max_size = None  # packets above this many bytes are dropped (None: any size passes)
        self.too_large = {"up": 0, "down": 0}  # of `dropped`, those dropped for their size
        self.port = None
        self._front = None  # faces the client
        self._back = None  # faces the server

    def _drop(self, way, size):
        if self.max_size is not None and size > self.max_size:
            self.too_large[way] += 1
            self.dropped[way] += 1
            return True
        if way in self.cut or (self.loss and self.random.random() < self.loss):
            self.dropped[way] += 1
            return True
        self.passed[way] += 1
        return False

    async def start(self):
        loop = asyncio.get_running_loop()
        relay = self

        class Front(asyncio.DatagramProtocol):
            def datagram_received(self, data, addr):
                relay.client = addr
                if not relay._drop("up", len(data)):
                    relay._back.sendto(data)

        class Back(asyncio.DatagramProtocol):
            def datagram_received(self, data, addr):
                if relay.client is not None and not relay._drop("down", len(data)):
                    relay._front.sendto(data, relay.client)

        self._front, _ = await loop.create_datagram_endpoint(Front, local_addr=(self.host, 0))
        self._back, _ = await loop.create_datagram_endpoint(Back, remote_addr=self.server)
        self.port = self._front.get_extra_info("sockname")[1]
        return self

    WAYS = {"both": {"up", "down"}, "up": {"up"}, "down": {"down"}}

    def partition(self, way="both"):
        self.cut = set(self.WAYS[way])

    def limit_size(self, max_size):
        self.max_size = max_size

    def heal(self):
        self.cut = set()

    @property
    def partitioned(self):
        return bool(self.cut)

    def close(self):
        for t in (self._front, self._back):
            if t is not None:
                t.close()
