// Drives the web demo (examples/web-app) in headless Chromium: a search that streams its
// matches, one cancelled with the Cancel button, one past its timeout.
//   node test/web-app.mjs [--screenshot FILE] [--root DIR --pattern TEXT] -- SERVER-COMMAND... SITE-PLACEHOLDER
// The server command's argument "{site}" is replaced with the folder the page is staged in.
// Prints "N passed, N failed"; exits 1 on a failure.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { findBrowser, launchBrowser, startServer } from './browsers.mjs';

const browserDir = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
const repo = path.dirname(path.dirname(browserDir));
const argv = process.argv.slice(2);
const split = argv.indexOf('--');
const options = argv.slice(0, split);
const option = (name, otherwise) => (options.includes(name) ? options[options.indexOf(name) + 1] : otherwise);
const screenshot = option('--screenshot');

const outcomes = [];
function record(name, ok, detail = '') {
  outcomes.push(ok);
  console.log(`${ok ? 'ok  ' : 'FAIL'} web demo: ${name}${ok || !detail ? '' : `\n     ${detail}`}`);
}

// The page and the client beside it, as scripts/run-web-demo serves them.
function stage() {
  const site = fs.mkdtempSync(path.join(os.tmpdir(), 'lumo-web-app-'));
  for (const file of ['index.html', 'app.mjs', 'style.css']) {
    fs.copyFileSync(path.join(repo, 'examples', 'web-app', file), path.join(site, file));
  }
  for (const file of ['lumo.mjs', 'typings.mjs']) fs.copyFileSync(path.join(browserDir, file), path.join(site, file));
  return site;
}

async function statusAfter(page, start, done, ms) {
  await page.waitForFunction((before) => document.getElementById('status').textContent !== before, { timeout: ms }, start);
  await page.waitForFunction((pattern) => new RegExp(pattern).test(document.getElementById('status').textContent),
    { timeout: ms, polling: 50 }, done.source);
  return page.$eval('#status', (node) => node.textContent);
}

async function main() {
  const site = stage();
  const command = argv.slice(split + 1).map((arg) => (arg === '{site}' ? site : arg));
  const { child, url } = await startServer(command);
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumo-web-app-chromium-'));
  const executablePath = findBrowser('chromium');
  if (!executablePath) throw new Error('no chromium on PATH; set LUMO_CHROMIUM');
  const browser = await launchBrowser('chromium', executablePath, userDataDir, { extraArgs: ['--hide-scrollbars'] });
  try {
    const page = await browser.newPage();
    await page.setViewport({ width: 960, height: 640 });
    const address = new URL(url);
    address.searchParams.set('root', option('--root', path.join(repo, 'src')));
    address.searchParams.set('pattern', option('--pattern', 'JsCallingContext'));
    await page.goto(address.href);
    const found = await statusAfter(page, 'Connecting…', /matches in|lumo:|not a folder/, 30000).catch((e) => `no outcome: ${e.message}`);
    const lines = await page.$$eval('#matches li', (items) => items.map((item) => item.textContent));
    const pattern = address.searchParams.get('pattern');
    record('a search streams its matches into the page', /^\d+ matches in \d+ files/.test(found) && lines.length > 0 &&
      lines.every((line) => line.includes(pattern)), `${found}; ${lines.length} lines`);
    const bar = await page.$eval('#progress', (node) => [node.value, node.max]);
    record('the progress bar is full at the end', bar[0] === bar[1] && bar[1] > 0, JSON.stringify(bar));
    if (screenshot) {
      await page.screenshot({ path: screenshot, type: 'png' });
      console.log(`screenshot: ${screenshot}`);
    }

    // A folder large enough that the search is still running when Cancel is pressed.
    const search = async (root, text, timeout) => {
      await page.$eval('#root', (node, value) => { node.value = value; }, root);
      await page.$eval('#pattern', (node, value) => { node.value = value; }, text);
      await page.$eval('#timeout', (node, value) => { node.value = value; }, String(timeout));
      const before = await page.$eval('#status', (node) => node.textContent);
      await page.click('#start');
      return before;
    };
    let before = await search('/usr', 'no such text anywhere, 7f3a', 60);
    await page.waitForFunction(() => !document.getElementById('cancel').disabled, { timeout: 5000 });
    await new Promise((resolve) => setTimeout(resolve, 100));
    await page.click('#cancel');
    const cancelled = await statusAfter(page, before, /^Cancelled\.$|matches in/, 10000).catch((e) => e.message);
    record('Cancel stops a running search', cancelled === 'Cancelled.', cancelled);

    before = await search('/usr', 'no such text anywhere, 7f3a', 0.001);
    const timedOut = await statusAfter(page, before, /timed out|matches in/, 10000).catch((e) => e.message);
    record('a search past its timeout ends', /timed out/.test(timedOut), timedOut);

    before = await search(path.join(repo, 'src'), 'JsCallingContext', 30);
    const again = await statusAfter(page, before, /matches in|lumo:|not a folder/, 30000).catch((e) => e.message);
    record('the page searches again afterwards', /^\d+ matches in/.test(again), again);
  } catch (error) {
    record('the driver ran to its end', false, String(error && error.stack));
  } finally {
    await browser.close().catch(() => {});
    child.kill('SIGTERM');
    fs.rmSync(site, { recursive: true, force: true });
    fs.rmSync(userDataDir, { recursive: true, force: true });
  }
  const passed = outcomes.filter(Boolean).length;
  console.log(`${passed} passed, ${outcomes.length - passed} failed`);
  process.exitCode = outcomes.length && passed === outcomes.length ? 0 : 1;
}

const bound = setTimeout(() => {
  console.log('the demo run took more than 100 s');
  console.log(`${outcomes.filter(Boolean).length} passed, ${outcomes.filter((ok) => !ok).length + 1} failed`);
  process.exit(1);
}, 100000);
bound.unref();
main().catch((error) => {
  console.log(String(error && error.stack));
  console.log('0 passed, 1 failed');
  process.exitCode = 1;
});
