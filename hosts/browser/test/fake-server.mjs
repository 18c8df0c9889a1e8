// A stand-in for `lumo-serve --web`, speaking the message protocol with modules written in
// JavaScript that mirror native/browser_test_module.cpp, so the suite and the driver can be
// run without the native server: node test/fake-server.mjs DIR. Prints the URL like the real one.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { WebSocketServer } from 'ws';

const root = path.resolve(process.argv[2] || '.');
const token = crypto.randomBytes(32).toString('hex');
const types = { '.html': 'text/html', '.mjs': 'text/javascript', '.js': 'text/javascript', '.css': 'text/css' };

const server = http.createServer((request, response) => {
  const file = path.join(root, decodeURIComponent(new URL(request.url, 'http://x').pathname));
  if (!file.startsWith(root + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
    response.writeHead(404).end();
    return;
  }
  response.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream' });
  response.end(fs.readFileSync(file));
});

const sockets = new WebSocketServer({ noServer: true, maxPayload: 16 << 20 });
server.on('upgrade', (request, socket, head) => {
  const url = new URL(request.url, 'http://x');
  const own = `http://127.0.0.1:${server.address().port}`;
  const given = Buffer.from(url.searchParams.get('token') || '');
  const ok = url.pathname === '/lumo' && request.headers.origin === own &&
    given.length === token.length && crypto.timingSafeEqual(given, Buffer.from(token));
  if (!ok) {
    socket.end('HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n');
    return;
  }
  sockets.handleUpgrade(request, socket, head, (ws) => serve(ws));
});

let connections = 0;
const live = { adders: 0, cancelled: 0 };
const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function serve(ws) {
  const n = ++connections;
  const context = `ctxaddr:fake${n}`;
  const peer = `peer:fake${n}`;
  const natives = new Map();
  let nextNative = 1;
  const inFlight = new Map();
  const waiting = new Map();
  let nextInvoke = 1;
  let closed = false;
  const send = (message) => { if (!closed) ws.send(JSON.stringify(message)); };
  const issue = (fn) => {
    const id = nextNative++;
    natives.set(id, fn);
    return { $$type: 'function', context, id };
  };
  const invoke = (target, args) => new Promise((resolve, reject) => {
    if (closed) { reject(new Error('the connection closed')); return; }
    const id = nextInvoke++;
    waiting.set(id, { resolve, reject });
    send({ type: 'invoke', id, ...target, args });
  });
  const callClient = (fnObject, args) => {
    if (!fnObject || fnObject.context !== peer) throw new Error('not a function of this page');
    return invoke({ function: fnObject }, args);
  };
  const modules = {
    calc: {
      sum: ([a, b]) => a + b,
      sumLater: async ([a, b]) => { await wait(1); return a + b; },
      divide: ([a, b]) => { if (b === 0) throw new Error('division by zero'); return a / b; },
      echo: ([value]) => value,
    },
    callbacks: {
      callOnPool: async ([fn, x]) => callClient(fn, [x]),
      callTwice: async ([fn, x]) => { const a = await callClient(fn, [x]); return callClient(fn, [a]); },
      callNamed: async ([name, x]) => invoke({ name }, [x]),
      makeAdder: ([n]) => { live.adders++; return issue(([x]) => x + n); },
      liveAdders: () => live.adders,
      sameFunction: ([a, b]) => a.context === b.context && a.id === b.id,
      release: ([fn]) => { send({ type: 'release', function: fn }); return null; },
    },
    slow: {
      wait: async ([ms], signal) => {
        const start = Date.now();
        while (Date.now() - start < ms) {
          if (signal.cancelled) { live.cancelled++; throw new Error('execution cancelled'); }
          await wait(5);
        }
        return ms;
      },
      cancelled: () => live.cancelled,
    },
  };
  const counters = new Map();
  modules.objects = { create: ([name]) => { counters.set(name, { value: 0 }); return name; } };
  const counterMethods = {
    add: ([by], self) => (self.value += by),
    value: (_, self) => self.value,
  };
  const answer = (id, work) => {
    const signal = { cancelled: false };
    inFlight.set(id, signal);
    Promise.resolve()
      .then(() => work(signal))
      .then((result) => ({ success: true, result: result === undefined ? null : result }),
        (error) => ({ success: false, message: error.message }))
      .then((envelope) => {
        if (!inFlight.delete(id)) return;
        send({ type: 'result', id, envelope });
      });
  };
  ws.on('message', (data) => {
    let message;
    try { message = JSON.parse(data.toString()); } catch { send({ type: 'error', message: 'not JSON' }); return; }
    switch (message.type) {
      case 'call':
        answer(message.id, (signal) => {
          const module = modules[message.moduleName];
          if (!module) throw new Error(`Module '${message.moduleName}' not found`);
          if (message.funcName === 'help') return { [message.moduleName]: Object.keys(module) };
          const fn = module[message.funcName];
          if (!fn) throw new Error(`Function '${message.funcName}' not found`);
          return fn(message.args, signal);
        });
        return;
      case 'callObject':
        answer(message.id, () => {
          const fn = counters.has(message.objName) && counterMethods[message.funcName];
          if (!fn) throw new Error(`no object '${message.objName}'`);
          return fn(message.args, counters.get(message.objName));
        });
        return;
      case 'callFunction':
        answer(message.id, () => {
          const f = message.function;
          if (!f || f.context !== context) throw new Error(`foreign function object of '${f && f.context}'`);
          const fn = natives.get(f.id);
          if (!fn) throw new Error(`no function ${f.id}`);
          return fn(message.args);
        });
        return;
      case 'cancel': {
        const signal = inFlight.get(message.id);
        if (!signal) return;
        signal.cancelled = true;
        inFlight.delete(message.id);
        send({ type: 'result', id: message.id, envelope: { success: false, message: 'execution cancelled' } });
        return;
      }
      case 'release':
        if (message.function && message.function.context === context && natives.delete(message.function.id)) live.adders--;
        return;
      case 'return': {
        const waiter = waiting.get(message.id);
        if (!waiter) return;
        waiting.delete(message.id);
        if (message.envelope.success) waiter.resolve(message.envelope.result);
        else waiter.reject(new Error(message.envelope.message));
        return;
      }
      case 'modules': answer(message.id, () => Object.keys(modules).sort()); return;
      case 'typeInformation':
        answer(message.id, () => ({ calc: { sum: { params: [{ name: 'a', type: 'number', optional: false }, { name: 'b', type: 'number', optional: false }], result: 'number', awaited: false } } }));
        return;
      case 'functions':
        answer(message.id, () => Object.fromEntries(Object.entries(modules).map(([m, fns]) =>
          [m, Object.fromEntries(Object.keys(fns).map((f) => [f, { async: false }]))])));
        return;
      default:
        send({ type: 'error', message: `unknown type '${message.type}'` });
    }
  });
  ws.on('close', () => {
    closed = true;
    for (const signal of inFlight.values()) signal.cancelled = true;
    inFlight.clear();
    for (const waiter of waiting.values()) waiter.reject(new Error('the connection closed'));
    live.adders -= natives.size;
    natives.clear();
  });
  send({ type: 'hello', protocol: 1, context, peer, limits: { maxMessageBytes: 16 << 20, maxDepth: 1000, maxCallsInFlight: 1024 } });
}

server.listen(0, '127.0.0.1', () => {
  console.log(`http://127.0.0.1:${server.address().port}/#token=${token}`);
});
