'use strict';
// A module library whose registration throws, loaded into Node: left to escape its static
// initializer the exception ends the process; caught and reported as the README shows, the
// library loads without its module and the process goes on.
//     LUMO_NODE_ADDON=... LUMO_FAILING_MODULE=... LUMO_UNGUARDED_MODULE=... node --test module-failure.test.js
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const packageDir = path.join(__dirname, '..');
const { LUMO_FAILING_MODULE: reported, LUMO_UNGUARDED_MODULE: unguarded } = process.env;
const skip = !(reported && unguarded) && 'LUMO_FAILING_MODULE and LUMO_UNGUARDED_MODULE not set';

// The aborting child leaves no core file behind.
function runNode(script) {
  return spawnSync('/bin/sh', ['-c', 'ulimit -c 0; exec "$0" -e "$1"', process.execPath, script],
    { encoding: 'utf8', timeout: 30000 });
}

test('an exception out of a static initializer ends the process', { skip, timeout: 60000 }, () => {
  const { status, signal, stdout } = runNode(`
    const lumo = require(${JSON.stringify(packageDir)});
    try { lumo.load(${JSON.stringify(unguarded)}); } catch (error) { console.log('caught'); }
    console.log('went on');`);
  assert.equal(signal, 'SIGABRT', `status ${status}, printed ${stdout}`);
  assert.equal(stdout, '');
});

test('a registration that reports its failure leaves the process running', { skip, timeout: 60000 }, () => {
  const { status, signal, stdout, stderr } = runNode(`
    const lumo = require(${JSON.stringify(packageDir)});
    lumo.load(${JSON.stringify(reported)});
    let failure;
    try { lumo.module('broken').half(); } catch (error) { failure = error.message; }
    console.log(JSON.stringify({ listed: lumo.modules().includes('broken'), failure }));`);
  assert.equal(signal, null, stderr);
  assert.equal(status, 0, stderr);
  assert.match(stderr, /failing_module: the module 'broken' is not registered: the configuration is missing/);
  // No half-registered module stays.
  assert.deepEqual(JSON.parse(stdout), { listed: false, failure: "Module 'broken' not found" });
});
