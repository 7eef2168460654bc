// The synthetic voice as the built pack states it: the engine record, the credits line the page
// shows for a synthetic clip (human-audio.js) and the notice must name the same engine and voice.
//
//   LANJIAN_DATA_CONTENT_DIR=<content dir> node --test tests/data/voice.test.mjs
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import os from 'node:os';
import vm from 'node:vm';
import { spawnSync } from 'node:child_process';
import { engine, creditLine, voiceAddress } from '../../data/lib/engine.mjs';

const dir = process.env.LANJIAN_DATA_CONTENT_DIR;
const python = process.env.LANJIAN_PYTHON;
const read = (name) => fs.readFileSync(path.join(dir, name), 'utf8');
const built = { skip: !dir && 'no content dir' };

test('the credits line of the record names Piper and its LJSpeech voice', () => {
  assert.equal(creditLine(engine), 'AI 美式发音 · Piper（LJSpeech）');
});

test('human-audio.js declares the credits and the synthetic credits line of the engine used', built, () => {
  // Classic script: both constants land in the page's one global scope.
  const context = vm.createContext({});
  vm.runInContext(`${read('human-audio.js')}\nglobalThis.out = { humanAudioCredits, syntheticCredit };`, context);
  const { humanAudioCredits, syntheticCredit } = context.out;
  assert.equal(typeof humanAudioCredits, 'object');
  assert.equal(syntheticCredit, creditLine(engine));
});

test('the synthetic notice is the model card of the voice, the note and the source address', built, () => {
  const notice = read('american-synthetic-notice.txt');
  for (const part of [
    `Model card for ${engine.cardName}`, engine.voice, 'en_US (English, United States)', 'Speakers: 1',
    'Quality: medium', '22,050Hz', 'LJ Speech', 'License: public domain',
    `generated with ${engine.name} TTS using this`, voiceAddress(engine),
  ]) {
    assert.ok(notice.includes(part), `notice lacks ${JSON.stringify(part)}`);
  }
});

// Both ways a voice can be missing: the folder named does not hold it, or the hub cannot be reached
// (offline, with an empty hub cache).
const noVoice = [
  { name: 'a folder without the voice files', args: (tmp) => ['--voice', path.join(tmp, 'voice')], env: () => ({}) },
  { name: 'no folder and no hub', args: () => [], env: (tmp) => ({ HF_HUB_OFFLINE: '1', HF_HOME: path.join(tmp, 'hf'), HF_HUB_CACHE: path.join(tmp, 'hf', 'hub') }) },
];
for (const c of noVoice) {
  test(`without a voice (${c.name}) the pack build stops with one line saying how to supply it`, { skip: !python && 'no python' }, () => {
    const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'lanjian-voice-'));
    try {
      fs.writeFileSync(path.join(tmp, 'headwords.json'), '["apple"]');
      fs.mkdirSync(path.join(tmp, 'voice'));
      fs.writeFileSync(path.join(tmp, 'voice', `${engine.voice}.onnx.json`), '{}');
      const env = { ...process.env, LANJIAN_CLIP_CACHE: path.join(tmp, 'cache'), ...c.env(tmp) };
      const r = spawnSync(process.execPath, ['data/pack.mjs', path.join(tmp, 'headwords.json'), path.join(tmp, 'out'),
        '--python', python, ...c.args(tmp)], { encoding: 'utf8', env });
      assert.equal(r.status, 1);
      const lines = r.stderr.trim().split('\n');
      assert.equal(lines.length, 1, r.stderr);
      assert.match(lines[0], new RegExp(`${engine.voice}.*LANJIAN_PIPER_VOICE=<folder holding ${engine.voice}\\.onnx and ${engine.voice}\\.onnx\\.json>`));
      assert.ok(!fs.existsSync(path.join(tmp, 'out')), 'nothing is written without the voice');
      assert.ok(!fs.existsSync(path.join(tmp, 'cache')), 'nothing is cached without the voice');
    } finally {
      fs.rmSync(tmp, { recursive: true, force: true });
    }
  });
}
