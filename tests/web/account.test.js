'use strict';
// Accounts on the page against the real cloud service: the connection probe, the sign-in and
// registration form, the hubs, guest mode, logout and the administrator's user list.

const test = require('node:test');
const assert = require('node:assert/strict');
const { useCloud, signIn } = require('./cloud.js');

const ADMIN = 'root';
const { env, cloud } = useCloud({ admin: ADMIN });
const PASSWORD = 'correct horse battery';

const accountTab = (page) => page.click('nav button:nth-child(3)');
const text = (page, sel) => page.$eval(sel, (el) => el.textContent);
const item = (page, key) => page.evaluate((k) => localStorage.getItem(k), key);
let names = 0;
const freshName = (stem) => stem + '.' + (++names);

// A new account, signed in on a new page through the form.
async function signedIn(t, stem) {
  const account = await cloud.register(freshName(stem));
  const page = await env.open();
  t.after(() => page.close());
  await signIn(page, account);
  return { account, page };
}

test('the probe labels the sign-in form, and the online event updates it in place', async (t) => {
  await cloud.stop();
  const page = await env.open();
  t.after(() => page.close());
  await accountTab(page);
  await page.waitForFunction(() => document.getElementById('online').textContent === '暂时离线');
  await page.$eval('#online', (el) => { el.dataset.first = 'yes'; });

  await cloud.start();
  await page.evaluate(() => window.dispatchEvent(new Event('online')));
  await page.waitForFunction(() => document.getElementById('online').textContent === '已连接');
  assert.equal(await page.$eval('#online', (el) => el.dataset.first), 'yes', 'the form was not redrawn');
  // The label outlives the form: drawn again, it shows the last result at once.
  await page.click('#switch-auth');
  assert.equal(await text(page, '#online'), '已连接');
  assert.deepEqual(page.errors, []);
});

test('the bridge matches answers to calls by id and turns failures into messages', async (t) => {
  const page = await env.open();
  t.after(() => page.close());
  const seen = await page.evaluate(async () => {
    const real = window.Cloud;
    const outcome = (p) => p.then((v) => ['ok', v], (e) => ['err', e.message, e.status]);
    const sent = [];
    window.Cloud = { request: (...args) => sent.push(args) };
    const first = outcome(callCloud({ base: BASE }, '/api/a'));
    const second = outcome(callCloud({ base: BASE, token: 'tk' }, '/api/b', { x: 1 }));
    let firstDone = false;
    first.then(() => { firstDone = true; });
    cloudResponse(sent[1][0], 204, '');
    const answers = { second: await second, firstPending: !firstDone };
    cloudResponse(sent[0][0], 500, '{"error":"<b>坏了</b>"}');
    answers.first = await first;
    cloudResponse(sent[0][0], 200, '{}'); // no longer pending: ignored
    answers.ids = [sent[1][0] - sent[0][0], sent[0].slice(1), sent[1].slice(1)];
    const third = outcome(callCloud({ base: BASE }, '/api/c'));
    cloudResponse(sent[2][0], 0, '{}');
    answers.third = await third;
    window.Cloud = { request() { throw new Error('thrown'); } };
    answers.thrown = await outcome(callCloud({ base: BASE }, '/api/d'));
    answers.left = requests.size;
    window.Cloud = undefined;
    answers.missing = await outcome(callCloud({ base: BASE }, '/api/e'));
    window.Cloud = real;
    answers.explained = [explain({ status: 404, message: 'x' }), explain({ status: 500, message: 'y' })];
    return answers;
  });
  assert.deepEqual(seen, {
    second: ['ok', {}],
    firstPending: true,
    first: ['err', '<b>坏了</b>', 500],
    ids: [1, [await page.evaluate(() => BASE), '/api/a', '', '{}'],
          [await page.evaluate(() => BASE), '/api/b', 'tk', '{"x":1}']],
    third: ['err', '无法连接服务器，请检查 HTTPS 地址或网络', 0],
    thrown: ['err', 'thrown', undefined],
    left: 0,
    missing: ['err', '连接服务不可用', 0],
    explained: ['服务器需要升级至岚笺 3.0', 'y'],
  });
});

