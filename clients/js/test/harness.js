// Test harness: the real example backend and real gateways on free loopback ports, started and
// stopped by the tests, and a scripted WebSocket peer for replies the real gateway never sends.
//
// The binaries: GW_BINARY and GW_BACKEND (ctest sets both), else build/ of the repository.

import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { WebSocketServer } from "ws";

const here = path.dirname(fileURLToPath(import.meta.url));
export const repo = path.resolve(here, "../../..");
const gatewayBinary = process.env.GW_BINARY || path.join(repo, "build/kavrilon-gateway");
const backendBinary = process.env.GW_BACKEND || path.join(path.dirname(gatewayBinary), "echo-backend");

const WAIT = 20000; // ms any start may take

/** Resolves once after ms. */
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Polls cond (sync or async) every 20 ms until it holds, at most ms. */
export async function waitFor(cond, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    if (await cond()) return;
    if (Date.now() > end) throw new Error(`timed out after ${ms} ms waiting for ${what}`);
    await sleep(20);
  }
}

/** A loopback port that was free a moment ago. */
export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

/** True when something accepts TCP connections on 127.0.0.1:port. */
export function accepts(port) {
  return new Promise((resolve) => {
    const c = net.connect({ host: "127.0.0.1", port });
    c.once("connect", () => {
      c.destroy();
      resolve(true);
    });
    c.once("error", () => resolve(false));
  });
}

function exited(proc) {
  return proc.exitCode !== null || proc.signalCode !== null;
}

/** A directory of its own, removed by cleanup(). */
export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

/** The example backend on a port of its choice. */
export async function startBackend() {
  if (!fs.existsSync(backendBinary)) throw new Error(`${backendBinary} is missing; build first (make build)`);
  const proc = spawn(backendBinary, ["--addr", "127.0.0.1:0"], { stdio: ["ignore", "ignore", "pipe"] });
  let log = "";
  proc.stderr.on("data", (d) => (log += d));
  await waitFor(() => /\(port \d+\)/.test(log) || exited(proc), WAIT, "the example backend");
  if (exited(proc)) throw new Error(`the example backend did not start:\n${log}`);
  const port = Number(/\(port (\d+)\)/.exec(log)[1]);
  return {
    port,
    stop: () => stopProcess(proc),
  };
}

/**
 * status_backend.py (Python's grpcio): statuses with details, which the example backend does
 * not make. Debian's python3, where python3-grpcio lives.
 */
