// The clean-up rules of the data build, on the flaws the vocabulary sources actually have.
import test from 'node:test';
import assert from 'node:assert/strict';
import { dictionary as cmu } from 'cmu-pronouncing-dictionary';
import { cleanHeadword, isHeadword, cleanPhonetic, arpabetToIpa, spelledToIpa } from '../../data/lib/text.mjs';
import { phrasePhonetic } from '../../data/lib/phrases.mjs';
import { compare, bookPhonemes } from '../../data/lib/misreads.mjs';
import { decide, spokenTexts } from '../../data/lib/overrides.mjs';
import { tagOf, displayLines, taggedRows, parseLevel8Line } from '../../data/lib/meanings.mjs';
import { speechText, spelledLetters } from '../../data/lib/speech.mjs';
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

test('phrase phonetics: the first variant of every word, stress kept per word, none when a word has none', () => {
  const books = new Map([
    ['at', 'æt; ət'], ['least', 'list'], ['carbon', "'kɑrbən"], ['dioxide', 'daɪˈɑksaɪd'],
    ['be', 'bi'], ['bound', 'baʊnd'], ['to', 'tə; tu'], ['do', 'du'], ['record', "(for v.) rɪˈkɔrd; (for n. adj.) ˈrɛkɚd"],
    ['somebody', "'sʌmbədi"], ['something', "'sʌmθɪŋ"], ['help', 'hɛlp'], ['with', 'wɪð'], ['how', 'haʊ'],
    ['about', "ə'baʊt"], ['teacher', "'titʃɚ"], ['desk', 'dɛsk'], ['cat', 'kæt'], ['boss', 'bɔs'], ['take', 'tek'],
    ['place', 'ples'], ['photo', 'ˈfoto'], ['on', 'ɑn'], ['or', 'ɔr'], ['upon', 'əˈpɑn'], ['centre', "英 ['sentə] 美 ['sɛntɚ]"],
  ]);
  const rows = [
    ['at least', 'æt list'],
    ['carbon dioxide', "'kɑrbən daɪˈɑksaɪd"],
    ['(be) bound to (do)', 'bi baʊnd tə du'],
    ['record it', ''], // "it" has no phonetic anywhere
    ['to record', 'tə rɪˈkɔrd'],
    ['help (sb) with sth.', "hɛlp 'sʌmbədi wɪð 'sʌmθɪŋ"],
    ['How about ⋯?', "haʊ ə'baʊt"],
    ["teacher's desk", "'titʃɚz dɛsk"],
    ["cat's boss's", 'kæts bɔsɪz'],
    ['take sb.’s place', "tek 'sʌmbədiz ples"],
    ['photo (= photograph) on/upon', 'ˈfoto ɑn ɔr əˈpɑn'],
    ['at centre', "æt 'sɛntɚ"],
  ];
  for (const [phrase, want] of rows) assert.equal(phrasePhonetic(phrase, (w) => books.get(w)).phonetic, want, phrase);
  assert.deepEqual(phrasePhonetic('record it', (w) => books.get(w)).missing, ['it']);
});

