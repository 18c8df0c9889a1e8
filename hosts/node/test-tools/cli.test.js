'use strict';
// lumo-typings on a real module library, and on libraries it cannot load.
//     LUMO_SHAPES_MODULE=.../shapes_module.so node --test test-tools/cli.test.js
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const cli = path.join(__dirname, '..', 'bin', 'lumo-typings.js');
const shapesModule = process.env.LUMO_SHAPES_MODULE;

function run(...args) {
  return spawnSync(process.execPath, [cli, ...args], { encoding: 'utf8', timeout: 60000 });
}

test('declares the modules of the libraries given', { skip: !shapesModule && 'LUMO_SHAPES_MODULE not set', timeout: 60000 }, () => {
  const { status, stdout, stderr } = run(shapesModule);
  assert.equal(status, 0, stderr);
  for (const line of [
    'export function module(name: "shapes"): ShapesModule;',
    'hypot(a: number, b: number): number;',
    'hypotLater(a: number, b: number): Promise<number>;',
    'tabulate(from: number, to: number, f: Function): Promise<any>;',
    'scaler(factor: number): Function;',
  ]) {
    assert.ok(stdout.includes(line), `${line} missing from:\n${stdout}`);
  }
  // The same library twice, through a relative path, declares it once.
  const relative = path.relative(process.cwd(), shapesModule);
  const twice = run(shapesModule, relative);
  assert.equal(twice.status, 0, twice.stderr);
  assert.equal(twice.stdout, stdout);
});

test('declares the functions registered without types', { skip: !process.env.LUMO_NODE_TEST_MODULES && 'LUMO_NODE_TEST_MODULES not set', timeout: 60000 }, () => {
  const { status, stdout, stderr } = run(process.env.LUMO_NODE_TEST_MODULES);
  assert.equal(status, 0, stderr);
  for (const line of [
    'export function module(name: "documented"): DocumentedModule;',
    '         * string join(string... parts)',
    '        join(...args: any[]): any;',
    '        later(...args: any[]): Promise<any>;',
    'export function module(name: "callbacks"): CallbacksModule;',
  ]) {
    assert.ok(stdout.includes(line), `${line} missing from:\n${stdout}`);
  }
});

test('a library that cannot be loaded is named, with a non-zero exit', { timeout: 60000 }, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumo-typings-cli-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const broken = path.join(dir, 'broken.so');
  fs.writeFileSync(broken, 'not a shared library');
  const missing = path.join(dir, 'missing.so');
  // An empty name would be the program itself to the loader.
  for (const [what, library] of [['missing', missing], ['broken', broken], ['empty', '']]) {
    await t.test(what, () => {
      const { status, stdout, stderr } = run(library);
      assert.equal(status, 1);
      assert.equal(stdout, '');
      assert.match(stderr, new RegExp(`^lumo-typings: cannot load ${library.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}: .+`));
    });
  }
  await t.test('no arguments', () => {
    const { status, stderr } = run();
    assert.equal(status, 2);
    assert.match(stderr, /^usage: lumo-typings/);
  });
});
