'use strict';
// Raw requests and envelopes, the idiomatic layer, objects, loading and the module list.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('path');
const { lumo, testModules, packageDir } = require('../test-support/helpers');

const calc = lumo.module('calc');

test('raw requests as objects and as text give envelopes', { timeout: 10000 }, async () => {
  const request = { moduleName: 'calc', funcName: 'sum', args: [1, 2] };
  assert.deepEqual(lumo.invoke(request), { success: true, result: 3 });
  assert.deepEqual(lumo.invoke(JSON.stringify(request)), { success: true, result: 3 });
  assert.deepEqual(await lumo.invokeAsync(request), { success: true, result: 3 });
  assert.deepEqual(await lumo.invokeAsync(JSON.stringify(request)), { success: true, result: 3 });
  // A subscription function answered on a pool thread, waited for by the raw call.
  const later = { moduleName: 'calc', funcName: 'sumLater', args: [2, 3] };
  assert.deepEqual(lumo.invoke(later), { success: true, result: 5 });
  assert.deepEqual(await lumo.invokeAsync(later), { success: true, result: 5 });
  // The text form answers in text.
  for (const [sent, result] of [[request, 3], [JSON.stringify(request), 3], [later, 5]])
    assert.deepEqual(JSON.parse(lumo.invokeText(sent)), { success: true, result });
});

test('bad requests give failure envelopes, synchronously and asynchronously', { timeout: 10000 },
     async () => {
  const cases = [
    ['no module name', { funcName: 'sum' }, /Field 'moduleName' not found/],
    ['no function name', { moduleName: 'calc' }, /Field 'funcName' not found/],
    ['unknown module', { moduleName: 'nope', funcName: 'sum' }, /Module 'nope' not found/],
    ['unknown function', { moduleName: 'calc', funcName: 'nope' }, /Function 'calc.nope' not found/],
    ['wrong argument type', { moduleName: 'calc', funcName: 'sum', args: [1, 'x'] }, /argument 2/],
    ['throwing function', { moduleName: 'calc', funcName: 'divide', args: [1, 0] },
     /division by zero/],
    ['rejected subscription', { moduleName: 'calc', funcName: 'divideLater', args: [1, 0] },
     /division by zero/],
    ['not an object', [1, 2], /./],
    ['not JSON', '{"moduleName": ', /parse error/],
    ['number', 5, /./],
  ];
  for (const [name, request, message] of cases) {
    const envelope = lumo.invoke(request);
    assert.equal(envelope.success, false, name);
    assert.match(envelope.message, message, name);
    const later = await lumo.invokeAsync(request);
    assert.equal(later.success, false, name);
    assert.match(later.message, message, name);
    const text = JSON.parse(lumo.invokeText(request));
    assert.equal(text.success, false, name);
    assert.match(text.message, message, name);
  }
});

test('module proxies return results and throw Errors carrying the envelope', { timeout: 10000 },
     async () => {
  assert.equal(calc.sum(1, 2), 3);
  assert.equal(calc.sum, calc.sum);
  const later = calc.sumLater(2, 3);
  assert.ok(later instanceof Promise);
  assert.equal(await later, 5);
  assert.throws(() => calc.divide(1, 0), (error) => {
    assert.ok(error instanceof Error);
    assert.equal(error.message, 'division by zero');
    assert.deepEqual(error.envelope, { success: false, message: 'division by zero' });
    return true;
  });
  await assert.rejects(calc.divideLater(1, 0), (error) => {
    assert.equal(error.message, 'division by zero');
    assert.deepEqual(error.envelope, { success: false, message: 'division by zero' });
    return true;
  });
  assert.throws(() => calc.nope(), /Function 'calc.nope' not found/);
  assert.throws(() => lumo.module('nope').f(), /Module 'nope' not found/);
  assert.equal(calc.then, undefined, 'a module proxy is no thenable');
  assert.equal('sum' in calc, true);
  assert.equal('nope' in calc, false);
  assert.equal(await Promise.resolve(calc).then(() => 'awaitable'), 'awaitable');
});

