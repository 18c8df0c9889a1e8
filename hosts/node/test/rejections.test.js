'use strict';
// Whatever JavaScript throws or rejects with, native code gets a message and the process goes on.
const test = require('node:test');
const assert = require('node:assert/strict');
const { lumo } = require('../test-support/helpers');

const stress = lumo.module('stress');
const callbacks = lumo.module('callbacks');
const noText = 'a JavaScript value that has no text';

const throwing = () => {
  throw new Error('read');
};
const reasons = [
  ['a Symbol', () => Symbol('reason'), noText],
  ['an object without a prototype', () => Object.create(null), noText],
  ['an object whose message getter throws', () => ({ get message() { return throwing(); } }),
   noText],
  ['an Error whose message getter throws',
   () => Object.defineProperty(new Error('hidden'), 'message', { get: throwing }), noText],
  ['a Proxy whose traps all throw',
   () => new Proxy({}, { get: throwing, has: throwing, getPrototypeOf: throwing }), noText],
  ['an Error without a message', () => new Error(), noText],
  ['an Error', () => new TypeError('typed'), 'typed'],
  ['an object with a message', () => ({ message: 'plain object' }), 'plain object'],
  ['a string', () => 'text', 'text'],
  ['a number', () => 42, '42'],
  ['a BigInt', () => 10n, '10'],
  ['null', () => null, 'null'],
  ['undefined', () => undefined, 'undefined'],
];

// Each way native code calls into JavaScript, failing with `reason`; each gives the message
// that native code got.
const paths = [
  ['a Promise waited for on a pool thread',
   async (reason) => (await stress.rejection(() => Promise.reject(reason()))).message],
  ['an asynchronous call from a pool thread, thrown',
   async (reason) => (await stress.rejection(() => { throw reason(); })).message],
  ['a synchronous call from a pool thread',
   async (reason) => (await stress.syncFailure(() => { throw reason(); })).message],
  ['the Promise of an exposed function', async (reason) => {
    lumo.expose('failing', () => Promise.reject(reason()));
    return (await stress.exposedRejection('failing')).message;
  }],
  ['an exposed function, thrown', async (reason) => {
    lumo.expose('failing', () => { throw reason(); });
    return (await stress.exposedRejection('failing')).message;
  }],
  ['a synchronous call on the JavaScript thread', async (reason) => {
    try {
      callbacks.callNow(() => { throw reason(); }, 0);
    } catch (error) {
      return error.message;
    }
    return 'no failure';
  }],
];

test('every rejection reason reaches native code as a message', { timeout: 20000 }, async () => {
  for (const [pathName, call] of paths) {
    for (const [reasonName, reason, expected] of reasons)
      assert.equal(await call(reason), expected, `${pathName}: ${reasonName}`);
  }
  lumo.expose('failing', null);
});

test('a value that cannot reach native code fails the call instead of escaping',
     { timeout: 20000 }, async () => {
  const cases = [
    ['a Symbol', () => Symbol('value'), /symbol or external value has no JSON form/],
    ['a throwing getter', () => ({ get member() { return throwing(); } }), /^read$/],
    ['a cyclic value', () => { const value = { a: {} }; value.a.back = value; return value; },
     /cyclic/],
  ];
  for (const [name, value, expected] of cases) {
    const settled = await stress.rejection(() => Promise.resolve(value()));
    assert.match(settled.message, expected, `a Promise resolved with ${name}`);
    const returned = await stress.rejection(value);
    assert.match(returned.message, expected, `a callback returning ${name}`);
  }
});
