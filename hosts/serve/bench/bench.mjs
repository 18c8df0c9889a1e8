// lumo-serve's transports beside bare echo servers answering the same text, printed as the Node
// host's table is:
//   node bench.mjs --serve=lumo-serve --module=calc.so --ws-echo=ws_echo --pipe-echo=pipe_echo
//                  --driver=stdio_driver [--min-time=S] [--repetitions=N] [--filter=REGEX]
// The page rows time raw protocol messages from a page in headless Chromium; the stdio rows, call
// lines through pipes. Each figure is the median; "server cpu" is the server process's processor
// time per item, read from /proc in ticks of 10 ms, so coarse in short runs. Figures fail nothing.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { cpuNanoseconds, formatNanoseconds, median, option, printRows, settings } from '../../../bench/hosts/table.cjs';

const here = path.dirname(fileURLToPath(import.meta.url));

const { minTime, repetitions, filter } = settings();
const inFlight = 1000;

const rows = [
  ['page calc.sum(1, 2) vs bare WebSocket', 'Ours_PageSum', 'Anchor_PageSum', 1.5],
  ['page 1000 in flight vs bare WebSocket', 'Ours_PageInFlightSums', 'Anchor_PageInFlightSums', 1.5],
  ['stdio calc.sum(1, 2) vs bare pipe echo', 'Ours_StdioSum', 'Anchor_StdioSum', 1.5],
  ['stdio 1000 in flight vs bare pipe echo', 'Ours_StdioInFlightSums', 'Anchor_StdioInFlightSums', 1.5],
];

function findChromium() {
  if (process.env.LUMO_CHROMIUM) return process.env.LUMO_CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
    } catch {
      // not this name
    }
  }
  return null;
}

// Starts a server that prints its address on its first line.
function startServer(command) {
  const child = spawn(command[0], command.slice(1), { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`${command[0]} printed no address within 30 s`)), 30000);
    child.stdout.on('data', (chunk) => {
      text += chunk;
      const match = text.match(/(https?|ws):\/\/\S+/);
      if (match) {
        clearTimeout(timer);
        resolve({ child, url: new URL(match[0]) });
      }
    });
    child.on('exit', (code) => reject(new Error(`${command[0]} exited (${code}) before printing its address`)));
  });
}

