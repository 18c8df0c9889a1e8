// The suite that runs inside each browser against the server that served this page; the driver
// reads window.lumoResults once window.lumoDone is set.
import { connect } from '../lumo.mjs';

const results = [];
const log = document.getElementById('log');
const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function assert(condition, what) {
  if (!condition) throw new Error(`assertion failed: ${what}`);
}

// Equal as JSON values, whatever the order of the members.
function same(a, b) {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const keys = Object.keys(a);
  return keys.length === Object.keys(b).length && keys.every((key) => key in b && same(a[key], b[key]));
}

function equal(actual, expected, what) {
  if (!same(actual, expected)) throw new Error(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
}

async function rejects(promise, check, what) {
  let outcome;
  try {
    outcome = await promise;
  } catch (error) {
    check(error);
    return error;
  }
  throw new Error(`${what}: expected a rejection, got ${JSON.stringify(outcome)}`);
}

// Polls until `probe` gives true, failing after `ms`.
async function eventually(probe, ms, what) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await probe()) return;
    await wait(20);
  }
  throw new Error(`not within ${ms} ms: ${what}`);
}

const tests = [];
const test = (name, fn) => tests.push({ name, fn });

test('synchronous and asynchronous functions give their results', async (lumo) => {
  const calc = lumo.module('calc');
  const values = [0, -1.5, 'text', 'üñí €', true, null, [1, [2, [3]]], { a: { b: [null, 'x'] } }, 'x'.repeat(100000)];
  for (const value of values) equal(await calc.echo(value), value, `echo of ${JSON.stringify(value).slice(0, 40)}`);
  equal(await calc.sum(1, 2), 3, 'sum');
  equal(await calc.sumLater(20, 22), 42, 'sumLater from the pool');
  assert(calc.sum === calc.sum, 'a function of the proxy is the same each time');
  assert(await Promise.resolve(calc) === calc, 'a module proxy is no thenable');
});

test('failures reject with an Error carrying the envelope; invoke resolves them', async (lumo) => {
  const cases = [
    [() => lumo.module('calc').divide(1, 0), 'division by zero'],
    [() => lumo.module('nosuch').f(), "Module 'nosuch' not found"],
    [() => lumo.object('nosuch').m(), 'nosuch'],
  ];
  for (const [call, text] of cases) {
    await rejects(call(), (error) => {
      assert(error instanceof Error, 'an Error');
      assert(error.envelope && error.envelope.success === false, 'with a failure envelope');
      assert(error.message.includes(text) && error.envelope.message === error.message, `message ${error.message} names ${text}`);
    }, text);
  }
  const envelope = await lumo.invoke({ moduleName: 'calc', funcName: 'divide', args: [1, 0] });
  equal(envelope, { success: false, message: 'division by zero' }, 'invoke gives the failure envelope');
  equal(await lumo.invoke('{"moduleName": "calc", "funcName": "sum", "args": [1, 2]}'), { success: true, result: 3 }, 'the text form');
  equal(await lumo.invokeObject({ objName: 'counter', funcName: 'add', args: [0] }), { success: true, result: (await lumo.object('counter').value()) }, 'invokeObject');
});

test('objects answer their methods', async (lumo) => {
  const counter = lumo.object('counter');
  const before = await counter.value();
  equal(await counter.add(2), before + 2, 'add');
  equal(await counter.add(3), before + 5, 'add again');
  equal(await counter.value(), before + 5, 'value');
});

test('modules, help, type information and typings', async (lumo) => {
  const names = await lumo.modules();
  for (const name of ['calc', 'callbacks', 'slow']) assert(names.includes(name), `modules() has ${name}: ${names}`);
  equal([...names].sort(), names, 'sorted');
  const help = await lumo.help('calc');
  assert(JSON.stringify(help).includes('sum'), `help names sum: ${JSON.stringify(help)}`);
  const information = await lumo.typeInformation();
  equal(information.calc.sum.result, 'number', 'type of sum');
  const text = await lumo.typings();
  for (const line of ['sum(a: number, b: number): Promise<number>;', 'module(name: "calc", options?: CallOptions): CalcModule;', 'declare module "lumo-browser" {']) {
    assert(text.includes(line), `typings has ${line}:\n${text}`);
  }
});

test('page functions called by native code, from pool threads too', async (lumo) => {
  const callbacks = lumo.module('callbacks');
  equal(await callbacks.callOnPool((x) => x * 2, 21), 42, 'a function');
  equal(await callbacks.callOnPool(async (x) => { await wait(5); return `${x}!`; }, 'hi'), 'hi!', 'an async function');
  equal(await callbacks.callTwice((x) => x + 1, 1), 3, 'called twice');
  await rejects(callbacks.callOnPool(() => { throw new Error('page says no'); }, 0),
    (error) => assert(error.message.includes('page says no'), error.message), 'a throwing function');
  for (const reason of [undefined, null, '', { message: '' }]) {
    await rejects(callbacks.callOnPool(() => Promise.reject(reason), 0),
      (error) => assert(error.message.includes('without a message'), error.message), `rejected with ${JSON.stringify(reason)}`);
  }
  lumo.expose('twice', (x) => x * 2);
  equal(await callbacks.callNamed('twice', 8), 16, 'an exposed function');
  lumo.expose('twice', null);
  await rejects(callbacks.callNamed('twice', 8), (error) => assert(error.message.includes('twice'), error.message), 'a removed name');
  const held = lumo.heldFunctions;
  equal(await callbacks.callOnPool((x) => x, 1), 1, 'one more call');
  await eventually(() => lumo.heldFunctions === held, 5000, 'a function native code dropped is released');
  const same = (x) => x;
  assert(await callbacks.sameFunction(same, same), 'the same function passed twice is one function object');
  assert(!(await callbacks.sameFunction(same, (x) => x)), 'two functions are two');
});

