'use strict';
// Shared view helpers: line icons, row buttons, sub-views and their feedback line.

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
};

function icon(k) {
  return '<svg width="21" height="21" viewBox="0 0 24 24" fill="none" stroke="currentColor" ' +
         'stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">' +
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
