// Declarations of the lumo package: native modules called from JavaScript.

/** A JSON value as it crosses the bridge; functions cross as callables. */
export type Value =
  | null
  | boolean
  | number
  | bigint
  | string
  | Value[]
  | { [key: string]: Value }
  | ((...args: any[]) => any);

/** The outcome of a raw request. */
export type Envelope<T = any> =
  | { success: true; result: T }
  | { success: false; message: string };

/** A request for a function of a module. */
export interface Request {
  moduleName: string;
  funcName: string;
  args?: unknown;
}

/** A request for a method of a native object registered in this environment's context. */
export interface ObjectRequest {
  objName: string;
  funcName: string;
  args?: unknown;
}

/**
 * What a failed call throws or rejects with. An argument without a JSON form gives JavaScript's
 * own error instead (a RangeError, a TypeError, what a getter threw), with the envelope too.
 */
export interface LumoError extends Error {
  envelope: { success: false; message: string };
}

/** One function's entry in typeInformation(). */
export interface FunctionType {
  params: { name: string; type: string; optional: boolean }[] | null;
  result: string;
  awaited: boolean;
}

/** typeInformation(): module name, then function name. */
export type TypeInformation = Record<string, Record<string, FunctionType>>;

/** The functions of a module: synchronous ones return, subscription functions return Promises. */
export type ModuleProxy = Record<string, (...args: any[]) => any>;

/** The methods of an object: a value when the method answered at once, else a Promise. */
export type ObjectProxy = Record<string, (...args: any[]) => any>;

/** Calls a function by request (an object, or JSON text); never throws for a failed call. */
export function invoke<T = any>(request: Request | string): Envelope<T>;
/** The same, settling when the function's outcome arrives; never rejects. */
export function invokeAsync<T = any>(request: Request | string): Promise<Envelope<T>>;
/** The same as `invoke`, with the envelope as JSON text. */
export function invokeText(request: Request | string): string;
/** Calls a method of a native object by request. */
export function invokeObject<T = any>(request: ObjectRequest | string): Envelope<T>;
export function invokeObjectAsync<T = any>(request: ObjectRequest | string): Promise<Envelope<T>>;

/** The documentation of a module's functions: all of them, or those whose names contain `name`. */
export function help(moduleName: string, name?: string): any;
/** The names of the registered modules, sorted. */
export function modules(): string[];
/** The functions of a module, called with positional arguments. */
export function module<T extends object = ModuleProxy>(name: string): T;
/** The methods of a native object registered in this environment's context. */
export function object<T extends object = ObjectProxy>(name: string): T;
/** Makes `fn` callable by name from native code; null or undefined removes the name. */
export function expose(name: string, fn: ((...args: any[]) => any) | null | undefined): void;
/** What the typed registrations recorded about the loaded modules. */
export function typeInformation(): TypeInformation;
/** Loads a shared library that registers modules when it is loaded; an empty path throws a TypeError. */
export function load(path: string): void;
/** TypeScript declarations of the loaded modules, with or without type information. */
export function typings(): string;
