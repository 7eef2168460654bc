'use strict';
// Contrast of the text the page shows, from its computed colours: run in the page, it finds
// every visible piece of text (text nodes, field values and placeholders), takes its colour
// with the opacity of its ancestors, composites the backgrounds behind it, and returns the
// pairs below a ratio; with darkGround also the text whose background is not dark (a light
// surface forgotten by a dark theme). Disabled controls are left out, as WCAG leaves them out.

// Relative luminance above which a background does not count as dark.
const DARK_GROUND_MAX = 0.15;

function lowContrastText({ minimum, darkGround = false, darkMax }) {
  const parse = (text) => {
    const m = text.match(/rgba?\(([^)]+)\)/);
    if (!m) return null;
    const [r, g, b, a = 1] = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
    return { r, g, b, a };
  };
  const over = (top, under) => ({
    r: top.r * top.a + under.r * (1 - top.a),
    g: top.g * top.a + under.g * (1 - top.a),
    b: top.b * top.a + under.b * (1 - top.a),
    a: 1,
  });
  const luminance = ({ r, g, b }) => {
    const lin = (c) => (c / 255 <= 0.04045 ? c / 255 / 12.92 : ((c / 255 + 0.055) / 1.055) ** 2.4);
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
  };
  const ratio = (x, y) => {
    const [hi, lo] = [luminance(x), luminance(y)].sort((p, q) => q - p);
    return (hi + 0.05) / (lo + 0.05);
  };
  const hex = (c) => '#' + [c.r, c.g, c.b].map((v) => Math.round(v).toString(16).padStart(2, '0')).join('');

  // The colour behind an element: its own background and its ancestors', composited from the
  // first opaque one (the canvas of the document when none is).
  function backgroundOf(el) {
    const layers = [];
    for (let node = el; node; node = node.parentElement) {
      const colour = parse(getComputedStyle(node).backgroundColor);
      if (colour && colour.a > 0) layers.push(colour);
      if (colour && colour.a >= 1) break;
      if (node.tagName === 'DIALOG' && node.open) break;
    }
    let base = layers.length && layers[layers.length - 1].a >= 1 ? layers.pop() : parse(getComputedStyle(document.documentElement).backgroundColor);
    if (!base || base.a < 1) base = { r: 255, g: 255, b: 255, a: 1 };
    for (let n = layers.length - 1; n >= 0; n--) base = over(layers[n], base);
    return base;
  }

  function opacityOf(el) {
    let opacity = 1;
    for (let node = el; node; node = node.parentElement) opacity *= Number(getComputedStyle(node).opacity);
    return opacity;
  }

  function shown(el) {
    if (el.closest('[disabled], [aria-hidden="true"]')) return false;
    const style = getComputedStyle(el);
    if (style.visibility !== 'visible') return false;
    const box = el.getBoundingClientRect();
    return box.width > 0 && box.height > 0;
  }

  const found = new Map();
  function check(el, colourText, what) {
    const bg = backgroundOf(el);
    const fg = parse(colourText);
    if (!fg) return;
    const text = over({ ...fg, a: fg.a * opacityOf(el) }, bg);
    const r = ratio(text, bg);
    const lightGround = darkGround && luminance(bg) > darkMax;
    if (r >= minimum && !lightGround) return;
    const key = hex(text) + ' on ' + hex(bg);
    if (!found.has(key)) found.set(key, { pair: key, ratio: Math.round(r * 100) / 100, text: what.slice(0, 40), where: el.className || el.id || el.tagName });
  }

  // A modal dialog covers the rest of the page.
  const root = document.querySelector('dialog[open]:modal') || document.body;
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const el = node.parentElement;
    if (!node.textContent.trim() || !el || ['SCRIPT', 'STYLE'].includes(el.tagName) || !shown(el)) continue;
    check(el, getComputedStyle(el).color, node.textContent.trim());
  }
  for (const field of root.querySelectorAll('input:not([type="file"]):not([type="checkbox"]), textarea, select')) {
    if (!shown(field)) continue;
    if (field.tagName === 'SELECT') check(field, getComputedStyle(field).color, field.selectedOptions[0]?.textContent || '');
    else if (field.value) check(field, getComputedStyle(field).color, field.value);
    else if (field.placeholder) check(field, getComputedStyle(field, '::placeholder').color, field.placeholder);
  }
  return Array.from(found.values());
}

module.exports = { lowContrastText, DARK_GROUND_MAX };