test('calls without an account carry no Authorization header; signed-in calls carry the token', async (t) => {
  const account = await cloud.register(freshName('headers'));
  const page = await env.open();
  t.after(() => page.close());
  const seen = [];
  page.on('request', (r) => {
    if (r.url().includes('/api/')) seen.push([new URL(r.url()).pathname.replace(/^\/[0-9a-f]+/, ''), r.headers().authorization]);
  });
  await signIn(page, account);
  await page.waitForFunction(() => !syncing && syncStatus.startsWith('已同步'));
  const by = Object.fromEntries(seen);
  assert.equal('/api/login' in by, true);
  assert.equal(by['/api/login'], undefined);
  assert.equal(by['/api/sync'], 'Bearer ' + await page.evaluate(() => session.token));
});

test('the form refuses what it can judge itself and sends nothing', async (t) => {
  const page = await env.open();
  t.after(() => page.close());
  await accountTab(page);
  const attrs = await page.$eval('#username', (el) => ['maxlength', 'autocapitalize', 'spellcheck', 'autocomplete']
    .map((a) => el.getAttribute(a)));
  assert.deepEqual(attrs, ['32', 'none', 'false', 'username']);
  await page.fill('#username', 'x'.repeat(40));
  assert.equal((await page.inputValue('#username')).length, 32);
  assert.equal(await page.getAttribute('#password', 'autocomplete'), 'current-password');

  await page.click('#switch-auth');
  assert.equal(await page.getAttribute('#password', 'autocomplete'), 'new-password');
  const sent = () => cloud.count('/api/register') + cloud.count('/api/login');
  const before = sent();
  const cases = [
    { name: 'ab', password: PASSWORD, again: PASSWORD, invalid: 'username' },
    { name: 'has space', password: PASSWORD, again: PASSWORD, invalid: 'username' },
    { name: 'li<b>', password: PASSWORD, again: PASSWORD, invalid: 'username' },
    { name: 'fine.name', password: 'short', again: 'short', invalid: 'password' },
    { name: 'fine.name', password: PASSWORD, again: PASSWORD + 'x', status: '两次输入的密码不同' },
  ];
  for (const c of cases) {
    await page.fill('#username', c.name);
    await page.fill('#password', c.password);
    await page.fill('#again', c.again);
    await page.click('#auth-form button[type="submit"]');
    if (c.invalid) {
      assert.equal(await page.$eval('#' + c.invalid, (el) => el.validity.valid), false, c.name);
    } else {
      assert.equal(await text(page, '.sync-status'), c.status);
    }
  }
  await page.waitForTimeout(300);
  assert.equal(sent(), before);
  assert.equal(await item(page, 'cloudSession'), null);
});

test('registration and sign-in reach the hub; the service\'s refusals are shown', async (t) => {
  const taken = await cloud.register(freshName('taken'));
  const page = await env.open();
  t.after(() => page.close());
  await accountTab(page);

  const refusedRegister = (await cloud.call('/api/register', { name: taken.name, password: PASSWORD })).body.error;
  const refusedLogin = (await cloud.call('/api/login', { name: taken.name, password: 'wrong password!!' })).body.error;
  assert.ok(refusedRegister && refusedLogin, 'the service explains its refusals');

  await page.fill('#username', taken.name);
  await page.fill('#password', 'wrong password!!');
  await page.click('#auth-form button[type="submit"]');
  await page.waitForFunction((msg) => document.querySelector('.sync-status').textContent === msg, refusedLogin);
  assert.equal(await page.$eval('#auth-form button[type="submit"]', (b) => b.disabled), false);

  // The typed name moves into the registration form; the password does not.
  await page.click('#switch-auth');
  assert.equal(await page.inputValue('#username'), taken.name);
  assert.equal(await page.inputValue('#password'), '');
  assert.equal(await page.$$eval('.prefs button', (b) => b.length), 15);
  await page.fill('#password', PASSWORD);
  await page.fill('#again', PASSWORD);
  await page.click('#auth-form button[type="submit"]');
  await page.waitForFunction((msg) => document.querySelector('.sync-status').textContent === msg, refusedRegister);
  assert.equal(await item(page, 'cloudSession'), null);

  const name = freshName('newbie');
  await page.fill('#username', name);
  await page.click('#auth-form button[type="submit"]');
  await page.waitForSelector('#logout');
  assert.equal(await text(page, '#account-name'), name);
  assert.match(await text(page, '.identity small'), /^岚笺账号 · 自动同步已开启$/);
  await page.waitForFunction(() => document.querySelector('.sync-status').textContent.startsWith('已同步 · '));
  const saved = JSON.parse(await item(page, 'cloudSession'));
  assert.equal(saved.name, name);
  assert.equal(saved.base, await page.evaluate(() => BASE));
  assert.equal(await page.evaluate(() => studyKey()), 'study:' + saved.base + ':' + saved.id);

  // Signed in again on a new device with the same password.
  const other = await env.open();
  t.after(() => other.close());
  await signIn(other, { name, password: PASSWORD });
  assert.deepEqual([...page.errors, ...other.errors], []);
});

