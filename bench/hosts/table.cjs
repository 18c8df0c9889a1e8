'use strict';
// What the hosts' benchmark drivers (Node, lumo-serve, lumo-webview) share: their command-line
// settings, medians, the /proc clock of a child process and the table they print, in the form
// of the C++ benchmarks' table.
const fs = require('node:fs');

function option(name, fallback) {
  const prefix = `--${name}=`;
  const found = process.argv.slice(2).find((arg) => arg.startsWith(prefix));
  return found === undefined ? fallback : found.slice(prefix.length);
}

// --min-time=S, --repetitions=N and --filter=REGEX, as scripts/run-bench passes them on.
function settings() {
  return {
    minTime: Number.parseFloat(option('min-time', '0.2')) || 0.2,
    repetitions: Math.max(1, Number.parseInt(option('repetitions', '5'), 10) || 5),
    filter: new RegExp(option('filter', '.')),
  };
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

// A process's processor time so far, from /proc: coarse, in ticks of 10 ms.
function cpuNanoseconds(pid) {
  const text = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
  // utime and stime, fields 14 and 15, in ticks of 100 Hz on Linux.
  return (Number(fields[11]) + Number(fields[12])) * 1e7;
}

function shuffled(items) {
  const order = [...items];
  for (let i = order.length - 1; i > 0; --i) {
    const j = Math.floor(Math.random() * (i + 1));
    [order[i], order[j]] = [order[j], order[i]];
  }
  return order;
}

// `table`: the header row, then one row of texts per case; nothing printed without cases.
function printTable(table) {
  if (table.length === 1) return;
  const widths = table[0].map((_, column) => Math.max(...table.map((row) => row[column].length)));
  const line = (row) => `|${row.map((cell, column) => ` ${cell.padEnd(widths[column])} `).join('|')}|`;
  console.log(line(table[0]));
  console.log(`|${widths.map((width) => '-'.repeat(width + 2)).join('|')}|`);
  for (const row of table.slice(1)) console.log(line(row));
}

// Rows [name, ours, anchor, bound] of results {case: {wall, cpu}} (nanoseconds per item), with
// the processor time of the process named by `cpuOf` ("server", "host") beside each wall time.
function printRows(rows, results, cpuOf) {
  const table = [['case', 'ours per item', `ours ${cpuOf} cpu`, 'anchor per item', `anchor ${cpuOf} cpu`,
    'ratio', 'goal', 'verdict']];
  for (const [name, ours, theirs, bound] of rows) {
    if (!(ours in results) || !(theirs in results)) continue;
    const ratio = results[ours].wall / results[theirs].wall;
    table.push([name, formatNanoseconds(results[ours].wall), formatNanoseconds(results[ours].cpu),
      formatNanoseconds(results[theirs].wall), formatNanoseconds(results[theirs].cpu), `${ratio.toFixed(2)}x`,
      `time <= ${bound.toFixed(2)}x`, ratio <= bound ? 'met' : 'MISSED']);
  }
  printTable(table);
}

module.exports = { option, settings, median, formatNanoseconds, cpuNanoseconds, shuffled, printTable, printRows };
