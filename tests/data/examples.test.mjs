// The clean-up rules of the examples build, on the flaws the sentence sources actually have, and
// the merge of a headword's rows.
import test from 'node:test';
import assert from 'node:assert/strict';
import { CAPS, cleanEnglish, cleanChinese, cleanRow, exampleRecord, packRecords } from '../../data/lib/examples.mjs';

test('English text: blanks, full-width punctuation, spaces before closing marks, stray quotes', () => {
  const rows = [
    ['a library book ', 'a library book'],
    ['He was found guilty of bribery and corruption (=  bribery and dishonest behaviour  ) .',
      'He was found guilty of bribery and corruption (= bribery and dishonest behaviour).'],
    ['That carpenter wanted to become a lawyer， but he was advised to stick to his last.',
      'That carpenter wanted to become a lawyer, but he was advised to stick to his last.'],
    ['Tip：If you’re planning a long session, break it up.', 'Tip: If you’re planning a long session, break it up.'],
    ['Exhibition\u00a0(Ningbo\u00a0Feiyang)\u200b is here.', 'Exhibition (Ningbo Feiyang) is here.'],
    // an unpaired quote inside the text is left: only one at either end is plainly cut debris
    ['I knew it was carbon monoxide," he told the Herald.', 'I knew it was carbon monoxide," he told the Herald.'],
    ['"It was school," she said.', '"It was school," she said.'],
    ['"Simply being on medication could not help," she stressed. "And this set me free.',
      'Simply being on medication could not help," she stressed. "And this set me free.'],
    ['Co. , Ltd. is listed', 'Co., Ltd. is listed'],
    ['the like<sup>1</sup> form', 'the like1 form'],
  ];
  for (const [raw, want] of rows) assert.equal(cleanEnglish(raw), want, raw);
});

test('Chinese text: blanks between Chinese, full-width punctuation after Chinese, debris lines', () => {
  const rows = [
    [' 我和我的朋友参加体育运动如打网球,羽毛球和游泳.', '我和我的朋友参加体育运动如打网球，羽毛球和游泳。'],
    ['目前有几家贷款机构贷款 利率非常优惠。', '目前有几家贷款机构贷款利率非常优惠。'],
    ['要在相应的 XML 中定位这两个区域', '要在相应的 XML 中定位这两个区域'],
    ['冷轧， 冷轧辊', '冷轧，冷轧辊'],
    ['vt. 滚动卷页；滚过去', 'vt. 滚动卷页；滚过去'],
    ['...盟军指挥官战术上的无能。', '……盟军指挥官战术上的无能。'],
    ['会导致作家的毁灭。\n???', '会导致作家的毁灭。'],
    ['网上书店能以低于零售店\u200930%\u2009的价格销售。', '网上书店能以低于零售店 30% 的价格销售。'],
    ['制作成本上升了15%.', '制作成本上升了15%.'],
    ['他3.2万人', '他3.2万人'],
  ];
  for (const [raw, want] of rows) assert.equal(cleanChinese(raw), want, raw);
});

test('broken rows are dropped with their reason; markup-like text is kept as text', () => {
  const rows = [
    [['', '白葡萄酒一般配鱼。'], 'no English'],
    [['to verge on chaos', ''], 'no Chinese'],
    [['accordingly as', '＝according as'], 'no Chinese'],
    [['good cheap', '[古语]'], 'only a label'],
    [['This coat was dirt cheap (= very cheap – an informal expression 非正式用语 ) .', '这件外套超便宜。'],
      'Chinese in the English text'],
    [[null, '无'], 'not text'],
  ];
  for (const [[en, zh], reason] of rows) assert.equal(cleanRow(en, zh).drop, reason, String(en));
  assert.deepEqual(cleanRow('evening primrose', '月见草；<美>夜来香').row, ['evening primrose', '月见草；<美>夜来香']);
});

