'use strict';
// A function object works only in the environment whose context issued it.
const test = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const { lumo, prelude } = require('../test-support/helpers');

const callbacks = lumo.module('callbacks');

async function foreignFunctionObject() {
  const worker = new Worker(prelude + `
    const { parentPort } = require('node:worker_threads');
    parentPort.postMessage({
      object: JSON.parse(lumo.module('callbacks').functionObjectText()),
      context: lumo.module('callbacks').contextText(),
    });
    setInterval(() => {}, 1000);`, { eval: true });
  const message = await new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  return { worker, ...message };
}

test('each environment has its own context', { timeout: 20000 }, async () => {
  const { worker, context } = await foreignFunctionObject();
  try {
    assert.match(context, /^ctxaddr:[0-9A-F]{16}$/);
    assert.notEqual(context, callbacks.contextText());
  } finally {
    await worker.terminate();
  }
});

test('a function object of another environment is refused clearly', { timeout: 20000 },
     async () => {
  const { worker, object } = await foreignFunctionObject();
  try {
    const refused = /refused a function object that this JavaScript environment did not issue/;
    const request = { moduleName: 'callbacks', funcName: 'callFunctionObject', args: [object] };
    assert.match(lumo.invoke(request).message, refused);
    assert.match(lumo.invoke(JSON.stringify(request)).message, refused);
    assert.match((await lumo.invokeAsync(request)).message, refused);
    assert.throws(() => callbacks.callFunctionObject(object), refused);
    // Forged texts: another host's side, and none at all.
    for (const context of ['jshost:0000000000000001', null, 7]) {
      assert.match(lumo.invoke({ ...request, args: [{ ...object, context }] }).message, refused,
                   String(context));
    }
    // The library would resolve it; this environment's own object still works.
    const own = JSON.parse(callbacks.functionObjectText());
    assert.deepEqual(lumo.invoke({ ...request, args: [own] }), { success: true, result: 'reached' });
  } finally {
    await worker.terminate();
  }
});
