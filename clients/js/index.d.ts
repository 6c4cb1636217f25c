// Types of the GatewayClient module (index.js).

export type ClientState = "connecting" | "open" | "reconnecting" | "closed";

export interface ClientOptions {
  /** WebSocket constructor; default: the global WebSocket (in Node 20 pass `ws`). */
  WebSocket?: unknown;
  /** Largest envelope in bytes the gateway accepts (its websocket.MaxMessageSize). Default 1024. */
  maxMessageSize?: number;
  /** Send calls in flight again after a reconnect instead of rejecting them. Default false. */
  resend?: boolean;
  /** Default per-call timeout in ms; 0: none. Default 0. */
  timeout?: number;
  /** How many calls may wait for a connection. Default 1000. */
  queueLimit?: number;
  /** How long (ms) a call (a new one, or one to be re-sent) may wait for a connection; 0: no bound. Default 10000. */
  queueTimeout?: number;
  /** How long (ms) an opening handshake may take. Default 10000. */
  connectTimeout?: number;
  /** Reconnect after a drop. Default true. */
  reconnect?: boolean;
  /** First reconnect delay in ms. Default 250. */
  initialDelay?: number;
  /** Largest reconnect delay in ms. Default 10000. */
  maxDelay?: number;
  /** Delay growth per failed attempt. Default 2. */
  factor?: number;
  /** Fraction of each delay drawn at random (0..1). Default 0.5. */
  jitter?: number;
  /** Consecutive reconnect attempts before giving up. Default Infinity. */
  maxAttempts?: number;
}

export interface CallOptions {
  /**
   * ms until the call rejects with TimeoutError; 0: none. Default: the client's `timeout`.
   * When above 0 it is sent as the body's `"timeout"` (whole ms, rounded up): the gateway ends
   * the backend call by then too.
   */
  timeout?: number;
  /**
   * Metadata for the backend, sent as the body's `"meta"`: the gateway passes on the names its
   * `gRpc.ForwardCallMeta` lists and drops the others. Values: printable ASCII, no space at
   * either end (the gateway answers -32600 otherwise). Not an object of texts: TypeError.
   */
  meta?: Record<string, string>;
  /** Overrides the client's `resend` for this call. */
  resend?: boolean;
}

export interface StatusDetail {
  typeUrl: string;
  /** The detail's bytes, decoded from base64. */
  value: Uint8Array;
}

export interface GrpcStatus {
  code: number;
  /** The status code's name: "NotFound", "Unavailable", ... or "Code(N)". */
  name: string;
  message: string;
  details: StatusDetail[];
}

export interface ClientStats {
  sent: number;
  resent: number;
  lateReplies: number;
  unknownReplies: number;
  reconnects: number;
}

export interface ClientEvents {
  open: { url: string };
  close: { code: number; reason: string; reconnect: boolean };
  reconnecting: { attempt: number; delay: number };
  state: { state: ClientState; previous: ClientState };
  unknownReply: { id: unknown; data: string };
}

export class GatewayClient {
  constructor(url: string, options?: ClientOptions);
  readonly url: string;
  /** The options in force, defaults filled in; changes apply to later calls and attempts. */
  options: Required<ClientOptions>;
  readonly state: ClientState;
  readonly stats: ClientStats;
  /** Resolves to the result text ("" for an empty result). */
  call(method: string, params?: string[], options?: CallOptions): Promise<string>;
  close(code?: number, reason?: string): void;
  on<K extends keyof ClientEvents>(type: K, fn: (ev: ClientEvents[K]) => void): () => void;
  off<K extends keyof ClientEvents>(type: K, fn: (ev: ClientEvents[K]) => void): void;
}

export class GatewayError extends Error {
  constructor(code: number, message: string, data?: unknown);
  /** -32700, -32600, -32603 or -32000. */
  readonly code: number;
  readonly data: unknown;
  /** The backend's gRPC status, for code -32000. */
  readonly status: GrpcStatus | undefined;
}
export class ConnectionLostError extends Error {}
export class TimeoutError extends Error {}
export class MessageTooLargeError extends Error {
  readonly size: number;
  readonly limit: number;
}
export class QueueFullError extends Error {}
export class ClientClosedError extends Error {}
export function statusName(code: number): string;
