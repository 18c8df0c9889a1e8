// The browser client of lumo's message protocol (docs/protocol.md): native modules of the page's
// own server, called over a WebSocket with the API of the Node package, every call a Promise.
// In a lumo-webview window it uses the window's bridge instead, found by itself.
//     import { connect } from './lumo.mjs';
//     const lumo = await connect();
//     await lumo.module('calc').sum(1, 2);   // 3
import { typings as generateTypings } from './typings.mjs';

const PROTOCOL = 1;
const CLOSED = 'lumo: the connection closed';
const WITHOUT_TEXT = 'lumo: the JavaScript function failed without a message';

// Not functions of a module: `await lumo.module(...)` and inspection must not call natives.
const notFunctions = new Set(['then', 'constructor', 'toJSON', 'inspect']);

function failure(message, name = 'Error', extra = {}) {
  const error = new Error(message, extra.cause === undefined ? undefined : { cause: extra.cause });
  if (name !== 'Error') error.name = name;
  error.envelope = { success: false, message };
  return error;
}

function failed(envelope) {
  const error = new Error(envelope.message);
  error.envelope = envelope;
  return error;
}

// What a page's function threw, as the text of a failure envelope.
function reasonText(reason) {
  try {
    if (reason !== null && typeof reason === 'object' && typeof reason.message === 'string') {
      if (reason.message !== '') return reason.message;
    } else if (typeof reason === 'string') {
      if (reason !== '') return reason;
    } else if (reason !== undefined && reason !== null) {
      const text = String(reason);
      if (text !== '') return text;
    }
  } catch {
    // A reason whose conversion throws has no text either.
  }
  return WITHOUT_TEXT;
}

