'use strict';
// Values crossing in both directions without text.
const test = require('node:test');
const assert = require('node:assert/strict');
const { lumo } = require('../test-support/helpers');

const calc = lumo.module('calc');

test('values come back as they went', { timeout: 10000 }, () => {
  const cases = [
    ['integer', 42],
    ['negative', -7],
    ['fraction', 1.25],
    ['large safe integer', Number.MAX_SAFE_INTEGER],
    ['string', 'text'],
    ['non-ASCII string', 'żółw 🐢'],
    ['empty string', ''],
    ['string with NUL', 'a\u0000b'],
    ['true', true],
    ['false', false],
    ['null', null],
    ['array', [1, 'two', [3]]],
    ['object', { a: 1, b: { c: [true, null] } }],
    ['object with NUL in a key', { 'a\u0000b': 1 }],
    ['empty object', {}],
    ['empty array', []],
  ];
  for (const [name, value] of cases) {
    assert.deepEqual(calc.echo(value), [value], name);
    assert.deepEqual(lumo.invoke({ moduleName: 'calc', funcName: 'echo', args: value }).result,
                     value, name);
  }
});

test('values without a JSON word follow JSON.stringify', { timeout: 10000 }, () => {
  const cases = [
    ['undefined argument', [undefined], [null]],
    ['undefined element', [[1, undefined]], [[1, null]]],
    ['undefined member left out', [{ a: 1, b: undefined }], [{ a: 1 }]],
    ['NaN', [NaN], [null]],
    ['Infinity', [Infinity], [null]],
    ['negative zero', [-0], [0]],
    ['inherited members left out', [Object.create({ inherited: 1 })], [{}]],
  ];
  for (const [name, args, expected] of cases) assert.deepEqual(calc.echo(...args), expected, name);
});

test('toJSON, Proxies of arrays and other objects follow JSON.stringify', { timeout: 10000 },
     () => {
  const date = new Date(Date.UTC(2020, 0, 2, 3, 4, 5, 6));
  class Temperature {
    constructor(degrees) { this.degrees = degrees; }
    toJSON() { return `${this.degrees} °C`; }
  }
  const cases = [
    ['a Date', date],
    ['an invalid Date', new Date(NaN)],
    ['Dates inside containers', { when: date, list: [date, { at: date }] }],
    ['an own toJSON', { toJSON() { return { replaced: [1, 2] }; } }],
    ['an inherited toJSON', [new Temperature(21)]],
    ['toJSON given its key',
     { name: { toJSON: (key) => `key ${key}` }, list: [{ toJSON: (key) => `index ${key}` }] }],
    ['a member whose toJSON gives undefined is left out',
     { gone: { toJSON: () => undefined }, kept: 1 }],
    ['a Proxy of an array', new Proxy([1, [2, new Proxy([3], {})]], {})],
    ['a Proxy of an array inside an object', { list: new Proxy(['a', 'b'], {}) }],
    ['a Proxy of an object', new Proxy({ a: 1 }, {})],
    ['a typed array', new Uint8Array([1, 2])],
    ['a Map, a Set and an Error', [new Map([[1, 2]]), new Set([1]), new Error('e')]],
    ['an object made from an array prototype', Object.create(Array.prototype)],
    ['boxed primitives', [new Number(1.5), new String('ab'), new Boolean(false)]],
    ['objects that only inherit from boxed prototypes',
     [Object.create(Number.prototype), Object.create(String.prototype)]],
    ['an object without a prototype', Object.assign(Object.create(null), { a: 1 })],
  ];
  for (const [name, value] of cases)
    assert.deepEqual(calc.echo(value), JSON.parse(JSON.stringify([value])), name);
  assert.throws(() => calc.echo({ toJSON() { throw new Error('no JSON today'); } }),
                /no JSON today/);
});

test('a lone surrogate becomes U+FFFD, which UTF-8 can hold', { timeout: 10000 }, () => {
  assert.deepEqual(calc.echo('a\uD800b', '\uDC00', '\uD83D\uDE00', { 'key\uDBFF': 1 }),
                   ['a\uFFFDb', '\uFFFD', '\uD83D\uDE00', { 'key\uFFFD': 1 }]);
});

test('64-bit integers: BigInt in, BigInt out beyond the safe range', { timeout: 10000 }, () => {
  assert.deepEqual(calc.echo(2n ** 63n - 1n), [2n ** 63n - 1n]);
  assert.deepEqual(calc.echo(2n ** 64n - 1n), [2n ** 64n - 1n]);
  assert.deepEqual(calc.echo(-(2n ** 63n)), [-(2n ** 63n)]);
  assert.deepEqual(calc.echo(5n), [5]);
  assert.deepEqual(calc.echo(Object(2n ** 63n)), [2n ** 63n], 'a boxed BigInt as its value');
  // An integral number beyond the safe range is kept as the 64-bit integer it stands for.
  assert.deepEqual(calc.echo(2 ** 60), [2n ** 60n]);
  assert.deepEqual(calc.bigs(), [2n ** 63n - 1n, 2n ** 64n - 1n, -(2n ** 60n), 1.5]);
  assert.throws(() => calc.echo(2n ** 64n), /BigInt outside the 64-bit integers/);
});

test('values without a JSON form are refused clearly', { timeout: 10000 }, () => {
  const error = (fn) => {
    try {
      fn();
    } catch (e) {
      return e;
    }
    assert.fail('no error');
  };
  assert.match(error(() => calc.echo(Symbol('s'))).message, /symbol/);
  const cyclic = { a: {} };
  cyclic.a.back = cyclic;
  const cycleError = error(() => calc.echo(cyclic));
  assert.match(cycleError.message, /cyclic/);
  assert.equal(cycleError.envelope.success, false);
  const cyclicArray = [];
  cyclicArray.push(cyclicArray);
  assert.match(lumo.invoke({ moduleName: 'calc', funcName: 'echo', args: cyclicArray }).message,
               /cyclic/);
});

test('depth is limited in both directions, without exhausting the stack', { timeout: 10000 }, () => {
  const nested = (levels) => {
    let value = [];
    for (let i = 0; i < levels; i++) value = [value];
    return value;
  };
  // The request object is the first level, as the library counts.
  assert.equal(lumo.invoke({ moduleName: 'calc', funcName: 'echo', args: nested(900) }).success,
               true);
  const tooDeep = lumo.invoke({ moduleName: 'calc', funcName: 'echo', args: nested(100000) });
  assert.equal(tooDeep.success, false);
  assert.match(tooDeep.message, /nested deeper than 1000 levels/);
  const text = `{"moduleName": "calc", "funcName": "echo", "args": ${'['.repeat(5000)}${']'.repeat(5000)}}`;
  assert.match(lumo.invoke(text).message, /nested deeper than 1000 levels/);
  assert.throws(() => calc.echo(nested(100000)), /nested deeper than 1000 levels/);
  // A deep value made natively fails as a value, not as a crash.
  assert.match(lumo.invoke({ moduleName: 'calc', funcName: 'deep', args: [20000] }).message ?? '',
               /nested deeper/);
});
