'use strict';
// Friends and chat between two users of the real service: the page on one side, the other
// side calling the service directly.

const test = require('node:test');
const assert = require('node:assert/strict');
const { useCloud, signIn } = require('./cloud.js');

const { env, cloud } = useCloud();
let names = 0;
const user = (stem) => cloud.register(stem + '.' + (++names));

async function call(account, apiPath, body) {
  const answer = await cloud.call(apiPath, body, account.token);
  if (answer.status !== 200) throw new Error(apiPath + ': ' + JSON.stringify(answer));
  return answer.body;
}
const itemWith = async (account, other) =>
  (await call(account, '/api/friends', {})).items.find((i) => i.name === other.name);
const invite = (from, to) => call(from, '/api/invite', { name: to.name });
async function befriend(a, b) {
  await invite(a, b);
  await call(b, '/api/respond', { id: (await itemWith(b, a)).id, action: 'accept' });
  return (await itemWith(a, b)).id;
}
async function sendMany(from, id, n, stem = 'm') {
  for (let k = 1; k <= n; k++) await call(from, '/api/send', { id, text: stem + k });
}

const accountTab = (page) => page.click('nav button:nth-child(3)');
const feedback = (page) => page.$eval('.feedback', (el) => el.textContent);
const rows = (page) => page.$$eval('#people .person', (list) => list.map((row) => ({
  name: row.querySelector('.open span:not(.avatar)').textContent,
  end: row.querySelector('.open > :last-child').textContent,
  open: !row.querySelector('.open').disabled,
  actions: [...row.querySelectorAll('[data-action]')].map((b) => b.textContent),
})));
const bubbles = (page) => page.$$eval('#messages .bubble', (l) => l.map((b) => b.firstChild.textContent));
// Requests of a path over a stretch of time, as the service logged them; a request already
// on its way when the stretch begins is let through first.
async function requestsDuring(page, apiPath, ms) {
  await page.waitForTimeout(500);
  const before = cloud.count(apiPath);
  await page.waitForTimeout(ms);
  return cloud.count(apiPath) - before;
}
// Waits for the view's poll to ask the service again.
async function pollsAgain(apiPath) {
  const before = cloud.count(apiPath);
  const until = Date.now() + 15000;
  while (cloud.count(apiPath) === before) {
    if (Date.now() > until) throw new Error('no ' + apiPath + ' poll');
    await new Promise((r) => setTimeout(r, 100));
  }
}

test('the badge counts what waits; the list offers each request its actions', async (t) => {
  const [me, pal, asker, refused, asked] = await Promise.all(['me', 'pal', 'asker', 'refused', 'asked'].map(user));
  const palId = await befriend(pal, me);
  await sendMany(pal, palId, 2);
  await invite(asker, me);
  await invite(me, asked);

  const page = await env.open();
  t.after(() => page.close());
  await signIn(page, me);
  await page.waitForFunction(() => document.querySelector('#friends span').textContent !== '好友');
  assert.equal(await page.textContent('#friends span'), '好友  ·  3');
  await invite(refused, me);

  await page.click('#friends');
  await page.waitForSelector('#people .person');
  const byName = Object.fromEntries((await rows(page)).map((r) => [r.name, r]));
  assert.deepEqual(byName[pal.name], { name: pal.name, end: '2', open: true, actions: [] });
  assert.deepEqual(byName[asker.name], { name: asker.name, end: '申请添加', open: false, actions: ['通过', '拒绝'] });
  assert.deepEqual(byName[asked.name], { name: asked.name, end: '待通过', open: false, actions: ['撤回'] });

  const row = (who) => page.locator('#people .person', { hasText: who.name });
  const cases = [
    { who: asker, action: '通过', after: (r) => assert.deepEqual([r.open, r.actions], [true, []]) },
    { who: refused, action: '拒绝', after: (r) => assert.equal(r, undefined) },
    { who: asked, action: '撤回', after: (r) => assert.equal(r, undefined) },
  ];
  for (const c of cases) {
    await row(c.who).getByRole('button', { name: c.action }).click();
    await page.waitForFunction((n) => ![...document.querySelectorAll('#people [data-action]')]
      .some((b) => b.closest('.person').textContent.includes(n)), c.who.name);
    c.after((await rows(page)).find((r) => r.name === c.who.name));
  }
  assert.equal((await itemWith(asker, me)).accepted, true);

  // The badge without anything waiting: read the pal's messages, then look again.
  await call(me, '/api/chat', { id: palId });
  await accountTab(page);
  await page.waitForTimeout(300);
  assert.equal(await page.textContent('#friends span'), '好友');
  assert.deepEqual(page.errors, []);
});

