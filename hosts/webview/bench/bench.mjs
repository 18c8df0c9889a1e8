// lumo-webview beside a bare WebKitGTK reply handler that echoes each message, printed as
// lumo-serve's table is:
//   node bench.mjs --webview=lumo-webview --module=calc.so --report=report.so --echo=echo
//                  --pages=DIR [--min-time=S] [--repetitions=N] [--filter=REGEX]
// DIR holds the two pages' folders, ours/ and anchor/. Each repetition starts both programs in
// turn (in random order), under xvfb-run when there is no display; each page times every chosen
// row once and reports to its native side, which prints the reports. Each figure is the median;
// "host cpu" is the native process's processor time per call (the page runs in WebKit's own web
// process, not counted), read from /proc in ticks of 10 ms, so coarse in short runs. Figures
// fail nothing.
import { spawn } from 'node:child_process';
import path from 'node:path';

import { cpuNanoseconds, formatNanoseconds, median, option, printRows, settings, shuffled } from '../../../bench/hosts/table.cjs';

const { minTime, repetitions, filter } = settings();
const inFlight = 2000;

const rows = [
  ['webview calc.sum(1, 2) vs bare reply handler', 'Ours_WebviewSum', 'Anchor_WebviewSum', 1.5],
  ['webview 2000 in flight vs bare reply handler', 'Ours_WebviewInFlightSums', 'Anchor_WebviewInFlightSums', 1.5],
];

function commandOf(side) {
  const program = side === 'Ours'
    // A limit of calls in flight that admits the row's 2000 with room to spare.
    ? [option('webview'), '--max-calls', String(2 * inFlight), path.join(option('pages'), 'ours'),
      option('module'), option('report')]
    : [option('echo'), path.join(option('pages'), 'anchor')];
  return process.env.DISPLAY ? program : ['xvfb-run', '-a', ...program];
}

// Runs one side's program on the given rows and resolves with {name: {wall, cpu}} per call.
function runSide(side, names) {
  const timeout = 60 + Math.ceil(names.length * minTime * 20);
  const settings = { minTime, rows: names.map((name) => ({ name, batch: name.includes('InFlight') ? inFlight : 1 })) };
  const command = commandOf(side);
  const child = spawn(command[0], command.slice(1), {
    detached: true,
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, LUMO_WEBVIEW_BENCH: JSON.stringify(settings), LUMO_WEBVIEW_BENCH_TIMEOUT: String(timeout) },
  });
  const kill = () => {
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch {
      // gone already
    }
  };
  return new Promise((resolve, reject) => {
    const results = {};
    const started = {};
    let stderr = '';
    let stdout = '';
    let outcome = null;
    const fail = (message) => {
      outcome = outcome || new Error(`${message}${stderr ? `\n${stderr.trimEnd()}` : ''}`);
      kill();
    };
    // A page that never loads says nothing at all.
    const silence = setTimeout(() => fail(`${side}: the page reported nothing within 30 s`), 30000);
    const watchdog = setTimeout(() => fail(`${side}: no result within ${timeout} s`), timeout * 1000 + 5000);
    child.stderr.on('data', (chunk) => {
      stderr += chunk;
    });
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
      let newline;
      while ((newline = stdout.indexOf('\n')) >= 0) {
        const line = stdout.slice(0, newline);
        stdout = stdout.slice(newline + 1);
        const match = line.match(/^lumo-bench (\d+) (.*)$/);
        if (!match) continue;
        clearTimeout(silence);
        const pid = Number(match[1]);
        const report = JSON.parse(match[2]);
        if (report.kind === 'begin') {
          started[report.name] = cpuNanoseconds(pid);
        } else if (report.kind === 'end') {
          const cpu = cpuNanoseconds(pid) - started[report.name];
          results[report.name] = { wall: (report.ms * 1e6) / report.count, cpu: cpu / report.count };
        } else if (report.kind === 'done' && report.error) {
          fail(`${side} page: ${report.error}`);
        }
      }
    });
    // The engine's processes may hold the output open after the program ended.
    child.on('exit', kill);
    child.on('close', (code, signal) => {
      clearTimeout(watchdog);
      clearTimeout(silence);
      const missing = names.filter((name) => !(name in results));
      if (!outcome && missing.length) fail(`${side}: exited (${signal || code}) without the rows ${missing.join(', ')}`);
      if (outcome) reject(outcome);
      else resolve(results);
    });
  });
}

async function main() {
  const chosen = rows.flatMap(([, ours, theirs]) => [ours, theirs]).filter((name) => filter.test(name));
  if (chosen.length === 0) return;
  const samples = Object.fromEntries(chosen.map((name) => [name, { wall: [], cpu: [] }]));
  const sides = ['Ours', 'Anchor'].filter((side) => chosen.some((name) => name.startsWith(side)));
  for (let round = 0; round < repetitions; ++round) {
    for (const side of shuffled(sides)) {
      const results = await runSide(side, shuffled(chosen.filter((name) => name.startsWith(side))));
      for (const [name, { wall, cpu }] of Object.entries(results)) {
        samples[name].wall.push(wall);
        samples[name].cpu.push(cpu);
      }
    }
  }
  const results = Object.fromEntries(chosen.map((name) =>
    [name, { wall: median(samples[name].wall), cpu: median(samples[name].cpu) }]));
  for (const [name, { wall, cpu }] of Object.entries(results)) {
    console.log(`${name.padEnd(26)} ${formatNanoseconds(wall).padStart(10)} per item, host cpu ${formatNanoseconds(cpu).padStart(10)}`);
  }
  console.log('');
  printRows(rows, results, 'host');
}

main().catch((error) => {
  console.error(`lumo-webview benchmarks: ${error.stack || error}`);
  process.exitCode = 1;
});
