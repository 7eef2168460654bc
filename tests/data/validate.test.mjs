// The member check's own machinery: clip-decode on clips made faulty from a real clip of the pack,
// the check naming the headword whose clip only the full decode finds broken, and the faults that
// need both the books and the display meanings, which are checked on separate threads.
// LANJIAN_DATA_CONTENT_DIR: the built content set; LANJIAN_CLIP_DECODE: the decoder.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';
import { dataScript } from '../../data/lib/script.mjs';
import { findings, members } from './members.mjs';

const dir = process.env.LANJIAN_DATA_CONTENT_DIR;
const decoder = process.env.LANJIAN_CLIP_DECODE;
const here = path.dirname(fileURLToPath(import.meta.url));
const pack = fs.readFileSync(path.join(dir, 'american.clips'));
const index = JSON.parse(fs.readFileSync(path.join(dir, 'american-index.json'), 'utf8'));

const synthetic = JSON.parse(fs.readFileSync(path.join(dir, 'synthetic.json'), 'utf8'));

// A synthetic clip (108-byte frames) whose second frame takes data from the first one's (the bit
// reservoir; the byte after the header in MPEG-2 mono says how much): cut without its first frame
// it cannot decode on its own.
const FRAME = 108;
const word = synthetic.find((w) => index[w][1] >= 4 * FRAME && pack[index[w][0] + FRAME + 4] > 0);
const [offset, length] = index[word];
const clip = pack.subarray(offset, offset + length);

function decode(clips) {
  const input = clips.reduce((acc, c) => ({ text: `${acc.text}${acc.at} ${c.length}\n`, at: acc.at + c.length }), { text: '', at: 0 });
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'clip-decode-'));
  try {
    fs.writeFileSync(path.join(tmp, 'clips'), Buffer.concat(clips));
    const r = spawnSync(decoder, [path.join(tmp, 'clips'), '2'], { input: input.text, encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
    const lines = r.stdout.trimEnd().split('\n');
    return { summary: lines.pop(), problems: new Map(lines.map((l) => [Number(l.split(' ')[0]), l.slice(l.indexOf(' ') + 1)])) };
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

test('each clip decodes on its own or is named with its fault', () => {
  const cases = [
    ['the clip as shipped', clip, null],
    ['its first two frames (1152 samples)', clip.subarray(0, 2 * FRAME), null],
    ['without its first frame', clip.subarray(FRAME), /takes data from before the clip/],
    ['cut inside its last frame', clip.subarray(0, length - 40), /decoded frames cover \d+ of \d+ bytes/],
    ['with bytes between two frames', Buffer.concat([clip.subarray(0, 2 * FRAME), Buffer.from('JUNK'), clip.subarray(2 * FRAME)]), /decoder error after frame 2/],
    ['one frame only', clip.subarray(0, FRAME), /./],
    ['no MP3 at all', Buffer.alloc(2000, 7), /no frame decoded/],
    ['empty', Buffer.alloc(0), /./],
  ];
  const { summary, problems } = decode(cases.map((c) => c[1]));
  assert.match(summary, new RegExp(`^decoded ${cases.length} distinct clips of ${cases.length},`));
  cases.forEach(([name, , fault], n) => {
    if (fault) assert.match(problems.get(n) ?? 'decodes', fault, name);
    else assert.equal(problems.get(n), undefined, name);
  });
});

test('clips with the same bytes are decoded once and reported at their first copy', () => {
  const broken = clip.subarray(FRAME);
  const { summary, problems } = decode([clip, broken, clip, broken]);
  assert.match(summary, /^decoded 2 distinct clips of 4,/);
  assert.deepEqual([...problems.keys()], [1]);
});

// Runs the member check on the content set with some members replaced.
function checkMembers(replaced) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'lanjian-members-'));
  try {
    for (const name of fs.readdirSync(dir)) {
      if (replaced[name] === undefined) fs.symlinkSync(path.join(dir, name), path.join(tmp, name));
      else fs.writeFileSync(path.join(tmp, name), replaced[name]);
    }
    return spawnSync(process.execPath, [path.join(here, 'validate.mjs'), tmp, decoder], { encoding: 'utf8' });
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

test('the member check names the headword whose clip does not decode on its own', () => {
  // Headers, frame lengths and the index stay as they are: only the full decode can tell.
  const faulty = Buffer.from(pack);
  faulty[offset + 4] = 40;
  const r = checkMembers({ 'american.clips': faulty });
  assert.equal(r.status, 1, r.stdout + r.stderr);
  assert.equal(r.stderr.trim(),
    `1 problems:\n  clip ${JSON.stringify(word)}: does not decode on its own (frame 0 takes data from before the clip)`);
});

// The word books and their display meanings are checked on two threads; these faults need both.
test('the member check joins the display meanings to the books', () => {
  const text = fs.readFileSync(path.join(dir, 'short-meanings.js'), 'utf8');
  const meanings = vm.runInNewContext(`${text}\nshortMeanings;`);
  const script = (edit) => { const m = structuredClone(meanings); edit(m); return dataScript(['shortMeanings', m]); };
  const cases = [
    ['a translated headword shown without Chinese', script((m) => { m[0][0] = ['art. one']; }),
      'book 0 entry 0: display line "art. one" has a sense without Chinese'],
    ['a book one display entry short', script((m) => { m[13].pop(); }),
      'book 13: 133 display entries for 134 entries'],
  ];
  for (const [name, replacement, problem] of cases) {
    const r = checkMembers({ 'short-meanings.js': replacement });
    assert.equal(r.status, 1, name);
    assert.equal(r.stderr.trim(), `1 problems:\n  ${problem}`, name);
  }
});

// The data scripts' form as the build writes it, and the ways a writer could get it wrong.
test('a data script is read only in the form the build writes', () => {
  const value = [['it\'s', 'C:\\dir', 'say "hi"', 'line\u2028sep\u2029end', 'cr\rlf\n', '\ud800', '</script>']];
  const cases = [
    ['as written', dataScript(['books', value]), null],
    ['a JSON literal', `const books = ${JSON.stringify(value)};\n`, /not one "const books = JSON.parse/],
    ['another constant', dataScript(['words', value]), /not one "const books = JSON.parse/],
    ['two constants', dataScript(['books', value], ['more', 1]), /not one/],
    ['code beside the literal', "const books = JSON.parse('[' + globalThis.x + ']');\n", /not one/],
    ['backslashes not doubled', "const books = JSON.parse('[\"a\\\"b\"]');\n", /does not hold a JSON text/],
    ['a broken escape', "const books = JSON.parse('[\\x4]');\n", /string literal does not read/],
  ];
  for (const [name, text, problem] of cases) {
    const { problems, fail, check } = findings();
    const read = members(dir, { fail, check }).dataScript('words.js', 'books', text);
    if (problem) {
      assert.equal(read, null, name);
      assert.match(problems.join('\n'), problem, name);
    } else {
      assert.deepEqual(problems, [], name);
      assert.deepEqual(read, value, name);
    }
  }
});