test('a headword\'s record: first translation of a repeated English text wins, then the caps', () => {
  const sentences = [
    ['We have a problem.', ''], // broken: the later copy with a translation is kept
    ['We have a problem.', '我们遇到了一个麻烦。'],
    ['we have a  problem', '我们有个问题。'], // same text by case, spacing and final stop
    ['There was a hole in the fence.', '篱笆上有一个洞。'],
    ['Suddenly they heard a loud bang.', '他们突然听到砰的一声巨响。'],
    ['A fourth one.', '第四句。'],
  ];
  const phrases = Array.from({ length: 8 }, (_, k) => [`phrase ${k}`, `短语${k}`]);
  const { record, dropped, repeated } = exampleRecord({ sentences, phrases });
  assert.deepEqual(record.sentences, [
    ['We have a problem.', '我们遇到了一个麻烦。'],
    ['There was a hole in the fence.', '篱笆上有一个洞。'],
    ['Suddenly they heard a loud bang.', '他们突然听到砰的一声巨响。'],
  ]);
  assert.equal(record.sentences.length, CAPS.sentences);
  assert.deepEqual(record.phrases.map(([en]) => en), ['phrase 0', 'phrase 1', 'phrase 2', 'phrase 3', 'phrase 4']);
  assert.equal(dropped.length, 1);
  assert.equal(repeated, 1);
  // Nothing usable: no record at all, so the headword gets no index entry.
  assert.equal(exampleRecord({ sentences: [['x', '']], phrases: [] }).record, null);
  assert.deepEqual(Object.keys(exampleRecord({ sentences: [], phrases: [['give up', '放弃']] }).record), ['phrases']);
});

test('the pack: records back to back, the index points at each one\'s bytes', () => {
  const records = [['April', { sentences: [['In April.', '四月。']] }], ['zoom in on', { phrases: [['zoom in', '放大']] }]];
  const { pack, index } = packRecords(records);
  assert.deepEqual(Object.keys(index), ['April', 'zoom in on']);
  assert.equal(index.April[0], 0);
  assert.equal(index['zoom in on'][0], index.April[1]);
  assert.equal(pack.length, index.April[1] + index['zoom in on'][1]);
  for (const [word, record] of records) {
    const [offset, length] = index[word];
    assert.deepEqual(JSON.parse(pack.subarray(offset, offset + length).toString('utf8')), record);
  }
});

test('the member check refuses a pack whose index or records are broken', async () => {
  const fs = await import('node:fs');
  const os = await import('node:os');
  const path = await import('node:path');
  const { spawnSync } = await import('node:child_process');
  const { dataScript } = await import('../../data/lib/script.mjs');
  const good = { April: { sentences: [['In April.', '四月。']] }, 'zoom in on': { phrases: [['zoom in on it', '放大']] } };
  const cases = [
    ['shipped as built', (p) => p, null],
    ['a record past the end', ({ pack, index }) => ({ pack: pack.subarray(0, pack.length - 3), index }), /past the end/],
    ['a record that does not parse', ({ pack, index }) => ({ pack: Buffer.concat([pack.subarray(0, 1), Buffer.from('x'), pack.subarray(2)]), index }), /examples of "April"/],
    ['a key that is no headword', ({ pack, index }) => ({ pack, index: { Aprill: index.April, 'zoom in on': index['zoom in on'] } }), /"Aprill" is no headword/],
    ['a gap between records', ({ pack, index }) => ({ pack: Buffer.concat([pack, Buffer.from(' ')]), index }), /the index covers/],
    ['a record without Chinese', () => packRecords([['April', { sentences: [['In April.', 'April']] }]]), /Chinese/],
  ];
  for (const [name, corrupt, fault] of cases) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lanjian-examples-'));
    try {
      const { pack, index } = corrupt(packRecords(Object.entries(good)));
      fs.writeFileSync(path.join(dir, 'examples.pack'), pack);
      fs.writeFileSync(path.join(dir, 'examples-index.json'), JSON.stringify(index));
      fs.writeFileSync(path.join(dir, 'examples-source.txt'), 'from english-vocabulary\n');
      fs.writeFileSync(path.join(dir, 'words.js'), dataScript(['books', [[['April', '', ['n. 四月']], ['zoom in on', '', ['phr. 放大']]]]]));
      const run = spawnSync(process.execPath, [new URL('./check-examples.mjs', import.meta.url).pathname, dir], { encoding: 'utf8' });
      if (!fault) assert.equal(run.status, 0, name + ': ' + run.stderr);
      else {
        assert.equal(run.status, 1, name);
        assert.match(run.stderr, fault, name);
      }
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  }
});
