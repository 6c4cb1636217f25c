// The shared cases (cases.js) in Node, with the ws package as WebSocket, against the real
// gateway and example backend (harness.js).

import { after, before, test } from "node:test";
import WebSocket from "ws";
import * as lib from "../index.js";
import { CASES } from "./cases.js";
import { startWorld } from "./harness.js";

let world;
before(async () => {
  world = await startWorld();
});
after(async () => {
  await world?.stop();
});

for (const [name, run] of Object.entries(CASES)) {
  test(name, { timeout: 60000 }, () => run({ lib, WebSocket, urls: world.urls, control: (a) => world.control(a) }));
}

test("without a WebSocket implementation the constructor says what to pass", { skip: typeof globalThis.WebSocket === "function" }, async () => {
  const { throws } = await import("node:assert/strict");
  throws(() => new lib.GatewayClient("ws://127.0.0.1:1/rpc"), /pass options.WebSocket/);
});
