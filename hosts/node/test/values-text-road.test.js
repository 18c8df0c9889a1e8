'use strict';
// The values of values.test.js with every value that fits the text road crossing as text.
process.env.LUMO_NODE_TEXT_ROAD = 'always';
require('./values.test.js');
