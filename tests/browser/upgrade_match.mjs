// A reliable match played by real Chromium WebSockets while the relay underneath
// is upgraded in place (tests/integration/test_upgrade.py). One page holds two
// players who send frames to each other without pause. The page first asks the
// relay a few questions; it prints "playing" once the match runs, and when the test
// writes "stop" on standard input it drains, asks the same questions again and
// prints one line "result {json}": the frames each player got, what went wrong
// (a frame twice, out of order or missing, a gap notice, an error, a `room` event
// during the match, a closed socket) and both sets of answers.
//
// QV_RELAY_ORIGIN is http://127.0.0.1:PORT, where the relay answers /health and
// /rooms. Every request that is not for 127.0.0.1 is refused before it leaves.
import { launchChromium } from "./chromium.mjs";
import assert from "node:assert/strict";
import readline from "node:readline";

const origin = process.env.QV_RELAY_ORIGIN;
assert.ok(origin, "QV_RELAY_ORIGIN is required");

const { context, close: closeChromium } = await launchChromium();
const page = await context.newPage();
await page.route("**/*", (route) => {
  const host = new URL(route.request().url()).hostname;
  return host === "127.0.0.1" ? route.continue() : route.abort();
});
await page.goto(`${origin}/health`);

await page.evaluate(async () => {
  const problems = [];
  const open = (u, name) => new Promise((resolve, reject) => {
    const s = new WebSocket(u);
    s.binaryType = "arraybuffer";
    s.name = name;
    s.events = [];
    s.waiters = [];
    s.onmessage = (m) => {
      if (typeof m.data !== "string") return s.onFrame(new Uint8Array(m.data));
      const e = JSON.parse(m.data);
      const i = s.waiters.findIndex((w) => w.type === e.type);
      if (i >= 0) return s.waiters.splice(i, 1)[0].resolve(e);
      if (e.type === "transport_ack") return s.onAck(e);
      if (e.type === "error" || e.type === "transport_gap" || (e.type === "room" && s.playing))
        problems.push(`${name}: ${m.data}`);
      s.events.push(e);
    };
    s.onopen = () => resolve(s);
    s.onerror = () => reject(new Error("WebSocket failed"));
    s.onclose = (e) => problems.push(`${name}: socket closed (${e.code})`);
  });
  const next = (s, type) => {
    const i = s.events.findIndex((e) => e.type === type);
    if (i >= 0) return Promise.resolve(s.events.splice(i, 1)[0]);
    return new Promise((resolve) => s.waiters.push({ type, resolve }));
  };
  const send = (s, o) => s.send(JSON.stringify(o));
  const url = location.origin.replace("http", "ws") + "/rooms";
  const players = [await open(url, "PageHost"), await open(url, "PageGuest")];
  const common = { protocol: 1, game: "td", engine: "a".repeat(64), data: "b".repeat(64) };
  const hash = "c".repeat(64);
  for (const p of players) p.onFrame = () => problems.push(`${p.name}: a frame in the lobby`);
  send(players[0], { type: "create", ...common, name: "PageHost", settings: { map: "scm01ea", mapHash: hash,
    gameSpeed: 3, credits: 5000, units: 3, bases: true, crates: false, tiberium: true } });
  const joined = [await next(players[0], "joined")];
  const room = joined[0].room;
  send(players[1], { type: "join", ...common, room, name: "PageGuest" });
  joined.push(await next(players[1], "joined"));
  for (const p of players) {
    send(p, { type: "transport", received: 0, replay: false, probe: 1 });
    await next(p, "transport_ack");
    send(p, { type: "ready", ready: true, map_hash: hash });
  }
  for (;;) {
    const r = await next(players[0], "room");
    if (r.players.length === 2 && r.players.every((q) => q.ready)) break;
  }
  send(players[0], { type: "start" });
  await Promise.all(players.map((p) => next(p, "start")));

  // The same questions before and after the upgrades; chat during a match is
  // refused with the same words every time.
  const questions = async () => {
    const p = players[1];
    send(p, { type: "lookup", room });
    const lookup = await next(p, "room_info");
    send(p, { type: "capabilities" });
    const capabilities = await next(p, "capabilities");
    send(p, { type: "chat", text: "hello" });
    const chat = await next(p, "error");
    send(p, { type: "status" });
    const status = (await next(p, "status")).type;
    return { lookup, capabilities, chat, status };
  };

  const ids = joined.map((j) => j.peer);
  const state = players.map(() => ({ made: 0, nextSend: 1, relayHas: 0, have: 0, got: 0 }));
  players.forEach((p, r) => {
    const st = state[r];
    p.onAck = (e) => { st.relayHas = Math.max(st.relayHas, e.sent); };
    p.onFrame = (b) => {
      const view = new DataView(b.buffer, b.byteOffset, b.byteLength);
      if (view.getUint8(0) !== 2) problems.push(`${p.name}: kind ${view.getUint8(0)}`);
      st.relayHas = Math.max(st.relayHas, view.getUint32(7));
      const number = view.getUint32(3);
      if (number !== st.have + 1) problems.push(`${p.name}: frame ${number} after ${st.have}`);
      st.have = number;
      const seq = view.getUint32(11);
      if (view.getUint16(1) !== ids[1 - r]) problems.push(`${p.name}: frame from ${view.getUint16(1)}`);
      if (seq !== st.got + 1) problems.push(`${p.name}: packet ${seq} after ${st.got}`);
      st.got = seq;
      for (let k = 15; k < b.length; k++)
        if (b[k] !== ((seq + k) & 0xff)) { problems.push(`${p.name}: byte ${k} of ${seq}`); break; }
    };
  });
  const frame = (r, seq) => {
    const b = new Uint8Array(15 + 1 + (seq * 13) % 200);
    const view = new DataView(b.buffer);
    view.setUint8(0, 2);
    view.setUint16(1, 0xffff);
    view.setUint32(3, seq);
    view.setUint32(7, state[r].have);
    view.setUint32(11, seq);
    for (let k = 15; k < b.length; k++) b[k] = (seq + k) & 0xff;
    return b;
  };
  let ticks = 0;
  let sending = true;
  const timer = setInterval(() => {
    ticks++;
    players.forEach((p, r) => {
      const st = state[r];
      if (sending && st.nextSend <= st.relayHas + 32) {
        st.made = Math.max(st.made, st.nextSend);
        p.send(frame(r, st.nextSend++));
      }
      // Four control messages a second at most, whatever piles up during a hand-over.
      if (ticks % 12 === 0) send(p, { type: "transport", received: st.have, replay: false, probe: 1 });
    });
  }, 20);

  const before = await questions();
  // The start's own `room` event came before these answers; from here on nothing
  // in the room changes.
  for (const p of players) p.playing = true;
  window.qv = { problems, players, state, questions, before, stop: () => { sending = false; }, timer };
});
console.log("playing");

const input = readline.createInterface({ input: process.stdin });
for await (const line of input) if (line.trim() === "stop") break;

const result = await page.evaluate(async () => {
  const { problems, state, questions, before, stop, timer } = window.qv;
  stop();
  const deadline = Date.now() + 20000;
  const done = () => state.every((st, r) => st.relayHas >= st.made && state[1 - r].got >= st.made);
  while (!done() && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
  if (!done()) problems.push(`not drained: ${JSON.stringify(state)}`);
  clearInterval(timer);
  const after = await questions();
  return { problems: problems.slice(0, 10), frames: state.map((st) => st.got), before, after };
});
console.log("result " + JSON.stringify(result));
await closeChromium();
