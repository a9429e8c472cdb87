// Small DOM helpers. Text only ever enters the document as text content, never as markup, so
// nothing the engine, a provider or the user typed can become an element.

// Creates an element. Props: undefined, null and false are skipped; "class" sets the class name;
// "text" the text content; "style" takes an object of style properties, set through the style
// object because the pages' policy refuses style attributes; "on<event>" with a function adds a
// listener; true sets an empty attribute; anything else sets the attribute to its string form.
export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key === "class") node.className = String(value);
    else if (key === "text") node.textContent = String(value);
    else if (key === "style" && typeof value === "object") setStyle(node, value);
    else if (key.startsWith("on") && typeof value === "function") node.addEventListener(key.slice(2), value);
    else if (value === true) node.setAttribute(key, "");
    else node.setAttribute(key, String(value));
  }
  for (const child of children.flat(Infinity)) {
    if (child) node.append(child);
  }
  return node;
}

export function setStyle(node, styles) {
  for (const [name, value] of Object.entries(styles)) {
    if (name.startsWith("--")) node.style.setProperty(name, String(value));
    else node.style[name] = value;
  }
  return node;
}

export function clear(node) {
  while (node.firstChild) node.removeChild(node.firstChild);
  return node;
}

export function $(id) {
  const node = document.getElementById(id);
  if (!node) throw new Error(`missing element #${id}`);
  return node;
}

// Replaces a node's children; falsy children are skipped and lists are flattened, as in `el`.
export function fill(node, ...children) {
  clear(node);
  for (const child of children.flat(Infinity)) {
    if (child) node.append(child);
  }
  return node;
}
