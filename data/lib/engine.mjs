// The speech engine that makes every synthetic clip: one record, read by the pack build (voice,
// synthesis, cache key, notice) and by the credits line the page shows for a synthetic clip.

export const engine = {
  // the engine's name as the credits line and the notice spell it, and the package that runs it
  name: 'Piper',
  package: 'piper-tts',
  // the voice as the engine names its files, and where the hub keeps them
  voice: 'en_US-ljspeech-medium',
  hub: { repo: 'rhasspy/piper-voices', folder: 'en/en_US/ljspeech/medium' },
  // the voice as the credits line and the model card name it
  voiceLabel: 'LJSpeech',
  cardName: 'ljspeech (medium)',
  quality: 'medium',
  // what the voice was trained on (the hub serves no card file for the voice; its .onnx.json names
  // the data set only as "ljspeech")
  trainingData: { name: 'LJ Speech', url: 'https://keithito.com/LJ-Speech-Dataset/', license: 'public domain' },
  // the licence of the voice collection, from the hub's card of rhasspy/piper-voices
  voiceLicense: 'MIT',
  // every synthesis setting, each of which joins the clip cache key: the voice's own defaults
  // (speaking rate 1, as its .onnx.json gives them), the seed of its fixed noise and how many
  // phonemes and spectrum frames a worker draws of it at first (more for a text that needs them;
  // the first steps are the same however many are drawn), and the phonemes put before every
  // sentence (a word boundary, so that the first phone is not clipped)
  settings: { lengthScale: 1, noiseScale: 0.667, noiseW: 0.333, noiseSeed: 1, noiseLength: 512, leadIn: ' ' },
};

// The hub's address of the voice's folder.
export function voiceAddress(e = engine) {
  return `https://huggingface.co/${e.hub.repo}/tree/main/${e.hub.folder}`;
}

// The credits line of a synthetic clip: "AI 美式发音 · Piper（LJSpeech）".
export function creditLine(e = engine) {
  return `AI 美式发音 · ${e.name}（${e.voiceLabel}）`;
}
