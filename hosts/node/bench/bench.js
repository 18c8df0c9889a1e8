'use strict';
// The Node host's calls beside their anchors, printed as the C++ benchmarks' table is:
//   node bench.js --anchor=lumo_bench_anchor.node --module=lumo_bench_calc.so
//                 [--min-time=SECONDS] [--repetitions=N] [--filter=REGEX]
// Repetitions of all cases run in random turns; each figure is the median. Figures fail nothing.
const path = require('node:path');

const { formatNanoseconds, median, option, printTable: printRendered, settings } = require('../../../bench/hosts/table.cjs');

const anchor = require(path.resolve(option('anchor', 'lumo_bench_anchor.node')));
const lumo = require('..');
lumo.load(path.resolve(option('module', 'lumo_bench_calc.so')));
const { minTime, repetitions, filter } = settings();

const calc = lumo.module('calc');
const sumText = JSON.stringify({ moduleName: 'calc', funcName: 'sum', args: [1, 2] });

// About 1 MB of JSON text in records as an application sends them: strings, numbers, booleans,
// nested objects and short arrays.
function largeValue() {
  const records = [];
  for (let i = 0, size = 2; size < 1 << 20; ++i) {
    const record = {
      id: i,
      name: `customer ${i}`,
      email: `customer.${i}@example.org`,
      active: i % 3 !== 0,
      score: i * 0.37,
      tags: ['retail', i % 2 ? 'north' : 'south'],
      address: { street: `${i} Long Road`, city: 'Springfield', zip: String(10000 + (i % 9000)) },
    };
    records.push(record);
    size += JSON.stringify(record).length + 1;
  }
  return { kind: 'customers', count: records.length, records };
}
const large = largeValue();
calc.keep(large);

// Each case does `count` items and returns a value that depends on all of them; `unit` is the
// smallest count.
const cases = {};
function add(name, unit, run) {
  cases[name] = { unit, run };
}

add('Ours_NodeModuleSum', 1000, (count) => {
  let total = 0;
  for (let i = 0; i < count; ++i) total += calc.sum(1, 2);
  return total;
});
add('Anchor_NodeBareSum', 1000, (count) => {
  let total = 0;
  for (let i = 0; i < count; ++i) total += anchor.sum(1, 2);
  return total;
});
// What a user holding text does: the request as text in, the envelope as text out, parsed.
add('Ours_NodeTextSum', 1000, (count) => {
  let total = 0;
  for (let i = 0; i < count; ++i) total += JSON.parse(lumo.invokeText(sumText)).result;
  return total;
});

const widths = [1, 10, 100, 1000, 10000];
function inFlight(start, width) {
  return async (count) => {
    let total = 0;
    const calls = new Array(width);
    for (let done = 0; done < count; done += width) {
      for (let i = 0; i < width; ++i) calls[i] = start(1, 2);
      const sums = await Promise.all(calls);
      total += sums.length;
    }
    return total;
  };
}
for (const width of widths) {
  add(`Ours_NodeInFlight${width}`, width, inFlight(calc.sumLater, width));
  add(`Anchor_NodeThread${width}`, width, inFlight(anchor.sumLater, width));
}

add('Ours_NodeLargeArgument', 1, (count) => {
  let total = 0;
  for (let i = 0; i < count; ++i) total += calc.weigh(large);
  return total;
});
add('Ours_NodeLargeResult', 1, (count) => {
  let total = 0;
  for (let i = 0; i < count; ++i) total += calc.kept().records.length;
  return total;
});
// The module's own share of the result row: the copy it answers with, made and destroyed.
add('Ours_NodeLargeCopyOnly', 1, (count) => {
  let total = 0;
  for (let i = 0; i < count; ++i) total += calc.keptCopy();
  return total;
});
add('Anchor_NodeJsonRoundTrip', 1, (count) => {
  let total = 0;
  for (let i = 0; i < count; ++i) total += JSON.parse(JSON.stringify(large)).records.length;
  return total;
});

