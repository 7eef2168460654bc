'use strict';
// Shared view helpers: line icons, row buttons, sub-views and their feedback line, and the small
// shell helpers every view uses (stored maps, zero-padding, closing a dialog on its backdrop).

const ICON_PATHS = {
  user: 'M12 12a4 4 0 1 0 0-8 4 4 0 0 0 0 8zM4 20c0-3.5 3.6-6 8-6s8 2.5 8 6',
  friends: 'M9 11a3.5 3.5 0 1 0 0-7 3.5 3.5 0 0 0 0 7zM2.5 20c0-3.3 2.9-5.5 6.5-5.5s6.5 2.2 6.5 5.5M16 4.3a3.5 3.5 0 0 1 0 6.4M18 14.8c2.1.7 3.5 2.6 3.5 5.2',
  cloud: 'M7 18h10a4 4 0 0 0 .6-7.95A6 6 0 0 0 6.2 9.1 4.5 4.5 0 0 0 7 18z',
  refresh: 'M20 12a8 8 0 0 1-14.3 4.9M4 12a8 8 0 0 1 14.3-4.9M18.5 3v4.2h-4.2M5.5 21v-4.2h4.2',
  info: 'M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18zM12 11v5M12 7.5v.5',
  spark: 'M10 3c.6 4.2 2.8 6.4 7 7-4.2.6-6.4 2.8-7 7-.6-4.2-2.8-6.4-7-7 4.2-.6 6.4-2.8 7-7zM19 15v6M16 18h6',
  sound: 'M4 9.5h3.5L12 5.5v13l-4.5-4H4zM15.5 9a4 4 0 0 1 0 6M18.5 6.5a7.5 7.5 0 0 1 0 11',
  import: 'M12 3v11M7.5 9.5 12 14l4.5-4.5M4 14v4.5A1.5 1.5 0 0 0 5.5 20h13a1.5 1.5 0 0 0 1.5-1.5V14',
  right: 'M9 5l7 7-7 7',
  back: 'M15 5l-7 7 7 7',
  send: 'M21 3 10.5 13.5M21 3l-6.5 18-4-7.5L3 9.5z',
  plus: 'M12 5v14M5 12h14',
  // Drawings of the study page and the pen bar, which set sizes and strokes of their own.
  chevronDown: 'M6 9l6 6 6-6',
  bookmark: 'M7 3.5h10a1 1 0 0 1 1 1V21l-6-4.2L6 21V4.5a1 1 0 0 1 1-1z',
  pencil: 'M4 20l1-4L16 5l3 3L8 19zM14 7l3 3',
  nib: 'M12 21l-5-9 5-9 5 9zM12 12v9M12 12a1 1 0 1 0 0.01 0',
  pointer: 'M5 5l6 15 2-6 6-2zM14 3v2M19 5l-1.5 1.5M21 10h-2',
  bin: 'M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13M10 11v6M14 11v6',
  check: 'M5 12.5l4.5 4.5L19 7',
};

// The markup of one line drawing: an inline SVG on the 24-unit grid, unfilled, in the text
// colour, hidden from assistive technology. size and stroke are attribute values; null leaves
// the attribute out, so that the style sheet alone decides.
function icon(k, { size = 21, stroke = 1.7 } = {}) {
  return '<svg' + (size === null ? '' : ' width="' + size + '" height="' + size + '"') +
         ' viewBox="0 0 24 24" fill="none" stroke="currentColor"' +
         (stroke === null ? '' : ' stroke-width="' + stroke + '"') +
         ' stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">' +
         '<path d="' + ICON_PATHS[k] + '"/></svg>';
}

function rowButton(k, label, fn, id) {
  const button = document.createElement('button');
  button.type = 'button';
  if (id) button.id = id;
  button.insertAdjacentHTML('beforeend', icon(k));
  const span = document.createElement('span');
  span.textContent = label;
  button.append(span);
  button.insertAdjacentHTML('beforeend', icon('right'));
  button.addEventListener('click', fn);
  return button;
}

function subview(title, back, content) {
  tab(2);
  page.innerHTML =
    '<div class="account hub"><div class="subhead">' +
    '<button type="button" id="go-back" aria-label="返回">' + icon('back') + '</button>' +
    '<h2>' + esc(title) + '</h2></div>' +
    content +
    '<div class="feedback" role="status"></div></div>';
  page.querySelector('#go-back').addEventListener('click', back);
  return page.querySelector('.hub');
}

function report(box, msg) {
  box.querySelector('.feedback').textContent = msg;
}

// ---- Stored maps, dates and dialogs ----

// Stored maps are outside input: a key such as "constructor" or "__proto__" reads only the map's
// own entry (undefined when there is none) and is written as an own data property, never
// through the map's built-ins.
function ownValue(map, key) {
  return map !== null && typeof map === 'object' && Object.hasOwn(map, key) ? map[key] : undefined;
}

function setOwn(map, key, value) {
  Object.defineProperty(map, key, { value, enumerable: true, writable: true, configurable: true });
}

// The decimal text of n with leading zeros up to width digits (date keys, the calendar).
function zeroPad(n, width = 2) {
  return String(n).padStart(width, '0');
}

// Closes a modal dialog on a click on its backdrop: the dialog itself is the target and the point
// lies outside its box. A click on its own padding has the same target but lies inside.
function closeOnBackdrop(dialog) {
  dialog.addEventListener('click', (e) => {
    if (e.target !== dialog) return;
    const r = dialog.getBoundingClientRect();
    if (e.clientX < r.left || e.clientX > r.right || e.clientY < r.top || e.clientY > r.bottom) dialog.close();
  });
}
