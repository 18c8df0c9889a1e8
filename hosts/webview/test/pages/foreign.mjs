// The application's page, which hears what its foreign frame could do.
import { connect } from './lumo.mjs';

window.addEventListener('message', (event) => {
  if (event.data && event.data.frame) window.frameReport = event.data;
});
window.lumo = await connect();
window.lumoReady = true;
