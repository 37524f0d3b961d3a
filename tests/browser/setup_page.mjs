// The home relay's setup page in headless Chromium: loads cleanly under its
// security policy, shows the relay status, the wallpaper handshake, the host
// controls opened through the host-controls URL (and kept across a reload), the
// steps a phone sees, the page without JavaScript, and the secure relay reached
// over wss with nothing but the relay's own CA trusted.
//
// Started by tests/integration/test_browser.py, which runs the relay on 127.0.0.1
// and passes: QV_SETUP_URL (http://127.0.0.1:PORT/), QV_SECURE_ORIGIN
// (https://127.0.0.1:TLS_PORT), QV_HOST_TOKEN, QV_BROWSER_HOME (a HOME whose NSS
// database was made with the page's own certutil command) and QV_OUTPUT_DIR.
// The driver also restarts the relay when asked: this script prints "RELAY-STOP"
// or "RELAY-START" on a line of its own and reads the answer ("stopped", or the
// new host token) from standard input.
// Every request that is not for 127.0.0.1 or localhost is refused before it
// leaves the browser.
import { launchChromium } from "./chromium.mjs";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";

const setupUrl = process.env.QV_SETUP_URL;
const secureOrigin = process.env.QV_SECURE_ORIGIN;
const token = process.env.QV_HOST_TOKEN;
const browserHome = process.env.QV_BROWSER_HOME;
const outputDir = process.env.QV_OUTPUT_DIR;
assert.ok(setupUrl && secureOrigin && token && browserHome && outputDir,
  "QV_SETUP_URL, QV_SECURE_ORIGIN, QV_HOST_TOKEN, QV_BROWSER_HOME and QV_OUTPUT_DIR are required");

const IPHONE_UA = "Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 " +
  "(KHTML, like Gecko) Version/17.5 Mobile/15E148 Safari/604.1";
const ANDROID_UA = "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) " +
  "Chrome/126.0.0.0 Mobile Safari/537.36";
const WINDOWS_UA = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) " +
  "Chrome/126.0.0.0 Safari/537.36";
const LINUX_UA = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 Safari/537.36";
const STALE_LINK = "This host link is from an earlier start of the relay, so these controls no longer work. " +
  "Open the \"Host controls\" link the relay window shows now; you can paste it into this tab.";
const RUNNING = "Now: running. Players can join and play.";
const STOPPED = "Now: games stopped. Nobody can join until you press \"Start relay\".";
const OFFLINE = "Relay is offline. Restart it on the host computer.";
const CREATE = {
  type: "create", protocol: 1, game: "td", engine: "a".repeat(64), data: "b".repeat(64), name: "Host",
  settings: { map: "scm01ea", mapHash: "c".repeat(64), gameSpeed: 3, credits: 5000, units: 3, bases: true,
    crates: false, tiberium: true },
};
fs.mkdirSync(outputDir, { recursive: true });

const driverLines = readline.createInterface({ input: process.stdin })[Symbol.asyncIterator]();
async function askDriver(request) {
  console.log(request);
  const { value, done } = await driverLines.next();
  if (done) throw new Error(`no answer to ${request}`);
  return value.trim();
}

const { context, close: closeChromium } = await launchChromium({
  viewport: { width: 1280, height: 800 },
  // Chromium on Linux reads the trust anchors a user added from $HOME/.pki/nssdb.
  env: { ...process.env, HOME: browserHome },
});

const problems = [];
let passed = 0;
let failed = 0;

async function check(name, body) {
  try {
    await body();
    passed += 1;
    console.log(`ok - ${name}`);
  } catch (error) {
    failed += 1;
    console.log(`not ok - ${name}\n${error.stack || error}`);
  }
}

