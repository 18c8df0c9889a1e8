// Compiled, never run: every part of the declarations used as a program would.
import * as lumo from '../../index';

interface Calc {
  sum(a: number, b: number): number;
  sumLater(a: number, b: number): Promise<number>;
}

async function main(): Promise<void> {
  lumo.load('./libmodules.so');
  const envelope = lumo.invoke<number>({ moduleName: 'calc', funcName: 'sum', args: [1, 2] });
  if (envelope.success) {
    const sum: number = envelope.result;
    void sum;
  } else {
    const message: string = envelope.message;
    void message;
  }
  lumo.invoke('{"moduleName": "calc", "funcName": "sum", "args": [1, 2]}');
  const answer: string = lumo.invokeText('{"moduleName": "calc", "funcName": "sum", "args": [1, 2]}');
  void answer;
  const later: lumo.Envelope<number> = await lumo.invokeAsync<number>({
    moduleName: 'calc',
    funcName: 'sumLater',
  });
  void later;
  lumo.invokeObject({ objName: 'rex', funcName: 'name' });
  await lumo.invokeObjectAsync({ objName: 'rex', funcName: 'speak', args: [] });

  const calc = lumo.module<Calc>('calc');
  const three: number = calc.sum(1, 2);
  const five: number = await calc.sumLater(2, 3);
  void three;
  void five;
  const untyped = lumo.module('text');
  untyped.upper('a');
  lumo.object('rex').speak();

  lumo.expose('twice', (x: number) => x * 2);
  lumo.expose('twice', null);
  const names: string[] = lumo.modules();
  void names;
  const info: lumo.TypeInformation = lumo.typeInformation();
  const awaited: boolean = info['calc']['sum'].awaited;
  void awaited;
  const text: string = lumo.typings();
  void answer;
  lumo.help('calc');
  lumo.help('calc', 'sum');
  try {
    calc.sum(1, 0);
  } catch (error) {
    const failure = error as lumo.LumoError;
    const failed: false = failure.envelope.success;
    void failed;
  }
}

void main;
