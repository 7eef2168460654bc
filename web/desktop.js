'use strict';
// Desktop bridges and the study keys.

// Tells the page it runs inside the desktop host.
window.desktop = true;

// ---- Request bridge: every cloud and AI call is a POST to the local relay ----

// Posts `data` (a JSON text) to `path`, relative to the page's own address, so the
// request stays behind the access prefix. The callback always gets (id, status, text):
// status 0 and "{}" when nothing could be read.
function post(path, token, data, callback, id) {
  const headers = { 'Content-Type': 'application/json' };
  if (typeof token === 'string' && token !== '') headers.Authorization = 'Bearer ' + token;
  fetch(path, { method: 'POST', headers, body: data })
    .then((response) => response.text().then((text) => [response.status, text]))
    .then(([status, text]) => callback(id, status, text), () => callback(id, 0, '{}'));
}

// The relay fixes both destinations, so `base` and `url` are not used on this host.
window.Cloud = {
  request(id, base, path, token, data) {
    post(String(path).replace(/^\//, ''), token, data, cloudResponse, id);
  },
};

window.Ai = {
  request(id, url, key, model, prompt) {
    const body = JSON.stringify({ model, messages: [{ role: 'user', content: prompt }] });
    post('ai', key, body, aiResponse, id);
  },
};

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

// ---- Pronunciation playback: the page's one audio element and window.Reader ----

const HUMAN_VOICE_RATE = 1;
const SYNTHETIC_VOICE_RATE = 0.84; // synthetic clips are slowed down
const FALLBACK_SPEECH_LANG = 'en-US';
const FALLBACK_SPEECH_RATE = 0.8;

const voice = new Audio(); // never placed in the document; serves every clip
let playing = '';          // the headword whose clip is current, '' when none
let queued = false;        // play the current clip once more after it ends

// Exact own-property test: "April" may be recorded while "april" is synthetic.
function hasHumanRecording(word) {
  return ownValue(humanAudioCredits, word) !== undefined;
}

window.Reader = {
  speak(word) {
    if (playing === word && !voice.paused) {
      queued = true;
      return;
    }
    queued = false;
    playing = word;
    voice.src = 'voice?word=' + encodeURIComponent(word);
    // After the source: setting a source resets the rate to its default.
    voice.playbackRate = hasHumanRecording(word) ? HUMAN_VOICE_RATE : SYNTHETIC_VOICE_RATE;
    voice.play().catch(() => {}); // a refused start is ignored
  },
};

voice.addEventListener('ended', () => {
  if (!queued) {
    playing = '';
    return;
  }
  queued = false;
  voice.currentTime = 0;
  voice.play().catch(() => {});
});

// A clip that cannot be fetched or decoded is spoken by the platform's speech synthesis.
voice.addEventListener('error', () => {
  if (!playing) return;
  const word = playing;
  playing = '';
  if (!window.speechSynthesis || typeof SpeechSynthesisUtterance !== 'function') return;
  const utterance = new SpeechSynthesisUtterance(word);
  utterance.lang = FALLBACK_SPEECH_LANG;
  utterance.rate = FALLBACK_SPEECH_RATE;
  speechSynthesis.cancel();
  speechSynthesis.speak(utterance);
});
