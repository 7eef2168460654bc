// The synthetic voice as the built pack states it: the engine record, the credits line the page
// shows for a synthetic clip (human-audio.js) and the notice must name the same engine and voice.
//
//   LANJIAN_DATA_CONTENT_DIR=<content dir> node --test tests/data/voice.test.mjs
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { engine, creditLine } from '../../data/lib/engine.mjs';

const dir = process.env.LANJIAN_DATA_CONTENT_DIR;
const read = (name) => fs.readFileSync(path.join(dir, name), 'utf8');

test('human-audio.js declares the credits and the synthetic credits line of the engine used', { skip: !dir && 'no content dir' }, () => {
  // Classic script: both constants land in the page's one global scope.
  const context = vm.createContext({});
  vm.runInContext(`${read('human-audio.js')}\nglobalThis.out = { humanAudioCredits, syntheticCredit };`, context);
  const { humanAudioCredits, syntheticCredit } = context.out;
  assert.equal(typeof humanAudioCredits, 'object');
  assert.equal(syntheticCredit, creditLine(engine));
  assert.match(syntheticCredit, new RegExp(`^AI 美式发音 · ${engine.name}（${engine.voiceLabel}）$`));
});

test('the synthetic notice names the engine and the voice of the record', { skip: !dir && 'no content dir' }, () => {
  const notice = read('american-synthetic-notice.txt');
  assert.ok(notice.includes(engine.name), `notice does not name ${engine.name}`);
  assert.ok(notice.includes(`"${engine.voice}"`), `notice does not name the voice "${engine.voice}"`);
});
