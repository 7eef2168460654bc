'use strict';
// Example sentences and phrases under the meanings of the study page, and the first sentence in
// the picker's preview. The host answers "examples?word=" with one headword's record
// ({ sentences: [[English, Chinese]...], phrases: [[English, Chinese]...] }) or 404 when it has
// none; only the shown word's record is loaded, so the first word is drawn before any of them.

const examples = {
  records: new Map(), // headword -> record, or null for a word without examples; recent words only
  keep: 40,           // records kept, so that a redraw of a recent word shows its block at once
};

// The record of a headword, or null: from the recent ones, else asked of the host. A failed
// request counts as none and is not remembered.
function loadExamples(word) {
  if (examples.records.has(word)) return Promise.resolve(examples.records.get(word));
  return fetch('examples?word=' + encodeURIComponent(word))
    .then((r) => (r.ok ? r.json() : r.status === 404 ? null : Promise.reject(new Error(String(r.status)))))
    .then((record) => {
      examples.records.set(word, record);
      if (examples.records.size > examples.keep) examples.records.delete(examples.records.keys().next().value);
      return record;
    }, () => null);
}

const escapeRegExp = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// The spellings of a headword found in running text: the word itself and its regular inflections
// (abandon: abandons, abandoned, abandoning; make: making; stop: stopped; study: studies; cheap:
// cheaper, cheaply), any letter case. Words of one or two letters are only found as they are ("a"
// is not "as"). For a phrase only its first word is inflected ("give up", "gives up").
function exampleForms(headword) {
  const words = headword.trim().split(/\s+/);
  const first = words[0].toLowerCase();
  const rest = words.slice(1).map(escapeRegExp).join('\\s+');
  const forms = [escapeRegExp(first) + "(?:['’]s)?"];
  if (/^[a-z]+$/.test(first) && first.length > 2) {
    const endings = ['s', 'ed', 'ing'];
    if (/(?:s|x|z|ch|sh|o)$/.test(first)) endings.push('es');
    if (first.endsWith('e')) endings.push('d', 'r', 'st');
    if (first.length > 3) endings.push('er', 'est', 'ly');
    forms.push(first + '(?:' + endings.join('|') + ')');
    if (first.endsWith('e')) forms.push(first.slice(0, -1) + 'ing');
    if (/[^aeiou]y$/.test(first)) forms.push(first.slice(0, -1) + 'i(?:es|ed|er|est|ly)');
    if (/[^aeiou][aeiou][bdfgklmnprtvz]$/.test(first)) forms.push(first + first.slice(-1) + '(?:ing|ed|er|est)');
  }
  const head = '(?:' + forms.join('|') + ')';
  return new RegExp('(^|[^A-Za-z])(' + head + (rest ? '\\s+' + rest : '') + ')(?![A-Za-z])', 'gi');
}

// The text as markup, every occurrence of the headword's forms in bold; all of it escaped.
function emphasise(text, forms) {
  let out = '';
  let at = 0;
  forms.lastIndex = 0;
  for (let m = forms.exec(text); m; m = forms.exec(text)) {
    const start = m.index + m[1].length;
    out += esc(text.slice(at, start)) + '<b>' + esc(m[2]) + '</b>';
    at = start + m[2].length;
    if (m[0].length === 0) forms.lastIndex++;
  }
  return out + esc(text.slice(at));
}

function sentenceMarkup([en, zh], forms) {
  return '<li><p lang="en">' + emphasise(en, forms) + '</p><p class="example-zh">' + esc(zh) + '</p></li>';
}

// The block under the meanings: a heading and a list for each kind the record has, none for a
// kind it lacks. In small windows (tablet.css) it is folded to two lines, with the toggle beside
// the first heading.
function examplesMarkup(record, headword) {
  const forms = exampleForms(headword);
  let body = '';
  if (record.sentences) {
    body += '<h3>例句</h3><ul class="example-sentences">' +
      record.sentences.map((s) => sentenceMarkup(s, forms)).join('') + '</ul>';
  }
  if (record.phrases) {
    body += '<h3>短语</h3><ul class="example-phrases">' + record.phrases.map(([en, zh]) =>
      '<li><span lang="en">' + emphasise(en, forms) + '</span> — ' + esc(zh) + '</li>').join('') + '</ul>';
  }
  return '<button type="button" class="examples-toggle" aria-expanded="false">展开全部</button>' +
    '<div class="examples-body">' + body + '</div>';
}

function toggleExamples(e) {
  const button = e.currentTarget;
  const open = button.getAttribute('aria-expanded') !== 'true';
  button.setAttribute('aria-expanded', String(open));
  button.textContent = open ? '收起' : '展开全部';
  button.closest('.study-examples').classList.toggle('open', open);
}

// Fills the study page's block for the headword once its record is there, unless the page has
// been redrawn meanwhile; a word without examples leaves the block hidden and empty.
function showExamples(block, headword) {
  loadExamples(headword).then((record) => {
    if (!record || !block.isConnected) return;
    block.innerHTML = examplesMarkup(record, headword);
    block.querySelector('.examples-toggle').addEventListener('click', toggleExamples);
    block.hidden = false;
  });
}

// The picker's preview: the first sentence, under the meanings.
function showPreviewExample(box, headword) {
  loadExamples(headword).then((record) => {
    if (!record || !record.sentences || !box.isConnected) return;
    box.innerHTML = sentenceMarkup(record.sentences[0], exampleForms(headword)).replace(/^<li>|<\/li>$/g, '');
    box.hidden = false;
  });
}
