'use strict';
// The two informational screens of the account tab: the user guide (a page in the content
// section) and the recording credits dialog, which tells where any word's sound comes from.

// ---- User guide ----

// Interface labels stand in 「」 exactly as the page shows them, so that a test can find each
// one in the page's own texts; English examples are bold and marked as English.
const GUIDE_SECTIONS = [
  ['选词与搜索', [
    '点书签图标即可收藏单词。在选词面板里，「全部」「书签」「释义标记」「Both」用来筛选列表，搜索只在所选的筛选里进行；' +
      '「Both」只含同时有书签和释义标记的词；每个词在每个筛选里只算一次，编号按当前词书的学习顺序排列。',
    '词书列表按学段排列，每本词书都会记住自己上次学到的位置。',
    '在学习页或搜索预览里，长按某个释义半秒即可把它标成浅绿色，再长按一次即可取消；释义标记只保存在本机，也不算作已记住的词。',
    '点学习页顶部的词书名可以切换词书；「顺序 · 切换」切换到乱序；「选词 / 搜索」可以按编号跳转，也可以搜索英文或中文；' +
      '点一个搜索结果会先显示它的释义和发音预览，再由你决定是否跳到那里。',
    '两种顺序下，「下一个」和「记住并继续」都会跳过所有记住过的词，到了末尾还会回头寻找漏下的词；列表里的浅绿色表示以前记住过；' +
      '要回看记住过的词，请用「上一个」或选词面板，要按遗忘曲线复习，请点「待复习」。',
    '词书取自公开的英语词汇数据集 <span lang="en">KyleBing/english-vocabulary</span> 的原始词表' +
      '（专八核心词表取自它的上游 <span lang="en">kajweb/dict</span>），同一本书里重复的词条按拼写合并。',
    '学习页的释义下方列出「例句」和「短语」，取自同一数据集的例句和词组，每个词最多 3 个例句和 5 个短语，' +
      '例句里的这个词（连同 <b lang="en">abandoned</b> 这样的变形）加粗显示；窗口较小时它们先折叠成几行，' +
      '点「展开全部」即可看全；搜索结果的预览里也会显示第一个例句。',
    '每个词性先列出一两个常用义项；平板横屏时，单词和释义左右并排，较长的释义在右栏里滚动，选词面板从右侧打开。',
  ]],
  ['发音与音节', [
    '点喇叭图标即可听发音，无需联网。「AI」表示美式合成语音；词库带有真人录音时，这些词标为「真人」。' +
      '本版的发音全部由离线语音合成生成，没有附带真人录音；每个词的发音来源可以在「账号」的「发音来源」里查看。' +
      '合成语音默认放慢播放，真人录音按原速播放；播放时再点一次，会在播完后再读一遍。',
    '点两个字母之间的分界处，会加上一条红色短斜线：例如 <b lang="en">adverb</b>，在 <b lang="en">d</b> 和 ' +
      '<b lang="en">v</b> 之间点一下，就成了 <b lang="en">ad/verb</b>；再点同一处即可擦除。音节线只保存在本机。',
  ]],
  ['记词与撤销', [
    '「上一个」「下一个」、预览、搜索和跳转都只移动位置；只有「记住并继续」会记下当前的词。到了最后一个词也能记下，位置会停在这个词上。',
    '误点了可以在 <b>8 秒</b>内用「撤销」收回；连续记了几个词时，可以从最近的一个起逐个撤销，只要每个词都还在各自的时限内。',
  ]],
  ['看学习记录', [
    '「今日已记」统计今天确认过的词：同一本书里的同一个词一天只算一次，两本书里都有的词在每本书里各算一次；' +
      '「本书累计已记」是这本书里记住过的词条数。',
    '点顶部的「记录」打开月历；有记录的日子显示为浅绿色，并标出当天记住的词数；用箭头切换月份。',
  ]],
  ['复习、备份与外观', [
    '记住的词从第二天起到期复习，之后的间隔由开源的 FSRS 记忆算法（<span lang="en">ts-fsrs</span>，MIT 许可，见 ts-fsrs-license.txt）' +
      '按你每次的回答排定，各本书的词一起按到期先后出现；学习页上的「待复习」显示到期的词数。' +
      '复习时先看单词、音标和发音，按空格键或「显示释义」再看释义，然后选「记得」（数字键 2 或右方向键）或「忘了」（数字键 1 或左方向键）：' +
      '记得的词间隔越来越长，忘了的词很快再复习，并在本次复习的最后再出现一次。「账号」里的「复习强度」决定复习时想记住的比例' +
      '（轻松 80%、适中 85%、标准 90%、严格 95%），越严格复习越频繁；这个选择只保存在本机。登录后，复习进度随账号在设备之间同步。',
    '听写：点「待复习」旁的「听写」听写到期的词，或点学习页上的「听写」从当前位置起听写本书的 20 个词。听到发音后输入拼写，按回车检查，' +
      '按上方向键或「重播」再听一遍。写错时会标出写错、漏写和多写的字母，再输入一遍才能继续，这个词在复习里记作「忘了」。' +
      '大小写不计，除非同一本书里两种写法都有（例如 <b lang="en">April</b> 和 <b lang="en">april</b>）；词组要连同空格一起输入。' +
      '听写结束后会列出写错的词和释义，可以马上再听写一遍。',
    '不登录也能保存进度：「账号」里的「导出学习记录」把当前的学习记录存成一个文件，「导入学习记录」把这样的文件并入当前记录，' +
      '合并前会先显示其中的日期、书签、释义标记和音节线的数目；不是学习记录的文件不会改动任何内容。' +
      '「导出已记单词 (CSV)」按日期列出记住的每个词，可以用电子表格打开。',
    '「外观」可以选择浅色或深色，也可以跟随系统的设置；这个选择只保存在本机。',
  ]],
  ['账号与同步', [
    '程序打开时会自动连接；登录同一个账号的设备会合并每日记录，词书位置也保持一致；还在撤销期内的新记录会先留在本机。' +
      '游客模式从「账号」进入；登录后，「恢复游客记录」可以把本机的游客记录、书签、释义标记和音节线并入账号。' +
      '词书列表始终按固定的学段顺序排列；复习进度也会同步，书签、释义标记和音节线只保存在当前设备上。',
    '在「账号管理」里可以分别打开手写笔和激光笔；回到学习页后，点铅笔图标即可开始书写。手写笔迹换词时保留，退出程序时清除；' +
      '激光笔迹在抬笔 3 秒后淡出。在「好友」里输入对方的用户名，对方接受请求后双方就能聊天，彼此只看到对方今天记住的词数；' +
      '聊天记录保存在服务器上，没有端到端加密。',
  ]],
  ['安装新版', [
    '本版从源代码构建：在源代码目录运行 <code lang="en">bash scripts/run</code>，它会先安装所需的软件包，再构建并启动程序 ' +
      '<code lang="en">build/lanjian</code>。取得新版后重新运行这条命令即可；再运行 ' +
      '<code lang="en">cmake --install build --prefix ~/.local</code>（或用 <code lang="en">sudo cmake --install build</code> ' +
      '装到系统目录），就能把 <code lang="en">lanjian</code> 装进桌面菜单。学习页上，左右方向键切换单词，空格键播放发音。',
  ]],
];