test('inviting by name; an empty list; the service\'s refusal shown', async (t) => {
  const [me, other] = await Promise.all([user('lonely'), user('target')]);
  const page = await env.open();
  t.after(() => page.close());
  await signIn(page, me);
  await page.click('#friends');
  await page.waitForSelector('#people .blank');
  assert.equal(await page.textContent('#people .blank'), '还没有好友');
  assert.equal(await page.getAttribute('#friend-name', 'maxlength'), '32');

  await page.fill('#friend-name', '  ' + other.name + ' ');
  await page.click('#invite button');
  await page.waitForSelector('#people .person');
  assert.equal(await feedback(page), '好友申请已发送');
  assert.equal(await page.inputValue('#friend-name'), '');
  assert.equal((await rows(page))[0].end, '待通过');

  const refusal = (await cloud.call('/api/invite', { name: 'nobody.here' }, me.token)).body.error;
  await page.fill('#friend-name', 'nobody.here');
  await page.click('#invite button');
  await page.waitForFunction((msg) => document.querySelector('.feedback').textContent === msg, refusal);
});

async function openChat(t, { messages = 0 } = {}) {
  const [me, pal] = await Promise.all([user('reader'), user('writer')]);
  const id = await befriend(pal, me);
  await sendMany(pal, id, messages);
  const page = await env.open();
  t.after(() => page.close());
  await signIn(page, me);
  await page.click('#friends');
  await page.locator('#people .person', { hasText: pal.name }).locator('.open').click();
  await page.waitForSelector('.hub.chat');
  if (messages) await page.waitForSelector('#messages .bubble');
  return { me, pal, id, page };
}

test('a long conversation loads older pages in place', async (t) => {
  const { page, pal, id } = await openChat(t, { messages: 60 });
  assert.equal(await page.textContent('.hub.chat h1'), pal.name);
  assert.match(await page.textContent('.chat-meta small'), /^今日已记 0 词$/);
  assert.deepEqual((await bubbles(page)).slice(0, 1), ['m11']);
  assert.equal((await bubbles(page)).length, 50);
  assert.equal(await page.isVisible('#older'), true);
  const thread = () => page.$eval('.thread', (el) => el.scrollHeight - el.clientHeight - el.scrollTop);
  assert.ok(await thread() < 1, 'the first page opens at its end');

  const top = () => page.$eval('#messages .bubble:nth-last-child(1)', (el) => el.getBoundingClientRect().top);
  await page.$eval('.thread', (el) => { el.scrollTop = 0; });
  const at = await page.$eval('#messages .bubble', (el) => el.getBoundingClientRect().top);
  await page.click('#older');
  await page.waitForFunction(() => document.querySelectorAll('#messages .bubble').length === 60);
  assert.equal((await bubbles(page))[0], 'm1');
  const m11 = await page.$$eval('#messages .bubble', (list) =>
    list.find((b) => b.firstChild.textContent === 'm11').getBoundingClientRect().top);
  assert.ok(Math.abs(m11 - at) < 2, 'the message that was on top stays where it was');
  assert.equal(await page.isVisible('#older'), false);

  // A reader scrolled up stays; a reader at the bottom follows.
  await page.$eval('.thread', (el) => { el.scrollTop = el.scrollHeight - el.clientHeight - 200; });
  const place = await page.$eval('.thread', (el) => el.scrollTop);
  await call(pal, '/api/send', { id, text: 'while away' });
  await page.waitForFunction(() => [...document.querySelectorAll('.bubble')].some((b) => b.textContent.startsWith('while away')));
  assert.equal(await page.$eval('.thread', (el) => el.scrollTop), place);
  await page.$eval('.thread', (el) => { el.scrollTop = el.scrollHeight; });
  await call(pal, '/api/send', { id, text: 'at the end' });
  await page.waitForFunction(() => [...document.querySelectorAll('.bubble')].some((b) => b.textContent.startsWith('at the end')));
  assert.ok(await thread() < 1);
  assert.ok(await top() > 0);
  assert.deepEqual(page.errors, []);
});

