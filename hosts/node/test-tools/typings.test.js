'use strict';
// The declarations text generated from type information, read line by line and, where the
// TypeScript compiler is installed, compiled against the package's own declarations.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { typings } = require('../lib/typings');

const param = (name, type, optional = false) => ({ name, type, optional });
const fn = (params, result, awaited = false) => ({ params, result, awaited });

function memberLines(text, interfaceName) {
  const start = text.indexOf(`export interface ${interfaceName} {`);
  assert.notEqual(start, -1, `no interface ${interfaceName} in:\n${text}`);
  const end = text.indexOf('\n    }', start);
  return text
    .slice(start, end)
    .split('\n')
    .slice(1)
    .map((line) => line.trim());
}

test('signatures of typed functions', async (t) => {
  const cases = [
    ['sum', fn([param('a', 'number'), param('b', 'number')], 'number'), 'sum(a: number, b: number): number;'],
    ['sumLater', fn([param('a', 'number')], 'number', true), 'sumLater(a: number): Promise<number>;'],
    ['wait', fn([], 'void', true), 'wait(): Promise<void>;'],
    ['reset', fn([], 'void'), 'reset(): void;'],
    ['pad', fn([param('text', 'string'), param('width', 'number | null', true)], 'string'),
      'pad(text: string, width?: number | null): string;'],
    // A trailing optional may also be given as null.
    ['padTo', fn([param('text', 'string'), param('width', 'number', true)], 'string'),
      'padTo(text: string, width?: number | null): string;'],
    ['tagged', fn([param('tags', 'any', true)], 'void'), 'tagged(tags?: any): void;'],
    // An optional parameter before a required one cannot be left out.
    ['odd', fn([param('a', 'number | null', true), param('b', 'number')], 'number'),
      'odd(a: number | null, b: number): number;'],
    ['expand', fn(null, 'any'), 'expand(...args: any[]): any;'],
    ['expandLater', fn(null, 'any', true), 'expandLater(...args: any[]): Promise<any>;'],
    ['pairs', fn([param('table', 'Record<string, number>')], '[string, number][]'),
      'pairs(table: Record<string, number>): [string, number][];'],
    ['forEach', fn([param('items', 'string[]'), param('callback', 'Function')], 'number'),
      'forEach(items: string[], callback: Function): number;'],
    // Names that are no identifiers, or reserved words.
    ['my-func', fn([param('class', 'number'), param('2nd', 'string'), param('a b', 'boolean')], 'null'),
      '"my-func"(_class: number, _2nd: string, a_b: boolean): null;'],
    ['dup', fn([param('x', 'number'), param('x', 'number'), param('', 'number')], 'number'),
      'dup(x: number, x2: number, _: number): number;'],
    // Type text that could break out of the declaration is not copied.
    ['evil', fn([param('a', 'number; } declare const x: 1; {')], 'string */ //'),
      'evil(a: any): any;'],
    ['unbalanced', fn([param('a', 'Array<number')], 'number)'), 'unbalanced(a: any): any;'],
    ['arrow', fn([param('f', '(x: number) => void')], 'object'), 'arrow(f: (x: number) => void): object;'],
  ];
  for (const [name, information, expected] of cases) {
    await t.test(name, () => {
      const lines = memberLines(typings({ m: { [name]: information } }), 'MModule');
      assert.ok(lines.includes(expected), `expected ${expected} among:\n${lines.join('\n')}`);
    });
  }
});

