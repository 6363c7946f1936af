// The cabinet apps (home, pass, rating) in Debian's chromium through the real page server against
// the stand-in cabinet site, framed by a parent page on another port of 127.0.0.1: sign-in in the
// frame, the compact section menu, link blocking, level folding and the extra document facts.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { PAGE_SERVER_ORIGIN, openApp, reloadApp, screenshotPath } from './lib/harness.mjs';
import { appTestsOf, browserSuite } from './lib/suite.mjs';

const CLOSED = '☰ Разделы';
const OPEN = '× Закрыть';
const DOCS_FAILED = 'Дополнительные сведения временно недоступны.';
const NICKS = { 1: 'Ivan_Petrov', 2: 'Anna_Volkova' };
const ROOTS = { 1: '/cabinet/', 2: '/cabinet/irvena/' };

const suite = browserSuite({
  cabinet: true,
  pageServerOptions: ({ cabinet }) => ({ cabinetOrigin: cabinet.origin }),
});

async function cabinetCommand(message) {
  const answer = await suite.cabinet.command(JSON.stringify(message));
  if (message.cmd === 'log') return JSON.parse(answer);
  assert.equal(answer, 'ok');
  return answer;
}

// The phone app links to a forum off this machine; should a link ever be followed, the browser
// must not go past loopback.
const loopbackOnly = ({ context }) =>
  context.route(/^(?!https?:\/\/127\.0\.0\.1[:/])/, (route) => route.abort('blockedbyclient'));

const isLoginPage = (frame) => frame.locator('input[name=password]').count().then((count) => count > 0);

// Signs in through the gateway's login page shown in the frame.
async function signIn(frame, world) {
  await frame.fill('input[name=nick]', NICKS[world]);
  await frame.fill('input[name=password]', 'kavrona');
  await Promise.all([frame.waitForNavigation(), frame.click('form button')]);
}

// Waits until the phone script has its data and the compact script has titled the section.
const loaded = (frame) =>
  frame.waitForFunction(() => document.getElementById('sectionName')?.textContent !== '' &&
    !document.querySelector('#screen .wait'), null, { timeout: 10000 });

// The rows of the extra documents section once its fetch has ended (rows or the fallback text).
async function docs(frame) {
  await frame.waitForFunction(() => {
    const section = document.querySelector('#screen > section');
    return section && section.textContent !== '';
  }, null, { timeout: 10000 });
  return frame.evaluate(() => {
    const section = document.querySelector('#screen > section');
    const rows = [...section.querySelectorAll('.row')].map((row) =>
      `${row.querySelector('span').textContent}: ${row.querySelector('b').textContent}`);
    return rows.length > 0 ? rows : section.textContent;
  });
}

function menu(frame) {
  return frame.evaluate(() => {
    const toggle = document.getElementById('sections');
    const rail = document.getElementById('rail');
    return {
      toggle: toggle.textContent,
      expanded: toggle.getAttribute('aria-expanded'),
      hidden: rail.hidden,
      shown: rail.checkVisibility(),
      title: document.getElementById('sectionName').textContent,
    };
  });
}

const closedMenu = (title) => ({ toggle: CLOSED, expanded: 'false', hidden: true, shown: false, title });
const openMenu = (title) => ({ toggle: OPEN, expanded: 'true', hidden: false, shown: true, title });

// A test whose `open(path, { contextOptions })` opens an app of the parent page in a fresh browser
// context and signs in when the gateway shows its login page; the cabinet's overrides are dropped
// after each test.
const appTest = appTestsOf(suite, async (openOne, path = '/1/home/', { contextOptions } = {}) => {
  const app = await openOne(path, { contextOptions, beforeLoad: loopbackOnly });
  if (await isLoginPage(app.frame)) await signIn(app.frame, Number(path[1]));
  await loaded(app.frame);
  return app;
}, { cleanup: () => cabinetCommand({ cmd: 'clear' }) });

