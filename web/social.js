'use strict';
// Shared view helpers: line icons, row buttons, sub-views and their feedback line, and the small
// shell helpers every view uses (stored maps, zero-padding, closing a dialog on its backdrop).

const ICON_PATHS = {
  user: 'M12 12a4 4 0 1 0 0-8 4 4 0 0 0 0 8zM4 20c0-3.5 3.6-6 8-6s8 2.5 8 6',
  friends: 'M9 11a3.5 3.5 0 1 0 0-7 3.5 3.5 0 0 0 0 7zM2.5 20c0-3.3 2.9-5.5 6.5-5.5s6.5 2.2 6.5 5.5M16 4.3a3.5 3.5 0 0 1 0 6.4M18 14.8c2.1.7 3.5 2.6 3.5 5.2',
  cloud: 'M7 18h10a4 4 0 0 0 .6-7.95A6 6 0 0 0 6.2 9.1 4.5 4.5 0 0 0 7 18z',
  refresh: 'M20 12a8 8 0 0 1-14.3 4.9M4 12a8 8 0 0 1 14.3-4.9M18.5 3v4.2h-4.2M5.5 21v-4.2h4.2',
  info: 'M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18zM12 11v5M12 7.5v.5',
  spark: 'M10 3c.6 4.2 2.8 6.4 7 7-4.2.6-6.4 2.8-7 7-.6-4.2-2.8-6.4-7-7 4.2-.6 6.4-2.8 7-7zM19 15v6M16 18h6',
  sound: 'M4 9.5h3.5L12 5.5v13l-4.5-4H4zM15.5 9a4 4 0 0 1 0 6M18.5 6.5a7.5 7.5 0 0 1 0 11',
  import: 'M12 3v11M7.5 9.5 12 14l4.5-4.5M4 14v4.5A1.5 1.5 0 0 0 5.5 20h13a1.5 1.5 0 0 0 1.5-1.5V14',
  right: 'M9 5l7 7-7 7',
  back: 'M15 5l-7 7 7 7',
  send: 'M21 3 10.5 13.5M21 3l-6.5 18-4-7.5L3 9.5z',
  plus: 'M12 5v14M5 12h14',
  // Drawings of the study page and the pen bar, which set sizes and strokes of their own.
  chevronDown: 'M6 9l6 6 6-6',
  bookmark: 'M7 3.5h10a1 1 0 0 1 1 1V21l-6-4.2L6 21V4.5a1 1 0 0 1 1-1z',
  pencil: 'M4 20l1-4L16 5l3 3L8 19zM14 7l3 3',
  nib: 'M12 21l-5-9 5-9 5 9zM12 12v9M12 12a1 1 0 1 0 0.01 0',
  pointer: 'M5 5l6 15 2-6 6-2zM14 3v2M19 5l-1.5 1.5M21 10h-2',
  bin: 'M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13M10 11v6M14 11v6',
  check: 'M5 12.5l4.5 4.5L19 7',
};

// The markup of one line drawing: an inline SVG on the 24-unit grid, unfilled, in the text
// colour, hidden from assistive technology. size and stroke are attribute values; null leaves
// the attribute out, so that the style sheet alone decides.
function icon(k, { size = 21, stroke = 1.7 } = {}) {
  return '<svg' + (size === null ? '' : ' width="' + size + '" height="' + size + '"') +
         ' viewBox="0 0 24 24" fill="none" stroke="currentColor"' +
         (stroke === null ? '' : ' stroke-width="' + stroke + '"') +
         ' stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">' +
         '<path d="' + ICON_PATHS[k] + '"/></svg>';
}

function rowButton(k, label, fn, id) {
  const button = document.createElement('button');
  button.type = 'button';
  if (id) button.id = id;
  button.insertAdjacentHTML('beforeend', icon(k));
  const span = document.createElement('span');
  span.textContent = label;
  button.append(span);
  button.insertAdjacentHTML('beforeend', icon('right'));
  button.addEventListener('click', fn);
  return button;
}

