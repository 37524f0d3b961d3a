// The home relay's setup page in headless Chromium: loads cleanly under its
// security policy, shows the relay status, the wallpaper handshake, the host
// controls opened through the host-controls URL (and kept across a reload), the
// steps a phone sees, the page without JavaScript, and the secure relay reached
// over wss with nothing but the relay's own CA trusted.
//
// Started by tests/integration/test_browser.py, which runs the relay on 127.0.0.1
// and passes: QV_SETUP_URL (http://127.0.0.1:PORT/), QV_SECURE_ORIGIN
// (https://127.0.0.1:TLS_PORT), QV_HOST_TOKEN, QV_BROWSER_HOME (a HOME whose NSS
// database trusts the relay's CA) and QV_OUTPUT_DIR.
// Every request that is not for 127.0.0.1 is refused before it leaves the browser.
import { launchChromium } from "./chromium.mjs";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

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
const STALE_LINK = "The relay refused these host controls: this link is from an earlier start of the relay. " +
  "Open the Host controls link shown in the relay window.";
const CREATE = {
  type: "create", protocol: 1, game: "td", engine: "a".repeat(64), data: "b".repeat(64), name: "Host",
  settings: { map: "scm01ea", mapHash: "c".repeat(64), gameSpeed: 3, credits: 5000, units: 3, bases: true,
    crates: false, tiberium: true },
};
fs.mkdirSync(outputDir, { recursive: true });

const { context, close: closeChromium } = await launchChromium({
  viewport: { width: 1100, height: 900 },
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
    return host === "127.0.0.1" ? route.continue() : route.abort();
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

  await check("certificate steps open, with this device's block open", async () => {
    await page.click("text=Install and trust the relay certificate");
    assert.equal(await page.locator("#fingerprint").isVisible(), true);
    // Headless Chromium on Linux reports neither iOS, Android nor Windows.
    assert.equal(await page.evaluate(() => document.getElementById("other").open), true);
    assert.equal(await page.evaluate(() => document.getElementById("ios").open), false);
  });
  await page.screenshot({ path: path.join(outputDir, "setup-page-certificate.png"), fullPage: true });

  async function phonePage(label, userAgent, platform) {
    const phone = watch(await context.newPage(), label);
    const cdp = await context.newCDPSession(phone);
    await cdp.send("Emulation.setUserAgentOverride", { userAgent, platform });
    await phone.setViewportSize({ width: 390, height: 844 });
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
  host.on("dialog", (dialog) => dialog.accept());
  await host.goto(`${setupUrl}#host=${token}`, { waitUntil: "load" });

  await check("host-controls URL shows the host section and drops the fragment", async () => {
    await host.locator("#host").waitFor({ state: "visible", timeout: 10000 });
    assert.equal(host.url(), setupUrl);
  });

  await check("stop, confirmed, shows the reply and the stopped status", async () => {
    await host.click('button[data-action="stop"]');
    await host.waitForFunction(
      () => document.getElementById("host-result").textContent ===
        "Games stopped. You can start the relay again here.", null, { timeout: 10000 });
    await host.waitForFunction(
      () => document.getElementById("status").textContent === "Games stopped · 0 rooms · 0 connections",
      null, { timeout: 10000 });
    assert.equal(await host.locator('button[data-action="stop"]').isDisabled(), false);
  });

  await host.screenshot({ path: path.join(outputDir, "setup-page-host.png"), fullPage: true });

  await check("start brings the relay back", async () => {
    await host.click('button[data-action="start"]');
    await host.waitForFunction(
      () => document.getElementById("host-result").textContent === "Relay started", null, { timeout: 10000 });
    await host.waitForFunction(
      () => document.getElementById("status").textContent.startsWith("Relay running"), null, { timeout: 10000 });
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

  await check("a link from an earlier start (403) says so and what to do", async () => {
    const wrong = watch(await context.newPage(), "wrong-token");
    wrong.on("dialog", (dialog) => dialog.accept());
    await wrong.goto(`${setupUrl}#host=${token.slice(0, -1)}x`, { waitUntil: "load" });
    await wrong.click('button[data-action="start"]');
    await wrong.waitForFunction(
      (text) => document.getElementById("host-result").textContent === text, STALE_LINK, { timeout: 10000 });
    await wrong.close();
  });

  await check("no console error and no policy violation", async () => {
    const violations = [];
    for (const p of [page, host, secure]) violations.push(...(await p.evaluate(() => window.__cspViolations)));
    // The refused 403 of the wrong-token page is an expected network error.
    const unexpected = problems.filter((p) => !p.startsWith("wrong-token"));
    assert.deepEqual(violations, []);
    assert.deepEqual(unexpected, []);
  });
} finally {
  await closeChromium();
}

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