test('signing in through the login page in the frame opens the compact home app', async () => {
  const app = await openApp(suite.browser, suite.parent, '/1/home/');
  try {
    assert.equal(await app.frame.textContent('h2'), 'Госуслуги');
    assert.ok(await isLoginPage(app.frame));
    await signIn(app.frame, 1);
    await loaded(app.frame);
    const start = await app.frame.evaluate(() => {
      const header = document.querySelector('main header');
      return {
        mode: document.body.dataset.mode,
        header: [...header.children].slice(0, 3).map((child) => child.id || child.tagName),
        toggle: [document.getElementById('sections').type,
          document.getElementById('sections').getAttribute('aria-controls')],
        afterHeader: header.nextElementSibling.id,
        rail: [...document.querySelectorAll('#rail button')].map((button) => button.dataset.act),
        hidden: ['dock', 'home'].map((id) => document.getElementById(id).checkVisibility()),
        passShown: [...document.querySelectorAll('[data-act=pass]')].some((e) => e.checkVisibility()),
        account: document.querySelector('[data-act=account]').textContent,
        skin: document.querySelector('.hero img').naturalWidth,
      };
    });
    assert.deepEqual(start, {
      mode: 'home',
      header: ['sections', 'sectionName', 'B'],
      toggle: ['button', 'rail'],
      afterHeader: 'rail',
      rail: ['home', 'bank', 'estate', 'work', 'fines', 'help'],
      hidden: [false, false],
      passShown: false,
      account: 'Выйти',
      skin: 24,
    });
    assert.deepEqual(await menu(app.frame), closedMenu('Персонаж'));
    // "Ник" and "уровень:" fold into the home page's own keys, "Номер телефона" is one of its rows.
    assert.deepEqual(await docs(app.frame), [
      'Наиграно часов: 312',
      'Законопослушность: 82 / 100',
      'Предупреждения: —',
      'Последний вход: —',
    ]);
    assert.deepEqual(app.problems, []);
  } finally {
    await app.context.close();
  }
});

test('the login page declares its language, title and dark scheme, and a failed sign-in focuses its first field', async () => {
  const app = await openApp(suite.browser, suite.parent, '/2/pass/');
  try {
    const page = () => app.frame.evaluate(() => ({
      lang: document.documentElement.lang,
      title: document.title,
      scheme: getComputedStyle(document.documentElement).colorScheme,
      info: document.querySelector('p').textContent,
      focused: document.activeElement.name || document.activeElement.tagName,
    }));
    assert.deepEqual(await page(), { lang: 'ru', title: 'Вход · Каврона RP', scheme: 'dark',
      info: 'Вход нужен только для личных данных и наград.', focused: 'BODY' });
    await app.frame.fill('input[name=nick]', NICKS[2]);
    await app.frame.fill('input[name=password]', 'not the password');
    await Promise.all([app.frame.waitForNavigation(), app.frame.click('form button')]);
    await app.frame.waitForFunction(() => document.activeElement.name === 'nick');
    assert.deepEqual(await page(), { lang: 'ru', title: 'Вход · Каврона RP', scheme: 'dark',
      info: 'Вход не выполнен. Проверьте ник, пароль и код или повторите позже.', focused: 'nick' });
    assert.deepEqual(app.problems, []);
  } finally {
    await app.context.close();
  }
});

appTest('the compact pages declare the dark scheme and hide the home row by the script\'s mark', async (open) => {
  const { frame } = await open('/1/home/');
  assert.equal(await frame.evaluate(() => getComputedStyle(document.documentElement).colorScheme), 'dark');
  await frame.click('#sections');
  await frame.click('#rail button[data-act=bank]');
  await frame.waitForFunction(() => document.getElementById('sectionName').textContent === 'Банк');
  assert.deepEqual(await frame.evaluate(() => {
    const first = document.querySelector('#screen > .row:first-child');
    return [first.hasAttribute('data-kv-home-row'), getComputedStyle(first).display,
      !!first.querySelector('[data-act=home]')];
  }), [true, 'none', true]);
});

