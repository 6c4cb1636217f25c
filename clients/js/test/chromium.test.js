// The shared cases (cases.js) in headless Chromium (Debian's, through playwright-core), with
// the browser's own WebSocket, against the real gateway and example backend (harness.js).
// The page is served over HTTP from this directory's parent: browsers load no ES modules from
// file:// pages.

import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { CASES } from "./cases.js";
import { findChromium } from "../../../tests/support/find_chromium.js";
import { startWorld, tempDir } from "./harness.js";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");

const TYPES = { ".html": "text/html", ".js": "text/javascript" };

/** Serves root's .html and .js files on a free loopback port. */
function serve() {
  const server = http.createServer((req, res) => {
    const file = path.join(root, decodeURIComponent(new URL(req.url, "http://x").pathname));
    const type = TYPES[path.extname(file)];
    if (!file.startsWith(root + path.sep) || !type || !fs.existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-type": type, "cache-control": "no-store" });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

let world;
let server;
let context;
let page;
let profile;
const problems = [];

before(async () => {
  world = await startWorld();
  server = await serve();
  profile = tempDir("client-chromium-");
  // The sandbox stays on unless we run as root, where Chromium refuses it.
  context = await chromium.launchPersistentContext(profile, {
    executablePath: findChromium(),
    headless: true,
    chromiumSandbox: process.getuid?.() !== 0,
    timeout: 30000,
    args: ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  page = context.pages()[0] || (await context.newPage());
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  await page.exposeFunction("gwControl", (action) => world.control(action));
  await page.goto(`http://127.0.0.1:${server.address().port}/test/page.html`);
  await page.waitForFunction(() => window.casesReady === true, null, { timeout: 15000 });
});

after(async () => {
  await context?.close().catch(() => {});
  if (profile) fs.rmSync(profile, { recursive: true, force: true });
  server?.close();
  await world?.stop();
});

for (const name of Object.keys(CASES)) {
  test(name, { timeout: 60000 }, async () => {
    const r = await page.evaluate(([n, urls]) => window.runCase(n, urls), [name, world.urls]);
    if (!r.ok) throw new Error(r.error);
    if (problems.length) throw new Error(problems.join("\n"));
  });
}

test("the page runs every case", async () => {
  const names = await page.evaluate(() => window.caseNames);
  if (JSON.stringify(names) !== JSON.stringify(Object.keys(CASES))) throw new Error(`page cases: ${names}`);
});
