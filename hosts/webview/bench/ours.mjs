import { connect } from './lumo.mjs';
import { run } from './timing.mjs';

const lumo = await connect();
const calc = lumo.module('calc');
const bench = lumo.module('report');
run({ once: () => calc.sum(1, 2), check: (answer) => answer === 3, report: (message) => bench.mark(message) });
