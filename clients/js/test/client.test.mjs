// The client's own logic against a scripted WebSocket: the back-off
// schedule, what each close means, and the connection's life (node --test).
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { test } from "node:test";

import { backoffDelay, closeAction, connect } from "../notify-relay.js";

test("back-off: full jitter under a doubling ceiling, capped", () => {
  const o = { baseMs: 100, capMs: 1000 };
  const cases = [
    // attempt, random, delay
    [0, 0.999, 99], [1, 0.999, 199], [2, 0.999, 399], [3, 0.999, 799], [4, 0.999, 999], [40, 0.999, 999],
    [0, 0, 0], [3, 0.5, 400], [100, 0.5, 500],
  ];
  for (const [attempt, r, want] of cases) assert.equal(backoffDelay(attempt, o, () => r), want, `attempt ${attempt}`);
});

test("closes: each code as the relay means it", () => {
  const cases = [
    // code, reason, opened, kind, retry, newToken
    [1006, "", false, "handshake-failed", "backoff", true],  // a 401/403 looks like this in a browser
    [1001, "server going away", true, "draining", "soon", false],
    [1008, "token expired", true, "token-expired", "now", true],
    [1008, "too many connections for this user", true, "replaced", "never", false],
    [1008, "something else", true, "policy", "backoff", true],
    [1009, "", true, "too-big", "never", false],
    [1006, "", true, "lost", "backoff", false],
    [1000, "", true, "lost", "backoff", false],
    [1011, "", true, "lost", "backoff", false],
  ];
  for (const [code, reason, opened, kind, retry, newToken] of cases)
    assert.deepEqual(closeAction(code, reason, opened), { kind, retry, newToken }, `${code} ${reason}`);
});

// A WebSocket the test drives: opens, messages and closes on command.
function scripted() {
  const sockets = [];
  class FakeSocket {
    constructor(url, protocols) {
      this.url = url;
      this.protocols = protocols;
      this.readyState = 0;
      this.sent = [];
      sockets.push(this);
    }
    send(data) {
      this.sent.push(data);
    }
    close() {
      this.readyState = 3;
    }
    // Driven by the test:
    accept() {
      this.readyState = 1;
      this.onopen?.({});
    }
    message(data) {
      this.onmessage?.({ data });
    }
    end(code, reason = "") {
      this.readyState = 3;
      this.onclose?.({ code, reason });
    }
  }
  const open = () => sockets.filter((s) => s.readyState <= 1);
  return { FakeSocket, sockets, open };
}

const settle = () => new Promise((r) => setImmediate(r));

// Timers that move only when the test says so.
function manualClock() {
  let now = 0;
  let next = 1;
  const timers = new Map();  // id -> {at, f, every}
  const clock = {
    now: () => now,
    setTimeout: (f, ms) => (timers.set(next, { at: now + ms, f }), next++),
    setInterval: (f, ms) => (timers.set(next, { at: now + ms, f, every: ms }), next++),
    clearTimeout: (id) => timers.delete(id),
    clearInterval: (id) => timers.delete(id),
    tick(ms) {
      const end = now + ms;
      for (;;) {
        let id = null;
        for (const [k, t] of timers) if (t.at <= end && (id === null || t.at < timers.get(id).at)) id = k;
        if (id === null) break;
        const t = timers.get(id);
        now = t.at;
        if (t.every) t.at += t.every;
        else timers.delete(id);
        t.f();
      }
      now = end;
    },
  };
  return clock;
}

function start(extra = {}) {
  const ws = scripted();
  const clock = manualClock();
  const states = [];
  const records = [];
  let tokens = 0;
  const handle = connect({
    url: "ws://relay:8088/",
    userId: "ann/1",
    token: () => Promise.resolve("t" + ++tokens),
    onRecord: (r) => records.push(r),
    onState: (s) => states.push(s),
    WebSocket: ws.FakeSocket,
    clock,
    random: () => 0.5,
    baseMs: 100,
    capMs: 1000,
    livedMs: 5000,
    drainMs: 200,
    ...extra,
  });
  return { ...ws, states, records, handle, tick: clock.tick, tokens: () => tokens };
}

