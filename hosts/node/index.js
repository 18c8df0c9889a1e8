'use strict';
// The JavaScript API of lumo: raw requests and envelopes, and an idiomatic layer of proxies
// over modules and objects.
const path = require('path');
const fs = require('fs');

function addonPath() {
  if (process.env.LUMO_NODE_ADDON) return path.resolve(process.env.LUMO_NODE_ADDON);
  for (const candidate of ['build/lumo_node.node', 'build/Release/lumo_node.node']) {
    const file = path.join(__dirname, candidate);
    if (fs.existsSync(file)) return file;
  }
  throw new Error(
    'lumo: the addon lumo_node.node is not built: run "npm install" in ' + __dirname +
      ' or set LUMO_NODE_ADDON to its path');
}

const native = require(addonPath());

function invoke(request) {
  return native.invoke(request);
}

function invokeText(request) {
  return native.invokeText(request);
}

function invokeAsync(request) {
  return native.invokeAsync(request);
}

function invokeObject(request) {
  return native.invokeObject(request);
}

function invokeObjectAsync(request) {
  return native.invokeObjectAsync(request);
}

function failed(envelope) {
  const error = new Error(envelope.message);
  error.envelope = envelope;
  return error;
}

function help(moduleName, name = '') {
  if (typeof moduleName !== 'string') throw new TypeError('lumo: a module name must be a string');
  if (typeof name !== 'string') throw new TypeError('lumo: a function name must be a string');
  const envelope = native.invoke({ moduleName, funcName: 'help', args: [name] });
  if (!envelope.success) throw failed(envelope);
  return envelope.result;
}

function modules() {
  return native.modules();
}

// Not functions of a module: `await lumo.module(...)` and inspection must not call natives.
const notFunctions = new Set(['then', 'constructor', 'toJSON', 'inspect']);

// A module's functions found once become properties of the module object, which a call then
// reads as any other property; a name not found yet reaches the Proxy that is its prototype.
function moduleProxy(name) {
  if (typeof name !== 'string') throw new TypeError('lumo: a module name must be a string');
  const lookup = new Proxy(Object.create(null), {
    get(target, property, receiver) {
      if (typeof property !== 'string' || notFunctions.has(property)) return undefined;
      const kind = native.functionKind(name, property);
      const fn = native.bindFunction(name, property, kind === 'async');
      // An unknown name is looked up again next time: modules may be loaded later.
      if (kind !== undefined && receiver === self) {
        Object.defineProperty(self, property, { value: fn, configurable: true });
      }
      return fn;
    },
    has(target, property) {
      return typeof property === 'string' && native.functionKind(name, property) !== undefined;
    },
  });
  const self = Object.create(lookup);
  return self;
}

function objectProxy(name) {
  if (typeof name !== 'string') throw new TypeError('lumo: an object name must be a string');
  const methods = new Map();
  return new Proxy(Object.create(null), {
    get(target, property) {
      if (typeof property !== 'string' || notFunctions.has(property)) return undefined;
      let fn = methods.get(property);
      if (fn === undefined) {
        fn = native.callMethod.bind(null, name, property);
        methods.set(property, fn);
      }
      return fn;
    },
  });
}

function expose(name, fn) {
  native.expose(name, fn);
}

function typeInformation() {
  return native.typeInformation();
}

function load(library) {
  if (typeof library !== 'string') throw new TypeError('lumo: a library path must be a string');
  // A bare name is searched for as dlopen does; a path is taken from the working directory.
  native.load(library.includes('/') ? path.resolve(library) : library);
}

function typings() {
  let generator;
  try {
    generator = require('./lib/typings');
  } catch (error) {
    if (error.code !== 'MODULE_NOT_FOUND') throw error;
    throw new Error('lumo: typings() needs lib/typings.js, which this package lacks');
  }
  return generator.typings(module.exports.typeInformation(), { functions: native.moduleFunctions() });
}

module.exports = {
  invoke,
  invokeAsync,
  invokeText,
  invokeObject,
  invokeObjectAsync,
  help,
  modules,
  module: moduleProxy,
  object: objectProxy,
  expose,
  typeInformation,
  load,
  typings,
};
