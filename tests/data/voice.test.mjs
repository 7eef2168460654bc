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

// The workers encode in process (libmp3lame) what the lame command line used to: the clip of a WAVE
// file must keep the bytes of sox, the margins and lame run as commands with the same settings.
test('a clip encoded in process has the bytes of the sox and lame commands with the same settings', { skip: !python && 'no python' }, async () => {
  const { encodeClip, clipSettings: s, SAMPLE_RATE } = await import('../../data/lib/clip.mjs');
  const { run } = await import('../../data/lib/run.mjs');
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'lanjian-clip-'));
  try {
    // Two "words" at the voice's rate: a sweep with silence around it, and a short one padded to the
    // minimum length.
    const cases = [['long', 'synth 0.9 sine 180-2600 vol 0.7 pad 0.3 0.4'], ['short', 'synth 0.12 square 440 vol 0.5 pad 0.05 0.05']];
    for (const [name, effect] of cases) {
      const wav = path.join(tmp, `${name}.wav`);
      await run('sox', ['-R', '-n', '-r', '22050', '-b', '16', '-c', '1', wav, ...effect.split(' ')]);
      const pcm = await run('sox', ['-R', wav, '-t', 'raw', '-e', 'signed-integer', '-b', '16', '-c', '1',
        '-r', String(SAMPLE_RATE), '-', ...s.SILENCE, 'norm', String(s.TARGET_DBFS), 'rate', String(SAMPLE_RATE), ...s.FILTER]);
      const trimmed = new Int16Array(pcm.buffer.slice(pcm.byteOffset, pcm.byteOffset + pcm.length));
      const length = Math.max(trimmed.length + 2 * Math.round(s.MARGIN_SECONDS * SAMPLE_RATE), Math.ceil(s.MIN_SECONDS * SAMPLE_RATE));
      const padded = new Int16Array(length);
      padded.set(trimmed, Math.floor((length - trimmed.length) / 2));
      const expected = await run('lame', s.LAME_ARGS, Buffer.from(padded.buffer));
      assert.ok((await encodeClip(wav, python)).equals(expected), `${name}: the bytes differ from the commands'`);
      // The shortest clip of the family: 19 frames.
      if (name === 'short') assert.equal(expected.length, 2052);
    }
    // Silence is no clip.
    const silent = path.join(tmp, 'silent.wav');
    await run('sox', ['-n', '-r', '22050', '-b', '16', '-c', '1', silent, 'trim', '0', '0.5']);
    await assert.rejects(encodeClip(silent, python), /the engine produced silence/);
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
});

// The overrides reach the voice as a [[ … ]] block: the voice's phonemiser must pass it as written,
// and read the word itself with the voice's eSpeak voice (the British `en`: "conduct" the noun).
test('the voice\'s phonemiser passes a [[ … ]] block as written', { skip: !python && 'no python' }, async () => {
  const { run } = await import('../../data/lib/run.mjs');
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'lanjian-phonemes-'));
  try {
    const config = path.join(tmp, 'voice.onnx.json');
    fs.writeFileSync(config, JSON.stringify({ audio: { sample_rate: 22050 }, espeak: { voice: 'en' }, phoneme_type: 'espeak',
      phoneme_id_map: { _: [0] }, num_symbols: 1, num_speakers: 1 }));
    const out = await run(python, ['data/lib/piper_voice.py', 'phonemes', config], JSON.stringify(['conduct', '[[kəndˈʌkt]]']));
    assert.deepEqual(JSON.parse(out.toString()), ['kˈɒndʌkt', 'kəndˈʌkt']);
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
});

// A worker works on several requests at once (the next text's noise and the last clip's encoding
// beside the inference): answers must come in request order, a bad request must fail only its own
// answer, and a clip must not depend on what the worker was given before or beside it.
test('a worker given several requests at once answers each in order with the clip of its own text', { skip: !python && 'no python' }, async () => {
  const { loadVoice, startWorker } = await import('../../data/lib/voice.mjs');
  const { clipSettings, checkClip } = await import('../../data/lib/clip.mjs');
  const voice = await loadVoice(python, process.env.LANJIAN_PIPER_VOICE || undefined);
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'lanjian-worker-'));
  const file = (name) => path.join(tmp, name);
  const worker = startWorker(python, voice, engine.settings, clipSettings);
  try {
    await worker.ready;
    const requests = [{ text: 'harbour', clip: file('a.mp3') }, { clip: file('none.mp3') },
      { text: 'apple', clip: file('b.mp3') }, { text: 'harbour', wav: file('a.wav') }, { text: 'zebra', clip: file('c.mp3') }];
    const answers = await Promise.all(requests.map((r) => worker.speak(r)));
    assert.deepEqual(answers.map((a) => a.ok), [true, false, true, true, true], JSON.stringify(answers));
    assert.match(answers[1].error, /KeyError/);
    for (const [i, name] of [[0, 'a.mp3'], [2, 'b.mp3'], [3, 'a.wav'], [4, 'c.mp3']]) {
      assert.equal(answers[i].bytes, fs.statSync(file(name)).size, `answer ${i} is of ${name}`);
    }
    for (const name of ['a.mp3', 'b.mp3', 'c.mp3']) checkClip(fs.readFileSync(file(name)));
    // The same texts alone and in another order: the same bytes.
    for (const [text, name] of [['zebra', 'c.mp3'], ['harbour', 'a.mp3']]) {
      const answer = await worker.speak({ text, clip: file(`again-${name}`) });
      assert.ok(answer.ok, answer.error);
      assert.ok(fs.readFileSync(file(`again-${name}`)).equals(fs.readFileSync(file(name))), `${text} changed with its neighbours`);
    }
  } finally {
    worker.stop();
    fs.rmSync(tmp, { recursive: true, force: true });
  }
});

// A worker draws only the first noise steps; a text that needs more is spoken again with a longer
// draw. The first steps must not depend on how many are drawn, or a long text's clip would depend on
// the first length tried.
test('a text longer than the first noise draw gives the clip of a draw long enough at once', { skip: !python && 'no python' }, async () => {
  const { loadVoice, startWorker } = await import('../../data/lib/voice.mjs');
  const { clipSettings } = await import('../../data/lib/clip.mjs');
  const voice = await loadVoice(python, process.env.LANJIAN_PIPER_VOICE || undefined);
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'lanjian-noise-'));
  const text = 'How about a cup of tea?';
  const clipOf = async (noiseLength) => {
    const worker = startWorker(python, voice, { ...engine.settings, noiseLength }, clipSettings);
    try {
      await worker.ready;
      const clip = path.join(tmp, `${noiseLength}.mp3`);
      const answer = await worker.speak({ text, clip });
      assert.ok(answer.ok, answer.error);
      return fs.readFileSync(clip);
    } finally {
      worker.stop();
    }
  };
  try {
    // 4 steps cover neither the sentence's phonemes nor its frames; 4,096 cover both.
    assert.ok((await clipOf(4)).equals(await clipOf(4096)));
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
});
