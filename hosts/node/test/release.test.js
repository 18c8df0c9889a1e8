'use strict';
// JavaScript functions passed into native code: held while a call in flight or a callable made
// from them can reach them, released after.
const test = require('node:test');
const assert = require('node:assert/strict');
const { lumo, collectGarbage } = require('../test-support/helpers');

const stress = lumo.module('stress');
const callbacks = lumo.module('callbacks');

// Counts the functions that the collector took, by label.
function collection() {
  const counts = new Map();
  const registry = new FinalizationRegistry((label) => counts.set(label, collected(label) + 1));
  const collected = (label) => counts.get(label) ?? 0;
  const track = (label, fn) => {
    registry.register(fn, label);
    return fn;
  };
  return { track, collected };
}

// Collects until `done()` holds, for at most five seconds: a release from another thread
// reaches the JavaScript thread a little later.
async function collectUntil(done) {
  const deadline = Date.now() + 5000;
  while (!done() && Date.now() < deadline) {
    await collectGarbage();
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
  return done();
}

test('a function that came with a call is released once the call is answered',
     { timeout: 30000 }, async () => {
  const { track, collected } = collection();
  // In functions of their own: nothing on this frame keeps the functions.
  (() => {
    assert.deepEqual(stress.tabulateNow(1, 3, track('typed', (x) => x * x)), [1, 4, 9]);
    assert.equal(stress.applyRaw(track('raw', (x) => x + 1), 1), 2);
    assert.equal(stress.ignore(track('unused', () => 0)), 1);
    assert.equal(lumo.invoke({ moduleName: 'stress', funcName: 'ignore',
                               args: [track('request', () => 0)] }).result, 1);
  })();
  await (async () => {
    assert.deepEqual(await stress.tabulate(1, 2, track('pool', (x) => -x)), [-1, -2]);
    assert.equal(await callbacks.callOnPoolAsync(track('async', async (x) => x * 2), 4), 8);
  })();
  const inFlight = (() => callbacks.slow(400, track('in flight', () => 0)))();
  const released = ['typed', 'raw', 'unused', 'request', 'pool', 'async'];
  assert.ok(await collectUntil(() => released.every((label) => collected(label) === 1)),
            released.map((label) => `${label}: ${collected(label)}`).join(', '));
  assert.equal(collected('in flight'), 0, 'held while its call is in flight');
  assert.equal(await inFlight, 400);
  assert.ok(await collectUntil(() => collected('in flight') === 1), 'released once answered');
});

test('a callback that native code keeps works from any thread until it is dropped',
     { timeout: 30000 }, async () => {
  const { track, collected } = collection();
  stress.keep('kept', track('typed', (x) => x * 3));
  const held = callbacks.hold(track('raw', (x) => x + 1));
  const heldAsync = stress.holdAsync(track('async', async (x) => x * 2));
  for (let round = 0; round < 30; round++) {
    global.gc();
    await new Promise((resolve) => setImmediate(resolve));
  }
  assert.equal(await stress.callKept('kept', 2), 6);
  assert.equal(await callbacks.callHeld(held, 2), 3);
  assert.equal(await stress.callHeldAsync(heldAsync, 2), 4);

  assert.equal(stress.dropKept('kept'), true);
  assert.ok(await collectUntil(() => collected('typed') === 1), 'released on a pool thread');
  assert.equal(collected('raw') + collected('async'), 0);
});

test('the same function passed again is the same function object while it is held',
     { timeout: 10000 }, () => {
  const fn = (x) => x;
  const [first, [second]] = JSON.parse(stress.asText(fn, [fn]));
  assert.equal(first.$$type, 'function');
  assert.deepEqual(second, first, 'twice in one call');
  stress.keep('same', fn);
  const [kept] = JSON.parse(stress.asText(fn));
  const [again] = JSON.parse(stress.asText({ nested: fn }));
  assert.deepEqual(again.nested, kept, 'in a later call while a callable holds it');
  assert.equal(lumo.module('calc').echo(fn)[0], fn, 'and comes back as itself');
  stress.dropKept('same');
});

test('a function object resolved after its function was released fails clearly',
     { timeout: 10000 }, () => {
  const [object] = JSON.parse(stress.asText((x) => x));
  assert.throws(() => stress.callText(JSON.stringify(object), 1),
                /the JavaScript function was released/);
  assert.throws(() => lumo.invoke({ moduleName: 'calc', funcName: 'echo', args: [object] })
                  .result[0](), /the JavaScript function was released/);
  // Kept by a callable, its object resolves in a later call.
  const kept = (x) => x * 7;
  stress.keep('resolvable', kept);
  const [keptObject] = JSON.parse(stress.asText(kept));
  assert.equal(stress.callText(JSON.stringify(keptObject), 2), 14);
  stress.dropKept('resolvable');
});

test('a function that JavaScript hands to native code is kept until native code removes it',
     { timeout: 30000 }, async () => {
  const { track, collected } = collection();
  // Through toJSON, which makes a call of its own while the value is handed over.
  stress.takeReturned(() => ({
    toJSON() {
      stress.ignore(track('passed meanwhile', () => 0));
      return track('returned', (x) => x * 5);
    },
  }));
  assert.ok(await collectUntil(() => collected('passed meanwhile') === 1));
  assert.equal(await stress.callReturned(2), 10);
  assert.equal(collected('returned'), 0);
  stress.removeReturned();
  assert.ok(await collectUntil(() => collected('returned') === 1));
  await assert.rejects(stress.callReturned(1), /the JavaScript function was released/);
});

test('memory stays flat across a million calls passing callbacks', { timeout: 120000 },
     async () => {
  const rss = async () => {
    await collectGarbage();
    return process.memoryUsage().rss;
  };
  const calls = async (count) => {
    for (let i = 0; i < count; i++) {
      stress.tabulateNow(i, i, (x) => x + i);
      stress.applyRaw((x) => x - i, i);
    }
    // From pool threads, which release them from there.
    for (let i = 0; i < count / 100; i += 50) {
      await Promise.all(Array.from({ length: 50 }, (_, j) => stress.tabulate(0, 1, (x) => x + j)));
    }
  };
  await calls(1e5);
  const before = await rss();
  await calls(1e6);
  const grown = (await rss()) - before;
  // Holding them would take some 300 MB.
  assert.ok(grown < 40 * 2 ** 20, `RSS grew by ${(grown / 2 ** 20).toFixed(1)} MB`);
});