appTest('the section menu opens and closes by the toggle, a click elsewhere and a section', async (open) => {
  const { frame } = await open();
  await frame.click('#sections');
  assert.deepEqual(await menu(frame), openMenu('Персонаж'));
  await frame.click('#sections');
  assert.deepEqual(await menu(frame), closedMenu('Персонаж'));

  await frame.click('#sections');
  await frame.click('.hero b');
  assert.deepEqual(await menu(frame), closedMenu('Персонаж'));

  // A section click closes the menu and still runs the section.
  await frame.click('#sections');
  await frame.click('#rail [data-act=bank]');
  assert.deepEqual(await menu(frame), closedMenu('Банк'));
  assert.deepEqual(await docs(frame), ['Депозит: 500 000 ₽ под 4 %', 'Налог на имущество: 12 400 ₽ в неделю']);

  // The phone script changing the page by itself closes the menu at the next render.
  await frame.click('#sections');
  await frame.evaluate(() => openPage('work'));
  await frame.waitForFunction(() => document.getElementById('sectionName').textContent === 'Работа');
  assert.deepEqual(await menu(frame), closedMenu('Работа'));
  assert.deepEqual(await docs(frame), ['Ранг: 4 из 10', 'Стаж в организации: 37 дней']);

  // The home action opens the app's own page; a page without a title in apps is "Госуслуги".
  await frame.click('#sections');
  await frame.click('#rail [data-act=home]');
  await frame.click('#screen [data-act=news]');
  assert.deepEqual(await menu(frame), closedMenu('Госуслуги'));
  assert.equal(await frame.locator('#screen > section').count(), 0);
});

appTest('Escape closes the menu, then asks the parent to leave the wide view', async (open) => {
  const { page, frame } = await open('/1/home/');
  const before = suite.parent.messages.length;
  await frame.click('#sections');
  await page.keyboard.press('Escape');
  assert.deepEqual(await menu(frame), closedMenu('Персонаж'));
  assert.equal(await frame.evaluate(() => document.activeElement.id), 'sections');
  await sleep(300);
  assert.equal(suite.parent.messages.length, before);

  await page.keyboard.press('Escape');
  const messages = await suite.parent.waitForMessages(before + 1);
  assert.deepEqual(messages.slice(before), [{ data: 'exitWide', origin: PAGE_SERVER_ORIGIN, fromFrame: true }]);
});

appTest('Escape does nothing while a dialog is open', async (open) => {
  const { page, frame } = await open('/1/home/');
  const before = suite.parent.messages.length;
  await frame.click('#screen [data-act=estate]');
  await frame.click('#screen [data-act=info] >> nth=0');
  assert.ok(await frame.evaluate(() => document.getElementById('sheet').open));
  await page.keyboard.press('Escape');
  await sleep(300);
  assert.equal(suite.parent.messages.length, before);
  // The browser closed the modal dialog on that Escape; the next one reaches the parent.
  assert.equal(await frame.evaluate(() => document.getElementById('sheet').open), false);
  await page.keyboard.press('Escape');
  await suite.parent.waitForMessages(before + 1);

  // With the menu open and a dialog shown beside it, Escape leaves the menu as it is.
  await frame.click('#sections');
  await frame.evaluate(() => document.getElementById('sheet').show());
  await page.keyboard.press('Escape');
  await sleep(300);
  assert.deepEqual(await menu(frame), openMenu('Имущество'));
  assert.equal(suite.parent.messages.length, before + 1);
});