test('native callables become async functions', async (lumo) => {
  const add = await lumo.module('callbacks').makeAdder(10);
  assert(typeof add === 'function', 'a function');
  const promise = add(5);
  assert(promise instanceof Promise, 'returns a Promise');
  equal(await promise, 15, 'add(5)');
  equal(await Promise.all([add(1), add(2)]), [11, 12], 'called again');
});

test('a thousand concurrent calls', async (lumo) => {
  const calc = lumo.module('calc');
  const calls = [];
  for (let i = 0; i < 1000; ++i) calls.push(i % 2 ? calc.sum(i, 1) : calc.sumLater(i, 1));
  const answers = await Promise.all(calls);
  answers.forEach((answer, i) => { if (answer !== i + 1) throw new Error(`call ${i} gave ${answer}`); });
});

test('cancellation and timeouts from the page stop the native work', async (lumo) => {
  const slow = lumo.module('slow');
  const before = await slow.cancelled();
  const controller = new AbortController();
  const started = Date.now();
  const call = lumo.module('slow', { signal: controller.signal }).wait(10000);
  setTimeout(() => controller.abort(new Error('enough')), 50);
  const error = await rejects(call, (e) => equal([e.name, e.envelope.message], ['AbortError', 'lumo: the call was cancelled'], 'abort'), 'abort');
  assert(error.cause && error.cause.message === 'enough', 'the cause is the signal reason');
  assert(Date.now() - started < 5000, 'the abort did not wait for the work');
  await rejects(lumo.module('slow', { timeout: 100 }).wait(10000),
    (e) => equal([e.name, e.message], ['TimeoutError', 'lumo: the call timed out after 100 ms'], 'timeout'), 'timeout');
  await rejects(lumo.module('slow', { signal: AbortSignal.abort() }).wait(10),
    (e) => equal(e.name, 'AbortError', 'aborted before'), 'aborted before the call');
  await eventually(async () => (await slow.cancelled()) >= before + 2, 5000, 'the native work saw both cancellations');
  equal(await slow.wait(1), 1, 'the connection still serves');
});

test('values without a JSON form are refused before they leave', async (lumo) => {
  const cyclic = [];
  cyclic.push(cyclic);
  await rejects(lumo.module('calc').echo(cyclic), (e) => equal(e.name, 'TypeError', 'cyclic'), 'cyclic');
  let deep = 0;
  for (let i = 0; i < 100000; ++i) deep = [deep];
  await rejects(lumo.module('calc').echo(deep), (e) => equal(e.name, 'RangeError', 'deep'), 'nested 10^5 deep');
  equal(await lumo.module('calc').sum(2, 2), 4, 'the connection still serves');
});

if (typeof globalThis.gc === 'function') {
  test('native callables are released after the collector dropped them', async (lumo) => {
    const callbacks = lumo.module('callbacks');
    const before = await callbacks.liveAdders();
    await (async () => {
      const adders = await Promise.all(Array.from({ length: 20 }, (_, i) => callbacks.makeAdder(i)));
      equal(await adders[3](1), 4, 'an adder');
    })();
    assert((await callbacks.liveAdders()) >= before + 20, 'held while the page holds them');
    await eventually(async () => {
      globalThis.gc();
      await wait(10);
      return (await callbacks.liveAdders()) <= before;
    }, 10000, 'released after collection');
  });
}

test('closing rejects the calls in flight and later ones', async () => {
  const lumo = await connect();
  const inFlight = lumo.module('slow').wait(10000);
  await lumo.module('calc').sum(0, 0);
  lumo.close();
  const closed = (e) => equal([e.message, e.envelope.message], ['lumo: the connection closed', 'lumo: the connection closed'], 'closed');
  await rejects(inFlight, closed, 'in flight');
  await rejects(lumo.module('calc').sum(1, 1), closed, 'after close');
  assert(lumo.isClosed, 'isClosed');
});

function withTimeout(promise, ms, name) {
  let timer;
  return Promise.race([promise, new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${name}: no outcome within ${ms} ms`)), ms);
  })]).finally(() => clearTimeout(timer));
}

async function run() {
  let lumo;
  try {
    lumo = await withTimeout(connect(), 10000, 'connect');
    await lumo.module('objects').create('counter');
  } catch (error) {
    results.push({ name: 'connect', ok: false, error: String(error && error.message) });
    return;
  }
  for (const { name, fn } of tests) {
    const started = performance.now();
    try {
      await withTimeout(fn(lumo), 30000, name);
      results.push({ name, ok: true, ms: Math.round(performance.now() - started) });
    } catch (error) {
      results.push({ name, ok: false, error: String(error && (error.stack || error.message)) });
    }
    log.textContent += `${results.at(-1).ok ? 'ok  ' : 'FAIL'} ${name}\n`;
  }
  lumo.close();
}

run().finally(() => {
  window.lumoResults = results;
  window.lumoDone = true;
});
