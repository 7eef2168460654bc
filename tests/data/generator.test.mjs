// The clean-up rules of the data build, on the flaws the vocabulary sources actually have.
import test from 'node:test';
import assert from 'node:assert/strict';
import { cleanHeadword, isHeadword, cleanPhonetic, arpabetToIpa } from '../../data/lib/text.mjs';
import { tagOf, displayLines, parseLevel8Line } from '../../data/lib/meanings.mjs';
import { speechText } from '../../data/lib/speech.mjs';
import { frames } from '../../data/lib/mp3.mjs';
import { compareHeadwords } from '../../data/lib/books-def.mjs';

test('headwords: trimmed, single-spaced, non-headword rows refused', () => {
  const rows = [
    ['Jacob   Marley ', 'Jacob Marley', true],
    ['in the 1860s', 'in the 1860s', true],
    ['2ussian', '2ussian', false],
    ['a. 灵巧的， 熟练的', 'a. 灵巧的， 熟练的', false],
    ['a.', 'a.', false],
    ['adj.', 'adj.', true],
    ['（be）strict with…', '（be）strict with…', true],
  ];
  for (const [raw, clean, ok] of rows) {
    assert.equal(cleanHeadword(raw), clean, raw);
    assert.equal(isHeadword(clean), ok, raw);
  }
});

test('book order: lower-cased code points, case pairs kept in merge order', () => {
  const words = ['may', 'Zoo', 'apple', 'May', 'ça'].sort(compareHeadwords);
  assert.deepEqual(words, ['apple', 'may', 'May', 'Zoo', 'ça']);
});

test('phonetics: wrappers and invisible characters go, stress and variants stay readable', () => {
  const rows = [
    ['/suːˈpɜːrb/', 'suːˈpɜːrb'],
    [',dɛzɪɡ\'neʃən', 'ˌdɛzɪɡ\'neʃən'],
    ['ɛnˈkwaɪri, ˈɛnkwəri', 'ɛnˈkwaɪri; ˈɛnkwəri'],
    ['ˈkændɪˌdet, -dɪt', 'ˈkændɪˌdet; -dɪt'],
    ['kɝ\u200bənt', 'kɝənt'],
    ['faɪˈnænʃəl;fəˈnæ-', 'faɪˈnænʃəl; fəˈnæ-'],
    ['英 [ˌsentrəlaɪ\'zeɪʃn] 美 [ˌsentrəlaɪ\'zeɪʃn]', '英 [ˌsentrəlaɪ\'zeɪʃn] 美 [ˌsentrəlaɪ\'zeɪʃn]'],
    ['[ˌridɪˈrɛkt,-daɪ-]', 'ˌridɪˈrɛkt; -daɪ-'],
    ["'hænd,əuvə(r)", "'hændˌəuvə(r)"],
    ['ˈædvəkeɪt；-et', 'ˈædvəkeɪt; -et'],
    // commas inside labels are the label's own; a stress mark parted from its syllable rejoins it
    ['sɚˈtɪfɪkɪt; (for v.,) sɚˈtɪfɪˌket', 'sɚˈtɪfɪkɪt; (for v.,) sɚˈtɪfɪˌket'],
    ["hæv; (also, as before 'to') hæf", "hæv; (also, as before 'to') hæf"],
    ['ˌɛvəˈluʃən; (occas.) ˌ ivəˈluʃən', 'ˌɛvəˈluʃən; (occas.) ˌivəˈluʃən'],
  ];
  for (const [raw, want] of rows) assert.equal(cleanPhonetic(raw), want, raw);
});

test('CMU transcriptions: stress mark before the syllable onset, none on one syllable', () => {
  assert.equal(arpabetToIpa('AH0 B Z AO1 R B'), 'əbˈzɔrb');
  assert.equal(arpabetToIpa('K AO1 N S T R AH0 K T'), 'ˈkɔnstrəkt');
  assert.equal(arpabetToIpa('IH2 N S T R AH0 K SH AH0 N'.replace('AH0 K', 'AH1 K')), 'ˌɪnˈstrʌkʃən');
  assert.equal(arpabetToIpa('K AE1 T'), 'kæt');
  assert.equal(arpabetToIpa('AA1 L B AO0 R G # place, danish'), 'ˈɑlbɔrɡ');
});

