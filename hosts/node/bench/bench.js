'use strict';
// The Node host's calls beside their anchors, printed as the C++ benchmarks' table is:
//   node bench.js --anchor=lumo_bench_anchor.node --module=lumo_bench_calc.so
//                 [--min-time=SECONDS] [--repetitions=N] [--filter=REGEX]
// Repetitions of all cases run in random turns; each figure is the median. Figures fail nothing.
const path = require('node:path');

function option(name, fallback) {
  const prefix = `--${name}=`;
  const found = process.argv.slice(2).find((arg) => arg.startsWith(prefix));
  return found === undefined ? fallback : found.slice(prefix.length);
}

const anchor = require(path.resolve(option('anchor', 'lumo_bench_anchor.node')));
const lumo = require('..');
lumo.load(path.resolve(option('module', 'lumo_bench_calc.so')));
const minTime = Number.parseFloat(option('min-time', '0.2')) || 0.2;
const repetitions = Math.max(1, Number.parseInt(option('repetitions', '5'), 10) || 5);
const filter = new RegExp(option('filter', '.'));

const calc = lumo.module('calc');
const sumText = JSON.stringify({ moduleName: 'calc', funcName: 'sum', args: [1, 2] });
const inFlight = 1000;

// Each case does `count` items and returns a value that depends on all of them.
const cases = {
  Ours_NodeModuleSum(count) {
    let total = 0;
    for (let i = 0; i < count; ++i) total += calc.sum(1, 2);
    return total;
  },
  Anchor_NodeBareSum(count) {
    let total = 0;
    for (let i = 0; i < count; ++i) total += anchor.sum(1, 2);
    return total;
  },
  Ours_NodeTextSum(count) {
    let total = 0;
    for (let i = 0; i < count; ++i) {
      const envelope = lumo.invoke(sumText);
      total += (typeof envelope === 'string' ? JSON.parse(envelope) : envelope).result;
    }
    return total;
  },
  async Ours_NodeInFlightSums(count) {
    let total = 0;
    for (let done = 0; done < count; done += inFlight) {
      const sums = await Promise.all(Array.from({ length: inFlight }, () => calc.sumLater(1, 2)));
      total += sums.length;
    }
    return total;
  },
  async Anchor_NodeThreadSums(count) {
    let total = 0;
    for (let done = 0; done < count; done += inFlight) {
      const sums = await Promise.all(Array.from({ length: inFlight }, () => anchor.sumLater(1, 2)));
      total += sums.length;
    }
    return total;
  },
};

const rows = [
  ['calc.sum(1, 2) vs bare addon', 'Ours_NodeModuleSum', 'Anchor_NodeBareSum', 3.0],
  ['calc.sum(1, 2) vs text invoke', 'Ours_NodeModuleSum', 'Ours_NodeTextSum', 1.0],
  ['1000 in flight vs thread+TSFN', 'Ours_NodeInFlightSums', 'Anchor_NodeThreadSums', 1.5],
];

async function timed(run, count) {
  const start = process.hrtime.bigint();
  const check = await run(count);
  const elapsed = Number(process.hrtime.bigint() - start);
  if (!(check > 0)) throw new Error(`a benchmark case computed ${check}`);
  return elapsed;
}

// Items per repetition so that one takes about minTime.
async function calibrate(run, unit) {
  let count = unit;
  for (;;) {
    const elapsed = await timed(run, count);
    if (elapsed >= minTime * 1e8 || count >= 1e9) {
      return Math.max(unit, Math.ceil((count * minTime * 1e9) / elapsed / unit) * unit);
    }
    count *= 10;
  }
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

function formatNanoseconds(ns) {
  if (ns >= 1e6) return `${(ns / 1e6).toFixed(2)} ms`;
  if (ns >= 1e3) return `${(ns / 1e3).toFixed(2)} us`;
  if (ns >= 10) return `${ns.toFixed(1)} ns`;
  return `${ns.toFixed(2)} ns`;
}

function printTable(perItem) {
  const table = [['case', 'ours per item', 'anchor per item', 'ratio', 'goal', 'verdict']];
  for (const [name, ours, theirs, bound] of rows) {
    if (!(ours in perItem) || !(theirs in perItem)) continue;
    const ratio = perItem[ours] / perItem[theirs];
    table.push([name, formatNanoseconds(perItem[ours]), formatNanoseconds(perItem[theirs]),
      `${ratio.toFixed(2)}x`, `time <= ${bound.toFixed(2)}x`, ratio <= bound ? 'met' : 'MISSED']);
  }
  if (table.length === 1) return;
  const widths = table[0].map((_, column) => Math.max(...table.map((row) => row[column].length)));
  const line = (row) => `|${row.map((cell, column) => ` ${cell.padEnd(widths[column])} `).join('|')}|`;
  console.log(line(table[0]));
  console.log(`|${widths.map((width) => '-'.repeat(width + 2)).join('|')}|`);
  for (const row of table.slice(1)) console.log(line(row));
}

async function main() {
  const chosen = Object.keys(cases).filter((name) => filter.test(name));
  const counts = {};
  for (const name of chosen) {
    counts[name] = await calibrate(cases[name], name.includes('Sums') ? inFlight : 1000);
  }
  const samples = Object.fromEntries(chosen.map((name) => [name, []]));
  for (let round = 0; round < repetitions; ++round) {
    const order = [...chosen];
    for (let i = order.length - 1; i > 0; --i) {
      const j = Math.floor(Math.random() * (i + 1));
      [order[i], order[j]] = [order[j], order[i]];
    }
    for (const name of order) samples[name].push((await timed(cases[name], counts[name])) / counts[name]);
  }
  const perItem = {};
  for (const name of chosen) {
    perItem[name] = median(samples[name]);
    console.log(`${name.padEnd(24)} ${formatNanoseconds(perItem[name]).padStart(10)} per item`);
  }
  console.log('');
  printTable(perItem);
}

main().catch((error) => {
  console.error(`node benchmarks: ${error.stack || error}`);
  process.exitCode = 1;
});
