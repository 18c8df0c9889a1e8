'use strict';
// A user's project of its own installs the package offline, from the tarball of `npm pack` and
// from its folder, and uses it through require, import and the declarations command.
//     node pack-install.js <shapes_module.so> <scratch directory> [<lumo sources>]
// npm reads only its cache, which `npm ci` of the package filled. The install builds its own
// addon, against the lumo sources given (LUMO_SOURCE_DIR).
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const packageDir = path.join(__dirname, '..');
const [shapesModule, scratch, sources] = process.argv.slice(2).map((arg) => path.resolve(arg));
if (!shapesModule || !scratch) {
  console.error('usage: node pack-install.js <shapes_module.so> <scratch directory>');
  process.exit(2);
}
const npm = process.platform === 'win32' ? 'npm.cmd' : 'npm';
const quiet = ['--offline', '--no-audit', '--no-fund', '--loglevel=error'];
// The installed package must find its own addon, not the one of this build.
const env = { ...process.env };
delete env.LUMO_NODE_ADDON;
if (sources) env.LUMO_SOURCE_DIR = sources;

function run(command, args, cwd) {
  try {
    return execFileSync(command, args, { cwd, env, encoding: 'utf8', timeout: 240000, stdio: 'pipe' });
  } catch (error) {
    throw new Error(`${command} ${args.join(' ')} in ${cwd} failed:\n${error.stdout}${error.stderr}`);
  }
}

const checks = {
  'check.cjs': `
const lumo = require('lumo');
lumo.load(${JSON.stringify(shapesModule)});
const shapes = lumo.module('shapes');
if (shapes.hypot(3, 4) !== 5) throw new Error('hypot(3, 4) gave ' + shapes.hypot(3, 4));
shapes.hypotLater(5, 12).then((value) => {
  if (value !== 13) throw new Error('hypotLater(5, 12) gave ' + value);
  console.log('require ok');
});
`,
  'check.mjs': `
import lumo from 'lumo';
import { load, module } from 'lumo';
load(${JSON.stringify(shapesModule)});
if (lumo.module('shapes').hypot(3, 4) !== 5) throw new Error('default import');
if ((await module('shapes').hypotLater(5, 12)) !== 13) throw new Error('named import');
console.log('import ok');
`,
};

function checkProject(name, source) {
  const project = path.join(scratch, name);
  fs.mkdirSync(project, { recursive: true });
  fs.writeFileSync(path.join(project, 'package.json'),
    JSON.stringify({ name: `consumer-${name}`, version: '1.0.0', private: true }, null, 2));
  run(npm, ['install', ...quiet, source], project);
  for (const [file, text] of Object.entries(checks)) {
    fs.writeFileSync(path.join(project, file), text);
    const printed = run(process.execPath, [file], project).trim();
    assert.equal(printed, file.endsWith('.cjs') ? 'require ok' : 'import ok', `${name}: ${file}`);
  }
  const declarations = run(npm, ['exec', ...quiet, '--no', '--', 'lumo-typings', shapesModule], project);
  assert.match(declarations, /export function module\(name: "shapes"\): ShapesModule;/, `${name}: lumo-typings`);
  console.log(`${name}: require, import and lumo-typings work`);
}

fs.rmSync(scratch, { recursive: true, force: true });
fs.mkdirSync(scratch, { recursive: true });
const tarball = run(npm, ['pack', ...quiet, '--pack-destination', scratch], packageDir).trim().split('\n').pop();
checkProject('from-tarball', path.join(scratch, tarball));
// A copy of the folder, so that the install's build stays out of the source tree. npm links a
// folder and installs none of its dependencies: they are the folder's own, from its npm ci.
const folder = path.join(scratch, 'lumo');
fs.cpSync(packageDir, folder, {
  recursive: true,
  filter: (file) => !['node_modules', 'build'].includes(path.relative(packageDir, file)),
});
fs.symlinkSync(path.join(packageDir, 'node_modules'), path.join(folder, 'node_modules'), 'dir');
checkProject('from-folder', folder);
fs.rmSync(scratch, { recursive: true, force: true });