appTest('only the link to ./complaints navigates', async (open) => {
  const { frame } = await open('/1/home/');
  const capability = suite.pageServer.capability(1, 'home');
  await frame.click('#sections');
  await frame.click('#rail [data-act=help]');
  const hrefs = await frame.$$eval('#screen a', (links) => links.map((link) => link.getAttribute('href')));
  assert.deepEqual(hrefs, ['./complaints', './complaints/admin', './complaints?before=40',
    'https://forum.kavrona.example/']);

  await cabinetCommand({ cmd: 'clear_log' });
  for (const href of hrefs.slice(1)) await frame.click(`#screen a[href="${href}"]`);
  await sleep(500);
  assert.equal(frame.url(), PAGE_SERVER_ORIGIN + capability);
  assert.equal(await frame.textContent('#sectionName'), 'Помощь');
  assert.deepEqual((await cabinetCommand({ cmd: 'log' })).map((entry) => entry.path), []);

  await Promise.all([frame.waitForNavigation(), frame.click('#screen a[href="./complaints"]')]);
  assert.equal(frame.url(), `${PAGE_SERVER_ORIGIN}${capability}complaints`);
  assert.equal(await frame.textContent('a >> nth=0'), '← Госуслуги');
  assert.match(await frame.textContent('h1'), /^Жалобы на игроков/);
});

appTest('battle-pass levels fold, stay folded across renders and open again after a reload', async (open) => {
  const app = await open('/1/pass/');
  const { frame } = app;
  const levels = () => frame.evaluate(() => ({
    groups: [...document.querySelectorAll('#screen > details.level')].map((group) =>
      `${group.firstElementChild.tagName} ${group.firstElementChild.textContent} ` +
      `${group.querySelectorAll(':scope > .tracks').length} ${group.open ? 'open' : 'closed'}`),
    headings: [...document.querySelectorAll('#screen > h2')].map((h2) => h2.textContent),
    loose: document.querySelectorAll('#screen > .tracks').length,
    claimed: document.querySelectorAll('.day.got').length,
  }));

  assert.deepEqual(await levels(), {
    groups: ['SUMMARY Уровень 1 2 open', 'SUMMARY Уровень 2 2 open', 'SUMMARY Уровень 3 1 open'],
    headings: ['Награды за вход'],
    loose: 0,
    claimed: 4,
  });
  const passView = await frame.evaluate(() => ({
    toggle: document.getElementById('sections').checkVisibility(),
    rail: document.getElementById('rail').checkVisibility(),
    title: document.getElementById('sectionName').textContent,
    docs: document.querySelectorAll('#screen > section').length,
    nav: document.querySelector('#screen > .row').checkVisibility(),
  }));
  assert.deepEqual(passView, { toggle: false, rail: false, title: 'Боевой пропуск', docs: 0, nav: false });

  await frame.click('summary:text("Уровень 2")');
  await frame.waitForFunction(() => !document.querySelectorAll('#screen > details.level')[1].open);
  // Claiming the day's reward posts to the cabinet and renders the page again.
  await frame.click('[data-act=claim]');
  await frame.waitForFunction(() => document.querySelectorAll('.day.got').length === 5);
  assert.deepEqual((await levels()).groups,
    ['SUMMARY Уровень 1 2 open', 'SUMMARY Уровень 2 2 closed', 'SUMMARY Уровень 3 1 open']);
  assert.deepEqual(await frame.evaluate(() => [localStorage.length, sessionStorage.length]), [0, 0]);

  app.frame = await reloadApp(app.page);
  await loaded(app.frame);
  const reloaded = await app.frame.evaluate(() =>
    [...document.querySelectorAll('#screen > details.level')].map((group) => group.open));
  assert.deepEqual(reloaded, [true, true, true]);
});

appTest('document facts fall back to a notice when their route fails', async (open) => {
  const cases = [
    { name: 'status 502', answer: { status: 502, body: 'upstream down' } },
    { name: 'a page without dt', answer: { status: 200, body: '<!DOCTYPE html><p>Нет данных</p>' } },
  ];
  for (const { name, answer } of cases) {
    await cabinetCommand({ cmd: 'override', method: 'GET', path: `${ROOTS[1]}stats`, ...answer });
    const app = await open('/1/home/');
    assert.equal(await docs(app.frame), DOCS_FAILED, name);
    // Chromium reports the failed fetch on the console by itself; nothing else may appear.
    const reported = answer.status === 200 ? []
      : [`console: Failed to load resource: the server responded with a status of ${answer.status} (Bad Gateway)`];
    assert.deepEqual(app.problems.splice(0), reported, name);
    await cabinetCommand({ cmd: 'clear' });
  }
});