function subview(title, back, content) {
  tab(2);
  page.innerHTML =
    '<main class="account hub"><div class="subhead">' +
    '<button type="button" id="go-back" aria-label="返回">' + icon('back') + '</button>' +
    '<h1>' + esc(title) + '</h1></div>' +
    content +
    '<div class="feedback" role="status"></div></main>';
  page.querySelector('#go-back').addEventListener('click', back);
  return page.querySelector('.hub');
}

function report(box, msg) {
  box.querySelector('.feedback').textContent = msg;
}

// ---- Stored maps, dates and dialogs ----

// Stored maps are outside input: a key such as "constructor" or "__proto__" reads only the map's
// own entry (undefined when there is none) and is written as an own data property, never
// through the map's built-ins.
function ownValue(map, key) {
  return map !== null && typeof map === 'object' && Object.hasOwn(map, key) ? map[key] : undefined;
}

function setOwn(map, key, value) {
  Object.defineProperty(map, key, { value, enumerable: true, writable: true, configurable: true });
}

// The decimal text of n with leading zeros up to width digits (date keys, the calendar).
function zeroPad(n, width = 2) {
  return String(n).padStart(width, '0');
}

// A date's local time of day in the one form every view shows, on the 24-hour clock whatever the
// system's locale: "13:05", with seconds "13:05:09".
function clockTime(date, { seconds = false } = {}) {
  const time = zeroPad(date.getHours()) + ':' + zeroPad(date.getMinutes());
  return seconds ? time + ':' + zeroPad(date.getSeconds()) : time;
}

// Closes a modal dialog on a click on its backdrop: the dialog itself is the target and the point
// lies outside its box. A click on its own padding has the same target but lies inside.
function closeOnBackdrop(dialog) {
  dialog.addEventListener('click', (e) => {
    if (e.target !== dialog) return;
    const r = dialog.getBoundingClientRect();
    if (e.clientX < r.left || e.clientX > r.right || e.clientY < r.top || e.clientY > r.bottom) dialog.close();
  });
}

// ---- Friends and chat: everything lives on the cloud service; views poll while shown ----

const FRIENDS_POLL_MS = 6000;
const CHAT_POLL_MS = 3000;
// A reader closer than this to the end of the thread follows new messages.
const FOLLOW_BOTTOM_PX = 60;

// Repeats fn while the view rooted at box is in the document, skipping ticks while hidden.
function poll(box, fn, ms) {
  const timer = setInterval(() => {
    if (!box.isConnected) clearInterval(timer);
    else if (document.visibilityState === 'visible') fn();
  }, ms);
}

function isMine(item, account) {
  return String(item.sender) === String(account.id);
}

// What waits for this user: unread messages of friends and requests from others.
function waitingCount(items, account) {
  let n = 0;
  for (const item of items) {
    if (item.accepted) n += Number(item.unread) > 0 ? Number(item.unread) : 0;
    else if (!isMine(item, account)) n += 1;
  }
  return n;
}

async function loadBadge() {
  const account = session;
  if (!account || !page.querySelector('#friends')) return;
  let answer;
  try {
    answer = await callCloud(account, '/api/friends');
  } catch (_) {
    return; // the label stays as it is
  }
  const row = page.querySelector('#friends');
  if (!row || session !== account) return;
  const items = Array.isArray(answer.items) ? answer.items.filter((i) => i && typeof i === 'object') : [];
  const n = waitingCount(items, account);
  row.querySelector('span').textContent = n ? '好友  ·  ' + n : '好友';
}

// The friends view while it is drawn: its account and the counter of list refreshes.
const friends = { box: null, account: null, ticket: 0 };

