// The ES module form of the same API.
import lumo from './index.js';

export default lumo;
export const {
  invoke,
  invokeAsync,
  invokeText,
  invokeObject,
  invokeObjectAsync,
  help,
  modules,
  module,
  object,
  expose,
  typeInformation,
  load,
  typings,
} = lumo;
