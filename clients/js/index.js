// GatewayClient: calls through a Kavrilon Gateway over one WebSocket, for browsers and Node.
//
// Makes its own ids and pairs replies by id, queues calls while connecting,
// reconnects with exponential backoff and jitter, and gives every call exactly
// one outcome: its result text, or a rejection with one of the error classes
// below. No dependencies; in Node without a global WebSocket pass one in (`ws`).

/** @typedef {"connecting" | "open" | "reconnecting" | "closed"} ClientState */

/**
 * @typedef {object} ClientOptions
 * @property {any} [WebSocket] WebSocket constructor (default: the global one)
 * @property {number} [maxMessageSize] largest envelope in bytes the gateway takes (default 1024)
 * @property {boolean} [resend] send calls in flight again after a reconnect (default false)
 * @property {number} [timeout] default per-call timeout in ms; 0: none (default 0)
 * @property {number} [queueLimit] calls that may wait for a connection (default 1000)
 * @property {number} [queueTimeout] ms a call may wait for a connection (default 10000)
 * @property {number} [connectTimeout] ms an opening handshake may take (default 10000)
 * @property {boolean} [reconnect] reconnect after a drop (default true)
 * @property {number} [initialDelay] first reconnect delay in ms (default 250)
 * @property {number} [maxDelay] largest reconnect delay in ms (default 10000)
 * @property {number} [factor] delay growth per attempt (default 2)
 * @property {number} [jitter] fraction of the delay drawn at random, 0..1 (default 0.5)
 * @property {number} [maxAttempts] reconnect attempts before giving up (default Infinity)
 */

/**
 * @typedef {object} CallOptions
 * @property {number} [timeout] ms until the call rejects with TimeoutError; 0: none. Sent as
 *   the body's "timeout" (whole ms, rounded up), so that the backend stops when the caller
 *   gives up
 * @property {Object<string, string>} [meta] metadata for the backend, sent as the body's "meta"
 *   (the gateway passes on the names its gRpc.ForwardCallMeta lists)
 * @property {boolean} [resend] overrides the client's `resend` for this call
 */

/** Whether an error reply is the gateway's own end of a call at its deadline. */
function isDeadlineReply(e) {
  return Number(e.code) === -32000 && e.data?.code === 4 && e.data?.message === "deadline exceeded";
}

/** gRPC status code names, by number. */
const STATUS_NAMES = [
  "OK", "Canceled", "Unknown", "InvalidArgument", "DeadlineExceeded", "NotFound",
  "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",
  "OutOfRange", "Unimplemented", "Internal", "Unavailable", "DataLoss", "Unauthenticated",
];

/** @param {number} code @returns {string} */
export function statusName(code) {
  return Number.isInteger(code) && code >= 0 && code < STATUS_NAMES.length
    ? STATUS_NAMES[code]
    : `Code(${code})`;
}

/** An error reply from the gateway. */
export class GatewayError extends Error {
  /**
   * @param {number} code -32700, -32600, -32603 or -32000
   * @param {string} message
   * @param {any} [data] the reply's "data", as sent
   */
  constructor(code, message, data) {
    super(message);
    this.name = "GatewayError";
    /** @type {number} */
    this.code = code;
    /** @type {any} */
    this.data = data;
    /**
     * The backend's gRPC status, for -32000; otherwise undefined.
     * @type {{code: number, name: string, message: string,
     *         details: {typeUrl: string, value: Uint8Array}[]} | undefined}
     */
    this.status = code === -32000 ? decodeStatus(data) : undefined;
  }
}

/** The connection dropped while the call was in flight (sent, no reply yet). */
export class ConnectionLostError extends Error {
  constructor(message = "connection lost before the reply") {
    super(message);
    this.name = "ConnectionLostError";
  }
}

/** The call's timeout passed, waiting for a connection or for the reply. */
export class TimeoutError extends Error {
  constructor(message) {
    super(message);
    this.name = "TimeoutError";
  }
}

/** The envelope is larger than `maxMessageSize`; nothing was sent. */
export class MessageTooLargeError extends Error {
  /** @param {number} size @param {number} limit */
  constructor(size, limit) {
    super(`envelope of ${size} bytes exceeds maxMessageSize ${limit}`);
    this.name = "MessageTooLargeError";
    this.size = size;
    this.limit = limit;
  }
}

/** Too many calls wait for a connection already (`queueLimit`); nothing was sent. */
export class QueueFullError extends Error {
  /** @param {number} limit */
  constructor(limit) {
    super(`not connected, and ${limit} calls wait already`);
    this.name = "QueueFullError";
  }
}