function friendsView() {
  friends.account = session;
  friends.box = subview('好友', accountView,
    '<form class="compose" id="invite">' +
    '<input id="friend-name" aria-label="好友用户名" placeholder="输入对方的用户名" maxlength="32" required ' +
    'autocapitalize="none" spellcheck="false" autocomplete="off">' +
    '<button type="submit" class="primary" aria-label="添加好友">' + icon('plus') + '</button></form>' +
    '<p class="note">通过申请后可聊天，双方可见彼此今日记词数。</p>' +
    '<div id="people"></div>');
  friends.box.querySelector('#invite').addEventListener('submit', invite);
  refreshFriends();
  poll(friends.box, refreshFriends, FRIENDS_POLL_MS);
}

function personRow(item, account) {
  const name = String(item.name);
  const mine = isMine(item, account);
  const unread = Number(item.unread) > 0 ? Number(item.unread) : 0;
  const end = item.accepted ? (unread ? '<b class="badge">' + unread + '</b>' : icon('right'))
                            : '<small>' + (mine ? '待通过' : '申请添加') + '</small>';
  const actions = item.accepted ? '' : mine
    ? '<button type="button" data-action="remove">撤回</button>'
    : '<button type="button" data-action="accept">通过</button><button type="button" data-action="remove">拒绝</button>';
  return '<div class="person"><button type="button" class="open"' + (item.accepted ? '' : ' disabled') + '>' +
         '<span class="avatar">' + esc(firstLetter(name)) + '</span><span>' + esc(name) + '</span>' + end +
         '</button>' + actions + '</div>';
}

async function refreshFriends() {
  const { box, account } = friends;
  const ticket = ++friends.ticket;
  let answer;
  try {
    answer = await callCloud(account, '/api/friends');
  } catch (err) {
    if (ticket === friends.ticket && box.isConnected) report(box, explain(err));
    return;
  }
  // A newer refresh started, or the view is gone: this answer is stale.
  if (ticket !== friends.ticket || !box.isConnected) return;
  const items = Array.isArray(answer.items) ? answer.items.filter((i) => i && typeof i === 'object') : [];
  const people = box.querySelector('#people');
  people.innerHTML = items.length
    ? items.map((item) => personRow(item, account)).join('')
    : '<div class="blank"><img src="plane.svg" alt="">还没有好友</div>';
  people.querySelectorAll('.person').forEach((row, n) => {
    const item = items[n];
    if (item.accepted) row.querySelector('.open').addEventListener('click', () => chatView(item));
    for (const button of row.querySelectorAll('[data-action]')) {
      button.addEventListener('click', () => respond(item, button.dataset.action));
    }
  });
}

async function respond(item, action) {
  const { box, account } = friends;
  try {
    await callCloud(account, '/api/respond', { id: item.id, action });
  } catch (err) {
    report(box, explain(err));
    return;
  }
  refreshFriends();
}

async function invite(event) {
  event.preventDefault();
  const { box, account } = friends;
  const field = box.querySelector('#friend-name');
  try {
    await callCloud(account, '/api/invite', { name: field.value.trim() });
  } catch (err) {
    report(box, explain(err));
    return;
  }
  report(box, '好友申请已发送');
  field.value = '';
  refreshFriends();
}

// The chat view while it is drawn: the friend, the messages shown by id, one request at a time.
const chat = { box: null, account: null, friend: null, items: new Map(), busy: false, again: false };

function chatView(item) {
  Object.assign(chat, { account: session, friend: item, items: new Map(), busy: false, again: false });
  chat.box = subview(String(item.name), friendsView,
    '<div class="chat-meta"><small id="friend-today"></small>' +
    '<button type="button" id="delete-friend">解除好友</button></div>' +
    '<div class="thread"><button type="button" id="older" hidden>更早的消息</button><ul id="messages"></ul></div>' +
    '<form class="compose" id="send">' +
    '<input id="message" aria-label="消息" maxlength="1000" autocomplete="off" placeholder="写消息…" required>' +
    '<button type="submit" class="primary" aria-label="发送">' + icon('send') + '</button></form>');
  chat.box.classList.add('chat');
  chat.box.querySelector('#older').addEventListener('click', () => refreshChat(true));
  chat.box.querySelector('#send').addEventListener('submit', sendMessage);
  chat.box.querySelector('#delete-friend').addEventListener('click', unfriend);
  refreshChat(false);
  poll(chat.box, () => refreshChat(false), CHAT_POLL_MS);
}

