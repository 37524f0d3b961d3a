// Real Chromium WebSockets with permessage-deflate through the relay: four pages'
// sockets register, report single-player missions, fill a room and chat in it, so
// status pushes, room events and chat reach every socket and must decode to the
// expected events. Chromium compresses what it sends once compression is agreed:
// the commands, then long ones near and past the size limits, the last of which
// (20 000 bytes once inflated) must end its connection with 1009 like a message
// that large. The last line printed is a JSON summary of what the sockets sent and
// received, for the caller to compare with the relay's byte counters.
//
// Started by tests/integration/test_browser_compression.py with QV_RELAY_ORIGIN
// (http://127.0.0.1:PORT, where the relay answers /health and /rooms).
// Every request that is not for 127.0.0.1 is refused before it leaves the browser.
import { launchChromium } from "./chromium.mjs";
import assert from "node:assert/strict";

const origin = process.env.QV_RELAY_ORIGIN;
assert.ok(origin, "QV_RELAY_ORIGIN is required");

const { context, close: closeChromium } = await launchChromium();

async function scenario() {
  const encoder = new TextEncoder();
  const problems = [];
  const open = (u) => new Promise((resolve, reject) => {
    const s = new WebSocket(u);
    s.events = [];
    s.waiters = [];
    s.textBytes = 0;
    s.sentBytes = 0;
    s.onmessage = (m) => {
      if (typeof m.data !== "string") return problems.push("a binary message arrived");
      s.textBytes += encoder.encode(m.data).length;
      const e = JSON.parse(m.data);
      const i = s.waiters.findIndex((w) => w.type === e.type && w.where(e));
      if (i >= 0) s.waiters.splice(i, 1)[0].resolve(e);
      else s.events.push(e);
    };
    s.closed = new Promise((done) => { s.onclose = (c) => done(c.code); });
    s.onopen = () => resolve(s);
    s.onerror = () => reject(new Error("WebSocket failed"));
  });
  // The next event of that type meeting `where`; earlier ones of the type are skipped.
  const next = (s, type, where = () => true) => {
    while (true) {
      const i = s.events.findIndex((e) => e.type === type);
      if (i < 0) break;
      const e = s.events.splice(i, 1)[0];
      if (where(e)) return Promise.resolve(e);
    }
    return new Promise((resolve, reject) => {
      s.waiters.push({ type, where, resolve });
      setTimeout(() => reject(new Error(`no ${type} event within 10 s`)), 10000);
    });
  };
  const sendText = (s, text) => { s.sentBytes += encoder.encode(text).length; s.send(text); };
  const send = (s, o) => sendText(s, JSON.stringify(o));

  const url = location.origin.replace("http", "ws") + "/rooms";
  const sockets = [];
  for (let i = 0; i < 4; i++) sockets.push(await open(url));
  const extensions = sockets.map((s) => s.extensions);

  // Status pushes: four visitors, each on a single-player mission of its own.
  sockets.forEach((s, i) => send(s, { type: "presence", visitor: String(i + 1).padStart(32, "0") }));
  await Promise.all(sockets.map((s) => next(s, "presence")));
  const missions = sockets.map((_, i) => `mission-${i}-${"x".repeat(40)}`);
  sockets.forEach((s, i) => send(s, { type: "activity", mode: "singleplayer", game: "td", mission: missions[i] }));
  const statuses = await Promise.all(sockets.map((s) => next(s, "status", (e) => e.games.td.singlePlayer === 4)));
  for (const st of statuses) {
    const maps = st.currentGames.map((g) => g.map).sort();
    if (st.online !== 4 || JSON.stringify(maps) !== JSON.stringify([...missions].sort()) ||
        !st.currentGames.every((g) => /^[0-9a-f]{10}$/.test(g.id) && g.phase === "singleplayer"))
      problems.push(`status decoded wrong: ${JSON.stringify(st)}`);
  }

  // Room events and lobby chat.
  const common = { protocol: 1, game: "td", engine: "a".repeat(64), data: "b".repeat(64) };
  const names = ["Host", "Guest1", "Guest2", "Guest3"];
  send(sockets[0], { type: "create", ...common, name: names[0], settings: { map: "scm01ea", mapHash: "c".repeat(64),
    gameSpeed: 3, credits: 5000, units: 3, bases: true, crates: false, tiberium: true } });
  const room = (await next(sockets[0], "joined")).room;
  for (let i = 1; i < 4; i++) {
    send(sockets[i], { type: "join", ...common, room, name: names[i] });
    await next(sockets[i], "joined");
  }
  const rooms = await Promise.all(sockets.map((s) => next(s, "room", (e) => e.players.length === 4)));
  for (const r of rooms)
    if (JSON.stringify(r.players.map((p) => p.name)) !== JSON.stringify(names) || r.settings.map !== "scm01ea")
      problems.push(`room decoded wrong: ${JSON.stringify(r)}`);
  const line = "compressed both ways ".repeat(14).trim();
  send(sockets[1], { type: "chat", text: line });
  const chats = await Promise.all(sockets.map((s) => next(s, "chat")));
  for (const c of chats)
    if (c.text !== line || c.name !== "Guest1") problems.push(`chat decoded wrong: ${JSON.stringify(c)}`);

  // Long commands: the limits apply to what they inflate to.
  const s = sockets[3];
  const base = JSON.stringify({ type: "status", pad: "" });
  const padded = (n) => base.slice(0, -2) + "x".repeat(n - base.length) + '"}';
  sendText(s, padded(14000));
  await next(s, "status");
  sendText(s, padded(14001));
  const tooLarge = (await next(s, "error")).message;
  sendText(s, padded(20000));
  const bombClose = await s.closed;

  // The others are still served.
  send(sockets[0], { type: "status" });
  await next(sockets[0], "status");

  const totals = {
    sent: sockets.reduce((a, x) => a + x.sentBytes, 0),
    received: sockets.reduce((a, x) => a + x.textBytes, 0),
  };
  for (const x of sockets.slice(0, 3)) x.close();
  await Promise.all(sockets.slice(0, 3).map((x) => x.closed));
  return { extensions, tooLarge, bombClose, totals, problems: problems.slice(0, 10) };
}

const page = await context.newPage();
await page.route("**/*", (route) => {
  const host = new URL(route.request().url()).hostname;
  return host === "127.0.0.1" ? route.continue() : route.abort();
});
await page.goto(`${origin}/health`);
const result = await page.evaluate(scenario);
await closeChromium();

for (const e of result.extensions) {
  assert.match(e, /^permessage-deflate;/, `extensions agreed: ${e}`);
  assert.match(e, /server_no_context_takeover/, `extensions agreed: ${e}`);
  assert.match(e, /client_max_window_bits=10/, `extensions agreed: ${e}`);
}
assert.deepEqual(result.problems, []);
assert.equal(result.tooLarge, "Control message too large");
assert.equal(result.bombClose, 1009);
console.log("status pushes, room events and chat decoded; long compressed commands met the limits");
console.log(JSON.stringify(result.totals));
