// The client's test cases, shared by Node (node.test.js) and Chromium (chromium.test.js).
// Plain ES module without Node imports: it runs in a page as well.
//
// Each case takes a context:
//   lib        the module (GatewayClient and the error classes)
//   WebSocket  the WebSocket constructor to pass (undefined in a browser)
//   urls       text, binary (UseBinaryMessage), restartable, details (a gateway in front of
//              status_backend.py), peer (the scripted peer), dead (nothing listens)
//   control    async (action): "kill" SIGKILLs the restartable gateway, "start" starts it again

/** Replies of the scripted peer, by method: what the real gateway cannot be made to send. */
export const SCRIPT = {
  // The gateway's reply to {"method":"Math.add","params":[1]}, which this client never sends.
  "Parse.error": [
    '{"protocol":"jsonrpc","id":$ID,"error":{"code":-32700,"message":"json: cannot decode number 1 into field \\"Params[0]\\" of type string"},"body":null}',
  ],
  "Pool.empty": [
    '{"protocol":"jsonrpc","id":$ID,"error":{"code":-32603,"message":"ConnectionCreator is nil, can not create connection"},"body":null}',
  ],
  // A reply that comes after the call's timeout; a peer that enforces no deadline.
  "Slow.reply": ['@400:{"protocol":"jsonrpc","id":$ID,"body":{"result":"late"}}'],
  "Status.odd": [
    '{"protocol":"jsonrpc","id":$ID,"error":{"code":-32000,"message":"rpc error: code = Code(42) desc = odd","data":{"code":42,"message":"odd"}},"body":null}',
  ],
  // Strays first, then the real reply: the client reports them and carries on.
  "Stray.replies": [
    '{"protocol":"jsonrpc","id":987654,"body":{"result":"for nobody"}}',
    '{"protocol":"jsonrpc","id":"text id","body":{"result":"for nobody"}}',
    "this is no JSON",
    '{"protocol":"jsonrpc","id":$ID,"body":{"result":"mine"}}',
  ],
  "Body.null": ['{"protocol":"jsonrpc","id":$ID,"body":null}'],
  // The body the call sent, as its result.
  "Body.echo": ['{"protocol":"jsonrpc","id":$ID,"body":{"result":$BODY}}'],
};

function check(cond, what) {
  if (!cond) throw new Error(what);
}

function equal(got, want, what) {
  const g = JSON.stringify(got);
  const w = JSON.stringify(want);
  if (g !== w) throw new Error(`${what}: got ${g}, want ${w}`);
}