appTest('content rendered again during a document fetch keeps no trace of it', async (open) => {
  const { frame } = await open('/1/home/');
  await docs(frame);
  await cabinetCommand({
    cmd: 'override', method: 'GET', path: `${ROOTS[1]}finance`, head_delay: 1.5, times: 1,
    headers: [['Content-Type', 'text/html; charset=utf-8']],
    body: '<dl><dt>Поздний факт</dt><dd>1</dd></dl>',
  });
  await frame.click('#screen [data-act=bank]');
  await frame.click('#sections');
  await frame.click('#rail [data-act=home]');
  // The stats fetch of the new home page waits behind the slow finance fetch.
  assert.equal((await docs(frame)).length, 4);
  await sleep(200);
  const text = await frame.textContent('#screen');
  assert.ok(!text.includes('Поздний факт'), text);
  assert.equal(await frame.locator('#screen > section').count(), 1);
});

appTest('the rating app sorts its table; the home app of world 2 signs in on its own', async (open) => {
  const rating = await open('/1/rating/');
  assert.deepEqual(await menu(rating.frame), closedMenu('Рейтинг'));
  const nicks = () => rating.frame.$$eval('.top b', (cells) => cells.map((cell) => cell.textContent));
  assert.deepEqual((await nicks()).slice(0, 2), ['Mark_Orlov', 'Olga_Sokolova']);
  await rating.frame.click('[data-act=sort-hours]');
  assert.deepEqual((await nicks()).slice(0, 2), ['Olga_Sokolova', 'Mark_Orlov']);
  // Back and home in the rating app open the rating page again.
  await rating.frame.click('#sections');
  await rating.frame.click('#rail [data-act=fines]');
  assert.equal(await rating.frame.textContent('#sectionName'), 'Штрафы');
  await rating.frame.click('#sections');
  await rating.frame.click('#rail [data-act=home]');
  assert.equal(await rating.frame.textContent('#sectionName'), 'Рейтинг');

  const second = await open('/2/home/');
  assert.match(await second.frame.textContent('main header b'), /Ирвена/);
  assert.equal(await second.frame.evaluate(() => document.querySelector('.hero img').naturalWidth), 24);
  assert.deepEqual(await docs(second.frame), [
    'Наиграно часов: 87',
    'Законопослушность: 100 / 100',
    'Предупреждения: —',
    'Последний вход: —',
  ]);
  // Signing out posts to the gateway and shows the login page of world 2 again.
  await Promise.all([second.frame.waitForNavigation(), second.frame.click('[data-act=account]')]);
  assert.ok(await isLoginPage(second.frame));
  assert.match(await second.frame.textContent('small'), /Ирвена/);
});

appTest('screenshots of the home and pass apps in the compact form', async (open) => {
  const tall = { viewport: { width: 760, height: 1500 } };
  const home = await open('/1/home/', { contextOptions: tall });
  await docs(home.frame);
  await home.page.screenshot({ path: await screenshotPath('compact-home.png') });
  await home.frame.click('#sections');
  await home.page.screenshot({ path: await screenshotPath('compact-home-menu.png'), clip: { x: 0, y: 0, width: 760, height: 620 } });

  const pass = await open('/1/pass/', { contextOptions: tall });
  await pass.page.screenshot({ path: await screenshotPath('compact-pass.png') });

  const narrow = await open('/1/home/', { contextOptions: { viewport: { width: 420, height: 900 } } });
  await docs(narrow.frame);
  const header = await narrow.frame.evaluate(() => ({
    world: document.querySelector('main header b').checkVisibility(),
    gap: getComputedStyle(document.querySelector('main header')).columnGap,
  }));
  assert.deepEqual(header, { world: false, gap: '6px' });
  await narrow.page.screenshot({ path: await screenshotPath('compact-home-narrow.png') });
});