test('misread check: notation and the British code are no misreading, another stress or sound is', () => {
  const rows = [
    // [book, voice's phonemes, flagged, main stress elsewhere]
    ["'lɪtl", 'lˈɪtəl', false, false], // syllabic l
    ['bɝd', 'bˈɜːd', false, false], // r-less British vowel
    ['tun', 'tjˈuːn', false, false], // British yod
    ['bæθ', 'bˈaθ', false, false], // British code's a for æ
    ['ˈhoʊm', 'hˈəʊm', false, false],
    ["'rikən'dɪʃən", 'ɹˌiːkəndˈɪʃən', false, false], // every stress marked main
    ["(for v.) rɪˈkɔrd; (for n. adj.) ˈrɛkɚd", 'ɹɪkˈɔːd', false, false], // the first variant, label dropped
    ["'nju:ɡətəri", 'njˈuːɡətəɹi', false, false], // ASCII length mark
    ["kən'dʌkt", 'kˈɒndʌkt', true, true], // the noun said for the verb the book shows
    ['ˌpæˈseɪ', 'pˈas', true, true],
    ['kloz', 'klˈəʊs', true, false],
    ["'ɛnɪ'wʌn", 'ˈɛnɪwˌɒn', true, false],
    ["'tʃɛlɪst", 'sˈɛlɪst', true, false],
    ["aɪ'diə", 'aɪdˈɪə', false, false], // the British code's ɪə for i and a schwa
    ["'mɪljən", 'mˈɪliən', false, false], // its unstressed i for a yod
    ["ɪn'kwaɪr", 'ɪŋkwˈaɪə', false, false], // n said ŋ before k
    ["'sɑljəbl", 'sˈɒljuːbəl', false, false], // an unstressed juː is reduced
    ['ˈsevrəl', 'sˈɛvɹəl', false, false], // a lone e whose notation does not tell which vowel it is
    ["ɪn'vɛstɪɡetɪv", 'ɪnvˈɛstɪɡətˌɪv', true, false], // ... but with ɛ beside it, e is KK's eɪ
    ['də:θ', 'dˈɜːθ', false, false], // the older British long schwa
  ];
  for (const [book, voice, flagged, stress] of rows) {
    const r = compare(book, voice);
    assert.deepEqual([r.flagged, r.stress], [flagged, stress], `${book} / ${voice}`);
  }
});

test('the book in the voice\'s code: only what the comparator flags changes, and it then agrees', () => {
  const rows = [
    // [book, voice's phonemes, override]
    ["kən'dʌkt", 'kˈɒndʌkt', 'kəndˈʌkt'], // the book's stress, on the vowel as the voice's code puts it
    ['kloz', 'klˈəʊs', 'klˈəʊz'], // one sound; the British əʊ stays
    ["(for v.) rɪˈkɔrd; (for n. adj.) ˈrɛkɚd", 'ɹˈɛkɔːd', 'ɹɪkˈɔːd'], // the first variant
    ['ˌpæˈseɪ', 'pˈas', 'pˌasˈeɪ'], // a syllable the voice drops
    ["æm'pɪr", 'ˈampeə', 'ampˈɪə'], // a vowel before r in the code's r-less form
    ["'tunɪk", 'tjˈuːnɒk', 'tjˈuːnɪk'], // the yod the comparison does not hear is kept
  ];
  for (const [book, voice, want] of rows) {
    assert.equal(bookPhonemes(book, voice), want, book);
    assert.equal(compare(book, want).flagged, false, book);
  }
  assert.equal(bookPhonemes("'lɪtl", 'lˈɪtəl'), null);
});