// "1/1 01:25". A time that is not a number shows nothing rather than stopping the whole page of
// messages.
function messageTime(ts) {
  const date = new Date(Number(ts));
  if (!Number.isFinite(date.getTime())) return '';
  return (date.getMonth() + 1) + '/' + date.getDate() + ' ' + clockTime(date);
}

function bubble(message, account) {
  return '<li class="bubble' + (isMine(message, account) ? ' mine' : '') + '">' + esc(message.body) +
         '<small>' + esc(messageTime(message.ts)) + '</small></li>';
}

// One chat request at a time; those asked for meanwhile fold into one plain follow-up.
async function refreshChat(older) {
  const view = chat.box;
  if (chat.busy) {
    chat.again = true;
    return;
  }
  chat.busy = true;
  try {
    const body = { id: chat.friend.id };
    if (older && chat.items.size) body.before = Math.min(...chat.items.keys());
    const answer = await callCloud(chat.account, '/api/chat', body);
    if (!view.isConnected) return;
    showChatPage(view, answer, older);
  } catch (err) {
    if (view.isConnected) report(view, explain(err));
  } finally {
    if (view === chat.box) {
      chat.busy = false;
      if (chat.again) {
        chat.again = false;
        refreshChat(false);
      }
    }
  }
}

function showChatPage(view, answer, older) {
  view.querySelector('#friend-today').textContent = '今日已记 ' + (answer.today ?? 0) + ' 词';
  report(view, '');
  const thread = view.querySelector('.thread');
  const list = view.querySelector('#messages');
  const atBottom = thread.scrollHeight - thread.clientHeight - thread.scrollTop < FOLLOW_BOTTOM_PX;
  const messages = Array.isArray(answer.items) ? answer.items.filter((m) => m && Number.isFinite(Number(m.id))) : [];
  // A page that does not reach back to what is shown: the thread starts again from it.
  if (!older && chat.items.size && messages.length && Number(messages[0].id) > Math.max(...chat.items.keys()) &&
      answer.more === true) {
    chat.items.clear();
    list.replaceChildren();
  }
  // Measured before the button may hide, so that an older page keeps what is on screen in place.
  const height = thread.scrollHeight;
  if (older || !chat.items.size) view.querySelector('#older').hidden = answer.more !== true;
  const fresh = messages.filter((m) => !chat.items.has(Number(m.id)));
  for (const m of fresh) chat.items.set(Number(m.id), m);
  const markup = fresh.map((m) => bubble(m, chat.account)).join('');
  if (older) {
    list.insertAdjacentHTML('afterbegin', markup);
    thread.scrollTop += thread.scrollHeight - height;
  } else {
    list.insertAdjacentHTML('beforeend', markup);
    if (atBottom) thread.scrollTop = thread.scrollHeight;
  }
}

async function sendMessage(event) {
  event.preventDefault();
  const view = chat.box;
  const field = view.querySelector('#message');
  const text = field.value.trim();
  if (!text || field.disabled) return;
  field.disabled = true;
  try {
    await callCloud(chat.account, '/api/send', { id: chat.friend.id, text });
    field.value = '';
    await refreshChat(false);
    const thread = view.querySelector('.thread');
    thread.scrollTop = thread.scrollHeight;
  } catch (err) {
    report(view, explain(err));
  } finally {
    field.disabled = false;
    field.focus();
  }
}

async function unfriend() {
  if (!confirm('解除好友后无法继续聊天，服务器仍保留历史消息。确认解除？')) return;
  const view = chat.box;
  try {
    await callCloud(chat.account, '/api/respond', { id: chat.friend.id, action: 'remove' });
  } catch (err) {
    report(view, explain(err));
    return;
  }
  if (view.isConnected) friendsView();
}
