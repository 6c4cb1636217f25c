#!/usr/bin/env node
// The gateway against Node's `ws` (pinned by package-lock.json).
//
//   node node_client.js ws://127.0.0.1:PORT/rpc
//
// Handshake, the calls of cases.json sent back to back and paired by id (each
// reply compared byte for byte), a binary request, a large message, a ping
// that must come back as its pong, an idle spell kept alive by the gateway's
// own pings (counted), and a clean close whose code must come back. Prints one
// "ok" line per check; exits 1 at the first failure.
"use strict";

const fs = require("fs");
const path = require("path");
const WebSocket = require("ws");

const STEP = 10000; // ms any single wait may take
const IDLE = Number(process.env.INTEROP_IDLE || "5") * 1000; // ms of silence the gateway's pings must bridge

function check(cond, what) {
  if (!cond) throw new Error(what);
}

function ok(what) {
  console.log(`ok - ${what}`);
}

// Keys sorted, so that an id pairs with itself whatever its key order.
function canonical(v) {
  if (Array.isArray(v)) return "[" + v.map(canonical).join(",") + "]";
  if (v !== null && typeof v === "object") {
    return "{" + Object.keys(v).sort().map((k) => JSON.stringify(k) + ":" + canonical(v[k])).join(",") + "}";
  }
  return JSON.stringify(v === undefined ? null : v);
}

function requestIdKey(text) {
  const env = JSON.parse(text);
  let id = null;
  for (const k of Object.keys(env)) if (k.toLowerCase() === "id") id = env[k];
  return canonical(id);
}

function withTimeout(promise, what, ms = STEP) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`timed out: ${what}`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

// Incoming data messages as a queue, so that a reply that arrives before it
// is asked for is not lost.
function messageQueue(ws) {
  const ready = [];
  const waiting = [];
  let failure = null;
  ws.on("message", (data, isBinary) => {
    const m = { text: data.toString("utf8"), isBinary };
    if (waiting.length) waiting.shift().resolve(m);
    else ready.push(m);
  });
  ws.on("close", (code) => {
    failure = new Error(`connection closed (${code}) while a reply was awaited`);
    while (waiting.length) waiting.shift().reject(failure);
  });
  return async function next(what) {
    if (ready.length) return ready.shift();
    if (failure) throw failure;
    const m = await withTimeout(new Promise((resolve, reject) => waiting.push({ resolve, reject })), what);
    check(!m.isBinary, `${what}: reply is a text message`);
    return m;
  };
}

async function run(url) {
  const cases = JSON.parse(fs.readFileSync(path.join(__dirname, "cases.json"), "utf8")).calls;

  // wss://: the gateway's certificate is the test CA's (INTEROP_CA).
  const ca = url.startsWith("wss:") ? [fs.readFileSync(process.env.INTEROP_CA)] : undefined;
  const ws = new WebSocket(url, { handshakeTimeout: STEP, maxPayload: 1 << 20, ca });
  let serverPings = 0;
  ws.on("ping", () => serverPings++); // ws answers each with a pong by itself
  const next = messageQueue(ws);
  await withTimeout(
    new Promise((resolve, reject) => {
      ws.once("open", resolve);
      ws.once("error", reject);
      ws.once("unexpected-response", (_, res) => reject(new Error(`handshake refused: ${res.statusCode}`)));
    }),
    "handshake",
  );
  check(ws.protocol === "", `no subprotocol chosen, got ${JSON.stringify(ws.protocol)}`);
  ok(`handshake with ${url} (ws ${require("ws/package.json").version}, extensions "${ws.extensions}")`);

  // All calls at once; replies paired by id, whatever their order.
  const expected = new Map();
  for (const c of cases) {
    const key = requestIdKey(c.send);
    check(!expected.has(key), `cases.json: id ${key} used twice`);
    expected.set(key, c);
  }
  for (const c of cases) ws.send(c.send);
  const replies = new Map();
  for (let i = 0; i < cases.length; i++) {
    const { text } = await next(`reply ${i + 1} of ${cases.length}`);
    const key = canonical(JSON.parse(text).id);
    check(expected.has(key), `reply for an id that was never sent: ${text}`);
    check(!replies.has(key), `second reply for id ${key}: ${text}`);
    replies.set(key, text);
  }
  for (const [key, c] of expected) {
    const got = replies.get(key);
    if (c.expect !== undefined) {
      check(got === c.expect, `reply to ${c.send}\n  got  ${got}\n  want ${c.expect}`);
    } else {
      check(new RegExp(c.pattern).test(got), `reply to ${c.send}\n  got  ${got}\n  want /${c.pattern}/`);
    }
  }
  ok(`${cases.length} pipelined calls, each answered once with the exact reply`);

  // A request in a binary message still gets a text reply.
  ws.send(Buffer.from('{"protocol":"jsonrpc","id":"bin","body":{"method":"Echo.say","params":["binary"]}}'));
  let got = (await next("binary request")).text;
  check(got === '{"protocol":"jsonrpc","id":"bin","body":{"result":"binary"}}', `binary request: ${got}`);
  ok("binary request, text reply");

  // A message and a reply beyond 65535 bytes (64-bit frame lengths both ways).
  const big = "z".repeat(70000);
  ws.send(JSON.stringify({ protocol: "jsonrpc", id: "big", body: { method: "Echo.say", params: [big] } }));
  got = (await next("large echo")).text;
  check(got === `{"protocol":"jsonrpc","id":"big","body":{"result":"${big}"}}`, `large echo: ${got.length} bytes back`);
  ok("70000-byte call echoed whole");

  // Our ping, with a payload the pong must carry back.
  const pong = withTimeout(new Promise((resolve) => ws.once("pong", resolve)), "pong");
  ws.ping(Buffer.from("interop-node"));
  const payload = await pong;
  check(payload.toString() === "interop-node", `pong payload ${JSON.stringify(payload.toString())}`);
  ok("ping answered by a pong with the same payload");

  // Silence longer than the gateway's read time limit: only its pings,
  // answered by ws on its own, keep the connection open.
  const before = serverPings;
  await new Promise((resolve) => setTimeout(resolve, IDLE));
  check(serverPings > before, `the gateway sent no ping in ${IDLE} ms`);
  ws.send('{"protocol":"jsonrpc","id":"after-idle","body":{"method":"Echo.say","params":["still here"]}}');
  got = (await next("call after idle")).text;
  check(got === '{"protocol":"jsonrpc","id":"after-idle","body":{"result":"still here"}}', `after idle: ${got}`);
  ok(`still served after ${IDLE / 1000} s idle (${serverPings - before} gateway pings answered)`);

  const closed = withTimeout(
    new Promise((resolve) => ws.once("close", (code, reason) => resolve({ code, reason: reason.toString() }))),
    "close echo",
  );
  ws.close(1000, "bye");
  const { code, reason } = await closed;
  check(code === 1000, `close code echoed, got ${code}`);
  check(reason === "", `close echo carries no text, got ${JSON.stringify(reason)}`);
  ok("close 1000 answered with close 1000, connection ended");
}

if (process.argv.length !== 3) {
  console.error("usage: node node_client.js ws://HOST:PORT/rpc");
  process.exit(2);
}
const overall = setTimeout(() => {
  console.log("FAIL - timed out after 80 s");
  process.exit(1);
}, 80000);
run(process.argv[2]).then(
  () => {
    clearTimeout(overall);
    process.exit(0);
  },
  (e) => {
    console.log(`FAIL - ${e.message}`);
    process.exit(1);
  },
);