test("records arrive parsed; the token travels as a subprotocol; heartbeats are not records", async () => {
  {
    const c = start({ heartbeatMs: 1000, heartbeatTimeoutMs: 500 });
    await settle();
    assert.equal(c.sockets.length, 1);
    assert.equal(c.sockets[0].url, "ws://relay:8088/ws/ann%2F1");
    assert.deepEqual(c.sockets[0].protocols, ["bearer", "t1"]);
    c.sockets[0].accept();
    c.sockets[0].message('{"_id":"r1","details":"hi"}');
    c.tick(1000);
    assert.equal(c.sockets[0].sent.length, 1);
    c.sockets[0].message(c.sockets[0].sent[0]);  // the relay echoes it
    c.sockets[0].message("");  // a record the relay could not encode
    c.tick(1000);  // the next heartbeat, answered in time
    c.sockets[0].message(c.sockets[0].sent[1]);
    c.tick(900);  // both answered: nothing is overdue
    assert.deepEqual(c.records, [{ _id: "r1", details: "hi" }]);
    assert.deepEqual(c.states.map((s) => s.state), ["connecting", "open", "unreadable"]);
    c.handle.close();
  }
});

test("a handshake refused again and again backs off further each time and asks for a token each time", async () => {
  {
    const c = start();
    const delays = [];
    for (let i = 0; i < 6; i++) {
      await settle();
      assert.equal(c.sockets.length, i + 1);
      c.sockets[i].end(1006);
      const last = c.states.at(-1);
      assert.equal(last.kind, "handshake-failed");
      delays.push(last.retryInMs);
      c.tick(last.retryInMs);
    }
    assert.deepEqual(delays, [50, 100, 200, 400, 500, 500]);
    await settle();
    assert.equal(c.tokens(), 7);
    assert.ok(c.open().length <= 1);
    c.handle.close();
  }
});

test("after the relay's close codes: reconnect now with a new token, soon, after back-off, or never", async () => {
  const cases = [
    // code, reason, retryInMs (null: stopped), tokens asked by then
    [1008, "token expired", 0, 2],
    [1001, "server going away", 100, 1],
    [1006, "", 50, 1],
    [1009, "", null, 1],
    [1008, "too many connections for this user", null, 1],
  ];
  for (const [code, reason, retry, tokens] of cases) {
    {
      const c = start();
      await settle();
      c.sockets[0].accept();
      c.sockets[0].end(code, reason);
      const last = c.states.at(-1);
      if (retry === null) {
        assert.equal(last.state, "stopped", `${code} ${reason}`);
        c.tick(60000);
        await settle();
        assert.equal(c.sockets.length, 1, "no new socket after a final close");
      } else {
        assert.equal(last.retryInMs, retry, `${code} ${reason}`);
        c.tick(retry);
        await settle();
        assert.equal(c.sockets.length, 2);
      }
      assert.equal(c.tokens(), tokens, `${code} ${reason}`);
      c.handle.close();
    }
  }
});

test("a connection that lived resets the back-off; one that did not keeps it growing", async () => {
  {
    const c = start();
    const retries = [];
    for (const lifeMs of [0, 0, 6000, 0]) {
      await settle();
      const s = c.sockets.at(-1);
      s.accept();
      c.tick(lifeMs);
      s.end(1006);
      retries.push(c.states.at(-1).retryInMs);
      c.tick(c.states.at(-1).retryInMs);
    }
    assert.deepEqual(retries, [50, 100, 50, 100]);
    c.handle.close();
  }
});

test("a heartbeat without its echo gives the connection up and opens one new socket", async () => {
  {
    const c = start({ heartbeatMs: 1000, heartbeatTimeoutMs: 500 });
    await settle();
    c.sockets[0].accept();
    c.tick(1000);  // the heartbeat goes out
    c.tick(499);
    assert.equal(c.states.at(-1).state, "open");
    c.tick(1);  // its echo is overdue
    assert.equal(c.states.at(-1).kind, "lost");
    assert.equal(c.sockets[0].readyState, 3);  // let go of
    c.tick(c.states.at(-1).retryInMs);
    await settle();
    assert.equal(c.sockets.length, 2);
    assert.equal(c.open().length, 1);
    c.handle.close();
    assert.equal(c.open().length, 0);
  }
});

test("the package names files that exist", () => {
  const dir = new URL("../", import.meta.url);
  const pkg = JSON.parse(readFileSync(new URL("package.json", dir)));
  for (const f of [...pkg.files, pkg.main, pkg.types, pkg.exports["."].default, pkg.exports["."].types])
    assert.ok(existsSync(new URL(f, dir)), f);
});
