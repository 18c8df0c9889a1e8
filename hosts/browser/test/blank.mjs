// A page that only loads the client, for the driver to use from outside.
import * as lumo from '../lumo.mjs';

window.lumo = lumo;
window.lumoReady = true;
