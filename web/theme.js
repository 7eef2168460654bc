'use strict';
// Appearance: light or dark, following the system's colour scheme unless the learner chose one
// on this device. Loaded in the document's head, so the theme is set before anything is drawn;
// dark.css answers to html[data-theme="dark"].

const APPEARANCE_KEY = 'appearance';
const APPEARANCES = [['system', '跟随系统'], ['light', '浅色'], ['dark', '深色']];
const systemDark = window.matchMedia('(prefers-color-scheme: dark)');

// The choice in force: the stored one, or following the system when none is stored (or what
// is stored is no choice).
const look = { choice: storedAppearance() };

function storedAppearance() {
  const stored = localStorage.getItem(APPEARANCE_KEY);
  return APPEARANCES.some(([value]) => value === stored) ? stored : 'system';
}

function applyAppearance() {
  const dark = look.choice === 'dark' || (look.choice === 'system' && systemDark.matches);
  document.documentElement.dataset.theme = dark ? 'dark' : 'light';
}

// A refused write (storage full) still changes the look for this session.
function chooseAppearance(value) {
  look.choice = value;
  try {
    if (value === 'system') localStorage.removeItem(APPEARANCE_KEY);
    else localStorage.setItem(APPEARANCE_KEY, value);
  } catch (_) {
    // kept in the page only
  }
  applyAppearance();
  markAppearance();
}

// The account tab's preference row: "外观" and a segmented control of the three choices.
function addAppearanceRow(prefs) {
  const row = document.createElement('div');
  row.className = 'appearance';
  row.innerHTML = '<span id="appearance-label">外观</span><div class="appearance-choices" role="group" ' +
    'aria-labelledby="appearance-label">' +
    APPEARANCES.map(([value, label]) => '<button type="button" data-appearance="' + value + '">' + label + '</button>').join('') +
    '</div>';
  for (const button of row.querySelectorAll('button')) {
    button.addEventListener('click', () => chooseAppearance(button.dataset.appearance));
  }
  prefs.append(row);
  markAppearance();
}

function markAppearance() {
  for (const button of document.querySelectorAll('.appearance-choices button')) {
    button.setAttribute('aria-pressed', String(button.dataset.appearance === look.choice));
  }
}

applyAppearance();
systemDark.addEventListener('change', applyAppearance);
