// The apps once more in the engine that players see them in: the real launcher window of a
// development build (Qt WebEngine, an older Chromium than Debian's) under Xvfb, driven through its
// DevTools endpoint. The main paths and what is shown and hidden of the interface page, the
// friends app and the compact cabinet apps, the keyboard rules, and axe-core over every page the
// page server writes.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { screenshotPath } from './lib/harness.mjs';
import { screenshot, startWindow, until } from './lib/window.mjs';

let window;
let page;

before(async () => {
  window = await startWindow({ players: ['ivan_petrov,masha_k', 'oleg_2000'] });
  page = window.page;
});

after(async () => {
  await window?.stop();
});

// Shown: the element takes room and is not hidden by visibility. checkVisibility() is newer than
// the window's engine.
const shownIn = (frame, selectors) => frame.evaluate((list) => list.map((selector) => {
  const element = document.querySelector(selector);
  if (!element) return `${selector} missing`;
  const rects = element.getClientRects().length > 0;
  return rects && getComputedStyle(element).visibility !== 'hidden';
}), selectors);

// Each click sets the frame's address, so the document there before it is never the one wanted.
async function openApp(world, app) {
  const { children } = await page.frames();
  const replaced = new Set(children.map((child) => page.contexts.get(child.id)).filter((id) => id !== undefined));
  await page.evaluateTop((w, a) => {
    document.querySelector(`button[data-world="${w}"]`).click();
    document.querySelector(`button[data-app="${a}"]`).click();
  }, world, app);
  return page.appFrame(world, app, { replaced });
}

const focused = (frame) => frame.evaluate(() => {
  const element = document.activeElement;
  return element ? `${element.tagName}${element.id ? `#${element.id}` : ''}${element.name ? `[${element.name}]` : ''}` +
    (element.getAttribute('aria-label') ? ` ${element.getAttribute('aria-label')}` : '') : null;
});

test('the window runs the engine of Qt WebEngine 6.4 (Chromium 102)', () => {
  assert.match(window.version['User-Agent'], /QtWebEngine\/6\.4\.\d+ Chrome\/102\./);
});

test('interface page: both worlds, the friends app of the first framed, kvjoin announced, exitWide', async () => {
  const top = await page.evaluateTop(() => ({
    title: document.getElementById('title').textContent,
    worlds: [...document.querySelectorAll('button[data-world]')].map((b) => b.textContent.trim()),
    banner: document.getElementById('banner').getClientRects().length > 0,
  }));
  assert.deepEqual(top, { title: 'Тальмар · Друзья', worlds: ['Тальмар', 'Ирвена'], banner: false });
  const frame = await page.appFrame(1, 'friends');
  await frame.evaluate(() => parent.postMessage('kvjoin2', '*'));
  await until(() => page.evaluateTop(() => document.getElementById('banner').getClientRects().length > 0 ||
    undefined), 'the banner');
  assert.equal(await page.evaluateTop(() => document.getElementById('banner-text').textContent),
    'Подключение к миру Ирвена…');

  // The wide view hides the side bar until the app asks to leave it.
  const side = () => page.evaluateTop(() => document.getElementById('side').getClientRects().length > 0);
  assert.equal(await side(), true);
  await page.evaluateTop(() => document.getElementById('wide').click());
  assert.equal(await side(), false);
  await frame.evaluate(() => parent.postMessage('exitWide', '*'));
  await until(async () => (await side()) || undefined, 'the side bar back');
});

