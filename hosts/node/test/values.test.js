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

test('a member named __proto__ comes back an own member, as JSON.parse makes it', () => {
  const sent = JSON.parse('{"__proto__": {"polluted": true}, "a": 1}');
  for (const back of [calc.echo(sent)[0],
                      lumo.invoke({ moduleName: 'calc', funcName: 'echo', args: sent }).result]) {
    assert.equal(Object.getPrototypeOf(back), Object.prototype);
    assert.equal(back.polluted, undefined);
    assert.deepEqual(Object.getOwnPropertyDescriptor(back, '__proto__').value, { polluted: true });
    assert.equal(back.a, 1);
  }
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

// Large values cross as JSON text above a size (LUMO_NODE_TEXT_ROAD=always takes it for every
// value that fits, values-text-road.test.js): the same rules hold on either road.
const many = 1000;
const repeated = (element) => Array.from({ length: many }, () => element);

test('large values follow the same rules as small ones', { timeout: 20000 }, () => {
  const date = new Date(Date.UTC(2020, 0, 2, 3, 4, 5, 6));
  const cases = [
    ['records', { id: 7, name: 'żółw 🐢', score: 0.37, active: true, tags: ['a', 'b'],
                  nested: { city: 'x', zip: '01' }, none: null },
     { id: 7, name: 'żółw 🐢', score: 0.37, active: true, tags: ['a', 'b'],
       nested: { city: 'x', zip: '01' }, none: null }],
    ['Dates and toJSON', { when: date, own: { toJSON: (key) => `key ${key}` } },
     { when: date.toISOString(), own: 'key own' }],
    ['boxed primitives', [new Number(1.5), new String('ab'), new Boolean(false)], [1.5, 'ab', false]],
    ['a Proxy of an array', new Proxy([1, [2]], {}), [1, [2]]],
    ['undefined, NaN, the infinities, negative zero and holes',
     { gone: undefined, list: [undefined, NaN, -Infinity, -0, , 2] },
     { list: [null, null, null, 0, null, 2] }],
    ['lone surrogates in strings and keys', { 'key\uDBFF': 'a\uD800b', pair: '\uD83D\uDE00' },
     { 'key\uFFFD': 'a\uFFFDb', pair: '\uD83D\uDE00' }],
    ['integers beyond the safe range', [2 ** 60, -(2 ** 60), Number.MAX_SAFE_INTEGER],
     [2n ** 60n, -(2n ** 60n), Number.MAX_SAFE_INTEGER]],
    ['a safe BigInt', 5n, 5],
    ['a BigInt beyond the safe range', 2n ** 63n - 1n, 2n ** 63n - 1n],
    ['a Map, a Set, an Error and a typed array',
     [new Map([[1, 2]]), new Set([1]), new Error('e'), new Uint8Array([1, 2])],
     [{}, {}, {}, { 0: 1, 1: 2 }]],
  ];
  for (const [name, element, expected] of cases) {
    const sent = repeated(element);
    assert.deepEqual(calc.echo(sent), [repeated(expected)], name);
    assert.deepEqual(lumo.invoke({ moduleName: 'calc', funcName: 'echo', args: sent }).result,
                     repeated(expected), name);
  }
  const proto = calc.echo(repeated(JSON.parse('{"__proto__": {"polluted": true}}')))[0];
  assert.equal(Object.getPrototypeOf(proto[many - 1]), Object.prototype);
  assert.deepEqual(Object.getOwnPropertyDescriptor(proto[many - 1], '__proto__').value,
                   { polluted: true });
  // Made natively: text that is no UTF-8 and a NaN.
  assert.deepEqual(calc.badText(many, 'a'), [...repeated('a\uFFFD'), NaN]);
});

test('large values with functions, symbols, cycles or too many levels', { timeout: 20000 },
     () => {
  const twice = (x) => x * 2;
  const [back] = calc.echo([twice, ...repeated(1)]);
  assert.equal(back[0], twice, 'the same function comes back');
  assert.equal(back.length, many + 1);
  assert.throws(() => calc.echo([...repeated(1), Symbol('s')]), /symbol/);
  assert.throws(() => calc.echo([...repeated(1), 2n ** 64n]),
                (error) => error instanceof RangeError && /BigInt outside/.test(error.message));
  const cyclic = repeated(1);
  cyclic.push({ back: cyclic });
  assert.throws(() => calc.echo(cyclic), /cyclic/);
  let deep = repeated(1);
  for (let i = 0; i < 1100; i++) deep = [deep];
  assert.throws(() => calc.echo(deep), /nested deeper than 1000 levels/);
  // A function object that this environment did not issue is refused on either road.
  const forged = { $$type: 'function', context: 'elsewhere:1', id: 1 };
  assert.throws(() => calc.echo([...repeated(1), forged]), /did not issue/);
  assert.throws(() => calc.echo({ toJSON() { throw new Error('no JSON today'); } }),
                /no JSON today/);
  assert.throws(() => calc.echo([...repeated(1), { toJSON() { throw new Error('no JSON'); } }]),
                /no JSON/);
});
