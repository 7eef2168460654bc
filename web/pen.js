'use strict';
// Writing overlay: two transparent canvas layers over the viewport (hand ink that stays, laser
// ink that fades) and the pen bar in the header. Ink lives in memory only; the pen switches are
// stored per profile under "hand:" and "laser:" + the profile key.

const PEN_SCALE_CAP = 2;           // bounds the layers' memory on dense screens
const LASER_HOLD_MS = 3000;        // laser ink stays fully visible this long after a stroke
const LASER_FADE_MS = 600;
// Each pen's ink on the light ground and, lighter, on the dark theme's ground.
const PEN_STYLE = {
  hand: { color: '#bd2935', darkColor: '#ff7b84', width: 2.2 },
  laser: { color: '#f44b39', darkColor: '#ff6a55', width: 4 },
};
// Elements on which no stroke starts and whose boxes strokes never cover.
const PEN_CONTROLS = 'button:not(.syllable-gap), select, input, textarea, a, dialog, #pens, [role="button"]';

const ink = (() => {
  const tools = [
    ['书写工具', 'pencil', enter],
    ['手写笔', 'nib', () => select(false)],
    ['演示笔', 'pointer', () => select(true)],
    ['清空笔迹', 'bin', wipe],
    ['完成', 'check', leave],
  ];

  const bar = document.getElementById('pens');
  const buttons = tools.map(([label, , action]) => {
    const b = document.createElement('button');
    b.type = 'button';
    b.title = label;
    b.setAttribute('aria-label', label);
    b.addEventListener('click', action);
    bar.appendChild(b);
    return b;
  });
  // The drawings come from the shell's icon builder, whose script loads after this one; the
  // style sheet sizes and strokes them.
  document.addEventListener('DOMContentLoaded', () => {
    buttons.forEach((b, k) => { b.innerHTML = icon(tools[k][1], { size: null, stroke: null }); });
  }, { once: true });
  const handButton = buttons[1];
  const laserButton = buttons[2];

  const layer = () => {
    const c = document.createElement('canvas');
    c.className = 'ink-layer';
    c.setAttribute('aria-hidden', 'true');
    document.body.appendChild(c);
    return c;
  };
  const handLayer = layer();
  const laserLayer = layer();

  let enabled = false;
  let temporary = false; // the laser pen is selected
  let stroke = null;     // { layer, ctx, id, x, y }
  let fadeWait = 0;
  let fade = null;
  let owner;             // the profile key the ink was drawn for
  let scale = 1;

  function showSelection() {
    handButton.setAttribute('aria-pressed', temporary ? 'false' : 'true');
    laserButton.setAttribute('aria-pressed', temporary ? 'true' : 'false');
  }

  function select(laser) {
    temporary = laser;
    showSelection();
  }

  function enter() {
    enabled = true;
    bar.classList.add('active');
    document.body.classList.add('writing');
    size();
  }

  function leave() {
    enabled = false;
    bar.classList.remove('active');
    document.body.classList.remove('writing');
    endStroke();
  }

  function erase(c) {
    if (stroke && stroke.layer === c) endStroke();
    const ctx = c.getContext('2d');
    ctx.save();
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, c.width, c.height);
    ctx.restore();
  }

  function cancelFade() {
    clearTimeout(fadeWait);
    fadeWait = 0;
    if (fade) {
      fade.cancel();
      fade = null;
    }
  }

  function wipe() {
    endStroke();
    cancelFade();
    erase(handLayer);
    erase(laserLayer);
  }

  function startFadeWait() {
    cancelFade();
    fadeWait = setTimeout(() => {
      fadeWait = 0;
      const run = laserLayer.animate([{ opacity: 1 }, { opacity: 0 }],
        { duration: LASER_FADE_MS, fill: 'forwards' });
      fade = run;
      run.onfinish = () => {
        if (fade !== run) return;
        erase(laserLayer);
        run.cancel();
        fade = null;
      };
    }, LASER_HOLD_MS);
  }

  // The layers cover the layout viewport (without scroll bars), as the style sheet places them.
  const viewport = () => ({
    width: document.documentElement.clientWidth,
    height: document.documentElement.clientHeight,
  });

  function size() {
    scale = Math.min(window.devicePixelRatio || 1, PEN_SCALE_CAP);
    const w = Math.round(viewport().width * scale);
    const h = Math.round(viewport().height * scale);
    for (const c of [handLayer, laserLayer]) {
      if (c.width === w && c.height === h) continue;
      endStroke();
      const copy = document.createElement('canvas');
      copy.width = c.width;
      copy.height = c.height;
      copy.getContext('2d').drawImage(c, 0, 0);
      c.width = w; // clears the bitmap and the transform
      c.height = h;
      const ctx = c.getContext('2d');
      ctx.drawImage(copy, 0, 0, w, h);
      ctx.setTransform(scale, 0, 0, scale, 0, 0);
    }
  }

  function segment(x, y) {
    const { ctx } = stroke;
    ctx.beginPath();
    ctx.moveTo(stroke.x, stroke.y);
    ctx.lineTo(x + 0.01, y); // a zero-length segment still paints a round dot
    ctx.stroke();
    stroke.x = x;
    stroke.y = y;
  }

  function endStroke() {
    if (!stroke) return;
    const s = stroke;
    stroke = null;
    s.ctx.restore();
    if (s.layer === laserLayer) startFadeWait();
  }

  function startStroke(e) {
    if (!enabled || stroke || !e.isPrimary || e.button !== 0) return;
    if (e.target instanceof Element && e.target.closest(PEN_CONTROLS)) return;
    e.stopPropagation();
    e.preventDefault();
    try { document.body.setPointerCapture(e.pointerId); } catch (_) { /* pointer already gone */ }
    if (temporary) cancelFade();
    const c = temporary ? laserLayer : handLayer;
    const ctx = c.getContext('2d');
    ctx.save();
    const { width: vw, height: vh } = viewport();
    for (const el of document.querySelectorAll(PEN_CONTROLS)) {
      const r = el.getBoundingClientRect();
      if (!(r.width > 0 && r.height > 0)) continue;
      ctx.beginPath();
      ctx.rect(0, 0, vw, vh);
      ctx.rect(r.left, r.top, r.width, r.height);
      ctx.clip('evenodd');
    }
    const pen = temporary ? PEN_STYLE.laser : PEN_STYLE.hand;
    ctx.lineCap = 'round';
    ctx.lineJoin = 'round';
    ctx.strokeStyle = document.documentElement.dataset.theme === 'dark' ? pen.darkColor : pen.color;
    ctx.lineWidth = pen.width;
    stroke = { layer: c, ctx, id: e.pointerId, x: e.clientX, y: e.clientY };
    segment(e.clientX, e.clientY);
  }

  document.addEventListener('pointerdown', startStroke, true);
  document.addEventListener('pointermove', (e) => {
    if (stroke && e.pointerId === stroke.id) segment(e.clientX, e.clientY);
  }, true);
  document.addEventListener('pointerup', (e) => {
    if (!stroke || e.pointerId !== stroke.id) return;
    segment(e.clientX, e.clientY);
    endStroke();
  }, true);
  const lost = (e) => {
    if (stroke && e.pointerId === stroke.id) endStroke();
  };
  document.addEventListener('pointercancel', lost, true);
  document.addEventListener('lostpointercapture', lost, true);
  window.addEventListener('resize', () => {
    if (enabled) size();
  });

  function switches(key) {
    return {
      hand: localStorage.getItem('hand:' + key) === '1',
      laser: localStorage.getItem('laser:' + key) === '1',
    };
  }

  function reset(study) {
    const key = studyKey();
    if (key !== owner) {
      wipe();
      owner = key;
    }
    if (!study) leave();
    const on = switches(key);
    if (!on.hand) erase(handLayer);
    if (!on.laser) {
      cancelFade();
      erase(laserLayer);
    }
    if (!on.hand && !on.laser) leave();
    if (!(on.hand && on.laser)) temporary = on.laser && !on.hand;
    showSelection();
    handButton.hidden = !on.hand;
    laserButton.hidden = !on.laser;
    bar.hidden = !(study && (on.hand || on.laser));
    handLayer.hidden = !(study && on.hand);
    laserLayer.hidden = !(study && on.laser);
  }

  bar.hidden = true;
  handLayer.hidden = true;
  laserLayer.hidden = true;
  showSelection();

  return { reset };
})();

// The two pen switches of the account sub-view, stored for the profile active when they are built.
function addPenSettings(box) {
  const key = studyKey();
  const wrap = document.createElement('div');
  wrap.className = 'pen-settings';
  for (const [title, prefix] of [['手写笔', 'hand'], ['演示笔', 'laser']]) {
    const b = document.createElement('button');
    b.type = 'button';
    b.setAttribute('role', 'switch');
    b.textContent = title;
    b.setAttribute('aria-checked', localStorage.getItem(prefix + ':' + key) === '1' ? 'true' : 'false');
    b.addEventListener('click', () => {
      const on = b.getAttribute('aria-checked') !== 'true';
      b.setAttribute('aria-checked', on ? 'true' : 'false');
      localStorage.setItem(prefix + ':' + key, on ? '1' : '0');
      ink.reset(false);
    });
    wrap.appendChild(b);
  }
  const head = box.querySelector('.subhead');
  if (head) head.after(wrap);
  else box.prepend(wrap);
}
