// Declarations of lumo's browser client: native modules of the page's server, every call a Promise.

/** A JSON value as it crosses the connection; functions cross as callables. */
export type Value =
  | null
  | boolean
  | number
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

/** A request for a method of a native object registered in the connection's context. */
export interface ObjectRequest {
  objName: string;
  funcName: string;
  args?: unknown;
}

/**
 * What a failed call rejects with: the server's failure envelope, or one the client made when
 * it gave up (name "AbortError", "TimeoutError"), the connection closed, or a value could not be
 * sent (name "RangeError", "TypeError").
 */
export interface LumoError extends Error {
  envelope: { success: false; message: string };
}

/** How long a call may take and what cancels it; either sends the server a cancellation. */
export interface CallOptions {
  /** Milliseconds; the call then rejects with a "TimeoutError". */
  timeout?: number;
  /** Aborting it rejects the call with an "AbortError" whose cause is the signal's reason. */
  signal?: AbortSignal;
}

/** One function's entry in typeInformation(). */
export interface FunctionType {
  params: { name: string; type: string; optional: boolean }[] | null;
  result: string;
  awaited: boolean;
}

/** typeInformation(): module name, then function name. */
export type TypeInformation = Record<string, Record<string, FunctionType>>;

/** functions(): every function of every module, typed or not. */
export type Functions = Record<string, Record<string, { async: boolean; documentation?: string }>>;

/** The functions of a module; each returns a Promise of its result. */
export type ModuleProxy = Record<string, (...args: any[]) => Promise<any>>;

/** The methods of a native object; each returns a Promise of its result. */
export type ObjectProxy = Record<string, (...args: any[]) => Promise<any>>;

/** The server's first message. */
export interface Hello {
  type: 'hello';
  protocol: number;
  context: string;
  peer: string;
  limits: { maxMessageBytes: number; maxDepth: number; maxCallsInFlight: number };
}

/** One connection to the page's server. */
export interface Client {
  readonly hello: Hello;
  readonly limits: Hello['limits'];
  readonly isClosed: boolean;
  /** The page's functions that native code holds now; each goes when the server releases it. */
  readonly heldFunctions: number;
  /** Settles when the connection closed, from either side. */
  readonly closed: Promise<{ code: number; reason: string }>;
  /** The functions of a module, called with positional arguments. */
  module<T extends object = ModuleProxy>(name: string, options?: CallOptions): T;
  /** The methods of a native object registered in the connection's context. */
  object<T extends object = ObjectProxy>(name: string, options?: CallOptions): T;
  /** Calls a function by request (an object, or JSON text); a failed call resolves its envelope. */
  invoke<T = any>(request: Request | string, options?: CallOptions): Promise<Envelope<T>>;
  invokeObject<T = any>(request: ObjectRequest | string, options?: CallOptions): Promise<Envelope<T>>;
  /** The documentation of a module's functions: all of them, or those whose names contain `name`. */
  help(moduleName: string, name?: string, options?: CallOptions): Promise<any>;
  /** The names of the registered modules, sorted. */
  modules(options?: CallOptions): Promise<string[]>;
  /** What the typed registrations recorded about the loaded modules. */
  typeInformation(options?: CallOptions): Promise<TypeInformation>;
  functions(options?: CallOptions): Promise<Functions>;
  /** TypeScript declarations of the server's modules, augmenting `packageName` ("lumo-browser"). */
  typings(options?: { packageName?: string }): Promise<string>;
  /** Makes `fn` callable by name from native code; null or undefined removes the name. */
  expose(name: string, fn: ((...args: any[]) => any) | null | undefined): void;
  /** Closes the connection; pending calls reject with "lumo: the connection closed". */
  close(code?: number, reason?: string): Promise<{ code: number; reason: string }>;
}

export interface ConnectOptions extends CallOptions {
  /**
   * How to reach native code: the bridge of a lumo-webview window, or a WebSocket. By default
   * the bridge when the page has one and neither `url` nor `WebSocket` is given.
   */
  transport?: 'webview' | 'websocket';
  /** The socket's URL; by default /lumo of the page's own origin. */
  url?: string;
  /** The path of the socket on the page's origin when no url is given. */
  path?: string;
  /** The launch token; by default the page's address's `token` (after # or ?). */
  token?: string;
  /** A message that the server refused (it names no call). By default a console warning. */
  onError?: (error: Error) => void;
  /** The WebSocket constructor; by default the page's. */
  WebSocket?: typeof WebSocket;
}

/** Opens the connection and waits for the server's first message. */
export function connect(options?: ConnectOptions): Promise<Client>;
