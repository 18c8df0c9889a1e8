'use strict';
// typings() of the loaded test modules: every module gets an interface, functions registered
// without types included, with their documentation; the text compiles and types the calls.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { lumo, packageDir } = require('../test-support/helpers');

function memberLines(text, interfaceName) {
  const start = text.indexOf(`export interface ${interfaceName} {`);
  assert.notEqual(start, -1, `no interface ${interfaceName} in:\n${text}`);
  const end = text.indexOf('\n    }', start);
  return text.slice(start, end).split('\n').slice(1).map((line) => line.trim());
}

test('functions registered without types are declared from their documentation', { timeout: 10000 }, () => {
  const text = lumo.typings();
  assert.deepEqual(memberLines(text, 'DocumentedModule'), [
    '/**',
    '* string join(string... parts)',
    '*',
    '* Joins the parts.',
    '* A comment would end here: *\\/ but does not.',
    '*/',
    'join(...args: any[]): any;',
    '/**',
    '* A text of its own.',
    '*/',
    'later(...args: any[]): Promise<any>;',
    // An entry that is an array cannot be told from the entries of longer names.
    'listed(...args: any[]): any;',
    'plain(...args: any[]): any;',
    '/**',
    '* any plainer(any x)',
    '*',
    "* Not plain's.",
    '*/',
    'plainer(...args: any[]): any;',
    '/**',
    '* {',
    '*   "returns": "the first argument",',
    '*   "since": 2',
    '* }',
    '*/',
    'shaped(...args: any[]): any;',
    'help(name: string): any;',
  ]);
  // A module of raw functions only, and typed functions beside raw ones.
  assert.match(text, /export function module\(name: "callbacks"\): CallbacksModule;/);
  assert.ok(memberLines(text, 'CallbacksModule').includes('callOnPool(...args: any[]): Promise<any>;'));
  const calc = memberLines(text, 'CalcModule');
  assert.ok(calc.includes('sum(a: number, b: number): number;'), calc.join('\n'));
  assert.ok(calc.includes('echo(...args: any[]): any;'), calc.join('\n'));
  // What is declared a Promise is one.
  const documented = lumo.module('documented');
  assert.equal(documented.join('a', 'b'), 'ab');
  assert.ok(documented.later(1) instanceof Promise);
});

function findCompiler() {
  try {
    return require.resolve('typescript/bin/tsc', { paths: [packageDir] });
  } catch {
    return null;
  }
}

test('the declarations of the loaded modules compile and type the calls', { timeout: 120000 }, (t) => {
  const tsc = findCompiler();
  if (!tsc) {
    t.skip('the TypeScript compiler is not installed');
    return;
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumo-declarations-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const pkg = path.join(dir, 'node_modules', 'lumo');
  fs.mkdirSync(pkg, { recursive: true });
  fs.copyFileSync(path.join(packageDir, 'index.d.ts'), path.join(pkg, 'index.d.ts'));
  fs.writeFileSync(path.join(pkg, 'package.json'),
    JSON.stringify({ name: 'lumo', main: 'index.js', types: 'index.d.ts' }));
  fs.writeFileSync(path.join(dir, 'modules.d.ts'), lumo.typings());
  fs.writeFileSync(path.join(dir, 'use.ts'), [
    'import * as lumo from "lumo";',
    'const documented = lumo.module("documented");',
    'const joined: string = documented.join("a", "b", 3);',
    'const later: Promise<any> = documented.later(1);',
    'const sum: number = lumo.module("calc").sum(1, 2);',
    '// @ts-expect-error not awaited',
    'const wrong: number = documented.later(1);',
    '// @ts-expect-error no such function',
    'documented.missing();',
    'void [joined, later, sum, wrong];',
    '',
  ].join('\n'));
  try {
    execFileSync(process.execPath, [tsc, '--noEmit', '--strict', '--module', 'commonjs',
      '--target', 'es2020', 'use.ts', 'modules.d.ts'], { cwd: dir, encoding: 'utf8' });
  } catch (error) {
    assert.fail(`tsc failed:\n${error.stdout}${error.stderr}`);
  }
});
