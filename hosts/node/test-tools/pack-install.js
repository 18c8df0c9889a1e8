'use strict';
// A user's project of its own installs the package offline, from the tarball of `npm pack` and
// from its folder, and uses it through require, import and the declarations command.
//     node pack-install.js <shapes_module.so> <scratch directory> <lumo sources>
// npm works with an empty cache of its own and no registry: the tarball carries its header
// packages, the folder has them from its `npm ci`. The tarball's addon builds against a lumo
// installed by the README's command, the folder's against the lumo sources (LUMO_SOURCE_DIR).
// An install that cannot work says what to do instead.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');

const packageDir = path.join(__dirname, '..');
const [shapesModule, scratch, sources] = process.argv.slice(2).map((arg) => path.resolve(arg));
if (!shapesModule || !scratch || !sources) {
  console.error('usage: node pack-install.js <shapes_module.so> <scratch directory> <lumo sources>');
  process.exit(2);
}
const npm = process.platform === 'win32' ? 'npm.cmd' : 'npm';
const quiet = ['--offline', '--no-audit', '--no-fund', '--loglevel=error'];
const cache = path.join(scratch, 'npm-cache');
const base = { ...process.env, npm_config_cache: cache };
// The installed package must find its own addon, not the one of this build, and its lumo only
// where each case says.
for (const name of ['LUMO_NODE_ADDON', 'LUMO_SOURCE_DIR', 'LUMO_USE_INSTALLED', 'CMAKE_PREFIX_PATH']) {
  delete base[name];
}

function run(command, args, cwd, env = base, timeout = 600000) {
  try {
    return execFileSync(command, args, { cwd, env, encoding: 'utf8', timeout, stdio: 'pipe' });
  } catch (error) {
    throw new Error(`${command} ${args.join(' ')} in ${cwd} failed:\n${error.stdout}${error.stderr}`);
  }
}

fs.rmSync(scratch, { recursive: true, force: true });
fs.mkdirSync(cache, { recursive: true });

// An npm that has the install-script policy checks it strictly here: the project's own
// allowScripts entry, as the README tells, is what lets the build run.
const strict = run(npm, ['config', 'get', 'strict-allow-scripts'], scratch).trim() === 'false';
const installFlags = [...quiet, ...(strict ? ['--strict-allow-scripts'] : [])];

function makeProject(name, source) {
  const project = path.join(scratch, name);
  fs.mkdirSync(project, { recursive: true });
  fs.writeFileSync(path.join(project, 'package.json'), JSON.stringify({
    name: `consumer-${name}`,
    version: '1.0.0',
    private: true,
    allowScripts: { [`file:${source}`]: true },
  }, null, 2));
  return project;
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

function checkProject(name, source, env) {
  const project = makeProject(name, source);
  run(npm, ['install', ...installFlags, source], project, env);
  for (const [file, text] of Object.entries(checks)) {
    fs.writeFileSync(path.join(project, file), text);
    const printed = run(process.execPath, [file], project).trim();
    assert.equal(printed, file.endsWith('.cjs') ? 'require ok' : 'import ok', `${name}: ${file}`);
  }
  const declarations = run(npm, ['exec', ...quiet, '--no', '--', 'lumo-typings', shapesModule], project);
  assert.match(declarations, /export function module\(name: "shapes"\): ShapesModule;/, `${name}: lumo-typings`);
  console.log(`${name}: require, import and lumo-typings work`);
}

// An install that must fail before it builds anything, with `expected` in what npm shows.
function checkRefused(name, source, env, expected) {
  const project = makeProject(name, source);
  const result = spawnSync(npm, ['install', ...installFlags, source],
    { cwd: project, env, encoding: 'utf8', timeout: 240000 });
  const output = `${result.stdout}${result.stderr}`;
  assert.notEqual(result.status, 0, `${name}: the install should fail:\n${output}`);
  assert.match(output, expected, `${name}`);
  assert.doesNotMatch(output, /MODULE_NOT_FOUND|could not find (lumo|a package)/i, `${name}`);
  console.log(`${name}: refused, saying what to do`);
}

// A copy of the folder, so that the install's build stays out of the source tree.
function copyFolder(name) {
  const folder = path.join(scratch, name);
  fs.cpSync(packageDir, folder, {
    recursive: true,
    filter: (file) => !['node_modules', 'build'].includes(path.relative(packageDir, file)),
  });
  return folder;
}

const tarball = path.join(scratch,
  run(npm, ['pack', ...quiet, '--pack-destination', scratch], packageDir).trim().split('\n').pop());

// Without lumo installed and without sources. A lumo installed on this machine would be found.
const systemLumo = ['/usr/local', '/usr'].some((prefix) =>
  ['lib', 'lib64', 'share', `lib/${process.arch === 'x64' ? 'x86_64' : process.arch}-linux-gnu`]
    .some((dir) => fs.existsSync(path.join(prefix, dir, 'cmake', 'lumo'))));
if (systemLumo) {
  console.log('no-lumo: skipped, lumo is installed on this machine');
} else {
  checkRefused('no-lumo', tarball, base,
    /lumo library, which is not installed[\s\S]*-DLUMO_BUILD_TESTS=OFF[\s\S]*cmake --install[\s\S]*LUMO_SOURCE_DIR/);
}
// A folder whose dependencies were never installed.
checkRefused('no-npm-ci', copyFolder('lumo-bare'), { ...base, LUMO_SOURCE_DIR: sources },
  /header package node-addon-api is missing[\s\S]*npm ci --ignore-scripts/);

// lumo installed as the README says, then the tarball built against it.
const prefix = path.join(scratch, 'lumo-prefix');
const lumoBuild = path.join(scratch, 'lumo-build');
const generator = spawnSync('ninja', ['--version']).status === 0 ? ['-G', 'Ninja'] : [];
run('cmake', ['-S', sources, '-B', lumoBuild, ...generator, '-DCMAKE_BUILD_TYPE=Release',
  '-DLUMO_BUILD_TESTS=OFF', '-DLUMO_BUILD_EXAMPLES=OFF'], scratch);
run('cmake', ['--build', lumoBuild], scratch);
run('cmake', ['--install', lumoBuild, '--prefix', prefix], scratch);
checkProject('from-tarball', tarball, { ...base, CMAKE_PREFIX_PATH: prefix });

// npm links a folder and installs none of its dependencies: they are the folder's own, from its
// npm ci.
const folder = copyFolder('lumo');
fs.symlinkSync(path.join(packageDir, 'node_modules'), path.join(folder, 'node_modules'), 'dir');
checkProject('from-folder', folder, { ...base, LUMO_SOURCE_DIR: sources });
fs.rmSync(scratch, { recursive: true, force: true });
