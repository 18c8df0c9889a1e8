// Connects as any application page does, for the tests to drive through window.lumo.
import { connect } from './lumo.mjs';

window.lumo = await connect();
window.lumoReady = true;