/** The client is closed: close() was called, or it gave up reconnecting. */
export class ClientClosedError extends Error {
  constructor(message = "client closed") {
    super(message);
    this.name = "ClientClosedError";
  }
}

/** @param {string} b64 @returns {Uint8Array} */
function fromBase64(b64) {
  const bin = atob(b64);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

/** @param {any} data */
function decodeStatus(data) {
  const d = data && typeof data === "object" ? data : {};
  const code = typeof d.code === "number" ? d.code : 0;
  const details = Array.isArray(d.details)
    ? d.details.map((e) => ({
        typeUrl: typeof e?.type_url === "string" ? e.type_url : "",
        value: typeof e?.value === "string" ? fromBase64(e.value) : new Uint8Array(0),
      }))
    : [];
  return { code, name: statusName(code), message: typeof d.message === "string" ? d.message : "", details };
}

const encoder = new TextEncoder();
const decoder = new TextDecoder();

const DEFAULTS = {
  maxMessageSize: 1024,
  resend: false,
  timeout: 0,
  queueLimit: 1000,
  queueTimeout: 10000,
  connectTimeout: 10000,
  reconnect: true,
  initialDelay: 250,
  maxDelay: 10000,
  factor: 2,
  jitter: 0.5,
  maxAttempts: Infinity,
};

const OPEN = 1;

/**
 * One call, from call() until its one outcome.
 * @typedef {object} Call
 * @property {number} id
 * @property {string} text the envelope
 * @property {boolean} resend
 * @property {(v: string) => void} resolve
 * @property {(e: Error) => void} reject
 * @property {any} timer the call's own timeout, if any
 * @property {number} timeout the timeout in ms sent with the call as its "timeout"; 0: none
 * @property {any} queueTimer the bound on waiting for a connection, while queued
 * @property {boolean} done
 */

export class GatewayClient {
  /**
   * @param {string} url ws:// or wss:// address of the gateway's /rpc
   * @param {ClientOptions} [options]
   */
  constructor(url, options = {}) {
    this.url = url;
    /** @type {Required<ClientOptions>} */
    this.options = { ...DEFAULTS, ...options };
    const WS = options.WebSocket ?? globalThis.WebSocket;
    if (typeof WS !== "function") {
      throw new TypeError("no WebSocket implementation: pass options.WebSocket (for instance the ws package)");
    }
    this._WS = WS;
    /** @type {ClientState} */
    this._state = "connecting";
    this._nextId = 1;
    /** @type {Map<number, Call>} sent, waiting for the reply */
    this._inflight = new Map();
    /** @type {Call[]} waiting for an open connection, in id order */
    this._queue = [];
    /** ids of calls that timed out on the current connection: their replies are late, not unknown */
    this._expired = new Set();
    this._listeners = new Map();
    this._attempt = 0;
    this._socket = null;
    this._retryTimer = null;
    this._connectTimer = null;
    /** Counters, for monitoring and tests. */
    this.stats = { sent: 0, resent: 0, lateReplies: 0, unknownReplies: 0, reconnects: 0 };
    this._connect();
  }

  /** @returns {ClientState} */
  get state() {
    return this._state;
  }

  /**
   * Listens for "open" {url}, "close" {code, reason, reconnect}, "reconnecting"
   * {attempt, delay}, "state" {state, previous} or "unknownReply" {id, data}.
   * @param {string} type @param {(ev: any) => void} fn
   * @returns {() => void} removes the listener
   */
  on(type, fn) {
    if (!this._listeners.has(type)) this._listeners.set(type, new Set());
    this._listeners.get(type).add(fn);
    return () => this.off(type, fn);
  }

  /** @param {string} type @param {(ev: any) => void} fn */
  off(type, fn) {
    this._listeners.get(type)?.delete(fn);
  }

  /**
   * Calls Target.method with texts as params.
   * @param {string} method
   * @param {string[]} [params]
   * @param {CallOptions} [options]
   * @returns {Promise<string>} the result text ("" for an empty result)
   */
  call(method, params = [], options = {}) {
    return new Promise((resolve, reject) => {
      if (typeof method !== "string") {
        throw new TypeError("method must be a text");
      }
      if (!isTexts(params)) {
        throw new TypeError("params must be a list of texts");
      }
      const meta = options.meta;
      if (meta !== undefined && !isTextMap(meta)) {
        throw new TypeError("meta must be an object of texts");
      }
      if (this._state === "closed") {
        throw new ClientClosedError();
      }
      const timeout = options.timeout ?? this.options.timeout;
      const body = { method, params };
      if (meta !== undefined && Object.keys(meta).length > 0) body.meta = meta;
      if (timeout > 0 && Number.isFinite(timeout)) body.timeout = Math.ceil(timeout);
      const id = this._nextId++;
      const text = JSON.stringify({ protocol: "jsonrpc", id, body });
      const size = encoder.encode(text).length;
      if (size > this.options.maxMessageSize) {
        throw new MessageTooLargeError(size, this.options.maxMessageSize);
      }
      /** @type {Call} */
      const call = {
        id,
        text,
        resend: options.resend ?? this.options.resend,
        resolve,
        reject,
        timeout: body.timeout ?? 0,
        timer: null,
        queueTimer: null,
        done: false,
      };
      if (timeout > 0) {
        call.timer = setTimeout(() => this._expire(call, timeout), timeout);
      }
      if (this._isOpen()) {
        this._send(call);
      } else if (this._queue.length >= this.options.queueLimit) {
        this._settle(call, new QueueFullError(this.options.queueLimit));
      } else {
        this._enqueue(call);
      }
    });
  }

  /**
   * Closes the connection for good: no reconnect; calls not yet answered reject
   * with ClientClosedError.
   * @param {number} [code] @param {string} [reason]
   */
  close(code = 1000, reason = "") {
    if (this._state === "closed") return;
    clearTimeout(this._retryTimer);
    clearTimeout(this._connectTimer);
    const socket = this._socket;
    this._socket = null;
    this._setState("closed");
    const open = [...this._inflight.values(), ...this._queue];
    this._inflight.clear();
    this._queue = [];
    for (const c of open) this._settle(c, new ClientClosedError());
    if (!socket) {
      this._emit("close", { code, reason, reconnect: false });
      return;
    }
    // The closing handshake finishes in the background: the gateway reads the close frame
    // only after its answer to the call it is handling.
    detach(socket);
    try {
      socket.close(code, reason);
    } catch {
      socket.close();
    }
    this._emit("close", { code, reason, reconnect: false });
  }

  // --- the connection

  _isOpen() {
    return this._state === "open" && this._socket !== null && this._socket.readyState === OPEN;
  }

  _connect() {
    let socket;
    try {
      socket = new this._WS(this.url);
    } catch (e) {
      // A malformed URL: nothing to retry.
      this._fail(e instanceof Error ? e : new Error(String(e)));
      return;
    }
    this._socket = socket;
    socket.binaryType = "arraybuffer";
    this._connectTimer = setTimeout(() => {
      // The handshake hangs: drop it and go the reconnect way.
      if (this._socket === socket && socket.readyState !== OPEN) this._dropped(socket, 1006, "opening handshake timed out");
    }, this.options.connectTimeout);
    socket.onopen = () => {
      if (this._socket !== socket) return;
      clearTimeout(this._connectTimer);
      this._attempt = 0;
      this._expired.clear();
      this._setState("open");
      this._emit("open", { url: this.url });
      const queued = this._queue;
      this._queue = [];
      for (const c of queued) {
        clearTimeout(c.queueTimer);
        c.queueTimer = null;
        if (!c.done) this._send(c);
      }
    };
    socket.onmessage = (ev) => {
      if (this._socket === socket) this._onMessage(ev.data);
    };
    socket.onerror = () => {};  // a close event follows; it tells what happened
    socket.onclose = (ev) => this._dropped(socket, ev?.code ?? 1006, ev?.reason ?? "");
  }

  /** The socket closed or failed, not through close(). */
  _dropped(socket, code, reason) {
    if (this._socket !== socket) return;
    clearTimeout(this._connectTimer);
    this._socket = null;
    detach(socket);
    try {
      socket.close();
    } catch {}
    const willRetry = this.options.reconnect && this._attempt < this.options.maxAttempts;
    this._emit("close", { code, reason, reconnect: willRetry });
    // Calls in flight: their replies cannot come any more.
    const lost = [...this._inflight.values()].sort((a, b) => a.id - b.id);
    this._inflight.clear();
    this._expired.clear();
    const again = [];
    for (const c of lost) {
      if (c.resend && willRetry) again.push(c);
      else this._settle(c, new ConnectionLostError(`connection lost before the reply (close ${code}${reason ? " " + reason : ""})`));
    }
    if (!willRetry) {
      this._fail(new ConnectionLostError(`connection lost (close ${code}), not reconnecting`));
      return;
    }
    this.stats.resent += again.length;
    // Re-sent calls go first, in the order they were made, and wait with the same bound as
    // new calls.
    for (const c of again) this._bound(c);
    this._queue = [...again, ...this._queue];
    this._attempt++;
    const o = this.options;
    const base = Math.min(o.maxDelay, o.initialDelay * Math.pow(o.factor, this._attempt - 1));
    const delay = Math.max(0, Math.round(base * (1 - o.jitter * Math.random())));
    this._setState("reconnecting");
    this._emit("reconnecting", { attempt: this._attempt, delay });
    this._retryTimer = setTimeout(() => {
      if (this._state !== "reconnecting") return;
      this.stats.reconnects++;
      this._setState("connecting");
      this._connect();
    }, delay);
  }

  /** No connection any more and none to come: every open call rejects. */
  _fail(err) {
    this._socket = null;
    this._setState("closed");
    const open = [...this._inflight.values(), ...this._queue];
    this._inflight.clear();
    this._queue = [];
    for (const c of open) this._settle(c, err);
  }

  // --- calls

  _enqueue(call) {
    this._queue.push(call);
    this._bound(call);
  }

  /** A queued call waits for a connection at most queueTimeout ms. */
  _bound(call) {
    const bound = this.options.queueTimeout;
    if (bound > 0) {
      call.queueTimer = setTimeout(() => {
        const i = this._queue.indexOf(call);
        if (i < 0) return;
        this._queue.splice(i, 1);
        this._settle(call, new TimeoutError(`not connected within ${bound} ms`));
      }, bound);
    }
  }

  _send(call) {
    this._inflight.set(call.id, call);
    this.stats.sent++;
    try {
      this._socket.send(call.text);
    } catch {
      // The socket is closing; its close event settles or re-queues the call.
    }
  }

  _expire(call, timeout) {
    if (call.done) return;
    if (this._inflight.delete(call.id)) {
      this._expired.add(call.id);
    } else {
      const i = this._queue.indexOf(call);
      if (i >= 0) this._queue.splice(i, 1);
    }
    this._settle(call, new TimeoutError(`no reply within ${timeout} ms`));
  }

  /** @param {Call} call @param {Error | null} err @param {string} [result] */
  _settle(call, err, result) {
    if (call.done) return;
    call.done = true;
    clearTimeout(call.timer);
    clearTimeout(call.queueTimer);
    if (err) call.reject(err);
    else call.resolve(result);
  }

  _onMessage(data) {
    let text;
    if (typeof data === "string") text = data;
    else if (data instanceof ArrayBuffer) text = decoder.decode(new Uint8Array(data));
    else if (ArrayBuffer.isView(data)) text = decoder.decode(data);
    else if (Array.isArray(data)) text = data.map((b) => decoder.decode(b, { stream: true })).join("") + decoder.decode();
    else text = String(data);
    let env;
    try {
      env = JSON.parse(text);
    } catch {
      this.stats.unknownReplies++;
      this._emit("unknownReply", { id: undefined, data: text });
      return;
    }
    const id = env && typeof env === "object" ? env.id : undefined;
    const call = typeof id === "number" ? this._inflight.get(id) : undefined;
    if (!call) {
      if (typeof id === "number" && this._expired.delete(id)) {
        this.stats.lateReplies++;
      } else {
        this.stats.unknownReplies++;
        this._emit("unknownReply", { id, data: text });
      }
      return;
    }
    this._inflight.delete(id);
    if (env.error) {
      const e = env.error;
      // The gateway ended the call at the deadline this client sent: the call's own
      // timeout, whichever timer came first.
      if (call.timeout > 0 && isDeadlineReply(e)) {
        this._settle(call, new TimeoutError(`no reply within ${call.timeout} ms`));
        return;
      }
      this._settle(call, new GatewayError(Number(e.code), String(e.message ?? ""), e.data));
      return;
    }
    const result = env.body && typeof env.body.result === "string" ? env.body.result : "";
    this._settle(call, null, result);
  }

  // --- events

  /** @param {ClientState} state */
  _setState(state) {
    if (state === this._state) return;
    const previous = this._state;
    this._state = state;
    this._emit("state", { state, previous });
  }

  _emit(type, ev) {
    const fns = this._listeners.get(type);
    if (!fns) return;
    for (const fn of [...fns]) {
      try {
        fn(ev);
      } catch (e) {
        // A listener's fault must not stop the client.
        console.error(`GatewayClient: "${type}" listener failed:`, e);
      }
    }
  }
}

/** A list of texts, holes counted as not texts. */
function isTexts(params) {
  if (!Array.isArray(params)) return false;
  for (let i = 0; i < params.length; i++) if (typeof params[i] !== "string") return false;
  return true;
}

function isTextMap(meta) {
  if (meta === null || typeof meta !== "object" || Array.isArray(meta)) return false;
  for (const v of Object.values(meta)) if (typeof v !== "string") return false;
  return true;
}

function detach(socket) {
  socket.onopen = socket.onmessage = socket.onclose = null;
  socket.onerror = () => {};
}