async function pageCases(results) {
  const chosen = ['Ours_PageSum', 'Anchor_PageSum', 'Ours_PageInFlightSums', 'Anchor_PageInFlightSums']
    .filter((name) => filter.test(name));
  if (chosen.length === 0) return;
  const chromium = findChromium();
  if (!chromium) {
    console.log('page rows: skipped: no chromium');
    return;
  }
  let puppeteer;
  try {
    puppeteer = createRequire(path.join(here, '../../browser/package.json'))('puppeteer-core');
  } catch {
    console.log('page rows: skipped: no puppeteer-core (scripts/setup-deps browser)');
    return;
  }
  // The page comes from a third origin that neither server serves, with no policy of its own.
  const pages = http.createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html' }).end('<!doctype html><title>bench</title>');
  });
  await new Promise((resolve) => pages.listen(0, '127.0.0.1', resolve));
  const pageOrigin = `http://127.0.0.1:${pages.address().port}`;
  const ours = await startServer([option('serve'), '--web', here, '--port', '0', '--no-open',
    '--allow-origin', pageOrigin, option('module')]);
  const anchor = await startServer([option('ws-echo')]);
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumo-bench-chromium-'));
  let browser;
  try {
    const args = ['--headless', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', `--user-data-dir=${userDataDir}`];
    if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
    browser = await puppeteer.launch({ executablePath: chromium, args, headless: true, protocolTimeout: 120000 });
    const page = await browser.newPage();
    await page.goto(`${pageOrigin}/`);
    await page.evaluate(fs.readFileSync(path.join(here, 'page.js'), 'utf8'));
    const socketUrl = new URL('/lumo', ours.url);
    socketUrl.protocol = 'ws:';
    socketUrl.hash = '';
    socketUrl.searchParams.set('token', new URLSearchParams(ours.url.hash.slice(1)).get('token'));
    await page.evaluate((url) => window.openSocket('Ours', url), socketUrl.href);
    await page.evaluate((url) => window.openSocket('Anchor', url), anchor.url.href);

    const servers = { Ours: ours.child.pid, Anchor: anchor.child.pid };
    const cases = Object.fromEntries(chosen.map((name) => {
      const side = name.startsWith('Ours') ? 'Ours' : 'Anchor';
      const batch = name.includes('InFlight') ? inFlight : 1;
      return [name, { side, batch, pid: servers[side] }];
    }));
    const timed = async ({ side, batch, pid }, count) => {
      const cpu = cpuNanoseconds(pid);
      const ms = await page.evaluate((s, c, b) => window.runCalls(s, c, b), side, count, batch);
      return { wall: ms * 1e6, cpu: cpuNanoseconds(pid) - cpu };
    };
    const counts = {};
    for (const name of chosen) {
      const unit = cases[name].batch === 1 ? 100 : inFlight;
      let count = unit;
      for (;;) {
        const { wall } = await timed(cases[name], count);
        if (wall >= minTime * 1e8 || count >= 1e8) {
          counts[name] = Math.max(unit, Math.ceil((count * minTime * 1e9) / wall / unit) * unit);
          break;
        }
        count *= 10;
      }
    }
    const samples = Object.fromEntries(chosen.map((name) => [name, { wall: [], cpu: [] }]));
    for (let round = 0; round < repetitions; ++round) {
      const order = [...chosen];
      for (let i = order.length - 1; i > 0; --i) {
        const j = Math.floor(Math.random() * (i + 1));
        [order[i], order[j]] = [order[j], order[i]];
      }
      for (const name of order) {
        const { wall, cpu } = await timed(cases[name], counts[name]);
        samples[name].wall.push(wall / counts[name]);
        samples[name].cpu.push(cpu / counts[name]);
      }
    }
    for (const name of chosen) results[name] = { wall: median(samples[name].wall), cpu: median(samples[name].cpu) };
  } finally {
    if (browser) await browser.close();
    pages.close();
    ours.child.kill();
    anchor.child.kill();
    fs.rmSync(userDataDir, { recursive: true, force: true });
  }
}

function runDriver(command, batch) {
  const output = execFileSync(option('driver'), [`--min-time=${minTime}`, `--repetitions=${repetitions}`,
    `--in-flight=${batch}`, '--', ...command], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = output.trim().split('\n').map((line) => line.split(' ').map(Number));
  return { wall: median(lines.map(([n, wall]) => wall / n)), cpu: median(lines.map(([n, , cpu]) => cpu / n)) };
}

function stdioCases(results) {
  const commands = { Ours: [option('serve'), '--stdio', option('module')], Anchor: [option('pipe-echo')] };
  for (const name of ['Ours_StdioSum', 'Anchor_StdioSum', 'Ours_StdioInFlightSums', 'Anchor_StdioInFlightSums']) {
    if (!filter.test(name)) continue;
    results[name] = runDriver(commands[name.startsWith('Ours') ? 'Ours' : 'Anchor'],
      name.includes('InFlight') ? inFlight : 1);
  }
}

async function main() {
  const results = {};
  await pageCases(results);
  stdioCases(results);
  for (const [name, { wall, cpu }] of Object.entries(results)) {
    console.log(`${name.padEnd(26)} ${formatNanoseconds(wall).padStart(10)} per item, server cpu ${formatNanoseconds(cpu).padStart(10)}`);
  }
  console.log('');
  printRows(rows, results, 'server');
}

main().catch((error) => {
  console.error(`lumo-serve benchmarks: ${error.stack || error}`);
  process.exitCode = 1;
});