test('one interface and one module overload per module', () => {
  const text = typings({
    calc: { sum: fn([param('a', 'number'), param('b', 'number')], 'number') },
    'my-shapes': { area: fn([], 'number') },
    my_shapes: { area: fn([], 'number') },
    '3d': { volume: fn([], 'number') },
  });
  for (const [moduleName, interfaceName] of [
    ['calc', 'CalcModule'],
    ['my-shapes', 'MyShapesModule'],
    ['my_shapes', 'MyShapesModule2'],
    ['3d', '_3dModule'],
  ]) {
    assert.ok(text.includes(`export function module(name: ${JSON.stringify(moduleName)}): ${interfaceName};`),
      `${moduleName} -> ${interfaceName} in:\n${text}`);
    // Every module answers help.
    assert.ok(memberLines(text, interfaceName).includes('help(name: string): any;'));
  }
  assert.match(text, /^export \{\};$/m);
  assert.match(text, /^declare module "lumo" \{$/m);
});

test('a module of its own help, reserved interface names, no modules', () => {
  const own = typings({ m: { help: fn([param('topic', 'string')], 'string') } });
  assert.deepEqual(memberLines(own, 'MModule'), ['help(topic: string): string;']);

  const reserved = typings({ calc: {} }, { reservedNames: ['CalcModule'] });
  assert.match(reserved, /export function module\(name: "calc"\): CalcModule2;/);

  for (const empty of [{}, null, undefined]) {
    const text = typings(empty);
    assert.doesNotMatch(text, /interface|function/);
    assert.match(text, /declare module "lumo" \{\n\}/);
  }
});

test('the output is the same for the same information, whatever the order of the keys', () => {
  const a = { x: { b: fn([], 'number'), a: fn([], 'string') }, w: { c: fn([], 'void') } };
  const b = { w: { c: fn([], 'void') }, x: { a: fn([], 'string'), b: fn([], 'number') } };
  assert.equal(typings(a), typings(b));
});

test('functions without type information, and documentation as doc comments', async (t) => {
  const raw = (async, documentation) => ({ async, ...(documentation === undefined ? {} : { documentation }) });
  const standard = (signature, description) => JSON.stringify({ signature, description });
  const cases = [
    ['undocumented', raw(false), [], 'f(...args: any[]): any;'],
    ['a subscription function', raw(true), [], 'f(...args: any[]): Promise<any>;'],
    ['the standard entry', raw(false, standard('number f(number x)', 'Twice x.\nOr more.')),
      ['/**', '* number f(number x)', '*', '* Twice x.', '* Or more.', '*/'], 'f(...args: any[]): any;'],
    ['a signature only', raw(false, standard('any f()', '')), ['/**', '* any f()', '*/'],
      'f(...args: any[]): any;'],
    ['a text', raw(true, JSON.stringify('Line one\r\nline two\u2028three  ')),
      ['/**', '* Line one', '* line two', '* three', '*/'], 'f(...args: any[]): Promise<any>;'],
    ['another value', raw(false, JSON.stringify({ returns: 'x', since: [1] })),
      ['/**', '* {', '*   "returns": "x",', '*   "since": [', '*     1', '*   ]', '* }', '*/'],
      'f(...args: any[]): any;'],
    ['null, or text that is no JSON', raw(false, 'null'), [], 'f(...args: any[]): any;'],
    ['broken JSON text', raw(false, '{'), [], 'f(...args: any[]): any;'],
    // Nothing in the documentation may end the comment.
    ['a comment end', raw(false, standard('any f() */ declare', 'a */ b **/')),
      ['/**', '* any f() *\\/ declare', '*', '* a *\\/ b **\\/', '*/'], 'f(...args: any[]): any;'],
  ];
  for (const [name, entry, comment, declaration] of cases) {
    await t.test(name, () => {
      assert.deepEqual(memberLines(typings({}, { functions: { m: { f: entry } } }), 'MModule'),
        [...comment, declaration, 'help(name: string): any;']);
    });
  }
  await t.test('type information wins, and a typed function shows its description only', () => {
    const text = typings({ m: { f: fn([param('x', 'number')], 'number') } },
      { functions: { m: { f: raw(true, standard('number f(number x)', 'Twice x.')), g: raw(false) } } });
    assert.deepEqual(memberLines(text, 'MModule'),
      ['/**', '* Twice x.', '*/', 'f(x: number): number;', 'g(...args: any[]): any;', 'help(name: string): any;']);
  });
  await t.test('a module of raw functions only has an interface and an overload', () => {
    // As the addon gives it: "__proto__" an own member, a module name like any other.
    const functions = JSON.parse('{"raw": {"run": {"async": false}}, "__proto__": {"__proto__": {"async": true}}}');
    const text = typings({}, { functions });
    assert.match(text, /export function module\(name: "raw"\): RawModule;/);
    assert.deepEqual(memberLines(text, 'RawModule'), ['run(...args: any[]): any;', 'help(name: string): any;']);
    assert.match(text, /export function module\(name: "__proto__"\): ProtoModule;/);
    assert.deepEqual(memberLines(text, 'ProtoModule'),
      ['__proto__(...args: any[]): Promise<any>;', 'help(name: string): any;']);
  });
});

// The compiler is a development dependency of the package; without it this test says so.
function findCompiler() {
  try {
    return require.resolve('typescript/bin/tsc', { paths: [path.join(__dirname, '..')] });
  } catch {
    return null;
  }
}

test('the declarations compile against the package and type the calls', { timeout: 120000 }, (t) => {
  const tsc = findCompiler();
  if (!tsc) {
    t.skip('the TypeScript compiler is not installed');
    return;
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumo-typings-'));
  try {
    // The package as a user's project sees it: its declarations under node_modules/lumo.
    const pkg = path.join(dir, 'node_modules', 'lumo');
    fs.mkdirSync(pkg, { recursive: true });
    fs.copyFileSync(path.join(__dirname, '..', 'index.d.ts'), path.join(pkg, 'index.d.ts'));
    fs.writeFileSync(path.join(pkg, 'package.json'),
      JSON.stringify({ name: 'lumo', main: 'index.js', types: 'index.d.ts' }));
    fs.writeFileSync(path.join(dir, 'modules.d.ts'), typings({
      calc: {
        sum: fn([param('a', 'number'), param('b', 'number')], 'number'),
        sumLater: fn([param('a', 'number'), param('b', 'number')], 'number', true),
        pad: fn([param('text', 'string'), param('width', 'number | null', true)], 'string'),
        expand: fn(null, 'any'),
        'odd-name': fn([param('class', 'number')], 'void'),
      },
      'my-shapes': { area: fn([], 'number', true) },
    }));
    fs.writeFileSync(path.join(dir, 'use.ts'), [
      'import * as lumo from "lumo";',
      'const calc = lumo.module("calc");',
      'const three: number = calc.sum(1, 2);',
      'const later: Promise<number> = calc.sumLater(1, 2);',
      'const padded: string = calc.pad("a") + calc.pad("a", 3) + calc.pad("a", null);',
      'const anything: unknown = calc.expand("x", 1) ?? calc.help("sum");',
      'calc["odd-name"](1);',
      'const area: Promise<number> = lumo.module("my-shapes").area();',
      '// @ts-expect-error a string is no number',
      'calc.sum("1", 2);',
      '// @ts-expect-error too few arguments',
      'calc.sum(1);',
      '// @ts-expect-error not awaited',
      'const wrong: Promise<number> = calc.sum(1, 2);',
      '// @ts-expect-error no such function',
      'calc.product(1, 2);',
      'void [three, later, padded, anything, area, wrong];',
      '',
    ].join('\n'));
    try {
      execFileSync(process.execPath, [tsc, '--noEmit', '--strict', '--module', 'commonjs',
        '--target', 'es2020', 'use.ts', 'modules.d.ts'], { cwd: dir, encoding: 'utf8' });
    } catch (error) {
      assert.fail(`tsc failed:\n${error.stdout}${error.stderr}`);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
