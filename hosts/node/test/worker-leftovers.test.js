'use strict';
// Native work that a terminated worker left running is not stopped: it runs to its end, its
// call into the ended worker's JavaScript fails, and its outcome goes nowhere.
const test = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const { lumo, prelude } = require('../test-support/helpers');

test('work left running by a terminated worker runs to its end', { timeout: 30000 }, async () => {
  const leftover = lumo.module('leftover');
  const before = leftover.outcomes().length;
  const worker = new Worker(prelude + `
    lumo.module('leftover').callLater(() => 'from the worker', 300).then(
      () => { throw new Error('settled in an ended worker'); }, () => {});
    require('node:worker_threads').parentPort.postMessage('started');`, { eval: true });
  await new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  await worker.terminate();
  const deadline = Date.now() + 20000;
  while (leftover.outcomes().length === before && Date.now() < deadline) {
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  const outcomes = leftover.outcomes().slice(before);
  assert.equal(outcomes.length, 1, 'the work did not end');
  assert.match(outcomes[0], /JavaScript environment ended/);
});
