'use strict';
// Lifetimes: collected callables released, environments that end with work in flight, and the
// process kept alive only by pending work.
const test = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const { spawnSync } = require('node:child_process');
const { lumo, collectGarbage, prelude } = require('../test-support/helpers');

const callbacks = lumo.module('callbacks');

test('native callables are released when JavaScript collects their functions',
     { timeout: 20000 }, async () => {
  await collectGarbage();
  const before = callbacks.liveCallables();
  (() => {
    for (let i = 0; i < 200; i++) {
      assert.equal(callbacks.makeAdder(i)(1), i + 1);
      callbacks.makeAsyncAdder(i);
    }
  })();
  assert.equal(callbacks.liveCallables(), before + 400);
  const kept = callbacks.makeAdder(1);
  await collectGarbage();
  assert.equal(callbacks.liveCallables(), before + 1, 'only the one still referenced');
  assert.equal(kept(1), 2);
});

function runChild(code, timeout = 15000) {
  const child = spawnSync(process.execPath, ['-e', prelude + code],
                          { env: process.env, encoding: 'utf8', timeout });
  assert.equal(child.error, undefined, 'the child ended in time');
  return child;
}

test('an idle addon lets the process end; pending native work keeps it alive',
     { timeout: 30000 }, () => {
  const idle = runChild(`
    lumo.module('calc').sum(1, 2);
    lumo.expose('kept', () => 1);
    lumo.module('callbacks').hold(() => 1);
    lumo.module('callbacks').makeAdder(1);
    console.log('done');`);
  assert.equal(idle.status, 0, idle.stderr);
  assert.equal(idle.stdout.trim(), 'done');
  const pending = runChild(`
    lumo.module('callbacks').slow(200).then((ms) => console.log('settled', ms));`);
  assert.equal(pending.status, 0, pending.stderr);
  assert.equal(pending.stdout.trim(), 'settled 200');
});

test('process.exit() ends the process at once while native code waits on JavaScript',
     { timeout: 60000 }, () => {
  const cases = [
    ['a Promise that never settles',
     `lumo.module('stress').rejection(() => new Promise(() => {}));`],
    ['the Promise of an exposed function that never settles',
     `lumo.expose('never', () => new Promise(() => {}));
      lumo.module('stress').eachExposed('never', [1, 2]);`],
    ['a synchronous call whose callback exits',
     `lumo.module('stress').eachSync({ items: [1, 2], callback: () => process.exit(7) });`],
  ];
  for (const [name, code] of cases) {
    const child = runChild(`${code}
      setTimeout(() => process.exit(7), 20);`, 10000);
    assert.equal(child.status, 7, `${name}: ${child.stderr}`);
  }
});

function runWorker(code) {
  const worker = new Worker(prelude + code, { eval: true });
  return worker;
}

test('workers have their own contexts and may end with calls in flight', { timeout: 120000 },
     async () => {
  const cancelledBefore = callbacks.cancellations();
  const rounds = 40;
  for (let round = 0; round < rounds; round++) {
    const worker = runWorker(`
      const { parentPort } = require('node:worker_threads');
      const callbacks = lumo.module('callbacks');
      for (let i = 0; i < 20; i++) {
        callbacks.slow(i % 5);
        lumo.module('calc').sumLater(i, 1);
        callbacks.callOnPool((x) => x, i);
        callbacks.callOnPoolAsync(async (x) => x, i);
        callbacks.never();
        callbacks.makeAdder(i);
      }
      parentPort.postMessage(lumo.module('calc').sum(1, 2));`);
    const answer = await new Promise((resolve, reject) => {
      worker.once('message', resolve);
      worker.once('error', reject);
    });
    assert.equal(answer, 3);
    // Alternate between ending at once and after some of the work settled.
    if (round % 2) await new Promise((resolve) => setTimeout(resolve, 2));
    await worker.terminate();
  }
  // A worker's environment is torn down a little after terminate() has settled.
  const deadline = Date.now() + 10000;
  while (callbacks.cancellations() - cancelledBefore < rounds * 20 && Date.now() < deadline)
    await new Promise((resolve) => setTimeout(resolve, 10));
  assert.equal(callbacks.cancellations() - cancelledBefore, rounds * 20,
               'the calls that never settle were cancelled with their environment');
  assert.equal(lumo.module('calc').sum(2, 2), 4, 'this environment is unaffected');
});

test('a synchronous call into an ended environment fails instead of hanging',
     { timeout: 20000 }, async () => {
  const worker = runWorker(`
    const { parentPort } = require('node:worker_threads');
    const id = lumo.module('callbacks').hold((x) => x);
    parentPort.postMessage(id);
    setInterval(() => {}, 1000);`);
  const id = await new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  assert.equal(await callbacks.callHeld(id, 5), 5, "another environment's function runs there");
  await worker.terminate();
  await assert.rejects(callbacks.callHeld(id, 6), /environment ended/);
});