test('friends: the page at load, the add form by click and Escape, adding and removing keep the focus', async () => {
  const frame = await openApp(1, 'friends');
  await page.waitIn(frame, () => document.getElementById('info').textContent !== '', [], 'the first refresh');
  assert.deepEqual(await frame.evaluate(() => ({
    lang: document.documentElement.lang,
    title: document.title,
    all: document.getElementById('all').textContent,
    live: document.getElementById('live').textContent,
    empty: document.getElementById('empty').textContent,
    background: getComputedStyle(document.body).backgroundColor,
    scheme: getComputedStyle(document.documentElement).colorScheme,
  })), {
    lang: 'ru',
    title: 'Друзья',
    all: 'Все 0',
    live: 'В игре 0',
    empty: 'Добавь первого другаУкажи ник персонажа и выбери его мир.',
    background: 'rgb(16, 17, 23)',
    scheme: 'dark',
  });
  assert.deepEqual(await shownIn(frame, ['#form', '#add', 'nav', '#empty']), [false, true, true, true]);

  await frame.evaluate(() => document.getElementById('add').click());
  assert.deepEqual(await shownIn(frame, ['#form']), [true]);
  assert.equal(await focused(frame), 'INPUT#nick Ник игрока');
  await page.press('Escape');
  await page.waitIn(frame, () => document.getElementById('form').hidden, [], 'the form closed by Escape');
  assert.deepEqual(await shownIn(frame, ['#form']), [false]);
  assert.equal(await focused(frame), 'BUTTON#add');
  assert.equal(await frame.evaluate(() => document.getElementById('add').textContent), '＋ Добавить друга');

  for (const nick of ['masha_k', 'Ivan_Petrov']) {
    await frame.evaluate((n) => {
      document.getElementById('add').click();
      document.getElementById('nick').value = n;
      document.getElementById('form').requestSubmit();
    }, nick);
    assert.deepEqual(await shownIn(frame, ['#form']), [false]);
    assert.equal(await focused(frame), 'BUTTON#add');
  }
  // The next refresh comes 35 s later; a reload shows both in game at once.
  const before = page.contexts.get(frame.id);
  await frame.evaluate(() => { setTimeout(() => location.reload()); });
  await until(() => (page.contexts.get(frame.id) !== before || undefined), 'the reloaded document');
  const reloaded = await page.appFrame(1, 'friends');
  const rows = await page.waitIn(reloaded, () => {
    const texts = [...document.querySelectorAll('article')].map((a) => a.querySelector('small').textContent);
    return texts.length === 2 && texts.every((t) => t.startsWith('В игре')) && texts;
  }, [], 'both friends in game');
  assert.deepEqual(rows, ['В игре · Тальмар', 'В игре · Тальмар']);
  assert.deepEqual(await shownIn(reloaded, ['article button.play', '#empty']), [true, '#empty missing']);

  // Removing the first row gives its successor's remove button the focus; the last, the toggle.
  await reloaded.evaluate(() => { window.confirm = () => true; });
  await reloaded.evaluate(() => document.querySelector('article button[aria-label^="Удалить"]').click());
  assert.equal(await focused(reloaded), 'BUTTON Удалить masha_k');
  await reloaded.evaluate(() => document.querySelector('article button[aria-label^="Удалить"]').click());
  assert.equal(await focused(reloaded), 'BUTTON#add');
  assert.deepEqual(await shownIn(reloaded, ['#empty']), [true]);

  const violations = await page.axe(reloaded);
  assert.deepEqual(violations, []);
  assert.deepEqual(page.problems, []);
});

// Signs in to the world's cabinet through the gateway's login page in the frame.
async function signIn(frame, world, nick, password = 'kavrona') {
  await frame.evaluate((n, p) => {
    document.querySelector('input[name=nick]').value = n;
    document.querySelector('input[name=password]').value = p;
    document.querySelector('form').requestSubmit();
  }, nick, password);
}

const loaded = (frame) => page.waitIn(frame, () => {
  const title = document.getElementById('sectionName');
  return title && title.textContent !== '' && !document.querySelector('#screen .wait');
}, [], 'the compact page with its data');