test('part-of-speech tags normalise to the display set', () => {
  const rows = [['n&v', 'n'], ['vt&vi', 'v'], ['a', 'adj'], ['ad', 'adv'], ['"n', 'n'], ['modal verb', 'modal'],
    ['v aux', 'aux'], ['interjection', 'int'], ['词性: v', 'v'], ['[复]n', 'n'], ['sth在缺少', null], [undefined, null]];
  for (const [raw, want] of rows) assert.equal(tagOf(raw), want, String(raw));
});

test('display lines: one per tag, two senses, repeats and bracket-only variants dropped', () => {
  const absorb = [
    { type: 'v', text: '吸收（液体、气体等）' }, { type: 'v', text: '吸收；使专心' },
    { type: 'vt', text: ' 吸收； 吸引…的注意' },
  ];
  assert.deepEqual(displayLines('absorb', absorb), ['v. 吸收（液体、气体等）；使专心']);
  // A "；" inside brackets stays inside its sense.
  assert.deepEqual(displayLines('free', [{ type: 'phr', text: '使……免受（影响；害等）；使……不含（有害物）' }]),
    ['phr. 使……免受（影响；害等）；使……不含（有害物）']);
  const many = ['n', 'v', 'adj', 'adv', 'prep', 'conj', 'pron'].map((t) => ({ type: t, text: `义${t}` }));
  assert.equal(displayLines('like', many).length, 6);
  // No tag anywhere: phrases get "phr", a word borrows the tag it has in another book.
  assert.deepEqual(displayLines('take place', [{ text: '举行；发生' }]), ['phr. 举行；发生']);
  assert.deepEqual(displayLines('lunch', [{ text: '午饭' }], 'n'), ['n. 午饭']);
  assert.deepEqual(displayLines('happy', [{ text: '高兴的' }]), ['adj. 高兴的']);
  assert.deepEqual(displayLines('a', [{ type: 'art', text: '一(个)；每一(个)' }]), ['art. 一（个）；每一（个）']);
  // Source slips: a transcription in place of a meaning, a tag's tail in the text.
  assert.deepEqual(displayLines('survey', [{ type: 'n', text: "[sə'veɪ]" }, { type: 'v', text: '调查' }]), ['v. 调查']);
  assert.deepEqual(displayLines('cry', [{ type: 'n', text: '&v.叫；喊' }]), ['n. 叫；喊']);
});

test('TEM-8 text rows split at their part-of-speech marks', () => {
  const row = parseLevel8Line('abate\t v. 减轻；减少；废除 n. (Abate)人名；(英、意、法、埃塞)阿巴特');
  assert.equal(row.word, 'abate');
  assert.deepEqual(row.meanings, [
    { type: 'v', text: '减轻；减少；废除' }, { type: 'n', text: '(Abate)人名；(英、意、法、埃塞)阿巴特' },
  ]);
});

test('speech text', () => {
  const rows = [
    ['(be) bound to (do)', 'be bound to do'],
    ['How about ⋯?', 'How about?'],
    ['Either…or ……', 'Either, or'],
    ['PE (= physical education)', 'P E'],
    ['（be）strict with…', 'be strict with'],
    ['turn right/left', 'turn right or left'],
    ['take sb.’s place', "take somebody's place"],
    ['help (sb) with sth', 'help somebody with something'],
    ['drive sb.mad', 'drive somebody mad'],
    ['movie theater (BrE theatre)', 'movie theater'],
    ['TV', 'T V'], ['FALSE', 'false'], ['OK', 'okay'], ['NASA', 'NASA'], ['us', 'us'],
    ['CatherineⅡ', 'Catherine two'],
    ['café', 'cafe'],
    ['a', 'A'],
  ];
  for (const [word, want] of rows) assert.equal(speechText(word), want, word);
});

test('MP3 frames are walked by their headers; "ID3" inside audio is just audio', () => {
  const frame = Buffer.alloc(108);
  frame.set([0xff, 0xf3, 0x38, 0xc4]); // MPEG-2 Layer III, no CRC, 24 kbit/s, 16 kHz, mono, original
  frame.write('ID3', 50, 'latin1');
  const two = Buffer.concat([frame, frame]);
  assert.equal(frames(two).length, 2);
  assert.equal(frames(two)[0].length, 108);
  assert.throws(() => frames(two.subarray(0, 150)), /runs past the end/);
  assert.throws(() => frames(Buffer.concat([Buffer.from('ID3\x03\0\0\0\0\0\0', 'latin1'), frame])), /no frame header/);
});
