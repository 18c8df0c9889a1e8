'use strict';
// Native code driven from JavaScript: the shapes module library (examples/node_module) loaded
// into Node and every kind of call tried once.
//     node examples/node/demo.js build/examples/node_module/shapes_module.so
const path = require('node:path');
const lumo = require('../../hosts/node');

// Function objects name their context by its address; keep the output the same on every run.
function shown(value) {
  const text = typeof value === 'function' ? `[function ${typeof value}]` : JSON.stringify(value);
  return text.replace(/ctxaddr:[0-9A-Fa-f]+/g, 'ctxaddr:...');
}

function show(what, value) {
  console.log(`${what}\n  -> ${shown(value)}`);
}

async function main() {
  const library = process.argv[2] || path.join('build', 'examples', 'node_module', 'shapes_module.so');
  lumo.load(path.resolve(library));
  // Loading it again changes nothing.
  lumo.load(path.resolve(library));
  show('lumo.modules() includes "shapes"', lumo.modules().includes('shapes'));

  const shapes = lumo.module('shapes');
  show('shapes.hypot(3, 4)', shapes.hypot(3, 4));
  show('await shapes.hypotLater(5, 12)  // settled on a pool thread', await shapes.hypotLater(5, 12));

  // Native code calls this function from a pool thread; each call is carried to this thread.
  const squares = await shapes.tabulate(1, 4, (x) => x * x);
  show('await shapes.tabulate(1, 4, (x) => x * x)', squares);

  // A native callable in the result arrives as a JavaScript function.
  const triple = shapes.scaler(3);
  show('typeof shapes.scaler(3)', typeof triple);
  show('shapes.scaler(3)(14)', triple(14));

  // Native objects, reached by name; describe() is found in their base class.
  shapes.make('circle', 'wheel', 1);
  shapes.make('square', 'tile', 2);
  const tile = lumo.object('tile');
  show('lumo.object("tile").describe()  // inherited', tile.describe());
  show('lumo.object("tile").diagonal()  // its own', tile.diagonal());
  show('lumo.object("wheel").describe()', lumo.object('wheel').describe());

  show('shapes.help("hypot")', shapes.help('hypot'));

  try {
    await shapes.never(50);
  } catch (error) {
    show('await shapes.never(50)  // rejected', error.message);
  }

  try {
    shapes.make('hexagon', 'h', 1);
  } catch (error) {
    show('shapes.make("hexagon", "h", 1)  // threw', error.message);
  }
  show('lumo.invoke({moduleName: "shapes", funcName: "area"})  // the raw envelope',
    lumo.invoke({ moduleName: 'shapes', funcName: 'area' }));
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
