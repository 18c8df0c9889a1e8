// Times one side's round trips in the page, the same way for lumo's client and the bare handler.
// `once()` makes one round trip and resolves with its answer, `check(answer)` tells a right one;
// `report(message)` hands a message to the native side and resolves with the settings:
// {rows: [{name, batch}], minTime: seconds}. Per row: a count is found that takes about minTime
// (those runs warm up as well), then one timed run between a "begin" and an "end" report.
// WebKit's performance.now() counts whole milliseconds, so a run must last many of them.
async function timed(once, check, count, batch) {
  const started = performance.now();
  if (batch === 1) {
    for (let i = 0; i < count; ++i) {
      const answer = await once();
      if (!check(answer)) throw new Error(`unexpected answer ${JSON.stringify(answer)}`);
    }
  } else {
    for (let sent = 0; sent < count; sent += batch) {
      const answers = await Promise.all(Array.from({ length: batch }, () => once()));
      for (const answer of answers) {
        if (!check(answer)) throw new Error(`unexpected answer ${JSON.stringify(answer)}`);
      }
    }
  }
  return performance.now() - started;
}

async function calibrated(once, check, batch, minTime) {
  const unit = batch === 1 ? 100 : batch;
  for (let count = unit; ; count *= 10) {
    const ms = await timed(once, check, count, batch);
    if (ms >= minTime * 100 || count >= 1e8) {
      return Math.max(unit, Math.ceil((count * minTime * 1000) / ms / unit) * unit);
    }
  }
}

export async function run({ once, check, report }) {
  try {
    const settings = await report({ kind: 'settings' });
    for (const { name, batch } of settings.rows) {
      const count = await calibrated(once, check, batch, settings.minTime);
      await report({ kind: 'begin', name });
      const ms = await timed(once, check, count, batch);
      await report({ kind: 'end', name, count, ms });
    }
    await report({ kind: 'done' });
  } catch (error) {
    await report({ kind: 'done', error: String((error && error.stack) || error) });
  }
}
