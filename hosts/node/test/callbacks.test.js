'use strict';
// Callables in both directions, on the JavaScript thread and from pool threads.
const test = require('node:test');
const assert = require('node:assert/strict');
const { lumo } = require('../test-support/helpers');

const callbacks = lumo.module('callbacks');

test('a JavaScript function called synchronously on the JavaScript thread', { timeout: 10000 },
     () => {
  assert.equal(callbacks.callNow((x) => x * 2, 21), 42);
  assert.throws(() => callbacks.callNow(() => {
    throw new Error('from JavaScript');
  }, 0), /from JavaScript/);
  assert.throws(() => callbacks.callNow(async () => 1, 0), /returned a Promise/);
});

test('a call made while a native function runs leaves that function its arguments',
     { timeout: 10000 }, () => {
  const seen = [];
  const args = callbacks.callThenArguments((x) => {
    seen.push(lumo.module('calc').sum(x, 100));
    seen.push(callbacks.callThenArguments((y) => y, 'inner', [7]).slice(1));
  }, 1, 'outer', { deep: [2, 3] });
  assert.deepEqual(seen, [101, ['inner', [7]]]);
  assert.equal(args.length, 4);
  assert.deepEqual(args.slice(1), [1, 'outer', { deep: [2, 3] }]);
  assert.equal(typeof args[0], 'function');
});

test('a JavaScript function called synchronously from a pool thread', { timeout: 10000 },
     async () => {
  assert.equal(await callbacks.callOnPool((x) => x + 1, 1), 2);
  await assert.rejects(callbacks.callOnPool(() => {
    throw new TypeError('thrown');
  }, 0), /thrown/);
  // The raw call waits for the subscription on the JavaScript thread; the pool thread's call
  // into JavaScript runs meanwhile instead of deadlocking.
  assert.deepEqual(
    lumo.invoke({ moduleName: 'callbacks', funcName: 'callOnPool', args: [(x) => `got ${x}`, 7] }),
    { success: true, result: 'got 7' });
  // Many pool threads at once, all blocked on the JavaScript thread.
  const seen = [];
  const total = lumo.invoke({
    moduleName: 'callbacks', funcName: 'fanOut', args: [(i) => { seen.push(i); return i; }, 64] });
  assert.deepEqual(total, { success: true, result: (63 * 64) / 2 });
  assert.equal(seen.length, 64);
  assert.equal(await callbacks.fanOut((i) => 2 * i, 100), 99 * 100);
});

test('a JavaScript function called asynchronously from a pool thread', { timeout: 10000 },
     async () => {
  assert.equal(await callbacks.callOnPoolAsync((x) => x * 3, 3), 9);
  assert.equal(await callbacks.callOnPoolAsync(async (x) => {
    await new Promise((resolve) => setTimeout(resolve, 5));
    return x * 4;
  }, 3), 12);
  await assert.rejects(callbacks.callOnPoolAsync(async () => {
    throw new Error('async failure');
  }, 0), /async failure/);
  await assert.rejects(callbacks.callOnPoolAsync(() => Promise.reject('plain reason'), 0),
                       /plain reason/);
});

test('exposed functions are reached by name through the context', { timeout: 10000 },
     async () => {
  lumo.expose('twice', (x) => x * 2);
  lumo.expose('later', async (x) => x + 100);
  assert.equal(await callbacks.callExposed('twice', 4), 8);
  assert.equal(await callbacks.callExposedFromPool('twice', 5), 10);
  assert.equal(await callbacks.callExposedFromPool('later', 1), 101);
  await assert.rejects(callbacks.callExposed('missing', 0), /Function 'js.missing' not found/);
  lumo.expose('twice', null);
  await assert.rejects(callbacks.callExposedFromPool('twice', 0), /not found/);
  assert.throws(() => lumo.expose('bad', 5), TypeError);
});

test('native callables become JavaScript functions', { timeout: 10000 }, async () => {
  const add = callbacks.makeAdder(10);
  assert.equal(typeof add, 'function');
  assert.equal(add(5), 15);
  assert.throws(() => add('x'), /type must be number/);
  const addLater = callbacks.makeAsyncAdder(1);
  const later = addLater(2);
  assert.ok(later instanceof Promise);
  assert.equal(await later, 3);
  // Back into native code, as the function object it stands for.
  assert.equal(callbacks.callNow(add, 1), 11);
  assert.equal(await callbacks.callOnPool(add, 2), 12);
  assert.equal(lumo.invoke({ moduleName: 'calc', funcName: 'echo', args: [add] }).result[0], add);
});

test('a JavaScript function passed through native code comes back as itself', { timeout: 10000 },
     () => {
  const fn = () => 1;
  const [back] = lumo.module('calc').echo(fn);
  assert.equal(back, fn);
});

test('native code keeps a JavaScript function while it keeps a callable made from it',
     { timeout: 10000 }, async () => {
  let calls = 0;
  const id = callbacks.hold((x) => { calls++; return x * 10; });
  await new Promise((resolve) => setImmediate(resolve));
  global.gc();
  assert.equal(await callbacks.callHeld(id, 2), 20);
  assert.equal(await callbacks.callHeld(id, 3), 30);
  // Removing the function object ends no callable made from it.
  callbacks.releaseHeld(id);
  assert.equal(await callbacks.callHeld(id, 4), 40);
  assert.equal(calls, 3);
});
