// A short match played by real Chromium WebSockets through the relay: one page
// holds three players (the host and two guests), creates, joins, starts, and each
// player sends 2 000 binary packets to everyone, first as plain packets and then
// through the reliable transport. Every packet must reach both other players
// intact and in order.
//
// Started by tests/integration/test_browser_match.py with QV_RELAY_ORIGIN
// (http://127.0.0.1:PORT, where the relay answers /health and /rooms).
// Every request that is not for 127.0.0.1 is refused before it leaves the browser.
import { launchChromium } from "./chromium.mjs";
import assert from "node:assert/strict";

const origin = process.env.QV_RELAY_ORIGIN;
assert.ok(origin, "QV_RELAY_ORIGIN is required");

const { context, close: closeChromium } = await launchChromium();

// The whole match runs inside the page, so the packets cross Chromium's own
// WebSocket implementation both ways.
async function playMatch({ reliable, perPlayer }) {
  const ws = (u) => new Promise((resolve, reject) => {
    const s = new WebSocket(u);
    s.binaryType = "arraybuffer";
    s.events = [];
    s.waiters = [];
    s.binary = [];
    s.onmessage = (m) => {
      if (typeof m.data === "string") {
        const e = JSON.parse(m.data);
        const i = s.waiters.findIndex((w) => w.type === e.type);
        if (i >= 0) s.waiters.splice(i, 1)[0].resolve(e);
        else s.events.push(e);
      } else {
        s.binary.push(new Uint8Array(m.data));
        if (s.onBinary) s.onBinary();
      }
    };
    s.onopen = () => resolve(s);
    s.onerror = () => reject(new Error("WebSocket failed"));
  });
  const next = (s, type) => {
    const i = s.events.findIndex((e) => e.type === type);
    if (i >= 0) return Promise.resolve(s.events.splice(i, 1)[0]);
    return new Promise((resolve) => s.waiters.push({ type, resolve }));
  };
  const send = (s, o) => s.send(JSON.stringify(o));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  const url = location.origin.replace("http", "ws") + "/rooms";
  const players = [await ws(url), await ws(url), await ws(url)];
  const common = { protocol: 1, game: "td", engine: "a".repeat(64), data: "b".repeat(64) };
  const hash = "c".repeat(64);
  send(players[0], { type: "create", ...common, name: "Host", settings: { map: "scm01ea", mapHash: hash,
    gameSpeed: 3, credits: 5000, units: 3, bases: true, crates: false, tiberium: true } });
  const ids = [(await next(players[0], "joined"))];
  const room = ids[0].room;
  for (const [i, p] of players.slice(1).entries()) {
    send(p, { type: "join", ...common, room, name: `Guest${i + 1}` });
    ids.push(await next(p, "joined"));
  }
  for (const p of players) {
    if (reliable) {
      send(p, { type: "transport", received: 0, replay: false, probe: 1 });
      await next(p, "transport_ack");
    }
    send(p, { type: "ready", ready: true, map_hash: hash });
  }
  await sleep(200);
  send(players[0], { type: "start" });
  const starts = await Promise.all(players.map((p) => next(p, "start")));
  const peer = ids.map((j) => j.peer);

  // Reliable receivers follow the relay's frame numbers and acknowledge them, in
  // their own frames and, once they stop sending, with `transport` commands.
  const received = players.map(() => 0);
  const consumed = players.map(() => 0);
  const got = players.map(() => new Map());
  const problems = [];
  const take = (r) => {
    const p = players[r];
    while (consumed[r] < p.binary.length) {
      const b = p.binary[consumed[r]++];
      const view = new DataView(b.buffer, b.byteOffset, b.byteLength);
      const header = reliable ? 11 : 3;
      if (view.getUint8(0) !== (reliable ? 2 : 1)) problems.push(`player ${r}: kind ${view.getUint8(0)}`);
      if (reliable) {
        const number = view.getUint32(3);
        if (number !== received[r] + 1) problems.push(`player ${r}: frame ${number} after ${received[r]}`);
        received[r] = number;
      }
      const sender = view.getUint16(1);
      const from = view.getUint8(header);
      const seq = view.getUint32(header + 1);
      if (peer[from] !== sender) problems.push(`player ${r}: packet of ${from} carries sender ${sender}`);
      const list = got[r].get(from) || [];
      list.push(seq);
      got[r].set(from, list);
      for (let k = header + 5; k < b.length; k++)
        if (b[k] !== ((seq + from + k) & 0xff)) { problems.push(`player ${r}: byte ${k} of ${from}/${seq}`); break; }
    }
  };
  players.forEach((p, r) => { p.onBinary = () => take(r); });

  const packet = (from, seq) => {
    const header = reliable ? 11 : 3;
    const b = new Uint8Array(header + 5 + 40);
    const view = new DataView(b.buffer);
    view.setUint8(0, reliable ? 2 : 1);
    view.setUint16(1, 0xffff);
    if (reliable) {
      view.setUint32(3, seq + 1);
      view.setUint32(7, received[from]);
    }
    view.setUint8(header, from);
    view.setUint32(header + 1, seq);
    for (let k = header + 5; k < b.length; k++) b[k] = (seq + from + k) & 0xff;
    return b;
  };
  // 10 packets per player every 20 ms: 500 a second, under the relay's 1024, and
  // small steps, so that the acknowledgements in each player's own frames keep
  // every receiver's window of 64 open. A `transport` command every 100 ms as well.
  for (let seq = 0; seq < perPlayer; seq += 10) {
    for (let n = seq; n < Math.min(seq + 10, perPlayer); n++)
      players.forEach((p, from) => p.send(packet(from, n)));
    if (reliable && seq % 50 === 0)
      players.forEach((p, r) => send(p, { type: "transport", received: received[r], probe: 1, replay: false }));
    await sleep(20);
  }
  const expected = 2 * perPlayer;
  const deadline = Date.now() + 20000;
  while (Date.now() < deadline && got.some((m) => [...m.values()].reduce((a, l) => a + l.length, 0) < expected)) {
    if (reliable) players.forEach((p, r) => send(p, { type: "transport", received: received[r], probe: 1, replay: false }));
    await sleep(200);
  }
  const summary = got.map((m, r) => {
    const counts = {};
    for (const [from, list] of m) {
      counts[from] = list.length;
      for (let i = 0; i < list.length; i++)
        if (list[i] !== i) { problems.push(`player ${r}: from ${from} packet ${list[i]} at place ${i}`); break; }
    }
    return counts;
  });
  players.forEach((p, r) => {
    for (const e of p.events)
      if (e.type === "error" || e.type === "transport_gap") problems.push(`player ${r}: ${JSON.stringify(e)}`);
    p.close();
  });
  return { transport: starts[0].transport, summary, problems: problems.slice(0, 10) };
}

const page = await context.newPage();
await page.route("**/*", (route) => {
  const host = new URL(route.request().url()).hostname;
  return host === "127.0.0.1" ? route.continue() : route.abort();
});
await page.goto(`${origin}/health`);
for (const reliable of [false, true]) {
  const result = await page.evaluate(playMatch, { reliable, perPlayer: 2000 });
  const label = reliable ? "reliable" : "plain";
  assert.equal(result.transport, reliable ? 2 : 1, `${label}: transport of the start event`);
  assert.deepEqual(result.problems, [], `${label}: ${JSON.stringify(result.problems)}`);
  result.summary.forEach((counts, r) => {
    const others = [0, 1, 2].filter((x) => x !== r);
    for (const from of others) assert.equal(counts[from], 2000, `${label}: player ${r} got ${counts[from]} of ${from}`);
  });
  console.log(`${label} match: every player got 2000 packets from each other player, intact and in order`);
}
await closeChromium();
