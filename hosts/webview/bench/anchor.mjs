import { run } from './timing.mjs';

// The exact text the client sends for calc.sum(1, 2).
const handler = window.webkit.messageHandlers.echo;
let nextId = 1;
const once = () => handler.postMessage(`{"type":"call","moduleName":"calc","funcName":"sum","args":[1,2],"id":${nextId++}}`);
const report = async (message) => JSON.parse(await window.webkit.messageHandlers.report.postMessage(JSON.stringify(message)));
run({ once, check: (answer) => typeof answer === 'string' && answer.startsWith('{"type":"call"'), report });
