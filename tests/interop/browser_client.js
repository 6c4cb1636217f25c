#!/usr/bin/env node
// The gateway against a real browser: headless Chromium (Debian's, found on
// PATH) opens examples/browser/index.html as a file, connects to the gateway
// and makes calls through the page's own form; the checks read what the page
// shows. Driven by playwright-core (pinned by package-lock.json).
//
//   node browser_client.js ws://127.0.0.1:PORT/rpc
//
// Prints one "ok" line per check; exits 1 at the first failure.
"use strict";

const fs = require("fs");
const os = require("os");
const path = require("path");
const { pathToFileURL } = require("url");
const { chromium } = require("playwright-core");
const { findChromium } = require("../support/find_chromium.js");

const STEP = 10000; // ms any single wait may take
const IDLE = Number(process.env.INTEROP_IDLE || "5") * 1000; // ms of silence the gateway's pings must bridge
const PAGE = path.resolve(__dirname, "../../examples/browser/index.html");

function check(cond, what) {
  if (!cond) throw new Error(what);
}

function ok(what) {
  console.log(`ok - ${what}`);
}

// Calls made through the form, and what the page must show for each: the
// row's class and its outcome text (replies decoded by the browser, so the
// gateway's \u003c escapes come out as the characters).
const calls = [
  { method: "Echo.say", params: '["hello", "world"]', cls: "ok", outcome: "hello world" },
  { method: "Math.add", params: '["1", "2", "3.5"]', cls: "ok", outcome: "6.5" },
  { method: "Echo.say", params: '["<b>&</b>", "é✓"]', cls: "ok", outcome: "<b>&</b> é✓" },
  {
    method: "Nope.x",
    params: "",
    cls: "error",
    outcome: '-32000 rpc error: code = NotFound desc = no such target {"code":5,"message":"no such target"}',
  },
  {
    method: "Math.add",
    params: '["x"]',
    cls: "error",
    outcome:
      '-32000 rpc error: code = InvalidArgument desc = not a number: "x" {"code":3,"message":"not a number: \\"x\\""}',
  },
  { method: "Echo.say", params: "[]", cls: "ok", outcome: "(empty result)" },
  { method: "Clock.sleep", params: '["50"]', cls: "ok", outcome: "slept 50 ms" },
  { method: "Clock.now", params: "", cls: "ok", pattern: /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/ },
];

async function send(page, method, params) {
  await page.fill("#method", method);
  await page.fill("#params", params);
  await page.click("#send");
}

async function rowOf(page, id) {
  const row = page.locator(`#call-${id}`);
  await row.locator("xpath=self::*[not(contains(@class, 'pending'))]").waitFor({ timeout: STEP });
  return { cls: await row.getAttribute("class"), outcome: await row.locator(".outcome").textContent() };
}