const GUIDE_MARKUP =
  '<main class="user-guide">' +
    '<div class="row guide-heading"><h1 tabindex="-1">使用说明</h1>' +
      '<button type="button" class="guide-link">返回账号</button></div>' +
    '<p class="guide-lead">打开「学习」即可离线背词。已内置 23 本词书和美式发音。</p>' +
    GUIDE_SECTIONS.map(([heading, paragraphs]) =>
      '<section><h2>' + heading + '</h2>' + paragraphs.map((p) => '<p>' + p + '</p>').join('') + '</section>').join('') +
  '</main>';

function showUserGuide() {
  tab(2);
  page.innerHTML = GUIDE_MARKUP;
  page.querySelector('.guide-link').addEventListener('click', backToAccount);
  // A screen reader starts at the title; the window stays at the top where tab() put it.
  page.querySelector('.guide-heading h1').focus({ preventScroll: true });
}

// Through the account tab's own button: accountView, or the tab's plain line in a build
// that does not carry the account views.
function backToAccount() {
  tabs[2].click();
}

// ---- Recording credits ----

// The dialog shows a record's fields in this order, which is not the stored order.
const CREDIT_FIELDS = ['artist', 'title', 'license', 'licenseUrl', 'source'];
const NOT_IN_BOOKS = '词书里没有这个拼写。';

// The open dialog's parts and the vocabulary it looks words up in; rebuilt at every opening.
const credits = { dialog: null, field: null, output: null, vocabulary: new Set() };

function headwordSet() {
  const words = new Set();
  for (const book of books) for (const entry of book) words.add(entry[0]);
  return words;
}

// The speakers named in the credits, each once: an artist is a name with a descriptor
// in parentheses, and the paragraph names the people only.
function creditedSpeakers() {
  const names = new Set();
  for (const word of Object.keys(humanAudioCredits)) {
    const name = String(humanAudioCredits[word]?.artist ?? '').replace(/\s*[(（].*$/, '').trim();
    if (name) names.add(name);
  }
  return Array.from(names);
}

function creditsSummary() {
  const speakers = creditedSpeakers();
  const recorded = speakers.length ? '录音来自 ' + speakers.join('和') + ' 的公开美式词库，已转为 MP3。' : '';
  return recorded + '缺少真人录音的词使用离线 AI 美式发音。';
}

function creditOf(word) {
  const record = ownValue(humanAudioCredits, word);
  if (record !== undefined) {
    return CREDIT_FIELDS.map((f) => String(record?.[f] ?? '')).filter((v) => v.trim() !== '').join('\n');
  }
  // The data build writes the line of the engine it used; the page never spells it out itself.
  if (credits.vocabulary.has(word)) return syntheticCredit;
  return word ? NOT_IN_BOOKS : '';
}

function showCredit() {
  credits.output.textContent = creditOf(credits.field.value.trim());
}

function closeCredits() {
  credits.dialog.close();
}

function removeClosedDialog(event) {
  event.target.remove();
}

function currentHeadword() {
  return books[state.book][state.pos[state.book]][0];
}

function showRecordingCredits() {
  const dialog = document.createElement('dialog');
  dialog.className = 'update-panel account';
  dialog.setAttribute('aria-label', '发音来源');
  dialog.innerHTML =
    '<div class="row"><strong>美式发音来源</strong><button type="button" class="credits-close">关闭</button></div>' +
    '<p class="credits-summary"></p>' +
    '<label for="credit-word">按单词查看发音来源</label>' +
    '<input type="search" id="credit-word" autocomplete="off" spellcheck="false">' +
    '<p class="recording-credit" role="status"></p>';
  dialog.querySelector('.credits-summary').textContent = creditsSummary();
  document.body.append(dialog);

  credits.dialog = dialog;
  credits.field = dialog.querySelector('#credit-word');
  credits.output = dialog.querySelector('.recording-credit');
  credits.vocabulary = headwordSet();
  credits.field.value = currentHeadword();
  showCredit();

  credits.field.addEventListener('input', showCredit);
  dialog.querySelector('.credits-close').addEventListener('click', closeCredits);
  dialog.addEventListener('close', removeClosedDialog);
  dialog.showModal();
}
