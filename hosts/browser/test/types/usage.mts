// Uses every part of the client's declarations; compiled by tsc, never run.
import { connect, type Client, type Envelope, type LumoError, type CallOptions } from '../../lumo.mjs';

interface Calc {
  sum(a: number, b: number): Promise<number>;
}

async function use(): Promise<void> {
  const lumo: Client = await connect({ timeout: 1000, onError: (error: Error) => console.log(error.message) });
  await connect({ url: 'ws://127.0.0.1:1/lumo', token: 'x', path: '/lumo', WebSocket });
  const calc = lumo.module<Calc>('calc');
  const three: number = await calc.sum(1, 2);
  const controller = new AbortController();
  const options: CallOptions = { signal: controller.signal, timeout: 50 };
  const anything: Promise<any> = lumo.module('slow', options).wait(10);
  await lumo.object('counter').add(1);
  const envelope: Envelope<number> = await lumo.invoke<number>({ moduleName: 'calc', funcName: 'sum', args: [1, 2] });
  if (envelope.success) console.log(envelope.result + three);
  else console.log(envelope.message.length);
  await lumo.invoke('{"moduleName": "calc", "funcName": "sum", "args": [1, 2]}', options);
  await lumo.invokeObject({ objName: 'counter', funcName: 'value' });
  await lumo.help('calc', 'sum');
  const names: string[] = await lumo.modules();
  const types = await lumo.typeInformation();
  const awaited: boolean = types.calc.sum.awaited;
  const functions = await lumo.functions();
  const isAsync: boolean = functions.calc.sum.async;
  const text: string = await lumo.typings({ packageName: './lumo.mjs' });
  lumo.expose('log', (line: string) => console.log(line));
  lumo.expose('log', null);
  const protocol: number = lumo.hello.protocol + lumo.limits.maxCallsInFlight + lumo.heldFunctions;
  const { code, reason } = await lumo.close(1000, 'done');
  await lumo.closed;
  try {
    await calc.sum(1, 2);
  } catch (error) {
    const envelope = (error as LumoError).envelope;
    console.log(envelope.message, names, awaited, isAsync, text, protocol, code, reason, anything, lumo.isClosed);
  }
}

void use;