test('overrides: which flagged words are spoken from the book, and the text of every clip', async () => {
  const symbols = new Set([...'abdeiklmnpstuvwzæɑɒɔəɛɜɪʊʌʃʒθðŋɐɡɹˈˌː']);
  // Kinds of disagreement: the heteronyms' stress and voicing are followed, other sounds not.
  for (const [word, book, voice, kind, phonemes] of [['conduct', "kən'dʌkt", 'kˈɒndʌkt', 'stress', 'kəndˈʌkt'],
    ['close', 'kloz', 'klˈəʊs', 'voicing', 'klˈəʊz'], ['anyone', "'ɛnɪ'wʌn", 'ˈɛnɪwˌɒn', 'sounds', null]]) {
    const d = decide(word, book, voice, { symbols });
    assert.deepEqual([d.kind, d.phonemes], [kind, phonemes], word);
  }
  // The phonetic of another form of the word ("approaching" with approach's) is not said.
  const stem = decide('approaching', "ə'protʃ", 'ɐpɹˈəʊtʃɪŋ', { symbols });
  assert.deepEqual([stem.kind, stem.phonemes, stem.reason], ['fewer', null, 'fewer']);
  // Neither is a symbol the voice was not trained on, a word's weak form, or a word reviewed.
  for (const [word, book, voice, reason] of [['ethics', '‘ɛθɪks', 'ˈɛθɪks', 'symbol'], ['for', 'fɚ; strong form fɔr', 'fɔː', 'weak form'],
    ['it', 'aɪ ti', 'ɪt', 'reviewed']]) {
    assert.deepEqual([decide(word, book, voice, { symbols }).phonemes, decide(word, book, voice, { symbols }).reason], [null, reason], word);
  }

  const e = (w, p) => [w, p, []];
  const books = [
    [e('a', 'ə; e'), e('apple', "'æpl"), e('conduct', "kən'dʌkt"), e('present', "'prɛznt")],
    [e('Conduct', "kən'dʌkt"), e('present', "prɪˈzɛnt; (for n.)ˈprɛznt")],
    [e('present', "'prɛznt")],
  ];
  const said = { apple: 'ˈapəl', conduct: 'kˈɒndʌkt', present: 'pɹˈɛzənt' };
  const asked = [];
  const phonemize = async (texts) => { asked.push(...texts); return texts.map((t) => said[t]); };
  const { textOf, decisions } = await spokenTexts(['a', 'apple', 'conduct', 'Conduct', 'present'], books, phonemize, { symbols });
  assert.deepEqual(Object.fromEntries(textOf), {
    a: 'A', apple: 'apple', conduct: '[[kəndˈʌkt]]', Conduct: 'Conduct',
    present: 'present', // two books show the noun, one the verb: the noun, as the voice says it
  });
  assert.deepEqual(asked.sort(), ['apple', 'conduct', 'present']); // "a" is said as its letter, "Conduct" not judged
  assert.equal(decisions.get('present').flagged, false);
  // Without the books nothing is overridden.
  assert.equal((await spokenTexts(['conduct'], null, phonemize)).textOf.get('conduct'), 'conduct');
});

test('CMU transcriptions: stress mark before the syllable onset, none on one syllable', () => {
  assert.equal(arpabetToIpa('AH0 B Z AO1 R B'), 'əbˈzɔrb');
  assert.equal(arpabetToIpa('K AO1 N S T R AH0 K T'), 'ˈkɔnstrəkt');
  assert.equal(arpabetToIpa('IH2 N S T R AH0 K SH AH0 N'.replace('AH0 K', 'AH1 K')), 'ˌɪnˈstrʌkʃən');
  assert.equal(arpabetToIpa('K AE1 T'), 'kæt');
  assert.equal(arpabetToIpa('AA1 L B AO0 R G # place, danish'), 'ˈɑlbɔrɡ');
});

test('all-caps headwords the clip spells are transcribed letter by letter, never as the lower-case word', () => {
  const rows = [
    ['US', 'ˌjuˈɛs'], ['IT', 'ˌaɪˈti'], ['VAT', 'ˌviˌeɪˈti'], ['ANC', 'ˌeɪˌɛnˈsi'], ['HRH', 'ˌeɪtʃˌɑrˈeɪtʃ'],
    ['WWF', 'ˌdʌbəljuˌdʌbəljuˈɛf'], ['CDs', 'ˌsiˈdiz'], ['A.M.', 'ˌeɪˈɛm'],
    // read as words, or not all capitals: no spelling
    ['OK', null], ['NASA', null], ['D/A', null], ['us', null], ['Ms.', null], ['T-shirt', null],
  ];
  for (const [word, want] of rows) {
    const spelled = spelledLetters(word);
    const ipa = spelled && spelledToIpa(spelled.letters.map((c) => cmu[c.toLowerCase() + '.']), spelled.plural);
    assert.equal(ipa, want, word);
  }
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
  assert.deepEqual(displayLines('a', [{ type: 'art', text: '一(个)；每一(个)' }]), ['art. 一（个）；每一（个）']);
});