try {
  await context.route("**/*", (route) => {
    const host = new URL(route.request().url()).hostname;
    return host === "127.0.0.1" || host === "localhost" ? route.continue() : route.abort();
  });
  // Policy violations are reported to the page; collect them where the test can read them.
  await context.addInitScript(() => {
    window.__cspViolations = [];
    document.addEventListener("securitypolicyviolation", (e) => {
      window.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });

  function watch(page, label) {
    page.on("console", (msg) => {
      if (msg.type() === "error") problems.push(`${label} console: ${msg.text()}`);
    });
    page.on("pageerror", (err) => problems.push(`${label} page error: ${err.message}`));
    return page;
  }

  const page = watch(await context.newPage(), "setup");
  await page.goto(setupUrl, { waitUntil: "load" });

  await check("status line reads the running relay", async () => {
    await page.waitForFunction(
      () => document.getElementById("status").textContent === "Relay running · 0 rooms · 0 connections",
      null, { timeout: 10000 });
  });

  const secure = watch(await context.newPage(), "secure");
  await check("secure relay: trusted through the relay's CA alone, WebSocket creates a room", async () => {
    const health = await secure.goto(`${secureOrigin}/healthz`, { waitUntil: "load" });
    assert.equal(health.status(), 200);
    assert.equal((await secure.evaluate(() => document.body.innerText)).trim(), "ok");
    const joined = await secure.evaluate(([url, create]) => new Promise((resolve, reject) => {
      const ws = new WebSocket(url);
      window.__relaySocket = ws;
      const timer = setTimeout(() => reject(new Error("no joined event")), 10000);
      ws.onopen = () => ws.send(JSON.stringify(create));
      ws.onmessage = (m) => {
        const event = JSON.parse(m.data);
        if (event.type === "joined") { clearTimeout(timer); resolve(event.type); }
      };
      ws.onerror = () => reject(new Error("WebSocket failed"));
    }), [`${secureOrigin.replace("https:", "wss:")}/rooms`, CREATE]);
    assert.equal(joined, "joined");
  });

  await check("status line counts one room and one connection in the singular", async () => {
    await page.waitForFunction(
      () => document.getElementById("status").textContent === "Relay running · 1 room · 1 connection",
      null, { timeout: 10000 });
    await secure.evaluate(() => window.__relaySocket.close());
    // The room waits for its host to come back; the connection is gone.
    await page.waitForFunction(
      () => document.getElementById("status").textContent === "Relay running · 1 room · 0 connections",
      null, { timeout: 10000 });
  });

  await check("host controls hidden without a token; Windows-only buttons hidden", async () => {
    assert.equal(await page.locator("#host").isVisible(), false);
    await page.waitForFunction(() => document.getElementById("trust").hidden && document.getElementById("firewall").hidden);
  });

  await check("wallpaper shown once it says it is ready", async () => {
    await page.waitForFunction(
      () => document.querySelector("iframe.relay-wallpaper").dataset.ready === "true", null, { timeout: 10000 });
  });

  await check("web font loads from the embedded data URL", async () => {
    const loaded = await page.evaluate(async () => {
      await document.fonts.ready;
      return document.fonts.check('18px "IBM VGA"');
    });
    assert.equal(loaded, true);
  });

  await check("QR image is served and decoded by the browser", async () => {
    const width = await page.evaluate(() => document.querySelector('img[src="/qr.svg"]').naturalWidth);
    assert.ok(width >= 256, `natural width ${width}`);
  });

  await page.screenshot({ path: path.join(outputDir, "setup-page.png"), fullPage: true });

  await check("a Linux desktop sees its steps open, Chrome's certutil command among them", async () => {
    // Headless Chromium on Linux reports neither iOS, Android nor Windows; the
    // steps must not sit inside a closed block.
    await page.locator("#nss-command").waitFor({ state: "visible", timeout: 10000 });
    assert.equal(await page.locator("#fingerprint").isVisible(), true);
    assert.equal(await page.evaluate(() => document.getElementById("ios").open), false);
  });

  await check("a relay on a loopback address says on the page that no other device can reach it", async () => {
    assert.equal(await page.locator("#loopback").isVisible(), true);
    assert.match(await page.locator("#loopback").textContent(), /phones and other computers cannot reach it/);
  });

  await check("the page says the browser will ask about the local network, and what to do after a denial", async () => {
    assert.match(await page.locator("#local-network").textContent(), /Choose Allow/);
    await page.click("#local-network-denied summary");
    assert.equal(await page.locator("#local-network-denied li").first().isVisible(), true);
  });
  await page.screenshot({ path: path.join(outputDir, "setup-page-certificate.png"), fullPage: true });

  async function phonePage(label, userAgent, platform, viewport = { width: 390, height: 844 }) {
    const phone = watch(await context.newPage(), label);
    const cdp = await context.newCDPSession(phone);
    await cdp.send("Emulation.setUserAgentOverride", { userAgent, platform });
    await phone.setViewportSize(viewport);
    await phone.goto(setupUrl, { waitUntil: "load" });
    return phone;
  }

  await check("an iPhone sees its own steps, opened and visible", async () => {
    const phone = await phonePage("iphone", IPHONE_UA, "iPhone");
    await phone.locator("#ios ol").waitFor({ state: "visible", timeout: 10000 });
    assert.equal(await phone.locator("#fingerprint").isVisible(), true);
    assert.equal(await phone.locator("#android ol").isVisible(), false);
    await phone.screenshot({ path: path.join(outputDir, "setup-page-iphone.png"), fullPage: true });
    await phone.close();
  });

  await check("an Android phone sees its own steps, opened and visible", async () => {
    const phone = await phonePage("android", ANDROID_UA, "Linux armv81");
    await phone.locator("#android ol").waitFor({ state: "visible", timeout: 10000 });
    assert.equal(await phone.locator("#ios ol").isVisible(), false);
    await phone.screenshot({ path: path.join(outputDir, "setup-page-android.png"), fullPage: true });
    await phone.close();
  });

  await check("Windows sees its steps, without the host's trust button this relay does not have", async () => {
    const pc = await phonePage("windows", WINDOWS_UA, "Win32", { width: 1280, height: 800 });
    await pc.locator("#windows ol").waitFor({ state: "visible", timeout: 10000 });
    // The status says windows:false, so neither the button nor the sentence about it shows.
    await pc.waitForFunction(() => document.getElementById("status").textContent.startsWith("Relay running"),
      null, { timeout: 10000 });
    assert.equal(await pc.locator("#windows-trust-note").isVisible(), false);
    assert.doesNotMatch(await pc.locator("#windows").innerText(), /Trust certificate/);
    assert.match(await pc.locator("#windows").innerText(), /To remove it later/);
    await pc.screenshot({ path: path.join(outputDir, "setup-page-windows.png"), fullPage: true });
    await pc.close();
  });

  await check("Linux at phone width: the same open steps, nothing wider than the screen", async () => {
    const narrow = await phonePage("linux-narrow", LINUX_UA, "Linux x86_64");
    await narrow.locator("#nss-command").waitFor({ state: "visible", timeout: 10000 });
    const overflow = await narrow.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `page is ${overflow}px wider than the screen`);
    await narrow.screenshot({ path: path.join(outputDir, "setup-page-linux-390.png"), fullPage: true });
    await narrow.close();
  });

  await check("without JavaScript the status line says that it needs JavaScript", async () => {
    const plain = await context.newPage();
    const cdp = await context.newCDPSession(plain);
    await cdp.send("Emulation.setScriptExecutionDisabled", { value: true });
    await plain.goto(setupUrl, { waitUntil: "load" });
    await plain.locator("#status-needs-script").waitFor({ state: "visible", timeout: 10000 });
    assert.match(await plain.locator("#status-needs-script").textContent(), /status needs JavaScript/);
    assert.equal(await plain.locator("#status").isVisible(), false);
    await plain.close();
  });

  await check("with JavaScript the notice stays hidden", async () => {
    assert.equal(await page.locator("#status-needs-script").count(), 0);
    assert.equal(await page.locator("#status").isVisible(), true);
  });

  const host = watch(await context.newPage(), "host");
  let newToken = null;
  host.on("dialog", (dialog) => dialog.accept());
  await host.goto(`${setupUrl}#host=${token}`, { waitUntil: "load" });

  function hostStateIs(p, text) {
    return p.waitForFunction((t) => document.getElementById("host-state").textContent === t, text,
      { timeout: 10000 });
  }

  await check("host-controls URL shows the host section with the state beside it and drops the fragment", async () => {
    await host.locator("#host").waitFor({ state: "visible", timeout: 10000 });
    assert.equal(host.url(), setupUrl);
    await hostStateIs(host, RUNNING);
    assert.equal(await host.locator('button[data-action="stop"]').isDisabled(), false);
    // The host is told through the host controls; the note is for everybody else.
    assert.equal(await host.locator("#stopped-note").isVisible(), false);
  });

  await check("stop, confirmed, shows the reply and the stopped status; a guest is told what comes next", async () => {
    await host.click('button[data-action="stop"]');
    await host.waitForFunction(
      () => document.getElementById("host-result").textContent ===
        "Games stopped. You can start the relay again here.", null, { timeout: 10000 });
    await host.waitForFunction(
      () => document.getElementById("status").textContent === "Games stopped · 0 rooms · 0 connections",
      null, { timeout: 10000 });
    await hostStateIs(host, STOPPED);
    assert.equal(await host.locator('button[data-action="stop"]').isDisabled(), false);
    await page.locator("#stopped-note").waitFor({ state: "visible", timeout: 10000 });
    assert.match(await page.locator("#stopped-note").textContent(), /until the host starts the relay again/);
  });

  await host.screenshot({ path: path.join(outputDir, "setup-page-host.png"), fullPage: true });

  await check("start brings the relay back", async () => {
    await host.click('button[data-action="start"]');
    await host.waitForFunction(
      () => document.getElementById("host-result").textContent === "Relay started", null, { timeout: 10000 });
    await host.waitForFunction(
      () => document.getElementById("status").textContent.startsWith("Relay running"), null, { timeout: 10000 });
    await hostStateIs(host, RUNNING);
    await page.locator("#stopped-note").waitFor({ state: "hidden", timeout: 10000 });
  });

  await check("a reload keeps the host controls, with the token in no address and no storage", async () => {
    await host.reload({ waitUntil: "load" });
    await host.locator("#host").waitFor({ state: "visible", timeout: 10000 });
    assert.equal(host.url(), setupUrl);
    await host.click('button[data-action="start"]');
    await host.waitForFunction(
      () => document.getElementById("host-result").textContent === "Relay started", null, { timeout: 10000 });
    assert.equal(await host.evaluate(() => localStorage.length + sessionStorage.length), 0);
  });

  await check("another tab opened on the plain setup address has no host controls", async () => {
    const other = watch(await context.newPage(), "other-tab");
    await other.goto(setupUrl, { waitUntil: "load" });
    await other.waitForFunction(() => document.getElementById("status").textContent.startsWith("Relay running"),
      null, { timeout: 10000 });
    assert.equal(await other.locator("#host").isVisible(), false);
    await other.close();
  });

  await check("a link from an earlier start says so as the page loads, before any click", async () => {
    const wrong = watch(await context.newPage(), "wrong-token");
    await wrong.goto(`${setupUrl}#host=${token.slice(0, -1)}x`, { waitUntil: "load" });
    await hostStateIs(wrong, STALE_LINK);
    assert.equal(await wrong.locator('button[data-action="stop"]').isDisabled(), true);
    assert.equal(await wrong.locator("#host-result").textContent(), "");
    await wrong.close();
  });

  await check("the host link opened as localhost points to the address the relay window shows", async () => {
    const local = watch(await context.newPage(), "localhost");
    const port = new URL(setupUrl).port;
    await local.goto(`http://localhost:${port}/#host=${token}`, { waitUntil: "load" });
    await hostStateIs(local, "These host controls work only at the address of the \"Host controls\" link in " +
      `the relay window, which begins with http://127.0.0.1:${port}/. Open that link in a browser on the relay ` +
      "computer.");
    assert.equal(await local.locator('button[data-action="start"]').isDisabled(), true);
    await local.close();
  });

  await check("no console error and no policy violation", async () => {
    const violations = [];
    for (const p of [page, host, secure]) violations.push(...(await p.evaluate(() => window.__cspViolations)));
    // Expected: the 403 that tells a page its token is from an earlier start, and
    // the 400 that tells a host page its token is this start's (the relay refuses
    // the empty action only after it has checked the token).
    const unexpected = problems.filter((p) => !p.startsWith("wrong-token") &&
      !(p.startsWith("host console:") && p.includes("status of 400")));
    assert.deepEqual(violations, []);
    assert.deepEqual(unexpected, []);
  });

  // A restart, as a person does it: Ctrl+C in the relay window, the same command
  // again. The host tab stays open with the old token.
  await check("after a restart the open host page says its link is from an earlier start", async () => {
    assert.equal(await askDriver("RELAY-STOP"), "stopped");
    await host.waitForFunction((t) => document.getElementById("status").textContent === t, OFFLINE,
      { timeout: 10000 });
    await hostStateIs(host, "The relay does not answer. When you start it again, open the new " +
      "\"Host controls\" link it shows.");
    newToken = await askDriver("RELAY-START");
    assert.notEqual(newToken, token);
    await hostStateIs(host, STALE_LINK);
    await host.waitForFunction(() => document.getElementById("status").textContent.startsWith("Relay running"),
      null, { timeout: 10000 });
    assert.equal(await host.locator('button[data-action="stop"]').isDisabled(), true);
  });
  await host.screenshot({ path: path.join(outputDir, "setup-page-host-stale.png"), fullPage: true });

  await check("the new host link pasted into the same tab takes over without a reload", async () => {
    await host.evaluate(() => { window.__sameDocument = true; });
    await host.goto(`${setupUrl}#host=${newToken}`);
    await hostStateIs(host, RUNNING);
    assert.equal(await host.evaluate(() => window.__sameDocument), true);  // no reload happened
    assert.equal(host.url(), setupUrl);
    await host.click('button[data-action="stop"]');
    await host.waitForFunction(
      () => document.getElementById("host-result").textContent ===
        "Games stopped. You can start the relay again here.", null, { timeout: 10000 });
    await hostStateIs(host, STOPPED);
    await host.click('button[data-action="start"]');
    await hostStateIs(host, RUNNING);
  });
} finally {
  await closeChromium();
}

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