test('a page that does not reach back to the thread starts it again', async (t) => {
  const { page, pal, id } = await openChat(t, { messages: 3 });
  let release;
  const held = new Promise((r) => { release = r; });
  let hold = true;
  await page.route('**/api/chat', async (route) => {
    if (hold) { hold = false; await held; }
    await route.continue();
  });
  await page.waitForTimeout(3500);                     // the next poll is now held
  await sendMany(pal, id, 55, 'n');
  release();
  await page.waitForFunction(() => document.querySelector('#messages .bubble')?.textContent.startsWith('n6'));
  const shown = await bubbles(page);
  assert.equal(shown.length, 50);
  assert.deepEqual([shown[0], shown[49]], ['n6', 'n55']);
  assert.equal(await page.isVisible('#older'), true);
});

test('sending: blanks are not sent, a failure keeps the text, the field keeps the focus', async (t) => {
  const { page } = await openChat(t);
  const sent = cloud.count('/api/send');
  await page.fill('#message', '   ');
  await page.press('#message', 'Enter');
  await page.waitForTimeout(200);
  assert.equal(cloud.count('/api/send'), sent);

  await page.fill('#message', '你好 <b>friend</b>');
  await page.press('#message', 'Enter');
  await page.waitForSelector('.bubble.mine');
  assert.equal(await page.$eval('.bubble.mine', (b) => b.firstChild.textContent), '你好 <b>friend</b>');
  assert.match(await page.$eval('.bubble.mine small', (s) => s.textContent), /^\d{1,2}\/\d{1,2} \d{2}:\d{2}$/);
  assert.equal(await page.inputValue('#message'), '');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'message');

  await cloud.stop();
  t.after(() => cloud.child || cloud.start());
  await page.fill('#message', 'kept');
  await page.press('#message', 'Enter');
  await page.waitForFunction(() => !document.querySelector('#message').disabled &&
                                   document.querySelector('.feedback').textContent !== '');
  assert.equal(await feedback(page), '无法连接服务器，请检查 HTTPS 地址或网络');
  assert.equal(await page.inputValue('#message'), 'kept');
  assert.equal(await page.evaluate(() => [document.activeElement.id, document.activeElement.disabled].join()), 'message,false');
  await cloud.start();
});

test('polling pauses while the page is hidden and stops once the view is left', async (t) => {
  const { page } = await openChat(t);
  const setHidden = (hidden) => page.evaluate((h) => Object.defineProperty(document, 'visibilityState',
    { configurable: true, get: () => (h ? 'hidden' : 'visible') }), hidden);
  await pollsAgain('/api/chat');
  await setHidden(true);
  assert.equal(await requestsDuring(page, '/api/chat', 3300), 0);
  await setHidden(false);
  await pollsAgain('/api/chat');

  await page.click('#go-back');
  await page.waitForSelector('#people .person');
  await setHidden(true);
  assert.equal(await requestsDuring(page, '/api/friends', 6500), 0);
  await setHidden(false);
  await accountTab(page);
  await page.waitForTimeout(500);
  const chats = cloud.count('/api/chat');
  const lists = cloud.count('/api/friends');
  await page.waitForTimeout(6500);
  assert.deepEqual([cloud.count('/api/chat') - chats, cloud.count('/api/friends') - lists], [0, 0]);
});

test('unfriending asks first and returns to the list', async (t) => {
  const { page, me, pal } = await openChat(t);
  page.once('dialog', (d) => d.dismiss());
  await page.click('#delete-friend');
  await page.waitForTimeout(200);
  assert.ok(await page.$('.hub.chat'));
  assert.equal((await itemWith(me, pal)).accepted, true);

  page.once('dialog', (d) => {
    assert.equal(d.message(), '解除好友后无法继续聊天，服务器仍保留历史消息。确认解除？');
    d.accept();
  });
  await page.click('#delete-friend');
  await page.waitForSelector('#people .blank');
  assert.equal(await itemWith(me, pal), undefined);
});
