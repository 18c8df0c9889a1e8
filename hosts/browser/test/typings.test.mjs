// The client's declarations generator: the Node package's behaviour, and the client's form of
// it compiles against lumo.d.mts and types the calls.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { typings } from '../typings.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const browserDir = path.dirname(here);
const require = createRequire(import.meta.url);
const nodeTypings = require('../../node/lib/typings.js').typings;

const typed = (params, result = 'number', awaited = false) => ({ params, result, awaited });
const param = (name, type = 'number', optional = false) => ({ name, type, optional });

// Inputs that reach every rule of the generator: names to mend, types to refuse, documentation
// of each shape, optional runs, modules without types.
const inputs = [
  [{}, {}],
  [{ calc: { sum: typed([param('a'), param('b')]), later: typed([param('x')], 'string', true) } }, {}],
  [{ 'my-module': { f: typed([param('class'), param('2x'), param('a b'), param('a_b'), param('c', 'number', true)]) } },
    { 'my-module': { g: { async: true, documentation: '"A text of its own."' } } }],
  [{ odd: { t: typed([param('x', 'string */ evil')], 'Array<number'), u: typed(null, 'any', true) } }, {}],
  [{}, {
    documented: {
      join: { async: false, documentation: JSON.stringify({ signature: 'string join(string... parts)', description: 'Joins.\nA comment would end here: */ but does not.' }) },
      shaped: { async: false, documentation: JSON.stringify({ returns: 'x', since: 2 }) },
      listed: { async: false, documentation: '[1, 2]' },
      broken: { async: false, documentation: '{not json' },
      help: { async: false },
    },
    '2d': { 'strange name': { async: true } },
    __proto__x: { f: { async: false } },
  }],
];

test('the generator gives the Node package\'s text for every input', () => {
  for (const [information, functions] of inputs) {
    for (const options of [{ functions }, { functions, packageName: 'other', reservedNames: ['CalcModule'] }]) {
      assert.equal(typings(information, options), nodeTypings(information, options));
    }
  }
});

test('the client\'s form returns Promises and overloads Client.module', () => {
  const text = typings(inputs[1][0], { functions: {}, promised: true, overloadsIn: 'Client', overloadParameters: 'options?: CallOptions' });
  assert.match(text, /^ {8}sum\(a: number, b: number\): Promise<number>;$/m);
  assert.match(text, /^ {8}later\(x: number\): Promise<string>;$/m);
  assert.match(text, /^ {8}help\(name: string\): Promise<any>;$/m);
  assert.match(text, /^ {4}export interface Client \{\n {8}module\(name: "calc", options\?: CallOptions\): CalcModule;\n {4}\}$/m);
});

test('the client\'s declarations of the modules compile and type the calls', { timeout: 120000 }, () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumo-browser-typings-'));
  try {
    fs.copyFileSync(path.join(browserDir, 'lumo.d.mts'), path.join(dir, 'lumo.d.mts'));
    const [information, functions] = [inputs[1][0], inputs[4][1]];
    fs.writeFileSync(path.join(dir, 'modules.d.mts'), typings(information, {
      functions, packageName: './lumo.mjs', promised: true, overloadsIn: 'Client',
      overloadParameters: 'options?: CallOptions', reservedNames: ['Client', 'CallOptions'],
    }));
    fs.writeFileSync(path.join(dir, 'use.mts'), [
      "import { connect } from './lumo.mjs';",
      "import type {} from './modules.d.mts';",
      'const lumo = await connect();',
      "const n: number = await lumo.module('calc').sum(1, 2);",
      "const s: string = await lumo.module('calc', { timeout: 5 }).later(1);",
      "const j: unknown = await lumo.module('documented').join('a', 'b');",
      "// @ts-expect-error: a string is no number",
      "await lumo.module('calc').sum('1', 2);",
      "// @ts-expect-error: the result is a Promise",
      "const wrong: number = lumo.module('calc').sum(1, 2);",
      'console.log(n, s, j, wrong);',
      '',
    ].join('\n'));
    fs.writeFileSync(path.join(dir, 'tsconfig.json'), JSON.stringify({
      compilerOptions: {
        strict: true, noEmit: true, module: 'nodenext', moduleResolution: 'nodenext', target: 'es2022',
        lib: ['es2022', 'dom'], types: [], allowImportingTsExtensions: true,
      },
      files: ['use.mts', 'modules.d.mts'],
    }));
    const tsc = path.join(browserDir, 'node_modules', 'typescript', 'bin', 'tsc');
    try {
      execFileSync(process.execPath, [tsc, '-p', path.join(dir, 'tsconfig.json')], { encoding: 'utf8' });
    } catch (error) {
      assert.fail(`tsc: ${error.stdout}${error.stderr}\n${fs.readFileSync(path.join(dir, 'modules.d.mts'), 'utf8')}`);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
