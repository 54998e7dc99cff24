// notify-relay browser client: holds one WebSocket to /ws/<userId> open,
// hands each record to the app as an object, and reconnects after any close
// or network loss with full-jitter exponential back-off, acting on the
// relay's close codes as they mean. No dependencies, no build step.

export const defaults = Object.freeze({
  baseMs: 500,            // first back-off ceiling
  capMs: 30000,           // largest back-off ceiling
  livedMs: 10000,         // a connection open this long resets the back-off
  drainMs: 1000,          // ceiling of the wait after a drain (1001)
  heartbeatMs: 0,         // 0: no heartbeat; else a record sent this often...
  heartbeatTimeoutMs: 10000,  // ...whose echo must be back within this
});

// The wait before attempt `attempt` (0 for the first retry): uniform in
// [0, min(cap, base * 2^attempt)) ("full jitter").
export function backoffDelay(attempt, options = defaults, random = Math.random) {
  const ceiling = Math.min(options.capMs, options.baseMs * 2 ** Math.min(attempt, 30));
  return Math.floor(random() * ceiling);
}

// What a close of the socket means for the next attempt.
//   opened: whether the socket had opened (a close before it is a refused or
//   failed handshake: the browser hides a 401 or 403 behind code 1006).
// kind: a name for the app; retry: "backoff" | "soon" | "now" | "never";
// newToken: ask the token function again before the next attempt.
export function closeAction(code, reason, opened) {
  if (!opened) return { kind: "handshake-failed", retry: "backoff", newToken: true };
  if (code === 1001) return { kind: "draining", retry: "soon", newToken: false };
  if (code === 1008 && reason === "token expired") return { kind: "token-expired", retry: "now", newToken: true };
  if (code === 1008 && reason === "too many connections for this user")
    return { kind: "replaced", retry: "never", newToken: false };
  if (code === 1008) return { kind: "policy", retry: "backoff", newToken: true };
  if (code === 1009) return { kind: "too-big", retry: "never", newToken: false };
  return { kind: "lost", retry: "backoff", newToken: false };
}

const HEARTBEAT_PREFIX = "notify-relay-heartbeat-";

