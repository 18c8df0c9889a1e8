// Round trips of raw call messages over a plain WebSocket, the same for every server.
'use strict';
window.sockets = {};

// Opens a socket and waits for the server's first message.
window.openSocket = (name, url) => new Promise((resolve, reject) => {
  const socket = new WebSocket(url);
  socket.onerror = () => reject(new Error(`cannot open ${url}`));
  socket.onmessage = () => {
    socket.onmessage = null;
    window.sockets[name] = { socket, nextId: 1 };
    resolve(true);
  };
});

// Sends `count` calls of calc.sum(1, 2), `inFlight` at a time, and awaits every answer.
// Returns the milliseconds taken.
window.runCalls = (name, count, inFlight) => new Promise((resolve, reject) => {
  const entry = window.sockets[name];
  const { socket } = entry;
  let sent = 0;
  let answered = 0;
  let batchLeft = 0;
  const send = () => {
    const id = entry.nextId++;
    socket.send(`{"type":"call","id":${id},"moduleName":"calc","funcName":"sum","args":[1,2]}`);
    ++sent;
  };
  const sendBatch = () => {
    batchLeft = Math.min(inFlight, count - sent);
    for (let i = 0; i < batchLeft; ++i) send();
  };
  const started = performance.now();
  socket.onmessage = (event) => {
    const answer = JSON.parse(event.data);
    if (answer.type !== 'result' || answer.envelope.result !== 3) {
      reject(new Error(`unexpected answer ${event.data}`));
      return;
    }
    ++answered;
    if (--batchLeft > 0) return;
    if (answered >= count) {
      socket.onmessage = null;
      resolve(performance.now() - started);
    } else {
      sendBatch();
    }
  };
  sendBatch();
});
