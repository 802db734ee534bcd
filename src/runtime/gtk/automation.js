// The end-to-end tests' door to the runtime, injected at document start into every page of the
// automation build only (build/mirv-automation); the pages themselves carry no test hook.
//
// window.__MIRV_TEST__ offers what the pages' own runtime interface offers (invoke, listen,
// once, emit, emitTo), talking to the same script-message handler. Its events arrive through
// window.__MIRV_EVENT__, which it chains: the page's own handler (set when the page's runtime
// loads) still gets every event first. It also records the page's own calls (`pageCalls`), so a
// test can wait for what the page did instead of waiting for a clock. Its invoke, listen, once,
// emit and emitTo post what web/runtime/core.ts posts (web/runtime/automationClient.test.ts).
(() => {
  'use strict';
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.mirv;
  if (!handler || window.__MIRV_TEST__) return;
  const post = handler.postMessage.bind(handler);

  function errorText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e === 'object' && 'message' in e) return String(e.message);
    return String(e);
  }

  function toBase64(bytes) {
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return btoa(s);
  }

  async function invoke(cmd, args) {
    let message;
    if (args instanceof Uint8Array || args instanceof ArrayBuffer) {
      const bytes = args instanceof Uint8Array ? args : new Uint8Array(args);
      message = JSON.stringify({ cmd, bytes: toBase64(bytes) });
    } else {
      message = JSON.stringify({ cmd, args: args === undefined ? {} : args });
    }
    let reply;
    try {
      reply = await post(message);
    } catch (e) {
      throw errorText(e);
    }
    return typeof reply === 'string' ? JSON.parse(reply) : reply;
  }

  // ---- events: the tests' own listeners -------------------------------------------------------
  const handlers = new Map();
  let nextId = 1;

  function deliverToTests(name, payloadText) {
    const forEvent = handlers.get(name);
    if (!forEvent) return;
    let payload = null;
    try {
      payload = JSON.parse(payloadText);
    } catch {
      payload = null;
    }
    for (const [id, cb] of [...forEvent]) {
      try {
        cb({ event: name, id, payload });
      } catch (e) {
        console.error('[automation] listener failed', name, e);
      }
    }
  }

  let pageDeliver = null;
  function deliver(name, payloadText) {
    if (pageDeliver) {
      try {
        pageDeliver(name, payloadText);
      } catch (e) {
        console.error('[automation] page delivery failed', name, e);
      }
    }
    deliverToTests(name, payloadText);
  }
  Object.defineProperty(window, '__MIRV_EVENT__', {
    configurable: true,
    get: () => deliver,
    set: (fn) => {
      pageDeliver = typeof fn === 'function' ? fn : null;
    },
  });

  // The native side keeps one subscription per window and event. The tests never drop one (they
  // only forget their handler), and a page's unlisten of an event the tests still listen to is
  // answered here, so neither side cuts the other's events.
  async function listen(event, cb) {
    const id = nextId++;
    let forEvent = handlers.get(event);
    if (!forEvent) {
      forEvent = new Map();
      handlers.set(event, forEvent);
    }
    forEvent.set(id, cb);
    try {
      await invoke('plugin:event|listen', { event });
    } catch (e) {
      forEvent.delete(id);
      if (forEvent.size === 0) handlers.delete(event);
      throw e;
    }
    let done = false;
    return () => {
      if (done) return;
      done = true;
      const m = handlers.get(event);
      if (!m) return;
      m.delete(id);
      if (m.size === 0) handlers.delete(event);
    };
  }

  async function once(event, cb) {
    let un = null;
    let fired = false;
    un = await listen(event, (e) => {
      if (fired) return;
      fired = true;
      if (un) un();
      cb(e);
    });
    if (fired) un();
    return un;
  }

  const emit = (event, payload) =>
    invoke('plugin:event|emit', { event, payload: payload === undefined ? null : payload }).then(() => undefined);
  const emitTo = (target, event, payload) =>
    invoke('plugin:event|emit_to', { target, event, payload: payload === undefined ? null : payload }).then(() => undefined);

  // ---- the page's own calls ---------------------------------------------------------------------
  const calls = [];
  handler.postMessage = (text) => {
    let msg = null;
    try {
      msg = JSON.parse(text);
    } catch {
      msg = null;
    }
    const cmd = msg && typeof msg.cmd === 'string' ? msg.cmd : '';
    const event = msg && msg.args && typeof msg.args.event === 'string' ? msg.args.event : null;
    const record = { cmd, event, settled: false, ok: false };
    calls.push(record);
    const settle = (ok) => {
      record.settled = true;
      record.ok = ok;
    };
    if (cmd === 'plugin:event|unlisten' && event !== null && handlers.has(event)) {
      settle(true);
      return Promise.resolve('null');
    }
    const answer = post(text);
    answer.then(
      () => settle(true),
      () => settle(false),
    );
    return answer;
  };

  // ---- the page's running intervals (the benchmarks count what a hidden page keeps running) ------
  const intervals = new Map();
  const setIntervalOf = window.setInterval.bind(window);
  const clearIntervalOf = window.clearInterval.bind(window);
  window.setInterval = (fn, ms, ...rest) => {
    const id = setIntervalOf(fn, ms, ...rest);
    intervals.set(id, Number(ms) || 0);
    return id;
  };
  window.clearInterval = (id) => {
    intervals.delete(id);
    clearIntervalOf(id);
  };

  const api = { invoke, listen, once, emit, emitTo };
  Object.defineProperties(api, {
    // True once the page's own runtime has loaded (it installs its event handler then).
    pageReady: { get: () => pageDeliver !== null },
    // The page's calls so far, oldest first: {cmd, event, settled, ok}.
    pageCalls: { value: () => calls.map((c) => ({ ...c })) },
    // The page's intervals that run now: their periods in ms.
    intervals: { value: () => [...intervals.values()] },
  });
  window.__MIRV_TEST__ = Object.freeze(api);

  // The benchmarks read the page's user-timing marks from the program's output (console
  // messages are printed in this build): "mirv-mark <name> <wall-clock ms>".
  if (typeof PerformanceObserver === 'function') {
    try {
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) console.info(`mirv-mark ${e.name} ${(performance.timeOrigin + e.startTime).toFixed(1)}`);
      }).observe({ type: 'mark' });
    } catch {
      /* no user timing here */
    }
  }
})();