test('compact home: the login page, a failed sign-in, then the menu, the hidden dock, rail and home row', async () => {
  let frame = await openApp(1, 'home');
  assert.deepEqual(await frame.evaluate(() => ({
    lang: document.documentElement.lang,
    title: document.title,
    heading: document.querySelector('h2').textContent,
    scheme: getComputedStyle(document.documentElement).colorScheme,
  })), { lang: 'ru', title: 'Вход · Каврона RP', heading: 'Госуслуги', scheme: 'dark' });
  assert.deepEqual(await page.axe(frame), [], 'the login page');

  await signIn(frame, 1, 'Ivan_Petrov', 'wrong');
  frame = await until(async () => {
    const next = await page.appFrame(1, 'home');
    return next.url.endsWith('?retry=1') ? next : undefined;
  }, 'the login page again');
  assert.equal(await frame.evaluate(() => document.querySelector('p').textContent),
    'Вход не выполнен. Проверьте ник, пароль и код или повторите позже.');
  assert.equal(await focused(frame), 'INPUT[nick]');
  assert.deepEqual(await page.axe(frame), [], 'the login page after a failed sign-in');

  await signIn(frame, 1, 'Ivan_Petrov');
  frame = await until(async () => {
    const next = await page.appFrame(1, 'home');
    return next.url.endsWith('?retry=1') ? undefined : next;
  }, 'the phone page');
  await loaded(frame);
  await window.page.client.Page.bringToFront().catch(() => {});
  await screenshot(window, await screenshotPath('window-compact-home.png'));

  const hidden = ['#dock', '#home', '#rail'];
  assert.deepEqual(await shownIn(frame, [...hidden, '#sections', '#sectionName', 'main header']),
    [false, false, false, true, true, true]);
  assert.equal(await frame.evaluate(() => getComputedStyle(document.getElementById('rail'), '::before').display),
    'none');
  // Nothing of the page is covered by the dock: the last row can be scrolled into full view.
  assert.equal(await frame.evaluate(() => {
    const rows = document.querySelectorAll('#screen .row');
    const last = rows[rows.length - 1];
    last.scrollIntoView({ block: 'end' });
    const box = last.getBoundingClientRect();
    return [...document.querySelectorAll('#dock, #dock *')].some((element) => {
      const r = element.getBoundingClientRect();
      return r.width > 0 && r.height > 0 && r.top < box.bottom && r.bottom > box.top;
    });
  }), false);

  await frame.evaluate(() => document.getElementById('sections').click());
  assert.deepEqual(await shownIn(frame, ['#rail']), [true]);
  assert.equal(await frame.evaluate(() => getComputedStyle(document.getElementById('rail')).display), 'grid');
  assert.deepEqual(await page.axe(frame), [], 'the home app with its menu open');
  await page.press('Escape');
  assert.deepEqual(await shownIn(frame, ['#rail']), [false]);
  assert.equal(await focused(frame), 'BUTTON#sections');

  // Another section: its first row, back and home, is hidden; the menu closed again.
  await frame.evaluate(() => {
    document.getElementById('sections').click();
    document.querySelector('#rail button[data-act=bank]').click();
  });
  await page.waitIn(frame, () => document.getElementById('sectionName').textContent === 'Банк', [], 'the bank page');
  assert.deepEqual(await shownIn(frame, ['#screen > .row:first-child', '#rail']), [false, false]);
  assert.deepEqual(await page.axe(frame), [], 'the bank page');
  assert.deepEqual(page.problems, []);
});

test('compact pass and rating: no section menu in pass, levels fold; axe finds nothing', async () => {
  const frame = await openApp(1, 'pass');
  await loaded(frame);
  assert.deepEqual(await shownIn(frame, ['#sections', '#rail', '#dock', 'details.level']), [false, false, false, true]);
  assert.deepEqual(await page.axe(frame), [], 'the pass app');
  const rating = await openApp(1, 'rating');
  await loaded(rating);
  assert.deepEqual(await shownIn(rating, ['#sections', '#rail', '#dock']), [true, false, false]);
  assert.deepEqual(await page.axe(rating), [], 'the rating app');
  assert.deepEqual(page.problems, []);
});