// [name, ours, anchor, goal, processor time shown]
const rows = [
  ['calc.sum(1, 2) vs bare addon', 'Ours_NodeModuleSum', 'Anchor_NodeBareSum', 3.0, false],
  ['calc.sum(1, 2) vs text round trip', 'Ours_NodeModuleSum', 'Ours_NodeTextSum', 1.0, false],
  ...widths.map((width) => [`${width} in flight vs thread+TSFN`, `Ours_NodeInFlight${width}`,
    `Anchor_NodeThread${width}`, 1.5, true]),
  ['1 MB object argument vs JSON round trip', 'Ours_NodeLargeArgument', 'Anchor_NodeJsonRoundTrip',
    1.5, false],
  ['1 MB object result vs JSON round trip', 'Ours_NodeLargeResult', 'Anchor_NodeJsonRoundTrip',
    1.5, false],
];

// Wall and processor time (all threads of the process) in nanoseconds.
async function timed(run, count) {
  const cpuBefore = process.cpuUsage();
  const start = process.hrtime.bigint();
  const check = await run(count);
  const wall = Number(process.hrtime.bigint() - start);
  const cpu = process.cpuUsage(cpuBefore);
  if (!(check > 0)) throw new Error(`a benchmark case computed ${check}`);
  return { wall, cpu: (cpu.user + cpu.system) * 1e3 };
}

// Items per repetition so that one takes about minTime.
async function calibrate(run, unit) {
  let count = unit;
  for (;;) {
    const { wall } = await timed(run, count);
    if (wall >= minTime * 1e8 || count >= 1e9) {
      return Math.max(unit, Math.ceil((count * minTime * 1e9) / wall / unit) * unit);
    }
    count *= 10;
  }
}

function printTable(perItem) {
  const table = [['case', 'ours per item', 'anchor per item', 'ratio', 'goal', 'verdict',
    'ours cpu/item', 'anchor cpu/item', 'cpu ratio']];
  for (const [name, ours, theirs, bound, cpu] of rows) {
    if (!(ours in perItem) || !(theirs in perItem)) continue;
    const mine = perItem[ours];
    const other = perItem[theirs];
    const ratio = mine.wall / other.wall;
    table.push([name, formatNanoseconds(mine.wall), formatNanoseconds(other.wall),
      `${ratio.toFixed(2)}x`, `time <= ${bound.toFixed(2)}x`, ratio <= bound ? 'met' : 'MISSED',
      cpu ? formatNanoseconds(mine.cpu) : '-', cpu ? formatNanoseconds(other.cpu) : '-',
      cpu ? `${(mine.cpu / other.cpu).toFixed(2)}x` : '-']);
  }
  printRendered(table);
}

async function main() {
  const chosen = Object.keys(cases).filter((name) => filter.test(name));
  const counts = {};
  for (const name of chosen) counts[name] = await calibrate(cases[name].run, cases[name].unit);
  const samples = Object.fromEntries(chosen.map((name) => [name, []]));
  for (let round = 0; round < repetitions; ++round) {
    const order = [...chosen];
    for (let i = order.length - 1; i > 0; --i) {
      const j = Math.floor(Math.random() * (i + 1));
      [order[i], order[j]] = [order[j], order[i]];
    }
    for (const name of order) samples[name].push(await timed(cases[name].run, counts[name]));
  }
  const perItem = {};
  for (const name of chosen) {
    const wall = median(samples[name].map((sample) => sample.wall)) / counts[name];
    const cpu = median(samples[name].map((sample) => sample.cpu)) / counts[name];
    perItem[name] = { wall, cpu };
    console.log(`${name.padEnd(26)} ${formatNanoseconds(wall).padStart(10)} per item, ` +
                `${formatNanoseconds(cpu).padStart(10)} processor time`);
  }
  console.log('');
  printTable(perItem);
}

main().catch((error) => {
  console.error(`node benchmarks: ${error.stack || error}`);
  process.exitCode = 1;
});
