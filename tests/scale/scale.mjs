#!/usr/bin/env node
// Scale-out behind HAProxy: three gateways on their own ports behind haproxy.cfg (this
// directory), the example backend behind them, and CLIENTS clients of the JavaScript module
// (clients/js) calling through HAProxy for SECONDS seconds. Halfway, one gateway is SIGKILLed;
// its clients reconnect through HAProxy to the other two. Two runs:
//   default: the killed gateway's calls in flight reject with ConnectionLostError, every other
//            call succeeds;
//   resend:  every call gets its result.
// In both, every call gets exactly one outcome, each result is the call's own; connections
// spread over the three instances (balance leastconn) and HAProxy's health check takes the
// killed one out. Prints calls/s, reconnect time (median, max) and the calls re-sent.
// A third, shorter run does the default case through nginx (nginx.conf), when nginx is there.
//
//   node tests/scale/scale.mjs      (SCALE_CLIENTS, SCALE_SECONDS; GW_BINARY, GW_BACKEND)
//
// All traffic on 127.0.0.1, ports chosen free at run time; no timing is asserted.

import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import { GatewayClient, ConnectionLostError } from "../../clients/js/index.js";
import { accepts, freePort, sleep, startBackend, startGateway, stopProcess, tempDir, waitFor } from "../../clients/js/test/harness.js";

const here = path.dirname(fileURLToPath(import.meta.url));
const WebSocket = createRequire(path.join(here, "../../clients/js/package.json"))("ws");
const CLIENTS = Number(process.env.SCALE_CLIENTS || 1000);
const SECONDS = Number(process.env.SCALE_SECONDS || 20);
const HAPROXY = process.env.HAPROXY || "haproxy";
const NGINX = process.env.NGINX || "/usr/sbin/nginx";
const WAIT = 30000; // ms any one wait may take

let failures = 0;
function check(cond, what) {
  console.log(`${cond ? "ok" : "FAIL"} - ${what}`);
  if (!cond) failures++;
}

