// The home relay's setup page in headless Chromium: loads cleanly under its
// security policy, shows the relay status, the wallpaper handshake, and the host
// controls opened through the host-controls URL.
//
// Started by tests/integration/test_browser.py, which runs the relay on 127.0.0.1
// and passes: QV_SETUP_URL (http://127.0.0.1:PORT/), QV_HOST_TOKEN, QV_OUTPUT_DIR.
// Every request that is not for 127.0.0.1 is refused before it leaves the browser.
import { chromium } from "playwright-core";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const setupUrl = process.env.QV_SETUP_URL;
const token = process.env.QV_HOST_TOKEN;
const outputDir = process.env.QV_OUTPUT_DIR;
assert.ok(setupUrl && token && outputDir, "QV_SETUP_URL, QV_HOST_TOKEN and QV_OUTPUT_DIR are required");
fs.mkdirSync(outputDir, { recursive: true });

const profile = fs.mkdtempSync(path.join(os.tmpdir(), "qv-chromium-"));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: "/usr/bin/chromium",
  headless: true,
  viewport: { width: 1100, height: 900 },
  args: [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    // Names never resolve: nothing but the loopback address can be reached.
    "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
  ],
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

  await check("a wrong token is refused and says so", async () => {
    const wrong = watch(await context.newPage(), "wrong-token");
    wrong.on("dialog", (dialog) => dialog.accept());
    await wrong.goto(`${setupUrl}#host=${token.slice(0, -1)}x`, { waitUntil: "load" });
    await wrong.click('button[data-action="start"]');
    await wrong.waitForFunction(
      () => document.getElementById("host-result").textContent === "Could not contact the host controls.",
      null, { timeout: 10000 });
    await wrong.close();
  });

  await check("no console error and no policy violation", async () => {
    const violations = [];
    for (const p of [page, host]) violations.push(...(await p.evaluate(() => window.__cspViolations)));
    // The refused 403 of the wrong-token page is an expected network error.
    const unexpected = problems.filter((p) => !p.startsWith("wrong-token"));
    assert.deepEqual(violations, []);
    assert.deepEqual(unexpected, []);
  });
} finally {
  await context.close();
  fs.rmSync(profile, { recursive: true, force: true });
}

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