test('a thousand concurrent asynchronous calls all settle', { timeout: 30000 }, async () => {
  const count = 1000;
  const proxied = [];
  const raw = [];
  for (let i = 0; i < count; i++) {
    proxied.push(calc.sumLater(i, 1));
    raw.push(lumo.invokeAsync({ moduleName: 'calc', funcName: 'sumLater', args: [i, 2] }));
  }
  const results = await Promise.all(proxied);
  const envelopes = await Promise.all(raw);
  for (let i = 0; i < count; i++) {
    assert.equal(results[i], i + 1);
    assert.deepEqual(envelopes[i], { success: true, result: i + 2 });
  }
});

test('native objects of this environment answer by name', { timeout: 10000 }, async () => {
  assert.equal(calcObjects().create('counter'), 'counter');
  const counter = lumo.object('counter');
  assert.equal(counter.add(2), 2);
  assert.equal(counter.name(), 'counter', 'a method of the base class');
  const later = counter.addLater(3);
  assert.ok(later instanceof Promise, 'an asynchronous method gives a Promise');
  assert.equal(await later, 5);
  assert.throws(() => counter.fail(), (error) => {
    assert.equal(error.message, 'counter failed');
    assert.equal(error.envelope.success, false);
    return true;
  });
  assert.throws(() => counter.nope(), /Function 'counter.nope' not found/);
  assert.throws(() => lumo.object('nobody').add(1), /Object 'nobody' not found/);

  const request = { objName: 'counter', funcName: 'add', args: [1] };
  assert.deepEqual(lumo.invokeObject(request), { success: true, result: 6 });
  assert.deepEqual(lumo.invokeObject(JSON.stringify(request)), { success: true, result: 7 });
  assert.deepEqual(await lumo.invokeObjectAsync(request), { success: true, result: 8 });
  assert.deepEqual(lumo.invokeObject({ objName: 'counter', funcName: 'addLater', args: [1] }),
                   { success: true, result: 9 }, 'waited for');
  const cases = [
    ['no object name', { funcName: 'add' }, /Field 'objName' not found/],
    ['unknown object', { objName: 'nobody', funcName: 'add' }, /Object 'nobody' not found/],
    ['no method name', { objName: 'counter' }, /Field 'funcName' not found/],
    ['unknown method', { objName: 'counter', funcName: 'nope' }, /counter.nope/],
  ];
  for (const [name, bad, message] of cases) {
    assert.match(lumo.invokeObject(bad).message, message, name);
    assert.match((await lumo.invokeObjectAsync(bad)).message, message, name);
  }
});

function calcObjects() {
  return lumo.module('objects');
}

test('modules, help and type information', { timeout: 10000 }, () => {
  const names = lumo.modules();
  for (const name of ['calc', 'callbacks', 'objects']) assert.ok(names.includes(name), name);
  assert.deepEqual(names, [...names].sort());
  assert.match(lumo.help('calc', 'sum').signature, /sum\(number a, number b\)/);
  assert.ok(Array.isArray(lumo.help('calc')));
  assert.throws(() => lumo.help('nope'), /Module 'nope' not found/);
  const info = lumo.typeInformation();
  assert.equal(info.calc.sum.awaited, false);
  assert.equal(info.calc.sumLater.awaited, true);
  assert.deepEqual(info.calc.sum.params.map((p) => p.name), ['a', 'b']);
});

test('loading libraries: twice is harmless, a missing one is a clear error', { timeout: 10000 },
     () => {
  lumo.load(testModules);
  assert.equal(calc.sum(1, 1), 2);
  assert.throws(() => lumo.load('/nonexistent/libnothing.so'),
                /lumo: cannot load '\/nonexistent\/libnothing.so': .*No such file/);
  assert.throws(() => lumo.load(path.join(packageDir, 'package.json')), /cannot load/);
  assert.throws(() => lumo.load(5), TypeError);
});

test('typings() reports plainly when its generator is missing', { timeout: 10000 }, () => {
  let text;
  try {
    text = lumo.typings();
  } catch (error) {
    assert.match(error.message, /typings\(\) needs lib\/typings.js/);
    return;
  }
  assert.equal(typeof text, 'string');
});

test('the package also loads as an ES module', { timeout: 10000 }, async () => {
  const esm = await import(path.join(packageDir, 'index.mjs'));
  assert.equal(esm.default, lumo);
  assert.equal(esm.module('calc').sum(2, 2), 4);
  assert.equal(typeof esm.invokeAsync, 'function');
});
