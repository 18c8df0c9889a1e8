import { run } from './timing.mjs';

// The text lumo's page posts for calc.sum(1, 2): the window's key, the kind of post, the
// connection's key, then the client's call message. Keys of the same form and length.
const hex = () => Math.floor(Math.random() * 2 ** 32).toString(16).padStart(8, '0');
const windowKey = `lumo-webview:${hex()}${hex()}${hex()}${hex()}`;
const connection = `${Date.now().toString(36)}${Math.random().toString(36).slice(2)}`;
const prefix = `${windowKey}h${connection} `;
const handler = window.webkit.messageHandlers.echo;
let nextId = 1;
const once = () => handler.postMessage(`${prefix}{"type":"call","moduleName":"calc","funcName":"sum","args":[1,2],"id":${nextId++}}`);
const check = (answer) => typeof answer === 'string' && answer.startsWith(prefix);
const report = async (message) => JSON.parse(await window.webkit.messageHandlers.report.postMessage(JSON.stringify(message)));
run({ once, check, report });
