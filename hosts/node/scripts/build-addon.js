#!/usr/bin/env node
'use strict';
// The package's install step: builds lumo_node.node into build/ with CMake, against the lumo
// sources (LUMO_SOURCE_DIR, by default the repository around this folder) or, with
// LUMO_USE_INSTALLED=1 or outside a source tree, an installed lumo found through
// CMAKE_PREFIX_PATH. Downloads nothing.
// LUMO_NODE_ADDON set to a built addon skips the build.
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const packageDir = path.resolve(__dirname, '..');
if (process.env.LUMO_NODE_ADDON) {
  console.log(`lumo: using the addon at ${process.env.LUMO_NODE_ADDON}`);
  process.exit(0);
}

function packageFolder(name) {
  try {
    return path.dirname(require.resolve(`${name}/package.json`, { paths: [packageDir] }));
  } catch (error) {
    if (error.code !== 'MODULE_NOT_FOUND') throw error;
    // npm links a folder without installing its dependencies; a packed tarball carries them.
    console.error(
      `lumo: the header package ${name} is missing from ${path.join(packageDir, 'node_modules')}.\n` +
        `Run "npm ci --ignore-scripts" in ${packageDir} first, then install again; ` +
        'or install the tarball that "npm pack" makes there, which carries the headers.');
    process.exit(1);
  }
}

function run(args) {
  const result = spawnSync('cmake', args, { stdio: 'inherit' });
  if (result.error) {
    console.error(`lumo: cannot run cmake (${result.error.message}); install CMake 3.20 or later`);
    process.exit(1);
  }
  if (result.status !== 0) process.exit(result.status || 1);
}

const buildDir = path.join(packageDir, 'build');
const configure = [
  '-S', packageDir, '-B', buildDir,
  `-DCMAKE_BUILD_TYPE=${process.env.LUMO_BUILD_TYPE || 'Release'}`,
  `-DLUMO_NODE_ADDON_API_DIR=${packageFolder('node-addon-api')}`,
  `-DLUMO_NODE_API_HEADERS_DIR=${path.join(packageFolder('node-api-headers'), 'include')}`,
];
// Installed from a tarball, the package has no lumo sources around it: an installed lumo then.
const inSourceTree = fs.existsSync(path.join(packageDir, '..', '..', 'include', 'lumo', 'lumo.hpp'));
if (process.env.LUMO_SOURCE_DIR) {
  configure.push(`-DLUMO_SOURCE_DIR=${process.env.LUMO_SOURCE_DIR}`);
} else if (process.env.LUMO_USE_INSTALLED === '1' || !inSourceTree) {
  configure.push('-DLUMO_USE_INSTALLED=ON');
}
if (spawnSync('ninja', ['--version']).status === 0) configure.push('-G', 'Ninja');
run(configure);
run(['--build', buildDir, '--target', 'lumo_node', '--parallel']);