/** The rejection of promise, checked against cls; returns the error. */
async function rejects(promise, cls, what) {
  let v;
  try {
    v = await promise;
  } catch (e) {
    if (!(e instanceof cls)) throw new Error(`${what}: rejected with ${e?.name}: ${e?.message}, want ${cls.name}`);
    return e;
  }
  throw new Error(`${what}: resolved with ${JSON.stringify(v)}, want ${cls.name}`);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(cond, ms, what) {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

/** A client, closed at the end of fn whatever happens. */
async function withClient(ctx, url, options, fn) {
  const gw = new ctx.lib.GatewayClient(url, { WebSocket: ctx.WebSocket, ...options });
  const events = [];
  for (const type of ["open", "close", "reconnecting", "state", "unknownReply"]) gw.on(type, (ev) => events.push({ type, at: Date.now(), ...ev }));
  try {
    return await fn(gw, events);
  } catch (e) {
    // What the client saw, for the failure report.
    const t0 = events[0]?.at ?? 0;
    e.message += `\nclient events:\n${events.slice(-30).map((ev) => `  +${ev.at - t0} ms ${JSON.stringify(ev)}`).join("\n")}`;
    throw e;
  } finally {
    gw.close();
  }
}

const WAIT = 15000; // ms any one wait may take

/** Results through both reply types: the same calls, text and binary messages. */
const results = [
  ["Echo.say", ["hello", "world"], "hello world"],
  ["Math.add", ["1", "2", "3.5"], "6.5"],
  ["Echo.say", ["<b>&</b>", "é✓ \u2028"], "<b>&</b> é✓ \u2028"],
  ["Echo.say", [], ""],
  ["Echo.say.extra", ["case", ""], "case "],
  ["Clock.sleep", ["20"], "slept 20 ms"],
];

/** Error replies of the real gateway: [method, params, code, message, status or undefined]. */
const gatewayErrors = [
  ["Nope.x", [], -32000, "rpc error: code = NotFound desc = no such target", { code: 5, name: "NotFound", message: "no such target", details: [] }],
  ["Math.add", ["x"], -32000, 'rpc error: code = InvalidArgument desc = not a number: "x"', { code: 3, name: "InvalidArgument", message: 'not a number: "x"', details: [] }],
  ["read", [], -32600, 'invalid request: method "read" is not of the form Target.method', undefined],
  ["", [], -32600, 'invalid request: method "" is not of the form Target.method', undefined],
];

async function checkResults(ctx, url) {
  await withClient(ctx, url, {}, async (gw) => {
    for (const [method, params, want] of results) equal(await gw.call(method, params), want, `${method} ${JSON.stringify(params)}`);
    check(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/.test(await gw.call("Clock.now")), "Clock.now");
    for (const [method, params, code, message, status] of gatewayErrors) {
      const e = await rejects(gw.call(method, params), ctx.lib.GatewayError, `${method} ${JSON.stringify(params)}`);
      equal([e.code, e.message], [code, message], `${method}: code and message`);
      equal(e.status, status, `${method}: status`);
    }
    // A lone surrogate is sent as its JSON escape; the gateway answers U+FFFD for it.
    equal(await gw.call("Echo.say", ["\ud800"]), "\ufffd", "lone surrogate");
    equal(await gw.call("Echo.say", ["still", "here"]), "still here", "after the errors");
    equal(gw.state, "open", "state after error replies");
    equal(gw.stats.unknownReplies + gw.stats.lateReplies, 0, "no stray replies");
  });
}

export const CASES = {
  async "results and error replies (text messages)"(ctx) {
    await checkResults(ctx, ctx.urls.text);
  },

  async "results and error replies (binary messages)"(ctx) {
    await checkResults(ctx, ctx.urls.binary);
  },

  async "parse and internal errors, odd codes and strays decoded (scripted peer)"(ctx) {
    await withClient(ctx, ctx.urls.peer, {}, async (gw) => {
      let e = await rejects(gw.call("Parse.error"), ctx.lib.GatewayError, "-32700");
      equal([e.code, e.message, e.status], [-32700, 'json: cannot decode number 1 into field "Params[0]" of type string', undefined], "-32700");
      e = await rejects(gw.call("Pool.empty"), ctx.lib.GatewayError, "-32603");
      equal([e.code, e.message, e.status], [-32603, "ConnectionCreator is nil, can not create connection", undefined], "-32603");
      e = await rejects(gw.call("Status.odd"), ctx.lib.GatewayError, "odd code");
      equal(e.status.name, "Code(42)", "a code outside the standard range");
      equal(await gw.call("Body.null"), "", "a null body is an empty result");
    });
  },

  async "status details from a real gRPC backend (Python grpcio), bytes decoded"(ctx) {
    await withClient(ctx, ctx.urls.details, {}, async (gw) => {
      const e = await rejects(
        gw.call("Status.fail", ["9", "not <now>", "type.googleapis.com/google.rpc.ErrorInfo", "0001ff80", "x/empty", ""]),
        ctx.lib.GatewayError,
        "details",
      );
      equal([e.code, e.message], [-32000, "rpc error: code = FailedPrecondition desc = not <now>"], "details: code and message");
      equal([e.status.code, e.status.name, e.status.message], [9, "FailedPrecondition", "not <now>"], "details: status");
      equal(e.status.details.map((d) => [d.typeUrl, [...d.value]]), [["type.googleapis.com/google.rpc.ErrorInfo", [0, 1, 255, 128]], ["x/empty", []]], "details: decoded bytes");
      check(e.status.details[0].value instanceof Uint8Array, "details: bytes as Uint8Array");
      const plain = await rejects(gw.call("Status.fail", ["14", "down"]), ctx.lib.GatewayError, "no details");
      equal(plain.status, { code: 14, name: "Unavailable", message: "down", details: [] }, "a status without details");
      equal(await gw.call("Echo.say", ["after", "them"]), "after them", "the connection stays");
    });
  },

  async "ids: many calls at once, each paired with its own reply; strays reported"(ctx) {
    await withClient(ctx, ctx.urls.text, {}, async (gw) => {
      const n = 200;
      const words = Array.from({ length: n }, (_, i) => `w${i}-${"x".repeat(i % 17)}`);
      const got = await Promise.all(words.map((w, i) => gw.call(i % 3 ? "Echo.say" : "Clock.sleep.echo", i % 3 ? [w] : ["1"])));
      for (let i = 0; i < n; i++) equal(got[i], i % 3 ? words[i] : "slept 1 ms", `call ${i}`);
      equal(gw.stats.sent, n, "one message per call");
    });
    await withClient(ctx, ctx.urls.peer, {}, async (gw, events) => {
      equal(await gw.call("Stray.replies"), "mine", "the call's own reply after the strays");
      const strays = events.filter((e) => e.type === "unknownReply");
      equal(strays.map((s) => s.id), [987654, "text id", undefined], "strays reported with their ids");
      equal(strays[2].data, "this is no JSON", "an unreadable reply reported with its text");
      equal(gw.stats.unknownReplies, 3, "strays counted");
      equal(gw.state, "open", "still open");
    });
  },

  async "timeout and meta: sent in the body as the gateway reads them (scripted peer)"(ctx) {
    const sent = async (gw, ...args) => JSON.parse(await gw.call("Body.echo", ...args));
    await withClient(ctx, ctx.urls.peer, {}, async (gw) => {
      equal(await sent(gw, ["x"]), { method: "Body.echo", params: ["x"] }, "no options: the body as before");
      equal(await sent(gw, [], { timeout: 0, meta: {} }), { method: "Body.echo", params: [] }, "timeout 0, empty meta: neither sent");
      equal(await sent(gw, ["x"], { timeout: 1500 }), { method: "Body.echo", params: ["x"], timeout: 1500 }, "the call's timeout");
      equal((await sent(gw, [], { timeout: 1500.2 })).timeout, 1501, "whole ms, rounded up");
      equal(await sent(gw, [], { meta: { "x-request-id": "r-17", authorization: "Bearer t" } }), { method: "Body.echo", params: [], meta: { "x-request-id": "r-17", authorization: "Bearer t" } }, "meta");
      for (const meta of [null, "a=b", ["a"], { a: 1 }, { a: null }, { a: { b: "c" } }]) {
        await rejects(gw.call("Body.echo", [], { meta }), TypeError, `meta ${JSON.stringify(meta)}`);
      }
    });
    await withClient(ctx, ctx.urls.peer, { timeout: 2000 }, async (gw) => {
      equal((await sent(gw)).timeout, 2000, "the client's default timeout");
      equal((await sent(gw, [], { timeout: 500 })).timeout, 500, "the call's own wins");
      equal("timeout" in (await sent(gw, [], { timeout: 0 })), false, "0: none, not sent");
    });
    // The real gateway takes both (no name listed: meta is ignored) and answers as before.
    await withClient(ctx, ctx.urls.text, { timeout: 5000 }, async (gw) => {
      equal(await gw.call("Echo.say", ["with", "both"], { meta: { "x-request-id": "r-1" } }), "with both", "a real gateway");
    });
  },

  async "params must be texts, method a text: rejected before sending"(ctx) {
    await withClient(ctx, ctx.urls.text, {}, async (gw) => {
      // eslint-disable-next-line no-sparse-arrays
      for (const params of [[1], ["a", null], "ab", { 0: "a" }, [["a"]], [undefined], [, "a"], null]) {
        await rejects(gw.call("Echo.say", params), TypeError, `params ${JSON.stringify(params)}`);
      }
      await rejects(gw.call(7, []), TypeError, "method 7");
      equal(gw.stats.sent, 0, "nothing sent");
      equal(await gw.call("Echo.say", ["fine"]), "fine", "a good call after them");
    });
  },

  async "size limit: an envelope over maxMessageSize rejects at once, one at the limit goes"(ctx) {
    await withClient(ctx, ctx.urls.text, {}, async (gw, events) => {
      const overhead = JSON.stringify({ protocol: "jsonrpc", id: 1, body: { method: "Echo.say", params: [""] } }).length;
      // Ids 1 and 2 have one digit, like the one counted above.
      const atLimit = "a".repeat(1024 - overhead);
      equal((await gw.call("Echo.say", [atLimit])).length, atLimit.length, "1024 bytes: sent and answered");
      const e = await rejects(gw.call("Echo.say", [atLimit + "b"]), ctx.lib.MessageTooLargeError, "1025 bytes");
      equal([e.size, e.limit], [1025, 1024], "size and limit");
      // Bytes count, not characters: 342 three-byte characters are 1026 bytes.
      await rejects(gw.call("Echo.say", ["✓".repeat(342)]), ctx.lib.MessageTooLargeError, "multi-byte text");
      equal(gw.stats.sent, 1, "the big ones were not sent");
      equal(await gw.call("Echo.say", ["ok"]), "ok", "connection kept");
      check(!events.some((ev) => ev.type === "close"), "no drop");
    });
  },

  async "per-call timeout: TimeoutError, the late reply dropped and counted"(ctx) {
    // The gateway ends the call at the timeout the client sent, about when the client's own
    // timer fires: TimeoutError either way, and the next call is answered.
    await withClient(ctx, ctx.urls.text, {}, async (gw) => {
      const slow = gw.call("Clock.sleep", ["1000"], { timeout: 150 });
      const next = gw.call("Echo.say", ["after"]);  // waits behind the slow call at the gateway
      await rejects(slow, ctx.lib.TimeoutError, "slow call");
      equal(await next, "after", "the next call's own reply");
      equal(gw.stats.unknownReplies, 0, "late, not unknown");
    });
    // A reply after the timeout, from a peer that enforces none: dropped and counted.
    await withClient(ctx, ctx.urls.peer, {}, async (gw) => {
      await rejects(gw.call("Slow.reply", [], { timeout: 100 }), ctx.lib.TimeoutError, "slow reply");
      equal(gw.stats.lateReplies, 0, "timed out before its reply came");
      await until(() => gw.stats.lateReplies === 1, WAIT, "the late reply counted");
      equal(gw.stats.unknownReplies, 0, "late, not unknown");
    });
    await withClient(ctx, ctx.urls.text, {}, async (gw) => {
      // The client-wide default applies too.
      gw.options.timeout = 100;
      await rejects(gw.call("Clock.sleep", ["800"]), ctx.lib.TimeoutError, "default timeout");
      equal(await gw.call("Clock.sleep", ["1"], { timeout: 0 }), "slept 1 ms", "timeout 0: none");
    });
  },

  async "queueing while connecting: calls wait, then go; the wait is bounded"(ctx) {
    await ctx.control("kill");
    try {
      await withClient(ctx, ctx.urls.restartable, { initialDelay: 50, maxDelay: 200 }, async (gw, events) => {
        const calls = ["a", "b", "c"].map((w) => gw.call("Echo.say", [w]));
        await until(() => events.some((e) => e.type === "reconnecting"), WAIT, "a failed first attempt");
        check(gw.state !== "open", "not open yet");
        await ctx.control("start");
        equal(await Promise.all(calls), ["a", "b", "c"], "queued calls answered in order");
        const r = events.find((e) => e.type === "reconnecting");
        check(r.attempt >= 1 && r.delay >= 0 && r.delay <= 200, `reconnecting event ${JSON.stringify(r)}`);
        check(events.some((e) => e.type === "open"), "open event");
      });
    } finally {
      await ctx.control("start").catch(() => {});
    }
    await withClient(ctx, ctx.urls.dead, { queueTimeout: 200, queueLimit: 2, initialDelay: 50 }, async (gw) => {
      const a = gw.call("Echo.say", ["a"]);
      const b = gw.call("Echo.say", ["b"]);
      await rejects(gw.call("Echo.say", ["c"]), ctx.lib.QueueFullError, "third call over queueLimit 2");
      await rejects(a, ctx.lib.TimeoutError, "queued past queueTimeout");
      await rejects(b, ctx.lib.TimeoutError, "queued past queueTimeout");
    });
  },

  async "gateway killed: calls in flight reject with ConnectionLostError, then it reconnects"(ctx) {
    await withClient(ctx, ctx.urls.restartable, { initialDelay: 50, maxDelay: 400 }, async (gw, events) => {
      equal(await gw.call("Echo.say", ["before"]), "before", "before the kill");
      // Both sent; the second waits behind the sleep at the gateway.
      const inflight = rejects(gw.call("Clock.sleep", ["10000"]), ctx.lib.ConnectionLostError, "the slow call");
      const behind = rejects(gw.call("Echo.say", ["behind"]), ctx.lib.ConnectionLostError, "the call behind it");
      await sleep(200);
      await ctx.control("kill");
      await inflight;
      await behind;
      const close = events.find((e) => e.type === "close");
      check(close && close.reconnect === true && close.code !== 1000, `close event ${JSON.stringify(close)}`);
      const queued = gw.call("Echo.say", ["queued while down"]);
      await until(() => events.filter((e) => e.type === "reconnecting").length >= 2, WAIT, "reconnect attempts");
      const attempts = events.filter((e) => e.type === "reconnecting").map((e) => e.attempt);
      equal(attempts.slice(0, 2), [1, 2], "attempts counted");
      await ctx.control("start");
      equal(await queued, "queued while down", "a call made while down");
      equal(await gw.call("Echo.say", ["after"]), "after", "after the restart");
      equal(gw.stats.resent, 0, "nothing re-sent by default");
      const states = events.filter((e) => e.type === "state").map((e) => e.state);
      check(states.includes("reconnecting") && states.at(-1) === "open", `states ${states}`);
    });
  },

  async "gateway killed, resend: calls in flight are sent again and complete once"(ctx) {
    await withClient(ctx, ctx.urls.restartable, { resend: true, initialDelay: 50, maxDelay: 400 }, async (gw) => {
      const inflight = gw.call("Clock.sleep", ["3000"]);
      const behind = ["x", "y", "z"].map((w) => gw.call("Echo.say", [w]));
      const optOut = rejects(gw.call("Clock.sleep", ["3000"], { resend: false }), ctx.lib.ConnectionLostError, "resend: false for one call");
      await sleep(200);
      await ctx.control("kill");
      await optOut;
      await sleep(300);
      await ctx.control("start");
      equal(await inflight, "slept 3000 ms", "the slow call, re-sent");
      equal(await Promise.all(behind), ["x", "y", "z"], "the calls behind it, re-sent in order");
      equal(gw.stats.resent, 4, "four calls re-sent");
      await sleep(300);
      equal(gw.stats.unknownReplies + gw.stats.lateReplies, 0, "no second outcome");
    });
  },

  async "gateway gone, resend: a call to re-send waits at most queueTimeout"(ctx) {
    try {
      await withClient(ctx, ctx.urls.restartable, { resend: true, queueTimeout: 300, initialDelay: 50, maxDelay: 100 }, async (gw) => {
        const pending = rejects(gw.call("Clock.sleep", ["10000"]), ctx.lib.TimeoutError, "the call to re-send");
        await sleep(200);
        await ctx.control("kill");
        const e = await pending;
        check(/not connected within 300 ms/.test(e.message), e.message);
        equal(gw.stats.resent, 1, "it was to be re-sent");
      });
    } finally {
      await ctx.control("start");
    }
  },

  async "close(): open calls reject, no reconnect, later calls reject"(ctx) {
    const gw = new ctx.lib.GatewayClient(ctx.urls.text, { WebSocket: ctx.WebSocket });
    const events = [];
    gw.on("close", (e) => events.push(e));
    gw.on("reconnecting", (e) => events.push(e));
    equal(await gw.call("Echo.say", ["x"]), "x", "first call");
    const open = gw.call("Clock.sleep", ["2000"]);
    gw.close();
    await rejects(open, ctx.lib.ClientClosedError, "the call in flight");
    await rejects(gw.call("Echo.say", ["y"]), ctx.lib.ClientClosedError, "a call after close");
    equal(gw.state, "closed", "state");
    await sleep(400);
    equal(events.map((e) => e.code ?? "reconnecting"), [1000], "one close event, no reconnect");
    gw.close();  // twice is harmless
  },
};
