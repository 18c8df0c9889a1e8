// Runs the browser suite in one real browser against a server that serves hosts/browser:
//   node test/run.mjs --browser chromium|firefox -- SERVER-COMMAND...
// The server prints its URL (with the launch token) on its first line of output. Then the
// refusals that a page can attempt, and a page closed with calls in flight. Prints
// "N passed, N failed"; exits 1 on a failure.
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { findBrowser, launchBrowser, startServer } from './browsers.mjs';

const argv = process.argv.slice(2);
const split = argv.indexOf('--');
const options = argv.slice(0, split < 0 ? argv.length : split);
const serverCommand = split < 0 ? [] : argv.slice(split + 1);
const browserName = options[options.indexOf('--browser') + 1];
if (!['chromium', 'firefox'].includes(browserName) || serverCommand.length === 0) {
  console.error('usage: run.mjs --browser chromium|firefox -- SERVER-COMMAND...');
  process.exit(2);
}

const outcomes = [];
function record(name, ok, detail = '') {
  outcomes.push({ name, ok });
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${browserName}: ${name}${!ok && detail ? `\n     ${detail.replace(/\n/g, '\n     ')}` : ''}`);
}

function tokenOf(url) {
  return new URLSearchParams(url.hash.slice(1)).get('token') ?? url.searchParams.get('token');
}

function pageUrl(base, file) {
  const url = new URL(base);
  url.pathname = file;
  return url.href;
}

// A page of another origin: a second port on the same loopback address.
function foreignServer() {
  const server = http.createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html' }).end('<!doctype html><title>foreign</title>');
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

async function openPage(browser, url) {
  const page = await browser.newPage();
  await page.goto(url);
  await page.waitForFunction(() => window.lumoReady === true, { timeout: 20000 });
  return page;
}

async function main() {
  const executablePath = findBrowser(browserName);
  if (!executablePath) throw new Error(`no ${browserName} on PATH; set LUMO_${browserName.toUpperCase()}`);
  const { child, url } = await startServer(serverCommand);
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), `lumo-${browserName}-`));
  const timings = {};
  let browser;
  let foreign;
  try {
    let started = Date.now();
    browser = await launchBrowser(browserName, executablePath, userDataDir, { extraArgs: ['--js-flags=--expose-gc'] });
    timings.launch = Date.now() - started;

    started = Date.now();
    const suite = await browser.newPage();
    suite.on('pageerror', (error) => console.log(`     page error: ${error.message}`));
    await suite.goto(pageUrl(url, '/test/suite.html'));
    await suite.waitForFunction(() => window.lumoDone === true, { timeout: 120000, polling: 100 });
    const results = await suite.evaluate(() => window.lumoResults);
    for (const result of results) record(result.name, result.ok, result.ok ? '' : result.error);
    if (browserName === 'chromium' && !results.some((r) => r.name.includes('collector'))) {
      record('the collector test ran', false, 'the page has no gc(): launched without --expose-gc?');
    }
    await suite.close();
    timings.suite = Date.now() - started;

    started = Date.now();
    const token = tokenOf(url);
    const page = await openPage(browser, pageUrl(url, '/test/blank.html'));
    const attempt = (given) => page.evaluate(async (t) => {
      try {
        const lumo = await window.lumo.connect(t === undefined ? {} : { token: t });
        const answer = await lumo.module('calc').sum(1, 2);
        lumo.close();
        return `open ${answer}`;
      } catch (error) {
        return `refused: ${error.message}`;
      }
    }, given);
    const other = token.replace(/^./, (c) => (c === '0' ? '1' : '0'));
    const refusals = [
      ['no token', null],
      ['an empty token', ''],
      ['a wrong token of the same length', other],
      ['a prefix of the token', token.slice(0, -1)],
      ['the token and one more character', `${token}0`],
    ];
    for (const [name, given] of refusals) {
      const outcome = await attempt(given);
      record(`refused: ${name}`, outcome.startsWith('refused'), outcome);
    }
    const control = await attempt(undefined);
    record('the page\'s own token opens the socket', control === 'open 3', control);
    await page.close();

    foreign = await foreignServer();
    const stranger = await browser.newPage();
    await stranger.goto(`http://127.0.0.1:${foreign.address().port}/`);
    const socketUrl = new URL('/lumo', url);
    socketUrl.protocol = 'ws:';
    socketUrl.searchParams.set('token', token);
    const foreignOutcome = await stranger.evaluate((target) => new Promise((resolve) => {
      const socket = new WebSocket(target);
      socket.onopen = () => { socket.close(); resolve('open'); };
      socket.onmessage = () => resolve('open');
      socket.onerror = () => resolve('refused');
      socket.onclose = () => resolve('refused');
      setTimeout(() => resolve('no outcome'), 10000);
    }), socketUrl.href);
    record('refused: a page of another origin, with the right token', foreignOutcome === 'refused', foreignOutcome);
    await stranger.close();

    // Messages that the client never sends, sent raw from a page of the server's own origin:
    // each gets an "error" answer and the connection goes on serving.
    const rawPage = await openPage(browser, pageUrl(url, '/test/blank.html'));
    const raw = await rawPage.evaluate(async (target) => {
      const socket = new WebSocket(target);
      const inbox = [];
      let wake = null;
      socket.onmessage = (event) => { inbox.push(JSON.parse(event.data)); if (wake) wake(); };
      const next = (ms) => new Promise((resolve) => {
        const take = () => { if (inbox.length) { wake = null; resolve(inbox.shift()); } };
        wake = take;
        take();
        setTimeout(() => resolve({ type: 'no answer' }), ms);
      });
      await next(5000);  // the hello
      const limits = { big: 16 * 1024 * 1024 + 1 };
      const cases = [
        ['malformed JSON', '{"type": "call", "id": 1,'],
        ['not an object', '[1, 2]'],
        ['an unknown type', '{"type": "dance", "id": 1}'],
        ['a value nested 10^5 deep', `{"type": "call", "id": 1, "moduleName": "calc", "funcName": "echo", "args": [${'['.repeat(100000)}${']'.repeat(100000)}]}`],
        ['a message over the size limit', `{"type": "call", "id": 1, "moduleName": "calc", "funcName": "echo", "args": ["${'x'.repeat(limits.big)}"]}`],
      ];
      const outcomes = [];
      for (const [name, text] of cases) {
        socket.send(text);
        const answer = await next(10000);
        socket.send('{"type": "call", "id": 9, "moduleName": "calc", "funcName": "sum", "args": [4, 5]}');
        const after = await next(10000);
        outcomes.push([name, answer.type, after.type === 'result' && after.envelope.result === 9]);
      }
      socket.close();
      return outcomes;
    }, socketUrl.href);
    for (const [name, type, serving] of raw) {
      record(`refused: ${name}, the connection serving on`, type === 'error' && serving, `answered ${type}, serving ${serving}`);
    }
    const flood = await rawPage.evaluate(async () => {
      const lumo = await window.lumo.connect();
      const limit = lumo.limits.maxCallsInFlight;
      const outcomes = Array.from({ length: limit + 50 }, () => lumo.module('slow').forever().then(() => 'settled', (e) => e.message));
      const refused = await Promise.race(outcomes.slice(limit));
      await new Promise((resolve) => setTimeout(resolve, 200));
      lumo.close();
      const all = await Promise.all(outcomes);
      const again = await window.lumo.connect();
      const after = await again.module('calc').sum(1, 1);
      again.close();
      return { refused, closed: all.filter((o) => o === 'lumo: the connection closed').length, others: all.filter((o) => o !== 'lumo: the connection closed').length, after, limit };
    });
    record('a flood beyond the in-flight limit: the excess refused, the rest held',
      flood.closed === flood.limit && flood.others === 50 && flood.after === 2,
      JSON.stringify(flood));
    await rawPage.close();
    timings.refusals = Date.now() - started;

    started = Date.now();
    const doomed = await openPage(browser, pageUrl(url, '/test/blank.html'));
    const sent = await doomed.evaluate(async () => {
      const lumo = await window.lumo.connect();
      const calls = [];
      for (let i = 0; i < 100; ++i) {
        calls.push(lumo.module('slow').wait(3000));
        calls.push(lumo.module('callbacks').callOnPool(() => new Promise((r) => setTimeout(r, 3000)), i));
      }
      calls.forEach((call) => call.catch(() => {}));
      return lumo.module('calc').sum(2, 3);
    });
    await doomed.close();
    const after = await openPage(browser, pageUrl(url, '/test/blank.html'));
    const fresh = await after.evaluate(async () => {
      const lumo = await window.lumo.connect();
      const answers = [await lumo.module('calc').sum(1, 1), await lumo.module('callbacks').callOnPool((x) => x + 1, 1)];
      lumo.close();
      return answers;
    });
    await after.close();
    record('a page closed with calls in flight leaves the server serving', sent === 5 && JSON.stringify(fresh) === '[2,2]' && child.exitCode === null,
      `sent ${sent}, then ${JSON.stringify(fresh)}`);
    timings.closing = Date.now() - started;
  } catch (error) {
    record('the driver ran to its end', false, String(error && error.stack));
  } finally {
    if (browser) await browser.close().catch(() => {});
    if (foreign) foreign.close();
    child.kill('SIGTERM');
    fs.rmSync(userDataDir, { recursive: true, force: true });
  }
  console.log(`${browserName} timings (ms): ${JSON.stringify(timings)}`);
  const passed = outcomes.filter((o) => o.ok).length;
  const failed = outcomes.length - passed;
  console.log(`${passed} passed, ${failed} failed`);
  process.exitCode = failed === 0 && passed > 0 ? 0 : 1;
}

// Never hangs: the whole run is bounded.
const bound = setTimeout(() => {
  console.log('the browser run took more than 150 s');
  console.log(`${outcomes.filter((o) => o.ok).length} passed, ${outcomes.filter((o) => !o.ok).length + 1} failed`);
  process.exit(1);
}, 150000);
bound.unref();
main().catch((error) => {
  console.log(String(error && error.stack));
  console.log(`0 passed, 1 failed`);
  process.exitCode = 1;
});