// The URL of the page's own server: the socket at /lumo of the page's origin, with the launch
// token that the server put into the page's address (#token=... or ?token=...).
function defaultUrl(options) {
  const here = globalThis.location;
  if (!here) throw new TypeError('lumo: connect() outside a page needs options.url');
  const url = new URL(options.path || '/lumo', here.href);
  url.protocol = here.protocol === 'https:' ? 'wss:' : 'ws:';
  url.hash = '';
  url.search = '';
  let token = options.token;
  if (token === undefined) {
    token = new URLSearchParams(here.hash.replace(/^#/, '')).get('token') ??
      new URLSearchParams(here.search).get('token');
  }
  if (token !== null && token !== undefined) url.searchParams.set('token', token);
  return url.href;
}

// The transport of a lumo-webview window: the bridge that the window puts into its own pages
// (globalThis.lumoWebview). A post is answered with messages native code had for the page, or
// null; deliver() brings the others. Each batch is numbered, so that the page reads the
// messages in the order they were made whichever way they came.
class WebviewSocket {
  constructor(bridge) {
    this.bridge = bridge;
    this.key = `${Date.now().toString(36)}${Math.random().toString(36).slice(2)}`;
    this.listeners = { message: [], close: [] };
    this.next = 0;
    this.early = new Map();
    this.isOpen = true;
    this.unlisten = bridge.listen((batch) => this.deliver(batch));
    this.post('c', '');
  }

  addEventListener(type, fn) {
    if (this.listeners[type]) this.listeners[type].push(fn);
  }

  emit(type, event) {
    for (const fn of this.listeners[type]) fn(event);
  }

  post(kind, text) {
    this.bridge.post(kind, `${this.key} ${text}`).then(
      (batch) => { if (typeof batch === 'string') this.deliver(batch); },
      (error) => this.end(1011, String((error && error.message) || error)));
  }

  // `answered`: a call, whose post may carry the answer back.
  send(text, answered) {
    if (this.isOpen) this.post(answered ? 'h' : 'n', text);
  }

  close(code = 1000, reason = '') {
    if (!this.isOpen) return;
    this.post('x', '');
    this.end(code, reason);
  }

  end(code, reason) {
    if (!this.isOpen) return;
    this.isOpen = false;
    this.unlisten();
    this.early.clear();
    this.emit('close', { code, reason });
  }

  // "KEY NUMBER\nmessage\nmessage...": the messages are JSON texts, which hold no raw newline.
  deliver(batch) {
    const header = batch.indexOf('\n');
    if (header < 0 || !this.isOpen) return;
    const [key, number] = batch.slice(0, header).split(' ');
    if (key !== this.key) return;
    this.early.set(Number(number), batch.slice(header + 1));
    for (let ready; (ready = this.early.get(this.next)) !== undefined; ++this.next) {
      this.early.delete(this.next);
      for (const data of ready.split('\n')) {
        if (!this.isOpen) return;
        this.emit('message', { data });
      }
    }
  }
}

class Connection {
  constructor(socket, hello, options) {
    this.socket = socket;
    this.hello = hello;
    this.limits = hello.limits || {};
    this.defaults = { timeout: options.timeout, signal: options.signal };
    this.onError = options.onError;
    this.nextId = 1;
    this.pending = new Map();
    // The page's functions that native code holds: same function, same id, while held.
    this.ownIds = new Map();
    this.ownFunctions = new Map();
    this.nextOwnId = 1;
    this.exposed = new Map();
    // Native callables as async functions, one per id while the page holds it.
    this.natives = new Map();
    this.nativeObjects = new WeakMap();
    this.registry = new FinalizationRegistry((held) => this.collected(held));
    this.isClosed = false;
    this.closedWith = null;
    this.closed = new Promise((resolve) => {
      this.settleClosed = resolve;
    });
  }

  // --- values ------------------------------------------------------------------------------

  // The wire form of a value: functions become function objects; too deep or cyclic is refused
  // here, since the server would answer such a message without naming the call.
  toWire(value, depth, ancestors) {
    if (typeof value === 'function') return this.functionObject(value);
    if (value === null || typeof value !== 'object') return value;
    if (typeof value.toJSON === 'function') return this.toWire(value.toJSON(), depth, ancestors);
    const maxDepth = this.limits.maxDepth;
    if (maxDepth && depth > maxDepth) {
      throw failure(`lumo: the value is nested deeper than the server's ${maxDepth} levels`, 'RangeError');
    }
    if (ancestors.has(value)) throw failure('lumo: the value is cyclic', 'TypeError');
    ancestors.add(value);
    let out;
    if (Array.isArray(value)) {
      out = value.map((item) => {
        const wire = this.toWire(item, depth + 1, ancestors);
        return wire === undefined || typeof wire === 'symbol' ? null : wire;
      });
    } else {
      out = {};
      for (const key of Object.keys(value)) {
        const wire = this.toWire(value[key], depth + 1, ancestors);
        if (wire !== undefined && typeof wire !== 'symbol') out[key] = wire;
      }
    }
    ancestors.delete(value);
    return out;
  }

  functionObject(fn) {
    const native = this.nativeObjects.get(fn);
    if (native) return native;
    let id = this.ownIds.get(fn);
    if (id === undefined) {
      id = this.nextOwnId++;
      this.ownIds.set(fn, id);
      this.ownFunctions.set(id, fn);
    }
    return { $$type: 'function', context: this.hello.peer, id };
  }

  fromWire(text) {
    return JSON.parse(text, (key, value) => {
      if (value !== null && typeof value === 'object' && value.$$type === 'function' &&
          typeof value.context === 'string' && Number.isInteger(value.id)) {
        return this.callable(value);
      }
      return value;
    });
  }

  // A function object as a function: a native callable of this connection becomes an async
  // function, the page's own comes back as itself; any other stays the object it is.
  callable(object) {
    if (object.context === this.hello.peer) return this.ownFunctions.get(object.id) ?? object;
    if (object.context !== this.hello.context) return object;
    const known = this.natives.get(object.id);
    const alive = known && known.deref();
    if (alive) return alive;
    const fn = (...args) => this.send({ type: 'callFunction', function: object, args }, {}, 'result');
    const ref = new WeakRef(fn);
    this.natives.set(object.id, ref);
    this.nativeObjects.set(fn, object);
    this.registry.register(fn, { object, ref });
    return fn;
  }

  collected({ object, ref }) {
    // Another function may have taken the id since: it releases it when it goes.
    if (this.natives.get(object.id) !== ref) return;
    this.natives.delete(object.id);
    if (!this.isClosed) this.post({ type: 'release', function: object });
  }

  // --- messages ----------------------------------------------------------------------------

  post(message) {
    this.socket.send(JSON.stringify(message));
  }

  // Sends a call and settles with its envelope ('envelope') or its result ('result').
  send(message, options, settle) {
    const { signal, timeout } = { ...this.defaults, ...options };
    return new Promise((resolve, reject) => {
      if (this.isClosed) throw failure(CLOSED);
      if (signal && signal.aborted) throw failure('lumo: the call was cancelled', 'AbortError', { cause: signal.reason });
      const id = this.nextId++;
      const wire = { ...message, id };
      if ('args' in message) wire.args = this.toWire(message.args ?? null, 2, new Set());
      const text = JSON.stringify(wire);
      this.checkSize(text);
      const call = { resolve, reject, settle, cleanup: [] };
      const giveUp = (error) => {
        if (!this.pending.delete(id)) return;
        this.post({ type: 'cancel', id });
        this.finish(call);
        reject(error);
      };
      if (signal) {
        const onAbort = () => giveUp(failure('lumo: the call was cancelled', 'AbortError', { cause: signal.reason }));
        signal.addEventListener('abort', onAbort, { once: true });
        call.cleanup.push(() => signal.removeEventListener('abort', onAbort));
      }
      if (timeout !== undefined && timeout !== null && timeout !== Infinity) {
        const timer = setTimeout(() => giveUp(failure(`lumo: the call timed out after ${timeout} ms`, 'TimeoutError')), timeout);
        call.cleanup.push(() => clearTimeout(timer));
      }
      this.pending.set(id, call);
      this.socket.send(text, true);
    });
  }

  checkSize(text) {
    const limit = this.limits.maxMessageBytes;
    if (!limit || text.length * 3 <= limit) return;
    const bytes = text.length > limit ? text.length : new TextEncoder().encode(text).length;
    if (bytes > limit) {
      throw failure(`lumo: the message is ${bytes} bytes, more than the server's limit of ${limit}`, 'RangeError');
    }
  }

  finish(call) {
    for (const undo of call.cleanup) undo();
  }

  receive(text) {
    let message;
    try {
      message = this.fromWire(text);
    } catch {
      this.reportError('lumo: the server sent a message that is not JSON');
      return;
    }
    if (message === null || typeof message !== 'object') return;
    switch (message.type) {
      case 'result': {
        const call = this.pending.get(message.id);
        if (!call) return;  // given up already
        this.pending.delete(message.id);
        this.finish(call);
        const envelope = message.envelope || { success: false, message: 'lumo: an answer without an envelope' };
        if (call.settle === 'envelope') call.resolve(envelope);
        else if (envelope.success) call.resolve(envelope.result);
        else call.reject(failed(envelope));
        return;
      }
      case 'invoke':
        this.answerInvoke(message);
        return;
      case 'release': {
        // Read back as the page's function already, when the page still holds it.
        const fn = message.function;
        const id = typeof fn === 'function' ? this.ownIds.get(fn) : undefined;
        if (id !== undefined) {
          this.ownFunctions.delete(id);
          this.ownIds.delete(fn);
        }
        return;
      }
      case 'error':
        this.reportError(`lumo: the server refused a message: ${message.message}`);
        return;
      default:
        return;
    }
  }

  reportError(text) {
    if (typeof this.onError === 'function') this.onError(new Error(text));
    else console.warn(text);
  }

  async answerInvoke(message) {
    let envelope;
    try {
      let fn;
      if (message.name !== undefined) {
        fn = this.exposed.get(message.name);
        if (!fn) throw new Error(`lumo: the page exposes no function named '${message.name}'`);
      } else {
        fn = typeof message.function === 'function' ? message.function : undefined;
        if (!fn || this.nativeObjects.has(fn)) {
          const id = message.function && message.function.id;
          throw new Error(`lumo: the page holds no function with id ${id}`);
        }
      }
      const args = message.args;
      const result = await (Array.isArray(args) ? fn(...args) : fn(args));
      envelope = { success: true, result: this.toWire(result === undefined ? null : result, 3, new Set()) };
    } catch (reason) {
      envelope = { success: false, message: reasonText(reason) };
    }
    if (this.isClosed) return;
    const answer = JSON.stringify({ type: 'return', id: message.id, envelope });
    try {
      this.checkSize(answer);
      this.socket.send(answer);
    } catch (error) {
      this.post({ type: 'return', id: message.id, envelope: { success: false, message: error.message } });
    }
  }

  closedBy(event) {
    if (this.isClosed) return;
    this.isClosed = true;
    this.closedWith = { code: event.code, reason: event.reason };
    const calls = [...this.pending.values()];
    this.pending.clear();
    for (const call of calls) {
      this.finish(call);
      call.reject(failure(CLOSED));
    }
    this.ownFunctions.clear();
    this.ownIds.clear();
    this.natives.clear();
    this.settleClosed(this.closedWith);
  }
}

function moduleProxy(connection, name, options) {
  if (typeof name !== 'string') throw new TypeError('lumo: a module name must be a string');
  const functions = new Map();
  return new Proxy(Object.create(null), {
    get(target, property) {
      if (typeof property !== 'string' || notFunctions.has(property)) return undefined;
      let fn = functions.get(property);
      if (fn === undefined) {
        fn = (...args) => connection.send({ type: 'call', moduleName: name, funcName: property, args }, options, 'result');
        functions.set(property, fn);
      }
      return fn;
    },
  });
}

function objectProxy(connection, name, options) {
  if (typeof name !== 'string') throw new TypeError('lumo: an object name must be a string');
  const methods = new Map();
  return new Proxy(Object.create(null), {
    get(target, property) {
      if (typeof property !== 'string' || notFunctions.has(property)) return undefined;
      let fn = methods.get(property);
      if (fn === undefined) {
        fn = (...args) => connection.send({ type: 'callObject', objName: name, funcName: property, args }, options, 'result');
        methods.set(property, fn);
      }
      return fn;
    },
  });
}

function requestOf(request) {
  if (typeof request === 'string') return JSON.parse(request);
  return request;
}

// The API over one connection; what the Node package offers where a message transport allows.
function clientOf(connection) {
  return Object.freeze({
    get hello() { return connection.hello; },
    get limits() { return connection.limits; },
    get isClosed() { return connection.isClosed; },
    // The page's functions that native code holds now.
    get heldFunctions() { return connection.ownFunctions.size; },
    closed: connection.closed,
    module: (name, options) => moduleProxy(connection, name, options),
    object: (name, options) => objectProxy(connection, name, options),
    invoke(request, options) {
      const { moduleName, funcName, args } = requestOf(request);
      return connection.send({ type: 'call', moduleName, funcName, args: args ?? null }, options, 'envelope');
    },
    invokeObject(request, options) {
      const { objName, funcName, args } = requestOf(request);
      return connection.send({ type: 'callObject', objName, funcName, args: args ?? null }, options, 'envelope');
    },
    help(moduleName, name = '', options) {
      if (typeof moduleName !== 'string') return Promise.reject(new TypeError('lumo: a module name must be a string'));
      if (typeof name !== 'string') return Promise.reject(new TypeError('lumo: a function name must be a string'));
      return connection.send({ type: 'call', moduleName, funcName: 'help', args: [name] }, options, 'result');
    },
    modules: (options) => connection.send({ type: 'modules' }, options, 'envelope').then(unwrap),
    typeInformation: (options) => connection.send({ type: 'typeInformation' }, options, 'envelope').then(unwrap),
    functions: (options) => connection.send({ type: 'functions' }, options, 'envelope').then(unwrap),
    async typings(options = {}) {
      const [information, functions] = await Promise.all([
        connection.send({ type: 'typeInformation' }, {}, 'envelope').then(unwrap),
        connection.send({ type: 'functions' }, {}, 'envelope').then(unwrap),
      ]);
      return generateTypings(information, {
        functions,
        packageName: options.packageName || 'lumo-browser',
        promised: true,
        overloadsIn: 'Client',
        overloadParameters: 'options?: CallOptions',
        reservedNames: ['Client', 'CallOptions'],
      });
    },
    expose(name, fn) {
      if (typeof name !== 'string') throw new TypeError('lumo: an exposed name must be a string');
      if (fn === null || fn === undefined) connection.exposed.delete(name);
      else if (typeof fn !== 'function') throw new TypeError('lumo: only a function can be exposed');
      else connection.exposed.set(name, fn);
    },
    close(code = 1000, reason = '') {
      connection.socket.close(code, reason);
      connection.closedBy({ code, reason });
      return connection.closed;
    },
  });
}

function unwrap(envelope) {
  if (!envelope.success) throw failed(envelope);
  return envelope.result;
}

// Opens the connection and waits for the server's hello. options: transport ('webview', the
// bridge of a lumo-webview window, or 'websocket'; by default the bridge when the page has one
// and neither url nor WebSocket is given), url (else the page's own server), token (else the
// page's address), path, timeout (ms, the default of every call), signal, onError (a message the
// server refused), WebSocket (the constructor).
export function connect(options = {}) {
  const bridge = globalThis.lumoWebview;
  const transport = options.transport ??
    (bridge && !options.url && !options.WebSocket ? 'webview' : 'websocket');
  if (transport !== 'webview' && transport !== 'websocket') {
    return Promise.reject(new TypeError(`lumo: no transport '${transport}'`));
  }
  if (transport === 'webview' && !bridge) {
    return Promise.reject(new Error('lumo: this page is not in a lumo-webview window'));
  }
  const url = transport === 'websocket' ? options.url || defaultUrl(options) : null;
  const Socket = options.WebSocket || globalThis.WebSocket;
  return new Promise((resolve, reject) => {
    const socket = url === null ? new WebviewSocket(bridge) : new Socket(url);
    let connection = null;
    socket.addEventListener('message', (event) => {
      if (connection) {
        connection.receive(event.data);
        return;
      }
      let hello;
      try {
        hello = JSON.parse(event.data);
      } catch {
        hello = null;
      }
      if (!hello || hello.type !== 'hello' || hello.protocol !== PROTOCOL) {
        socket.close();
        reject(new Error(`lumo: the server does not speak protocol ${PROTOCOL}`));
        return;
      }
      connection = new Connection(socket, hello, options);
      resolve(clientOf(connection));
    });
    socket.addEventListener('close', (event) => {
      if (connection) connection.closedBy(event);
      else reject(new Error(`lumo: the server refused the connection (${event.code}${event.reason ? `: ${event.reason}` : ''})`));
    });
  });
}
