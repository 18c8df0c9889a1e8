#!/usr/bin/env node
'use strict';
// Prints TypeScript declarations of the modules that the given libraries register:
//     npx lumo-typings lib.so [more.so ...] > modules.d.ts
const fs = require('node:fs');
const path = require('node:path');

const usage = 'usage: lumo-typings <module library>... > modules.d.ts';

function main(args) {
  if (args.length === 0 || args.includes('-h') || args.includes('--help')) {
    (args.length === 0 ? process.stderr : process.stdout).write(`${usage}\n`);
    return args.length === 0 ? 2 : 0;
  }
  const lumo = require('..');
  for (const library of args) {
    // A bare name would be searched for on the loader's path, not here.
    const target = fs.existsSync(library) ? path.resolve(library) : library;
    try {
      lumo.load(target);
    } catch (error) {
      process.stderr.write(`lumo-typings: cannot load ${library}: ${error.message}\n`);
      return 1;
    }
  }
  process.stdout.write(lumo.typings());
  return 0;
}

process.exitCode = main(process.argv.slice(2));
