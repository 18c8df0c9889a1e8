'use strict';
// What every test file needs: the package, with the test modules loaded.
const path = require('path');

const packageDir = path.resolve(__dirname, '..');
const testModules = process.env.LUMO_NODE_TEST_MODULES;
if (!testModules) throw new Error('LUMO_NODE_TEST_MODULES must name the test module library');

const lumo = require(packageDir);
lumo.load(testModules);

// Lets collected functions' finalizers run: they are deferred past the collection.
async function collectGarbage() {
  for (let round = 0; round < 4; round++) {
    global.gc();
    await new Promise((resolve) => setImmediate(resolve));
  }
}

// JavaScript for a worker or child process that starts with the package and the test modules.
const prelude = `
  const lumo = require(${JSON.stringify(packageDir)});
  lumo.load(${JSON.stringify(testModules)});
`;

module.exports = { lumo, packageDir, testModules, collectGarbage, prelude };
