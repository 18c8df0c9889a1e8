// TypeScript declarations of the loaded modules, from what typeInformation() reports: the Node
// package's generator as an ES module, which test/typings.test.mjs holds to the same output, with
// the options that the browser client's declarations need.

// Words that cannot name a parameter in strict-mode TypeScript.
const reservedWords = new Set(
  ('break case catch class const continue debugger default delete do else enum export extends ' +
    'false finally for function if import in instanceof new null return super switch this throw ' +
    'true try typeof var void while with implements interface let package private protected ' +
    'public static yield await arguments eval')
    .split(' ')
);

const identifier = /^[A-Za-z_$][A-Za-z0-9_$]*$/;

// Type names come from C++ code, where anyone may specialize them; text that could end a
// comment, a line or the declaration itself is not copied.
const safeType = /^[A-Za-z0-9_$ <>[\](){},|&.:?'"=-]+$/;

function typeText(type) {
  if (typeof type !== 'string' || !safeType.test(type) || !balanced(type)) return 'any';
  return type;
}

function balanced(text) {
  const closing = { '(': ')', '[': ']', '{': '}', '<': '>' };
  const open = [];
  for (let i = 0; i < text.length; ++i) {
    const c = text[i];
    if (c in closing) open.push(closing[c]);
    else if (c === '>' && text[i - 1] === '=') continue; // an arrow
    else if (')]}>'.includes(c) && open.pop() !== c) return false;
  }
  return open.length === 0;
}

function parameterName(name, taken) {
  let base = typeof name === 'string' ? name.replace(/[^A-Za-z0-9_$]/g, '_') : '';
  if (base === '' || /^[0-9]/.test(base) || reservedWords.has(base)) base = `_${base}`;
  let unique = base;
  for (let n = 2; taken.has(unique); ++n) unique = `${base}${n}`;
  taken.add(unique);
  return unique;
}

function memberName(name) {
  return identifier.test(name) ? name : JSON.stringify(name);
}

function interfaceName(moduleName, taken) {
  const words = moduleName.split(/[^A-Za-z0-9]+/).filter(Boolean);
  let base = words.map((word) => word[0].toUpperCase() + word.slice(1)).join('') + 'Module';
  if (/^[0-9]/.test(base)) base = `_${base}`;
  let unique = base;
  for (let n = 2; taken.has(unique); ++n) unique = `${base}${n}`;
  taken.add(unique);
  return unique;
}

function signature(name, information, promised) {
  const result = typeText(information && information.result);
  const returned = promised || (information && information.awaited) ? `Promise<${result}>` : result;
  const params = information && information.params;
  if (!Array.isArray(params)) {
    // Takes the argument value whole: whatever the call passes.
    return `${memberName(name)}(...args: any[]): ${returned};`;
  }
  const taken = new Set();
  const names = params.map((param) => parameterName(param && param.name, taken));
  // Only a trailing run of optional parameters may be left out.
  let firstOptional = params.length;
  while (firstOptional > 0 && params[firstOptional - 1] && params[firstOptional - 1].optional) {
    --firstOptional;
  }
  const list = params.map((param, i) => {
    let type = typeText(param && param.type);
    if (i < firstOptional) return `${names[i]}: ${type}`;
    // Left out or null alike: strict TypeScript takes null only when the type says so.
    if (!/(^|\| )null( \||$)/.test(type) && type !== 'any') type = `${type} | null`;
    return `${names[i]}?: ${type}`;
  });
  return `${memberName(name)}(${list.join(', ')}): ${returned};`;
}

// A function's documentation entry, as JSON text, as the lines of a doc comment: the signature
// and the description of the standard entry, a text as it is, any other value as JSON. A typed
// function's declaration says its signature already.
function documentationLines(text, typed) {
  if (typeof text !== 'string') return [];
  let entry;
  try {
    entry = JSON.parse(text);
  } catch {
    return [];
  }
  const parts = [];
  if (typeof entry === 'string') {
    parts.push(entry);
  } else if (entry && typeof entry === 'object' && !Array.isArray(entry) &&
             Object.keys(entry).every((key) => key === 'signature' || key === 'description') &&
             Object.values(entry).every((value) => typeof value === 'string')) {
    const signatureText = typed ? '' : entry.signature;
    if (signatureText) parts.push(signatureText);
    if (signatureText && entry.description) parts.push('');
    if (entry.description) parts.push(entry.description);
  } else if (entry !== null && entry !== undefined) {
    parts.push(JSON.stringify(entry, null, 2));
  }
  const lines = parts.join('\n').split(/\r\n|[\n\r\u2028\u2029]/).map((line) => line.trimEnd());
  while (lines.length && lines[lines.length - 1] === '') lines.pop();
  // Nothing in the text may end the comment.
  return lines.map((line) => line.replace(/\*\//g, '*\\/'));
}

function docComment(text, typed, indent) {
  const lines = documentationLines(text, typed);
  if (lines.length === 0) return [];
  return [`${indent}/**`, ...lines.map((line) => `${indent} *${line ? ` ${line}` : ''}`), `${indent} */`];
}

// typeInformation: {"<module>": {"<function>": {"params": [...] | null, "result", "awaited"}}}.
// options.functions: {"<module>": {"<function>": {"async", "documentation"}}}, every function of
// every module, typed or not, with its documentation entry as JSON text.
// Returns the text of a .d.ts file that augments the package "lumo": one interface per module
// and an overload of module(name) for each. options.promised: every function returns a Promise;
// options.overloadsIn: the overloads are methods of that interface, with the extra parameters
// options.overloadParameters. A function without type information takes any
// arguments and gives any value, or a Promise of one when it is a subscription function.
export function typings(typeInformation, options = {}) {
  const packageName = options.packageName || 'lumo';
  const typed = typeInformation && typeof typeInformation === 'object' ? typeInformation : {};
  const listed = options.functions && typeof options.functions === 'object' ? options.functions : {};
  // Without a prototype: a module or function may be named __proto__.
  const modules = Object.create(null);
  for (const moduleName of new Set([...Object.keys(typed), ...Object.keys(listed)])) {
    const entries = Object.create(null);
    for (const [name, entry] of Object.entries(listed[moduleName] || {})) {
      entries[name] = {
        information: { params: null, result: 'any', awaited: Boolean(entry && entry.async) },
        documentation: entry && entry.documentation,
      };
    }
    for (const [name, information] of Object.entries(typed[moduleName] || {})) {
      entries[name] = { ...entries[name], information, typed: true };
    }
    modules[moduleName] = entries;
  }
  const lines = [
    `// Declarations of the native modules loaded when this file was generated.`,
    `// Generated by lumo-typings; regenerate rather than edit.`,
    `export {};`,
    ``,
    `declare module ${JSON.stringify(packageName)} {`,
  ];
  const taken = new Set(options.reservedNames || []);
  const overloads = [];
  for (const moduleName of Object.keys(modules).sort()) {
    const functions = modules[moduleName] || {};
    const name = interfaceName(moduleName, taken);
    lines.push(`    export interface ${name} {`);
    const names = Object.keys(functions).sort();
    for (const functionName of names) {
      const { information, documentation, typed: isTyped } = functions[functionName];
      lines.push(...docComment(documentation, Boolean(isTyped), '        '));
      lines.push(`        ${signature(functionName, information, options.promised)}`);
    }
    // Every module answers help, typed or not.
    if (!names.includes('help')) lines.push(`        help(name: string): ${options.promised ? 'Promise<any>' : 'any'};`);
    lines.push(`    }`);
    const extra = options.overloadParameters ? `, ${options.overloadParameters}` : '';
    overloads.push(options.overloadsIn
      ? `        module(name: ${JSON.stringify(moduleName)}${extra}): ${name};`
      : `    export function module(name: ${JSON.stringify(moduleName)}${extra}): ${name};`);
  }
  if (overloads.length) lines.push('');
  if (options.overloadsIn) {
    lines.push(`    export interface ${options.overloadsIn} {`, ...overloads, `    }`, `}`, ``);
  } else {
    lines.push(...overloads, `}`, ``);
  }
  return lines.join('\n');
}