// Rows as the sources write them (type, text) and the display lines they must give.
const row = (type, text) => ({ type, text });
test('display lines: source debris, tags inside the text and stray brackets', () => {
  const rows = [
    // a transcription, a lone tag, a slash or an English word where the meaning should be
    ['survey', [row('n', "[sə'veɪ]"), row('v', '调查')], ['v. 调查']],
    ['semiconductor', [row('n', 'n.'), row('n', '半导体')], ['n. 半导体']],
    ['do', [row('aux', 'v'), row('v', '做，干，办')], ['v. 做；干']],
    ['nonetheless', [row('adv', '尽管如此，但是'), row('conj', '/')], ['adv. 尽管如此；但是']],
    ['waterside', [row('n', 'n&'), row('adj', '水边(的),湖畔(的)')], ['adj. 水边（的）；湖畔（的）']],
    ['slue', [row('v', '=slew, 旋转')], ['v. 旋转']],
    ['million', [row('number', '1,000,000 百万')], ['num. 百万']],
    ['nosedive', [row('v', '-dived, -diving （飞机）俯冲，急降')], ['v. （飞机）俯冲；急降']],
    ['adult', [row('n', '成年人，成人 <')], ['n. 成年人；成人']],
    // a quote the source left at the end of its text, alone or after a blank
    ['deplore', [row('"vt', '哀悼, 非难"')], ['v. 哀悼；非难']],
    ['disdain', [row('vt&n', '蔑视, 轻视 "')], ['v. 蔑视；轻视']],
    ['suspect', [row('adj', '可疑的"')], ['adj. 可疑的']],
    // the rest of a combined tag, a note or the start of the meaning in the type field
    ['cry', [row('n', '&v.叫；喊')], ['n. 叫；喊']],
    ['glance', [row('n', '/v一瞥，匆匆一看')], ['n. 一瞥；匆匆一看']],
    ['okay', [row('(缩作OK)a&ad', '对，好')], ['adj. 对；好']],
    ['incommodious', [row('a不便的, 偏促的,', '狭窄的')], ['adj. 不便的；偏促的']],
    ['tribespeople', [row('[复]n', '部落(或宗族等)成员')], ['n. 部落（或宗族等）成员']],
    // a phrase cut into rows at its spaces and its "…": only its Chinese halves rejoined
    ['accountable', [row('adj', 'for'), row('对', '应付责任')], ['adj. 对…应付责任']],
    ['consolidate', [row('v', '巩固;'), row('加强；把', '合为一体')], ['v. 巩固；加强']],
    ['be', [row('auxiliary verb', 'at'), row('auxiliary verb', 'odds'), row('sb与', '有争执')], []],
    // a tag at the start of the text names the line; one after Chinese text starts a line of its own
    ['be', [row('aux', 'v&vi是，在，做')], ['v. 是；在']],
    ['may', [row('v', 'aux可能；可以，祝')], ['aux. 可能；可以']],
    ['concrete', [row('adj', '具体的,实质性的n.混凝土v.用混凝土修筑')], ['adj. 具体的；实质性的', 'n. 混凝土', 'v. 用混凝土修筑']],
    ['snap', [row('v', '喀嚓折断,拍快照 n吧嗒声')], ['v. 喀嚓折断；拍快照', 'n. 吧嗒声']],
    ['astronomy', [row('n', 'n．天文学')], ['n. 天文学']],
    ['brochure', [row('n', '说明书;(常pl.)规格')], ['n. 说明书；（常pl.）规格']],
    ['kiosk', [{ text: 'abstract:. 【网络】自助服务终端；一体机' }], ['n. 【网络】自助服务终端；一体机']],
    // brackets: an English definition cut at its start goes with its closing bracket; an opener the
    // source left open is closed round one character of a word, else dropped with what follows
    ['bray', [row('v', ' 大声而刺耳地发出 loudly and harshly)')], ['v. 大声而刺耳地发出']],
    ['overdraw', [row('v', ' 透支 for more than the balance； make an overgraft)； 夸大(to exaggerate)')], ['v. 透支；夸大（to exaggerate）']],
    ['apropos', [row('adj&adv', ' 适当的)； 有关(with reference to； regarding)')], ['adj. 适当的；有关（with reference to; regarding）']],
    ['criteria', [row('n', ')(评判的)标准')], ['n. （评判的）标准']],
    ['March', [row('n', '三月(略作'), row('Mar', ')')], ['n. 三月']],
    ['horizon', [row('n', '地平(线'), row('n', '地平线；')], ['n. 地平（线）；地平线']],
    ['take', [row('v', ' [took-taken] 带， 服（药')], ['v. [took-taken] 带；服（药）']],
    ['screen', [row('v', ' 掩蔽， 放映， 播放（电视')], ['v. 掩蔽；放映']],
    ['screen', [row('v', '播放（电视')], ['v. 播放']],
  ];
  for (const [word, meanings, want] of rows) assert.deepEqual(displayLines(word, meanings), want, `${word} ${JSON.stringify(meanings)}`);
});