async function run(url) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "interop-chromium-"));
  let context;
  let page;
  try {
    // A persistent context over a fresh profile directory of our own. The
    // sandbox stays on unless we run as root, where Chromium refuses it
    // (playwright then passes --no-sandbox).
    context = await chromium.launchPersistentContext(profile, {
      executablePath: findChromium(),
      headless: true,
      chromiumSandbox: process.getuid?.() !== 0,
      timeout: 30000,
      args: [
        "--headless",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        // The page imports the client module: from a file:// page only with this.
        "--allow-file-access-from-files",
        // wss://: the gateway's certificate is trusted by its public key's hash
        // (INTEROP_SPKI), Chromium's way to trust one test certificate.
        ...(url.startsWith("wss:") ? [`--ignore-certificate-errors-spki-list=${process.env.INTEROP_SPKI}`] : []),
      ],
    });
    page = context.pages()[0] || (await context.newPage());
    page.setDefaultTimeout(STEP);
    const problems = [];
    page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
    page.on("console", (m) => {
      if (m.type() === "error") problems.push(`console error: ${m.text()}`);
    });

    const address = pathToFileURL(PAGE);
    address.search = new URLSearchParams({ url, autoconnect: "1" }).toString();
    await page.goto(address.href);
    await page.waitForSelector("#status.open");
    check((await page.textContent("#status")) === `connected to ${url}`, "status shows the connection");
    ok(`page connected to ${url} (${await page.evaluate(() => navigator.userAgent)})`);

    // One at a time: each reply shown in its row and in "last result"/"last error".
    let id = 0;
    for (const c of calls) {
      await send(page, c.method, c.params);
      const row = await rowOf(page, ++id);
      const what = `${c.method} ${c.params}`;
      check(row.cls === c.cls, `${what}: row class ${row.cls}, want ${c.cls}`);
      if (c.pattern) check(c.pattern.test(row.outcome), `${what}: shows ${JSON.stringify(row.outcome)}`);
      else check(row.outcome === c.outcome, `${what}: shows ${JSON.stringify(row.outcome)}, want ${JSON.stringify(c.outcome)}`);
      const last = await page.textContent(c.cls === "ok" ? "#last-result" : "#last-error");
      const shown = c.outcome === "(empty result)" ? "" : row.outcome;
      check(last === shown, `${what}: last ${c.cls === "ok" ? "result" : "error"} ${JSON.stringify(last)}`);
    }
    ok(`${calls.length} calls, each reply shown in its row`);

    // Several calls in flight at once, paired by id on the page.
    const burst = ["one", "two", "three", "four", "five"];
    const first = id + 1;
    await page.evaluate((words) => {
      for (const w of words) {
        document.getElementById("method").value = "Echo.say";
        document.getElementById("params").value = JSON.stringify([w]);
        document.getElementById("send").click();
      }
    }, burst);
    for (let i = 0; i < burst.length; i++) {
      const row = await rowOf(page, first + i);
      check(row.cls === "ok" && row.outcome === burst[i], `burst call ${first + i}: ${row.cls} ${row.outcome}`);
    }
    id += burst.length;
    ok(`${burst.length} calls in flight at once, each paired with its reply`);

    // The browser cannot ping, but answers the gateway's pings: after a
    // silence longer than the gateway's read time limit it is still served.
    await page.waitForTimeout(IDLE);
    check((await page.getAttribute("#status", "class")) === "open", "still connected after idle");
    await send(page, "Echo.say", '["still here"]');
    const after = await rowOf(page, ++id);
    check(after.cls === "ok" && after.outcome === "still here", `after idle: ${after.cls} ${after.outcome}`);
    ok(`still served after ${IDLE / 1000} s idle (gateway pings answered)`);

    // Disconnect sends close 1000 "bye" through the client module, which reports the close
    // at once (the gateway's own close answer is checked by the Node and Python clients).
    await page.click("#disconnect");
    await page.waitForSelector("#status.closed");
    const status = await page.textContent("#status");
    check(status === "closed (1000)", `status after disconnect: ${JSON.stringify(status)}`);
    ok("disconnect closes with 1000");

    const log = await page.textContent("#log");
    check(!log.includes("unknown id") && !log.includes("unreadable"), `page log:\n${log}`);
    check(problems.length === 0, problems.join("\n"));
    ok("no stray replies, no page or console errors");
  } catch (e) {
    // What the page showed, for the failure report.
    if (page) {
      const shown = await page
        .evaluate(() => `status: ${document.getElementById("status").textContent}\nlog:\n${document.getElementById("log").textContent}`)
        .catch(() => "");
      if (shown) e.message += `\n${shown}`;
    }
    throw e;
  } finally {
    if (context) await context.close().catch(() => {});
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

if (process.argv.length !== 3) {
  console.error("usage: node browser_client.js ws://HOST:PORT/rpc");
  process.exit(2);
}
const overall = setTimeout(() => {
  console.log("FAIL - timed out after 85 s");
  process.exit(1);
}, 85000);
run(process.argv[2]).then(
  () => {
    clearTimeout(overall);
    process.exit(0);
  },
  (e) => {
    console.log(`FAIL - ${e.message.split("\n").slice(0, 40).join("\n")}`);
    process.exit(1);
  },
);
