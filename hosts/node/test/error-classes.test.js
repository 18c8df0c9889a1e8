'use strict';
// A value that JavaScript itself cannot hand over fails with the error JavaScript would give,
// whichever way the call goes, and carries the failure envelope where the call's failures do.
const test = require('node:test');
const assert = require('node:assert/strict');
const { lumo } = require('../test-support/helpers');

// The error a call threw, or its Promise was rejected with.
async function failureOf(call) {
  try {
    await call();
  } catch (error) {
    return error;
  }
  assert.fail('the call succeeded');
}

const thrownByGetter = new SyntaxError('from a getter');
const values = [
  ['a BigInt beyond 64 bits', 2n ** 64n, RangeError, /BigInt outside the 64-bit integers/],
  ['a negative BigInt beyond 64 bits', -(2n ** 63n) - 1n, RangeError, /BigInt outside/],
  ['a Symbol', Symbol('s'), TypeError, /symbol/],
  ['a Symbol inside an object', { nested: [Symbol('s')] }, TypeError, /symbol/],
  ['a getter that throws', { get member() { throw thrownByGetter; } }, SyntaxError, /from a getter/],
];

test('a value without a JSON form keeps its error class', { timeout: 20000 }, async (t) => {
  const calc = lumo.module('calc');
  lumo.module('objects').create('classes');
  const counter = lumo.object('classes');
  const adder = lumo.module('callbacks').makeAdder(1);
  const asyncAdder = lumo.module('callbacks').makeAsyncAdder(1);
  // [entry point, call, whether its failures carry the envelope]
  const entries = [
    ['a module function', (v) => calc.echo(v), true],
    ['a subscription function', (v) => calc.sumLater(v, 1), true],
    ['a method', (v) => counter.add(v), true],
    ['a later method', (v) => counter.addLater(v), true],
    ['a native callable', (v) => adder(v), false],
    ['an asynchronous native callable', (v) => asyncAdder(v), false],
  ];
  for (const [entry, call, carriesEnvelope] of entries) {
    for (const [what, value, errorClass, message] of values) {
      await t.test(`${entry}: ${what}`, async () => {
        const error = await failureOf(() => call(value));
        assert.ok(error instanceof errorClass, `${error && error.constructor.name}: ${error}`);
        assert.match(error.message, message);
        if (value === values[4][1]) assert.equal(error, thrownByGetter);
        if (carriesEnvelope) {
          assert.equal(error.envelope.success, false);
          assert.equal(error.envelope.message, error.message);
        }
      });
    }
  }
  // The same calls by request answer with a failure envelope, as every failed request does.
  for (const [what, value, , message] of values) {
    const envelope = lumo.invoke({ moduleName: 'calc', funcName: 'echo', args: [value] });
    assert.equal(envelope.success, false, what);
    assert.match(envelope.message, message, what);
    const later = await lumo.invokeAsync({ moduleName: 'calc', funcName: 'sumLater', args: [value, 1] });
    assert.equal(later.success, false, what);
  }
});

test('failures of native code stay Errors carrying the envelope', { timeout: 10000 }, async () => {
  for (const call of [() => lumo.module('calc').divide(1, 0), () => lumo.module('calc').divideLater(1, 0)]) {
    const error = await failureOf(call);
    assert.equal(error.constructor, Error);
    assert.equal(error.message, 'division by zero');
    assert.deepEqual(error.envelope, { success: false, message: 'division by zero' });
  }
  const missing = await failureOf(() => lumo.object('nobody').m());
  assert.equal(missing.constructor, Error);
  assert.match(missing.envelope.message, /nobody/);
});

test('help takes names that are strings', { timeout: 10000 }, () => {
  for (const args of [[5], [undefined], ['calc', Symbol('s')], ['calc', 5]]) {
    assert.throws(() => lumo.help(...args), TypeError, String(args[1]));
  }
  assert.throws(() => lumo.help('nowhere'), (error) => error.constructor === Error &&
    /nowhere/.test(error.envelope.message));
});

test('load refuses a path that names no library', { timeout: 10000 }, () => {
  // dlopen would take "" for the program itself and cut a name at its NUL.
  for (const [path, message] of [['', /not an empty string/], ['x.so\0y', /NUL/]]) {
    assert.throws(() => lumo.load(path), (error) => error instanceof TypeError && message.test(error.message));
  }
  assert.throws(() => lumo.load(5), TypeError);
});