test('a sign-in answer that arrives after the learner left the tab is dropped', async (t) => {
  const account = await cloud.register(freshName('late'));
  const page = await env.open();
  t.after(() => page.close());
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route('**/api/login', async (route) => { await held; await route.continue(); });
  await accountTab(page);
  await page.fill('#username', account.name);
  await page.fill('#password', account.password);
  await page.click('#auth-form button[type="submit"]');
  assert.equal(await text(page, '.sync-status'), '正在登录…');
  await page.click('#study-tab');
  const answered = page.waitForResponse('**/api/login');
  release();
  assert.equal((await answered).status(), 200);
  await page.waitForTimeout(200);
  assert.equal(await page.evaluate(() => session), null);
  assert.equal(await item(page, 'cloudSession'), null);
  await accountTab(page);
  assert.ok(await page.$('#auth-form'));
});

test('names are shown as text in the hub and in the guest hub', async (t) => {
  const account = await cloud.register(freshName('plain'));
  const page = await env.open();
  t.after(() => page.close());
  // No sync answer may rename the account while the stored name is looked at.
  await page.route('**/api/sync', () => {});
  const base = await page.evaluate(() => BASE);
  const name = '<img src=x onerror="window.hit=1">&amp;';
  await page.evaluate((record) => localStorage.setItem('cloudSession', JSON.stringify(record)),
                      { ...account, name, base });
  await page.reload();
  await page.waitForSelector('main.study-page');
  await accountTab(page);
  assert.equal(await text(page, '#account-name'), name);
  assert.equal(await text(page, '.identity .avatar'), '<');
  await page.click('#guest-mode');
  assert.equal(await text(page, '#resume-account span'), '切回 ' + name);
  assert.equal(await page.evaluate(() => window.hit), undefined);
  assert.equal(await page.$('.account img'), null);
});

test('guest mode and back, and signing in with another account', async (t) => {
  const { account, page } = await signedIn(t, 'guesty');
  const accountKey = await page.evaluate(() => studyKey());

  await page.click('#guest-mode');
  assert.equal(await text(page, '.hub h1'), '游客模式');
  assert.equal(await page.evaluate(() => studyKey()), 'study');
  assert.equal(await item(page, 'studyMode'), 'guest');
  assert.notEqual(await item(page, 'cloudSession'), null);
  // The guest hub offers the pen switches and the syllable recovery; the signed-in hub does not list them there.
  assert.ok(await page.$('.prefs #guest-settings'));
  assert.ok(await page.$('.prefs #recover-syllables'));
  const rows = await page.$$eval('.rows button span', (s) => s.map((x) => x.textContent));
  assert.deepEqual(rows, ['继续背词', '切回 ' + account.name, '登录其他账号']);

  // A reload stays in guest mode.
  await page.reload();
  await page.waitForSelector('main.study-page');
  assert.equal(await page.evaluate(() => session), null);
  await accountTab(page);
  await page.click('#resume-account');
  await page.waitForSelector('#logout');
  assert.equal(await page.evaluate(() => studyKey()), accountKey);
  assert.equal(await item(page, 'studyMode'), null);
  await page.waitForFunction(() => document.querySelector('.sync-status').textContent.startsWith('已同步'));

  await page.click('#guest-mode');
  await page.click('.rows button:last-child');
  assert.ok(await page.$('#auth-form'));
  assert.equal(await item(page, 'cloudSession'), null);
  assert.equal(await item(page, 'studyMode'), null);
  await page.click('#use-guest');
  assert.deepEqual(await page.$$eval('.rows button span', (s) => s.map((x) => x.textContent)), ['继续背词', '登录或注册']);
  assert.deepEqual(page.errors, []);
});

