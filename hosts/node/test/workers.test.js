'use strict';
// Workers that end while calls run both ways: native code waiting on their JavaScript, and
// their JavaScript waiting on native code.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const { lumo, prelude } = require('../test-support/helpers');

const stress = lumo.module('stress');

// A worker's calls, each left in flight when it is terminated.
const workerCalls = `
  const { parentPort } = require('node:worker_threads');
  const stress = lumo.module('stress');
  const callbacks = lumo.module('callbacks');
  const never = () => new Promise(() => {});
  const later = (x) => new Promise((resolve) => setTimeout(() => resolve(x), 1));
  lumo.expose('echo', (x) => x);
  lumo.expose('never', never);
  const quiet = (promise) => promise.catch(() => {});
  for (let i = 0; i < 3; i++) {
    quiet(stress.eachAsync({ items: [1, 2, 3], callback: (x) => x }));
    quiet(stress.eachAsync({ items: [1, 2], callback: later }));
    quiet(stress.eachSync({ items: [1, 2, 3], callback: (x) => x }));
    quiet(stress.eachExposed('echo', [1, 2]));
    quiet(stress.tabulate(1, 3, (x) => x * x));
    quiet(callbacks.slow(i));
    quiet(lumo.module('calc').sumLater(i, 1));
    quiet(callbacks.never());
  }
  quiet(stress.eachAsync({ items: [1], callback: never }));
  quiet(stress.eachExposed('never', [1]));
  parentPort.postMessage('started');
`;

// A process that starts and terminates `workers` workers one after another, alternating
// between ending at once and after some of their calls settled.
const terminations = (workers) => `
  const { Worker } = require('node:worker_threads');
  (async () => {
    for (let i = 0; i < ${workers}; i++) {
      const worker = new Worker(${JSON.stringify(prelude + workerCalls)}, { eval: true });
      await new Promise((resolve, reject) => {
        worker.once('message', resolve);
        worker.once('error', reject);
      });
      if (i % 2) await new Promise((resolve) => setTimeout(resolve, 2));
      await worker.terminate();
    }
    console.log('terminated ${workers}');
  })();
`;

// Runs the code in a process of its own; resolves with how it ended, killing it after `limit`.
function runProcess(code, limit) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, ['-e', code], { env: process.env });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (data) => { stdout += data; });
    child.stderr.on('data', (data) => { stderr += data; });
    const timer = setTimeout(() => child.kill('SIGKILL'), limit);
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      resolve({ status, signal, stdout, stderr });
    });
  });
}

test('processes whose workers ended with calls in flight both ways exit, 20 of 20',
     { timeout: 180000 }, async () => {
  const runs = 20;
  const workersPerRun = 10;
  const parallel = 4;
  const outcomes = [];
  for (let first = 0; first < runs; first += parallel) {
    const batch = Array.from({ length: Math.min(parallel, runs - first) },
                             () => runProcess(terminations(workersPerRun), 60000));
    outcomes.push(...await Promise.all(batch));
  }
  const failed = outcomes.filter((run) => run.status !== 0 || run.signal !== null);
  assert.deepEqual(failed.map((run) => `${run.status ?? run.signal}: ${run.stderr}`), [],
                   `${failed.length} of ${runs} runs did not exit cleanly`);
  for (const run of outcomes) assert.equal(run.stdout.trim(), `terminated ${workersPerRun}`);
});

// A worker that holds `fn`, a function of its own, for this thread to call; it says when the
// call has begun.
async function workerHolding(fn, hold) {
  const worker = new Worker(prelude + `
    const { parentPort } = require('node:worker_threads');
    const fn = ${fn};
    parentPort.postMessage(lumo.module(${JSON.stringify(hold[0])}).${hold[1]}(fn));
    setInterval(() => {}, 1000);`, { eval: true });
  const id = await new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  return { worker, id, begun: new Promise((resolve) => worker.once('message', resolve)) };
}

test('calls into an environment that ends while they run fail with its end',
     { timeout: 30000 }, async () => {
  const busy = `() => {
    require('node:worker_threads').parentPort.postMessage('begun');
    for (;;) {}
  }`;
  const waiting = `() => new Promise(() => {
    require('node:worker_threads').parentPort.postMessage('begun');
  })`;
  const cases = [
    ['a synchronous call running JavaScript', busy, ['callbacks', 'hold'], 'callHeld'],
    ['an asynchronous call running JavaScript', busy, ['stress', 'holdAsync'], 'callHeldAsync'],
    ['an asynchronous call waiting on a Promise', waiting, ['stress', 'holdAsync'],
     'callHeldAsync'],
  ];
  for (const [name, fn, hold, call] of cases) {
    const { worker, id, begun } = await workerHolding(fn, hold);
    const outcome = assert.rejects(lumo.module(hold[0])[call](id, 1),
                                   { message: 'lumo: the JavaScript environment ended' }, name);
    await begun;
    await worker.terminate();
    await outcome;
  }
  // And after the end, at once.
  const { worker, id } = await workerHolding('(x) => x', ['stress', 'holdAsync']);
  assert.equal(await stress.callHeldAsync(id, 3), 3);
  await worker.terminate();
  await assert.rejects(stress.callHeldAsync(id, 4), /the JavaScript environment ended/);
});