test('display lines: name readings only when the entry has nothing else', () => {
  const rows = [
    ['adore', [row('v', '崇拜，爱慕'), row('n', '(Adore)人名；(法)阿多尔')], ['v. 崇拜；爱慕']],
    ['tom', [row('n', '雄性动物（尤指雄猫）；汤姆（人名）')], ['n. 雄性动物（尤指雄猫）']],
    ['smith', [row('n', '史密斯（男子姓氏）'), row('n', '铁匠')], ['n. 铁匠']],
    ['brown', [row('n', '棕色(的),人名')], ['n. 棕色（的）']],
    ['Julie', [{ text: '朱莉（女名）' }], ['n. 朱莉（女名）']],
    ['Be', [row('n', '(Be)人名；(缅)拜；(日)部(姓)')], ['n. （Be）人名；（缅）拜']],
    // a city is no name reading
    ['Atlanta', [row('n', '亚特兰大（女名；城市名）')], ['n. 亚特兰大（女名；城市名）']],
  ];
  for (const [word, meanings, want] of rows) assert.deepEqual(displayLines(word, meanings), want, word);
});

test('display lines: a row without a tag borrows the one that fits its sense', () => {
  // The same headword's tagged rows in all books.
  const elsewhere = (...rows) => taggedRows(rows.map(([type, text]) => row(type, text)));
  const rows = [
    // the line of another book that shares the sense lends its tag, not the headword's first line
    ['cook', '厨师', elsewhere(['v', '烹调，煮'], ['n', '厨师，厨子']), 'n'],
    ['spring', '春天', elsewhere(['v', '跳，跃'], ['n', '跳跃；泉'], ['n', '春天；弹簧；泉水']), 'n'],
    ['long', '长的', elsewhere(['v', '渴望'], ['adj', '长的；过长的']), 'adj'],
    ['light', '电灯', elsewhere(['adj', '轻的，少量的'], ['n', '光；电灯']), 'n'],
    // else the gloss: 的, 地, a number
    ['happy', '高兴的', [], 'adj'],
    ['quickly', '快速地', elsewhere(['adj', '快的']), 'adv'],
    ['twenty', '二十', [], 'num'],
    ['thirty', '三十', elsewhere(['n', '三十年代'], ['num', '三十'], ['adj', '三十个的']), 'num'],
    // a phrase borrows only a noun's tag, else it is a phrase
    ['living room', '客厅', elsewhere(['n', '客厅；起居室']), 'n'],
    ['even though', '虽然；即使', elsewhere(['v', '（等于even if） 即使，虽然']), 'phr'],
    ['take place', '举行；发生', [], 'phr'],
    // the form of the headword comes first
    ['Hong Kong', '香港', elsewhere(['n', '香港']), 'propn'],
    ['UK', '英国', elsewhere(['n', '英国']), 'abbr'],
    // else the headword's first tag, else a noun
    ['slow', '慢', elsewhere(['adj', '慢的；迟缓的'], ['v', '减速']), 'adj'],
    ['table', '桌子', [], 'n'],
  ];
  for (const [word, text, others, tag] of rows) {
    assert.equal(displayLines(word, [{ text }], others)[0].split('. ')[0], tag, `${word} ${text}`);
  }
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
    ['rock ’n’ roll', "rock 'n' roll"],
    ['go into detail(s)', 'go into details'],
    ['call(sb)back', 'call somebody back'],
    ['quite a lot(of…)', 'quite a lot of'],
    ['Martin Luther King Jr.', 'Martin Luther King junior'], ['Ms.', 'miz'], ['IELTS', 'eye-elts'],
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