export async function startStatusBackend() {
  const python = fs.existsSync("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  const proc = spawn(python, [path.join(here, "status_backend.py")], { stdio: ["pipe", "pipe", "pipe"] });
  let out = "";
  proc.stdout.on("data", (d) => (out += d));
  proc.stderr.on("data", (d) => (out += d));
  await waitFor(() => /^port \d+$/m.test(out) || exited(proc), WAIT, "the Python backend");
  if (exited(proc)) throw new Error(`the Python backend did not start:\n${out}`);
  return {
    port: Number(/^port (\d+)$/m.exec(out)[1]),
    stop: () => stopProcess(proc),
  };
}

// The gateway reads CONFIGURATOR_* variables: none of the caller's may leak in.
function cleanEnv() {
  const env = { ...process.env };
  for (const k of Object.keys(env)) if (/^(configurator|configor_env)/i.test(k)) delete env[k];
  return env;
}

/**
 * A gateway on a free port (or the given one) in a directory of its own.
 * websocket: extra websocket settings, e.g. {UseBinaryMessage: true}.
 * The returned handle can kill it (SIGKILL) and start it again on the same port.
 */
export async function startGateway({ backendPort, port, websocket = {}, pool = 16 }) {
  if (!fs.existsSync(gatewayBinary)) throw new Error(`${gatewayBinary} is missing; build first (make build)`);
  const dir = tempDir("gw-client-");
  const gw = {
    port: 0,
    url: "",
    proc: null,
    log: "",
    /** Starts it (on the port it had, once it had one); a running one stays. */
    async start() {
      if (gw.proc && !exited(gw.proc)) return;
      for (let attempt = 1; ; attempt++) {
        const p = port || gw.port || (await freePort());
        fs.writeFileSync(
          path.join(dir, "config.json"),
          JSON.stringify({
            server: { Addr: `127.0.0.1:${p}` },
            websocket,
            gRpc: { Addr: `127.0.0.1:${backendPort}`, pool: { InitialCapacity: pool, MaxCapacity: pool } },
          }),
        );
        const proc = spawn(gatewayBinary, [], { cwd: dir, env: cleanEnv(), stdio: ["ignore", "ignore", "pipe"] });
        proc.stderr.on("data", (d) => (gw.log = (gw.log + d).slice(-20000)));
        await waitFor(async () => exited(proc) || (await accepts(p)), WAIT, "the gateway");
        if (!exited(proc)) {
          gw.proc = proc;
          gw.port = p;
          gw.url = `ws://127.0.0.1:${p}/rpc`;
          return;
        }
        // Its port was taken in between: another one, unless it must be this one.
        if (attempt >= 3 || port || gw.port) throw new Error(`the gateway did not start:\n${gw.log}`);
      }
    },
    /** SIGKILL, and wait until it is gone. */
    async kill() {
      if (gw.proc) await stopProcess(gw.proc, "SIGKILL");
      gw.proc = null;
    },
    async stop() {
      if (gw.proc) await stopProcess(gw.proc);
      gw.proc = null;
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  await gw.start();
  return gw;
}

/** Ends proc with signal (KILL after 5 s) and waits for its exit. */
export function stopProcess(proc, signal = "SIGTERM") {
  if (exited(proc)) return Promise.resolve();
  return new Promise((resolve) => {
    const force = setTimeout(() => proc.kill("SIGKILL"), 5000);
    proc.once("exit", () => {
      clearTimeout(force);
      resolve();
    });
    proc.kill(signal);
  });
}

/**
 * A WebSocket peer that answers each call with the reply scripted for its method (the call's
 * id put in where the script says "$ID", the body it sent, as a JSON text, where it says
 * "$BODY"; "@MS:" before a reply sends it MS ms later): for replies the real gateway cannot be made to send (an internal error, status
 * details, an unknown id, a reply that is no JSON), and to show what a call sent.
 */
export async function startScriptedPeer(script) {
  const wss = new WebSocketServer({ host: "127.0.0.1", port: 0 });
  await new Promise((r) => wss.once("listening", r));
  wss.on("connection", (ws) => {
    ws.on("message", (data) => {
      const env = JSON.parse(String(data));
      const body = JSON.stringify(JSON.stringify(env.body));
      for (const entry of script[env.body.method] ?? []) {
        // "@MS:reply": sent MS milliseconds later.
        const later = /^@(\d+):/.exec(entry);
        const reply = (later ? entry.slice(later[0].length) : entry).replaceAll("$ID", JSON.stringify(env.id)).replaceAll("$BODY", body);
        if (later) setTimeout(() => ws.send(reply), Number(later[1]));
        else ws.send(reply);
      }
    });
  });
  return {
    url: `ws://127.0.0.1:${wss.address().port}/rpc`,
    stop: () =>
      new Promise((r) => {
        for (const c of wss.clients) c.terminate();
        wss.close(() => r());
      }),
  };
}

/**
 * Everything the shared cases need: a text gateway, a binary one, one the cases may kill and
 * restart, one in front of the Python backend, and the scripted peer. stop() ends them all.
 */
export async function startWorld() {
  const backend = await startBackend();
  const started = [];
  let statusBackend;
  try {
    statusBackend = await startStatusBackend();
    const details = await startGateway({ backendPort: statusBackend.port, pool: 2 });
    started.push(details);
    const text = await startGateway({ backendPort: backend.port });
    started.push(text);
    const binary = await startGateway({ backendPort: backend.port, websocket: { UseBinaryMessage: true } });
    started.push(binary);
    const restartable = await startGateway({ backendPort: backend.port });
    started.push(restartable);
    const { SCRIPT } = await import("./cases.js");
    const peer = await startScriptedPeer(SCRIPT);
    const deadPort = await freePort();
    return {
      urls: {
        text: text.url,
        binary: binary.url,
        restartable: restartable.url,
        details: details.url,
        peer: peer.url,
        dead: `ws://127.0.0.1:${deadPort}/rpc`,
      },
      /** What the cases may do to the restartable gateway. */
      async control(action) {
        if (action === "kill") await restartable.kill();
        else if (action === "start") await restartable.start();
        else throw new Error(`unknown control action ${action}`);
      },
      async stop() {
        await peer.stop();
        for (const g of started) await g.stop();
        await statusBackend.stop();
        await backend.stop();
      },
    };
  } catch (e) {
    for (const g of started) await g.stop();
    await statusBackend?.stop();
    await backend.stop();
    throw e;
  }
}