async function startHaproxy(gateways) {
  const env = { ...process.env };
  const lb = await freePort();
  const stats = await freePort();
  env.LB_ADDR = `127.0.0.1:${lb}`;
  env.STATS_ADDR = `127.0.0.1:${stats}`;
  gateways.forEach((g, i) => (env[`GW${i + 1}_ADDR`] = `127.0.0.1:${g.port}`));
  const proc = spawn(HAPROXY, ["-db", "-f", path.join(here, "haproxy.cfg")], { env, stdio: ["ignore", "pipe", "pipe"] });
  let log = "";
  proc.stdout.on("data", (d) => (log = (log + d).slice(-5000)));
  proc.stderr.on("data", (d) => (log = (log + d).slice(-5000)));
  const h = {
    url: `ws://127.0.0.1:${lb}/rpc`,
    proc,
    get log() {
      return log;
    },
    /** Server rows of the stats page: name -> {status, scur, ...}. */
    async servers() {
      const res = await fetch(`http://127.0.0.1:${stats}/stats;csv`);
      const lines = (await res.text()).trim().split("\n");
      const head = lines[0].replace(/^# /, "").split(",");
      const rows = {};
      for (const line of lines.slice(1)) {
        const f = Object.fromEntries(line.split(",").map((v, i) => [head[i], v]));
        if (f.pxname === "gateways" && /^gw\d$/.test(f.svname)) rows[f.svname] = { status: f.status, scur: Number(f.scur) };
      }
      return rows;
    },
    stop: () => stopProcess(proc),
  };
  await waitFor(async () => proc.exitCode !== null || (await h.servers().then((s) => Object.values(s).every((r) => r.status === "UP"), () => false)), WAIT, "haproxy with every gateway UP");
  if (proc.exitCode !== null) throw new Error(`haproxy did not start:\n${log}`);
  return h;
}

/** nginx on nginx.conf with the addresses filled in, in a directory of its own. */
async function startNginx(gateways, dir) {
  const lb = await freePort();
  const vars = { LB_ADDR: `127.0.0.1:${lb}` };
  gateways.forEach((g, i) => (vars[`GW${i + 1}_ADDR`] = `127.0.0.1:${g.port}`));
  const conf = fs.readFileSync(path.join(here, "nginx.conf"), "utf8").replace(/\$\{(\w+)\}/g, (_, k) => vars[k]);
  fs.mkdirSync(path.join(dir, "tmp"), { recursive: true });
  fs.writeFileSync(path.join(dir, "nginx.conf"), conf);
  const proc = spawn(NGINX, ["-p", dir, "-c", path.join(dir, "nginx.conf"), "-e", "stderr"], { stdio: ["ignore", "pipe", "pipe"] });
  let log = "";
  proc.stdout.on("data", (d) => (log = (log + d).slice(-5000)));
  proc.stderr.on("data", (d) => (log = (log + d).slice(-5000)));
  await waitFor(async () => proc.exitCode !== null || (await accepts(lb)), WAIT, "nginx");
  if (proc.exitCode !== null) throw new Error(`nginx did not start:\n${log}`);
  return { url: `ws://127.0.0.1:${lb}/rpc`, proc, servers: null, stop: () => stopProcess(proc, "SIGQUIT") };
}

const median = (xs) => {
  if (!xs.length) return NaN;
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};

/**
 * One run: CLIENTS clients in a closed loop for SECONDS, gateways[victim] killed halfway.
 * Returns what happened, checked by the caller.
 */
async function run(name, { resend, lb, gateways, victim, seconds = SECONDS }) {
  console.log(`--- ${name}: ${CLIENTS} clients for ${seconds} s, gw${victim + 1} killed halfway`);
  // HAProxy's stats page tells connections per instance and what its health check saw;
  // without one (nginx) the drops tell how the connections were spread.
  const stats = lb.servers ? () => lb.servers() : null;
  const clients = [];
  const tally = { ok: 0, lost: 0, lostOnUndropped: 0, wrong: 0, other: [], issued: 0 };
  let stopping = false;
  for (let i = 0; i < CLIENTS; i++) {
    const gw = new GatewayClient(lb.url, { WebSocket, resend, initialDelay: 100, maxDelay: 2000, timeout: 20000, queueTimeout: 20000 });
    // drops: connections that were open and dropped; failed: attempts that never opened.
    const c = { gw, i, drops: [], failed: 0, open: false, dropped: false };
    gw.on("open", () => {
      c.open = true;
      const d = c.drops.at(-1);
      if (d && d.reopened === undefined) d.reopened = performance.now();
    });
    gw.on("close", (ev) => {
      if (!ev.reconnect) return;
      if (c.open) {
        c.dropped = true;
        c.drops.push({ at: performance.now() });
      } else {
        c.failed++;
      }
      c.open = false;
    });
    clients.push(c);
  }
  await waitFor(() => clients.every((c) => c.gw.state === "open"), WAIT, "every client connected");

  if (stats) {
    // Spread: leastconn gives each instance about a third.
    const before = await stats();
    const counts = ["gw1", "gw2", "gw3"].map((n) => before[n]?.scur ?? 0);
    console.log(`connections per instance: ${counts.join(", ")}`);
    check(counts.reduce((a, b) => a + b, 0) === CLIENTS, `HAProxy holds all ${CLIENTS} connections`);
    check(counts.every((n) => n >= CLIENTS / 6), "connections spread over the three instances (each at least a sixth)");
  }

  const loop = async (c) => {
    let seq = 0;
    while (!stopping) {
      const text = `c${c.i}-${seq++}`;
      tally.issued++;
      try {
        const got = await c.gw.call("Echo.say", [text]);
        if (got === text) tally.ok++;
        else tally.wrong++;
      } catch (e) {
        if (e instanceof ConnectionLostError) {
          tally.lost++;
          if (!c.dropped) tally.lostOnUndropped++;
        } else tally.other.push(`${e.name}: ${e.message}`);
      }
    }
  };
  const t0 = performance.now();
  const loops = clients.map(loop);

  await sleep((seconds * 1000) / 2);
  const victimName = `gw${victim + 1}`;
  const onVictim = stats ? (await stats())[victimName].scur : undefined;
  const killedAt = performance.now();
  await gateways[victim].kill();
  let downAfter;
  if (stats) {
    // HAProxy's health check takes it out.
    await waitFor(async () => (await stats())[victimName].status.startsWith("DOWN"), WAIT, `HAProxy marking ${victimName} DOWN`);
    downAfter = performance.now() - killedAt;
  }
  await sleep(Math.max(0, t0 + seconds * 1000 - performance.now()));
  stopping = true;
  await Promise.all(loops);
  const secs = (performance.now() - t0) / 1000;

  const after = stats ? await stats() : null;
  const dropped = clients.filter((c) => c.dropped);
  const times = dropped.flatMap((c) => c.drops.filter((d) => d.reopened !== undefined).map((d) => d.reopened - d.at));
  const resent = clients.reduce((a, c) => a + c.gw.stats.resent, 0);
  const strays = clients.reduce((a, c) => a + c.gw.stats.unknownReplies + c.gw.stats.lateReplies, 0);
  console.log(
    `${tally.issued} calls in ${secs.toFixed(1)} s: ${Math.round(tally.ok / secs)} calls/s; ` +
      `${tally.ok} results, ${tally.lost} ConnectionLostError, ${tally.other.length} other errors, ${tally.wrong} wrong results; ` +
      `${dropped.length} clients dropped${stats ? ` (HAProxy had ${onVictim} on ${victimName})` : ""}; ` +
      `reconnect median ${median(times).toFixed(0)} ms, max ${Math.max(...times).toFixed(0)} ms; ` +
      `${clients.reduce((a, c) => a + c.failed, 0)} failed reconnect attempts; ${resent} calls re-sent` +
      (stats
        ? `; ${victimName} DOWN after ${downAfter.toFixed(0)} ms; connections now ${["gw1", "gw2", "gw3"].map((n) => `${n} ${after[n].scur} ${after[n].status}`).join(", ")}`
        : ""),
  );
  for (const e of tally.other.slice(0, 5)) console.log(`    ${e}`);

  check(tally.issued === tally.ok + tally.lost + tally.other.length + tally.wrong, "every call got exactly one outcome");
  check(tally.wrong === 0 && strays === 0, "every result was the call's own; no stray or late replies");
  check(tally.other.length === 0, "no other errors (timeouts, error replies)");
  if (stats) {
    check(dropped.length === onVictim && onVictim > 0, `exactly the killed instance's ${onVictim} clients were dropped`);
    check(after[victimName].scur === 0 && after.gw1.scur + after.gw2.scur + after.gw3.scur === CLIENTS, "all clients on the other two instances");
  } else {
    check(dropped.length >= CLIENTS / 6 && dropped.length <= CLIENTS / 2, `${dropped.length} clients dropped: about the killed instance's third`);
  }
  check(dropped.every((c) => c.drops.length === 1 && c.drops[0].reopened !== undefined), "each of them reconnected, once");
  check(clients.every((c) => c.gw.state === "open"), "every client connected at the end");
  if (resend) {
    check(tally.lost === 0 && tally.ok === tally.issued, "resend: every call got its result");
    check(resent > 0 && resent <= dropped.length, `resend: ${resent} calls re-sent, at most one per dropped client`);
  } else {
    check(tally.lostOnUndropped === 0, "ConnectionLostError only on the dropped clients");
    check(tally.lost > 0 && tally.lost <= dropped.length, `default: ${tally.lost} calls in flight lost, at most one per dropped client`);
    check(resent === 0, "default: nothing re-sent");
  }
  for (const c of clients) c.gw.close();
  await sleep(200);
}

async function main() {
  const dir = tempDir("scale-");
  const backend = await startBackend();
  const gateways = [];
  let lb;
  try {
    for (let i = 0; i < 3; i++) gateways.push(await startGateway({ backendPort: backend.port, pool: 64 }));
    lb = await startHaproxy(gateways);
    console.log(`gateways on ${gateways.map((g) => g.port).join(", ")}; HAProxy on ${lb.url}`);
    await run("default (resend off)", { resend: false, lb, gateways, victim: 0 });
    // The killed one back, and HAProxy's health check bringing it in again.
    await gateways[0].start();
    await waitFor(async () => (await lb.servers()).gw1.status === "UP", WAIT, "HAProxy marking gw1 UP again");
    check(true, "gw1 restarted and UP again");
    await run("resend", { resend: true, lb, gateways, victim: 1 });
    await lb.stop();
    lb = null;
    if (fs.existsSync(NGINX)) {
      await gateways[1].start();
      lb = await startNginx(gateways, dir);
      console.log(`nginx on ${lb.url}`);
      await run("nginx, default (resend off)", { resend: false, lb, gateways, victim: 2, seconds: Math.max(4, SECONDS / 2) });
    } else {
      console.log(`skip - nginx: no ${NGINX}`);
    }
  } finally {
    await lb?.stop();
    for (const g of gateways) await g.stop();
    await backend.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
  console.log(failures ? `${failures} checks failed` : "all checks passed");
  process.exit(failures ? 1 : 0);
}

// Two runs and their set-up: bounded whatever happens.
const limit = 2.5 * SECONDS + 70;
const overall = setTimeout(() => {
  console.log(`FAIL - timed out after ${limit} s`);
  process.exit(1);
}, limit * 1000);
overall.unref();
main().catch((e) => {
  console.log(`FAIL - ${e.stack || e}`);
  process.exit(1);
});
