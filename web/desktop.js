'use strict';
// Desktop bridges and the study keys.

// Tells the page it runs inside the desktop host.
window.desktop = true;

// ArrowLeft / ArrowRight / Space drive the study page. Registered on the window,
// so it runs after the focused element's own handlers (a focused sense toggles
// its mark first, then Space plays the headword).
const STUDY_KEYS = { ArrowLeft: '#prev', ArrowRight: '#next', ' ': '.sound' };

window.addEventListener('keydown', (event) => {
  if (event.repeat || event.ctrlKey || event.metaKey || event.altKey) return;
  const selector = STUDY_KEYS[event.key];
  if (!selector) return;
  if (!document.querySelector('main.study-page')) return;
  if (document.querySelector('dialog[open]')) return;
  const from = event.target;
  if (from instanceof Element && from.closest('input, textarea, select')) return;
  event.preventDefault();
  const button = document.querySelector(selector);
  // click() on a disabled button dispatches nothing.
  if (button) button.click();
});
