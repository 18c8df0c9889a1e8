// What every driver of a real browser needs: the browser binary, a headless launch with the
// flags this machine wants, and a server started until it prints its URL.
import { spawn, execFileSync } from 'node:child_process';
import puppeteer from 'puppeteer-core';

const settings = { chromium: 'LUMO_CHROMIUM', firefox: 'LUMO_FIREFOX' };
const names = { chromium: ['chromium', 'chromium-browser'], firefox: ['firefox-esr', 'firefox'] };

// The binary from LUMO_CHROMIUM / LUMO_FIREFOX, else the first of its names on PATH; null if none.
export function findBrowser(browserName) {
  const setting = process.env[settings[browserName]];
  if (setting) return setting;
  for (const name of names[browserName]) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
    } catch {
      // not this name
    }
  }
  return null;
}

// Firefox over WebDriver BiDi; Chromium headless, with the sandbox only off as root (it will not
// start as root with it) and without the background traffic a closed network refuses.
export function launchBrowser(browserName, executablePath, userDataDir, { extraArgs = [], protocolTimeout = 60000 } = {}) {
  if (browserName === 'firefox') {
    return puppeteer.launch({ browser: 'firefox', executablePath, userDataDir, headless: true, protocolTimeout });
  }
  const args = ['--headless', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--no-first-run', `--user-data-dir=${userDataDir}`, ...extraArgs];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  return puppeteer.launch({ executablePath, args, headless: true, protocolTimeout });
}

// Starts `command` and resolves with the child and the first URL it prints.
export function startServer(command) {
  const child = spawn(command[0], command.slice(1), { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('the server printed no URL within 30 s')), 30000);
    child.stdout.on('data', (chunk) => {
      text += chunk;
      const match = text.match(/https?:\/\/\S+/);
      if (match) {
        clearTimeout(timer);
        resolve({ child, url: new URL(match[0]) });
      }
    });
    child.on('exit', (code) => reject(new Error(`the server exited (${code}) before printing its URL`)));
  });
}
