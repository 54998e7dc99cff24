// Types of notify-relay.js.

export interface RelayRecord {
  _id: string;
  details: string;
  mainuid: string;
  targetid: string;
  isreded: boolean;
  createdAt: string;
  user: { name: string; avatar: string };
}

export interface Options {
  baseMs: number;
  capMs: number;
  livedMs: number;
  drainMs: number;
  heartbeatMs: number;
  heartbeatTimeoutMs: number;
}

export type CloseKind =
  | "handshake-failed" | "draining" | "token-expired" | "replaced" | "policy" | "too-big" | "lost" | "no-token";

export type State =
  | { state: "connecting"; attempt: number }
  | { state: "open" }
  | { state: "closed"; code: number; reason: string; kind: CloseKind; retryInMs: number }
  | { state: "stopped"; kind: CloseKind | "closed-by-app"; code?: number; reason?: string }
  | { state: "unreadable"; data: unknown };

export interface ConnectOptions extends Partial<Options> {
  url: string;
  userId: string;
  token?: string | (() => string | Promise<string>);
  onRecord?: (record: RelayRecord) => void;
  onState?: (state: State) => void;
  random?: () => number;
  WebSocket?: typeof WebSocket;
}

export interface Handle {
  close(): void;
  send(record: Partial<RelayRecord>): boolean;
}

export const defaults: Readonly<Options>;
export function backoffDelay(attempt: number, options?: Options, random?: () => number): number;
export function closeAction(code: number, reason: string, opened: boolean):
  { kind: CloseKind; retry: "backoff" | "soon" | "now" | "never"; newToken: boolean };
export function connect(options: ConnectOptions): Handle;
