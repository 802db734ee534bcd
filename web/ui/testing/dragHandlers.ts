// happy-dom's elements lack the drag handler properties that browsers have, so Preact would
// listen for "DragStart" instead of "dragstart": imported for its effect, this gives them the
// properties a browser has.
for (const name of ['ondragstart', 'ondragend', 'ondragenter', 'ondragover', 'ondragleave', 'ondrop']) {
  if (!(name in Element.prototype)) {
    Object.defineProperty(Element.prototype, name, { value: null, writable: true, configurable: true });
  }
}

export {};
