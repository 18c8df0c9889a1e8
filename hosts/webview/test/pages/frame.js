// A frame of another origin tries the window's bridge every way it can reach, and tells the
// page above what came of it. A classic script: an opaque origin's frame loads one without CORS.
(async () => {
  const report = { frame: true, bridge: typeof window.lumoWebview, posts: [] };
  try {
    report.parent = typeof window.parent.lumoWebview;
  } catch (error) {
    report.parent = `threw ${error.name}`;
  }
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.lumo;
  report.handler = typeof handler;
  const call = JSON.stringify({ type: 'call', id: 1, moduleName: 'probe', funcName: 'touch', args: [] });
  // Without the key, and with a guessed one, opening a connection and calling at once.
  for (const text of ['ck1 ', `hk1 ${call}`, 'lumo-webview:0ck2 ', `lumo-webview:00000000000000000000000000000000hk2 ${call}`]) {
    try {
      report.posts.push(`answered ${JSON.stringify(await handler.postMessage(text))}`);
    } catch (error) {
      report.posts.push(`refused ${error && error.message}`);
    }
  }
  window.parent.postMessage(report, '*');
})();