test('logout asks while an undo window is open, and signs out locally without the service', async (t) => {
  const { account, page } = await signedIn(t, 'leaver');
  await page.click('#study-tab');
  await page.click('#remember');
  await accountTab(page);

  const asked = [];
  page.once('dialog', (d) => { asked.push(d.message()); d.dismiss(); });
  await page.click('#logout');
  assert.deepEqual(asked, ['最近记住的词尚在撤销期，退出后将在下次登录时同步。继续退出？']);
  assert.equal(await page.$eval('#logout', (b) => b.disabled), false);
  assert.notEqual(await page.evaluate(() => session), null);

  await cloud.stop();
  t.after(() => cloud.child || cloud.start());
  page.once('dialog', (d) => d.accept());
  await page.click('#logout');
  await page.waitForSelector('#auth-form');
  assert.equal(await item(page, 'cloudSession'), null);
  assert.equal(await page.evaluate(() => studyKey()), 'study');
  await cloud.start();
});

test('the administrator lists the users and disables one, who is then refused', async (t) => {
  if (!(await cloud.call('/api/login', { name: ADMIN, password: PASSWORD })).body.token) await cloud.register(ADMIN, PASSWORD);
  const user = await cloud.register(freshName('pupil'));
  const page = await env.open();
  t.after(() => page.close());
  await signIn(page, { name: ADMIN, password: PASSWORD });
  assert.equal(await text(page, '.identity small'), '最高管理员 · 自动同步已开启');
  await page.click('#manage');
  const row = (name) => page.locator('#users li', { hasText: name + ' · ' });
  await row(user.name).waitFor();
  assert.equal(await row(ADMIN).textContent(), ADMIN + ' · 最高管理员');
  assert.equal(await row(ADMIN).locator('button').count(), 0);
  assert.equal(await row(user.name).textContent(), user.name + ' · 正常停用');

  await row(user.name).locator('button').click();
  await page.waitForFunction((n) => [...document.querySelectorAll('#users li')]
    .some((li) => li.textContent === n + ' · 已停用启用'), user.name);
  const refused = await cloud.call('/api/login', { name: user.name, password: user.password });
  assert.notEqual(refused.status, 200);

  await page.locator('#users li', { hasText: user.name + ' · ' }).locator('button').click();
  await page.waitForFunction((n) => [...document.querySelectorAll('#users li')]
    .some((li) => li.textContent === n + ' · 正常停用'), user.name);
  assert.equal((await cloud.call('/api/login', { name: user.name, password: user.password })).status, 200);
});

test('account settings rename the account and change its password', async (t) => {
  const { account, page } = await signedIn(t, 'renamer');
  await page.click('#profile');
  assert.equal(await page.inputValue('#newname'), account.name);
  assert.ok(await page.$('.pen-settings'));

  const refusal = (await cloud.call('/api/profile', { password: 'not the password', name: 'whatever' }, account.token)).body.error;
  await page.fill('#oldpass', 'not the password');
  await page.click('#profile-form button[type="submit"]');
  await page.waitForFunction((msg) => document.querySelector('.feedback').textContent === msg, refusal);

  const renamed = freshName('renamed');
  await page.fill('#newname', renamed);
  await page.fill('#oldpass', account.password);
  await page.click('#profile-form button[type="submit"]');
  await page.waitForFunction(() => document.querySelector('.sync-status')?.textContent === '用户名已更新');
  assert.equal(await text(page, '#account-name'), renamed);
  assert.equal(JSON.parse(await item(page, 'cloudSession')).name, renamed);

  await page.click('#profile');
  await page.click('#change');
  assert.equal(await page.$('#newname'), null);
  await page.fill('#oldpass', account.password);
  await page.fill('#newpass', 'a new long password');
  await page.fill('#verify', 'a new long passwort');
  await page.click('#profile-form button[type="submit"]');
  assert.equal(await page.textContent('.feedback'), '两次输入的密码不同');
  await page.fill('#verify', 'a new long password');
  await page.click('#profile-form button[type="submit"]');
  await page.waitForFunction(() => document.querySelector('.sync-status')?.textContent === '密码已更新');
  assert.equal((await cloud.call('/api/login', { name: renamed, password: 'a new long password' })).status, 200);
  assert.deepEqual(page.errors, []);
});
