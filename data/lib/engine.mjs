// The speech engine that makes every synthetic clip: one record, read by the pack build (synthesis,
// cache key, notice) and by the credits line the page shows for a synthetic clip.

export const engine = {
  // the engine's name as the credits line and the notice spell it
  name: 'Flite',
  // the voice as the engine names it
  voice: 'rms',
  // the voice as the credits line names it
  voiceLabel: 'rms',
  // the voice's quality and native sample rate
  quality: 'cluster unit selection',
  sampleRate: 16000,
  // every synthesis setting; each one joins the clip cache key
  settings: {},
};

// The credits line of a synthetic clip, e.g. "AI 美式发音 · Flite（rms）".
export function creditLine(e = engine) {
  return `AI 美式发音 · ${e.name}（${e.voiceLabel}）`;
}