// connect({url, userId, token, onRecord, onState, ...options}) -> handle
//   url: the relay's base, "wss://host" or "ws://host:8088"
//   token: optional; a string, or a function returning a string or a
//     Promise of one (asked again after a refused handshake or a token's end)
//   onRecord(record): each record, parsed
//   onState({state, ...}): "connecting" {attempt}, "open", "closed" {code,
//     reason, kind, retryInMs}, "stopped" {kind}, "unreadable" {data}
// handle.close() ends it for good; handle.send(record) sends a record (the
// relay echoes it).
export function connect({ url, userId, token, onRecord = () => {}, onState = () => {}, ...rest }) {
  const options = { ...defaults, ...rest };
  const random = rest.random || Math.random;
  const WebSocketImpl = rest.WebSocket || globalThis.WebSocket;
  // Timers and time (a test hands in a clock of its own).
  const clock = rest.clock || {
    setTimeout: (f, ms) => setTimeout(f, ms),
    clearTimeout: (t) => clearTimeout(t),
    setInterval: (f, ms) => setInterval(f, ms),
    clearInterval: (t) => clearInterval(t),
    now: () => Date.now(),
  };
  const target = url.replace(/\/+$/, "") + "/ws/" + encodeURIComponent(userId);
  let socket = null;
  let attempt = 0;
  let stopped = false;
  let timer = null;
  let cachedToken = null;
  let heartbeat = null;
  let beat = 0;

  const state = (s) => {
    try {
      onState(s);
    } catch (e) {
      clock.setTimeout(() => { throw e; }, 0);
    }
  };

  async function tokenNow(fresh) {
    if (token === undefined || token === null) return null;
    if (typeof token === "string") return token;
    if (fresh || cachedToken === null) cachedToken = await token();
    return cachedToken;
  }

  function stopHeartbeat() {
    if (heartbeat) clock.clearInterval(heartbeat.interval);
    if (heartbeat) clock.clearTimeout(heartbeat.deadline);
    heartbeat = null;
  }

  function startHeartbeat(ws) {
    if (!options.heartbeatMs) return;
    heartbeat = { interval: null, deadline: null };
    heartbeat.interval = clock.setInterval(() => {
      if (heartbeat.deadline) return;  // one outstanding at a time
      ws.send(JSON.stringify({ _id: HEARTBEAT_PREFIX + ++beat }));
      heartbeat.deadline = clock.setTimeout(() => {
        // No echo: the connection is dead though the browser has not noticed.
        dropped(ws, 1006, "heartbeat timed out", true);
      }, options.heartbeatTimeoutMs);
    }, options.heartbeatMs);
  }

  function schedule(delay, fresh) {
    clock.clearTimeout(timer);
    timer = clock.setTimeout(() => open(fresh), delay);
  }

  // The socket ended (closed, or given up by the heartbeat): let go of it
  // and plan the next attempt.
  function dropped(ws, code, reason, opened) {
    if (ws !== socket) return;
    socket = null;
    stopHeartbeat();
    ws.onopen = ws.onmessage = ws.onclose = ws.onerror = null;
    if (ws.readyState === 0 || ws.readyState === 1) ws.close();
    if (stopped) return;
    const lived = opened && clock.now() - ws.openedAt >= options.livedMs;
    if (lived) attempt = 0;
    const action = closeAction(code, reason, opened);
    if (action.retry === "never") {
      stopped = true;
      state({ state: "stopped", code, reason, kind: action.kind });
      return;
    }
    let delay;
    if (action.retry === "now") delay = 0;
    else if (action.retry === "soon") delay = Math.floor(random() * options.drainMs);
    else delay = backoffDelay(attempt++, options, random);
    state({ state: "closed", code, reason, kind: action.kind, retryInMs: delay });
    schedule(delay, action.newToken);
  }

  async function open(freshToken) {
    if (stopped) return;
    state({ state: "connecting", attempt });
    let t;
    try {
      t = await tokenNow(freshToken);
    } catch (e) {
      // The token could not be had: try again later, asking again.
      const delay = backoffDelay(attempt++, options, random);
      state({ state: "closed", code: 0, reason: String(e), kind: "no-token", retryInMs: delay });
      schedule(delay, true);
      return;
    }
    if (stopped) return;
    const ws = t === null ? new WebSocketImpl(target) : new WebSocketImpl(target, ["bearer", t]);
    socket = ws;
    let opened = false;
    ws.onopen = () => {
      opened = true;
      ws.openedAt = clock.now();
      state({ state: "open" });
      startHeartbeat(ws);
    };
    ws.onmessage = (ev) => {
      if (heartbeat && heartbeat.deadline) {
        // Anything from the relay shows the connection alive.
        clock.clearTimeout(heartbeat.deadline);
        heartbeat.deadline = null;
      }
      let record;
      try {
        record = JSON.parse(ev.data);
      } catch {
        state({ state: "unreadable", data: ev.data });
        return;
      }
      if (record && typeof record._id === "string" && record._id.startsWith(HEARTBEAT_PREFIX)) return;
      onRecord(record);
    };
    ws.onclose = (ev) => dropped(ws, ev.code, ev.reason, opened);
  }

  open(false);
  return {
    close() {
      stopped = true;
      clock.clearTimeout(timer);
      stopHeartbeat();
      if (socket) {
        const ws = socket;
        socket = null;
        ws.onopen = ws.onmessage = ws.onclose = ws.onerror = null;
        ws.close(1000);
      }
      state({ state: "stopped", kind: "closed-by-app" });
    },
    send(record) {
      if (!socket || socket.readyState !== 1) return false;
      socket.send(JSON.stringify(record));
      return true;
    },
  };
}
