// The page of the web demo: a search through the files under a folder, run by the native
// module "search" on the server's pool threads.
import { connect } from './lumo.mjs';

const $ = (id) => document.getElementById(id);
const form = $('search');
const status = $('status');
const progress = $('progress');
const list = $('matches');
const shownAtMost = 1000;

let lumo;
let controller = null;

function show(match, pattern) {
  const item = document.createElement('li');
  const where = document.createElement('span');
  where.className = 'where';
  where.textContent = `${match.file}:${match.line}: `;
  item.append(where);
  const parts = match.text.split(pattern);
  parts.forEach((part, i) => {
    if (i > 0) {
      const mark = document.createElement('mark');
      mark.textContent = pattern;
      item.append(mark);
    }
    item.append(part);
  });
  list.append(item);
}

function busy(running) {
  $('start').disabled = running;
  $('cancel').disabled = !running;
}

async function search(event) {
  event.preventDefault();
  const root = $('root').value;
  const pattern = $('pattern').value;
  // 0 or empty: no timeout.
  const timeout = Number($('timeout').value) * 1000 || undefined;
  list.replaceChildren();
  progress.value = 0;
  controller = new AbortController();
  busy(true);
  status.textContent = `Searching for “${pattern}”…`;
  const started = performance.now();
  let shown = 0;
  const onMatches = (matches) => {
    for (const match of matches) if (shown++ < shownAtMost) show(match, pattern);
  };
  let furthest = 0;
  const onProgress = (done, total) => {
    // Several pool threads report, so a step may arrive after a later one.
    if (done < furthest) return;
    furthest = done;
    progress.max = total;
    progress.value = done;
    status.textContent = `Searching for “${pattern}”: ${done} of ${total} files`;
  };
  try {
    const found = await lumo.module('search', { signal: controller.signal, timeout })
      .find(root, pattern, onMatches, onProgress, shownAtMost);
    const seconds = ((performance.now() - started) / 1000).toFixed(2);
    status.textContent = `${found.matches} matches in ${found.files} files, ${seconds} s` +
      (found.complete ? '' : ` (stopped at ${shownAtMost} matches)`);
  } catch (error) {
    status.textContent = error.name === 'AbortError' ? 'Cancelled.' : error.message;
  } finally {
    controller = null;
    busy(false);
  }
}

async function main() {
  try {
    lumo = await connect();
  } catch (error) {
    status.textContent = `${error.message}. Open the address that lumo-serve printed.`;
    return;
  }
  lumo.closed.then(() => {
    status.textContent = 'The server went away.';
    busy(true);
    $('cancel').disabled = true;
  });
  const params = new URLSearchParams(location.search);
  $('root').value = params.get('root') || await lumo.module('search').defaultRoot();
  $('pattern').value = params.get('pattern') || '';
  form.addEventListener('submit', search);
  $('cancel').addEventListener('click', () => controller && controller.abort());
  status.textContent = 'Ready.';
  busy(false);
  if (params.get('pattern')) form.requestSubmit();
}

main();
