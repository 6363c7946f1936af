// The friends app in Debian's chromium, framed by a parent page on another port of 127.0.0.1
// (as the launch service's interface page frames it), against the real page server and the
// stand-in game servers.
import assert from 'node:assert/strict';

import { reloadApp, screenshotPath } from './lib/harness.mjs';
import { appTestsOf, browserSuite } from './lib/suite.mjs';

const KEY = 'kv.local.friends.v1';
const READ_FAILED = 'Не удалось прочитать список. Проверь доступ к локальному хранилищу.';
const SAVE_FAILED = 'Не удалось сохранить список на этом ПК.';
const BAD_NICK = 'Ник должен содержать от 3 до 24 латинских букв, цифр или знаков _.';
const REPEATED = 'Этот ник уже добавлен в этом мире.';

const suite = browserSuite({
  games: true,
  // Every fetch of `online` asks the stand-ins afresh, so each test sets the lists it needs.
  pageServerOptions: ({ games }) => ({ gamePort: games.ports[0], onlineCacheSeconds: 0 }),
});

// Sets each world's stand-in: an array of names, or null for a server that never answers.
async function setPlayers(first, second, { delayMs = 0 } = {}) {
  for (const [world, players] of [[1, first], [2, second]]) {
    assert.equal(await suite.games.command(`normal ${world}`), 'ok');
    if (players === null) {
      assert.equal(await suite.games.command(`silent ${world}`), 'ok');
    } else {
      assert.equal(await suite.games.command(`players ${world} ${players.join(',')}`.trimEnd()), 'ok');
    }
    if (delayMs > 0) assert.equal(await suite.games.command(`delay ${world} ${delayMs}`), 'ok');
  }
}

// Stores `text` under the key and reloads the app; returns the new app frame.
async function storeAndReload(page, frame, text) {
  await frame.evaluate(([key, value]) => localStorage.setItem(key, value), [KEY, text]);
  return reloadApp(page);
}

// A test whose `open({ stored, path, contextOptions, beforeLoad })` opens the friends app in a
// fresh browser context (its own local storage), optionally with `stored` as the stored text
// under the key.
const appTest = appTestsOf(suite, async (openOne, { stored, path = '/1/friends/', contextOptions, beforeLoad } = {}) => {
  const app = await openOne(path, { contextOptions, beforeLoad });
  if (stored !== undefined) app.frame = await storeAndReload(app.page, app.frame, stored);
  return app;
});

async function until(condition, what, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  while (!condition()) {
    if (Date.now() > deadline) assert.fail(`no ${what} within ${timeoutMs} ms`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

const stored = (frame) => frame.evaluate((key) => localStorage.getItem(key), KEY);
const message = (frame) => frame.textContent('#msg');

// Asserts the computed style of the first element that matches each selector of `expected`
// ({ selector: { property: value } }).
async function assertLooks(frame, expected) {
  const seen = await frame.evaluate((table) => Object.fromEntries(Object.entries(table).map(([selector, values]) => {
    const style = getComputedStyle(document.querySelector(selector));
    return [selector, Object.fromEntries(Object.keys(values).map((name) => [name, style.getPropertyValue(name)]))];
  })), expected);
  assert.deepEqual(seen, expected);
}

// Waits until the first refresh has ended (the info line is filled).
const refreshed = (frame) =>
  frame.waitForFunction(() => document.getElementById('info').textContent !== '', null, { timeout: 10000 });

function view(frame) {
  return frame.evaluate(() => {
    const empty = document.getElementById('empty');
    const pressed = (id) => document.getElementById(id).getAttribute('aria-pressed');
    return {
      all: document.getElementById('all').textContent,
      live: document.getElementById('live').textContent,
      pressed: [pressed('all'), pressed('live')],
      rows: [...document.querySelectorAll('main > article')].map((row) => ({
        badge: row.querySelector('i').textContent,
        nick: row.querySelector('b').textContent,
        status: row.querySelector('small').textContent,
        on: row.querySelector('small').className === 'on',
        buttons: [...row.querySelectorAll('button')].map((button) =>
          `${button.textContent}${button.className ? `.${button.className}` : ''}`),
      })),
      empty: empty && [...empty.children].map((child) => `${child.tagName} ${child.textContent}`),
      info: document.getElementById('info').textContent,
    };
  });
}

const names = async (frame) => (await view(frame)).rows.map((row) => `${row.nick} ${row.status}`);

// The row of `nick` (exact) in the world named `worldName`.
const rowOf = (frame, nick, worldName) =>
  frame.locator('main > article')
    .filter({ has: frame.locator('b', { hasText: new RegExp(`^${nick}$`) }) })
    .filter({ has: frame.locator('small', { hasText: worldName }) });

async function addFriend(frame, nick, worldIndex, { enter = false } = {}) {
  if (await frame.isHidden('#form')) await frame.click('#add');
  await frame.fill('#nick', nick);
  await frame.selectOption('#world', { index: worldIndex });
  if (enter) await frame.press('#nick', 'Enter');
  else await frame.click('#form button[type=submit]');
}

appTest('the page at load: its parts in order, the empty state, the add form toggle', async (open) => {
  await setPlayers([], []);
  const { frame, problems } = await open();
  const page = await frame.evaluate(() => ({
    lang: document.documentElement.lang,
    title: document.title,
    charset: document.characterSet,
    viewport: document.querySelector('meta[name=viewport]').content,
    body: [...document.body.children].map((node) => node.id ? `${node.tagName}#${node.id}` : node.tagName),
    header: [...document.querySelector('header').children].map((node) => `${node.tagName} ${node.textContent}`),
    note: document.querySelector('body > p').textContent,
    inlineStyles: document.querySelectorAll('style').length,
    styleAttributes: document.querySelectorAll('[style]').length,
    scripts: [...document.scripts].map((script) => script.getAttribute('src')),
    nick: (({ required, maxLength, placeholder }) => ({ required, maxLength, placeholder }))(
      document.getElementById('nick')),
    labels: [...document.querySelectorAll('[aria-label]')].map((node) => node.getAttribute('aria-label')),
    options: [...document.getElementById('world').options].map((option) => option.textContent),
    submit: document.querySelector('#form button[type=submit]').textContent,
    search: document.getElementById('q').placeholder,
    msg: [document.getElementById('msg').getAttribute('role'), document.getElementById('msg').textContent],
    formHidden: document.getElementById('form').hidden,
    // The script keeps its state and functions to itself.
    leaked: ['data', 'only', 'lists', 'checking', 'worlds', 'read', 'save', 'draw', 'refresh', 'live',
      'KEY', 'NICK'].filter((name) => Object.prototype.hasOwnProperty.call(window, name)),
  }));
  assert.deepEqual(page, {
    lang: 'ru',
    title: 'Друзья',
    charset: 'UTF-8',
    viewport: 'width=device-width,initial-scale=1',
    body: ['HEADER', 'P', 'FORM#form', 'NAV', 'P#msg', 'MAIN#list', 'P#info', 'SCRIPT'],
    header: ['H2 Мои друзья', 'BUTTON ＋ Добавить друга'],
    note: 'Список на этом ПК. Добавление по нику без отправки заявки.',
    inlineStyles: 1,
    styleAttributes: 0,
    scripts: ['friends.js'],
    nick: { required: true, maxLength: 24, placeholder: 'Ник игрока' },
    labels: ['Ник игрока', 'Мир', 'Поиск по нику'],
    options: ['Тальмар', 'Ирвена'],
    submit: 'Добавить',
    search: 'Поиск по нику',
    msg: ['status', ''],
    formHidden: true,
    leaked: [],
  });

  await refreshed(frame);
  const { info, ...shown } = await view(frame);
  assert.deepEqual(shown, {
    all: 'Все 0',
    live: 'В игре 0',
    pressed: ['true', 'false'],
    rows: [],
    empty: ['B Добавь первого друга', 'SMALL Укажи ник персонажа и выбери его мир.'],
  });
  assert.match(info, /^Списки игроков обновлены в \d{2}:\d{2}:\d{2}$/);

  await assertLooks(frame, {
    '#empty': { 'text-align': 'center', 'margin-top': '45px', 'margin-bottom': '45px' },
    '#empty b': { color: 'rgb(238, 238, 238)' },
    '#empty small': { display: 'block', color: 'rgb(186, 186, 201)', 'font-size': '13px' },
    '#msg': { color: 'rgb(255, 212, 137)' },
  });

  await frame.click('#add');
  assert.equal(await frame.isVisible('#form'), true);
  await assertLooks(frame, {
    '#form': { display: 'flex', 'margin-top': '12px', 'margin-bottom': '12px' },
    '#nick': { 'flex-grow': '1' },
  });
  assert.equal(await frame.textContent('#add'), 'Закрыть');
  assert.equal(await frame.evaluate(() => document.activeElement.id), 'nick');
  await frame.click('#add');
  assert.equal(await frame.isHidden('#form'), true);
  assert.equal(await frame.textContent('#add'), '＋ Добавить друга');

  // The detector of this suite sees a policy violation when there is one.
  assert.deepEqual(problems, []);
  await frame.evaluate(() => {
    const script = document.createElement('script');
    script.textContent = 'void 0';
    document.body.append(script);
  });
  await until(() => problems.some((problem) => /script-src/.test(problem)), 'a reported violation');
  problems.length = 0;
});

appTest('adding: trimmed, bad nicks refused, repeats only across worlds', async (open) => {
  await setPlayers([], []);
  const { frame } = await open({ stored: '[{"nick":"Old_Friend","world":1,"since":2020,"tags":["a"]}]' });

  await addFriend(frame, '  Ivan_Petrov \t', 0);
  assert.equal(await message(frame), '');
  assert.equal(await stored(frame),
    '[{"nick":"Old_Friend","world":1,"since":2020,"tags":["a"]},{"nick":"Ivan_Petrov","world":0}]');
  // A successful add empties the input and closes the form.
  assert.equal(await frame.isHidden('#form'), true);
  assert.equal(await frame.textContent('#add'), '＋ Добавить друга');
  assert.equal(await frame.inputValue('#nick'), '');
  assert.deepEqual(await names(frame), ['Ivan_Petrov Нет в списке игроков · Тальмар',
    'Old_Friend Нет в списке игроков · Ирвена']);

  const before = await stored(frame);
  for (const nick of ['ab', 'ivan-petrov', 'Иван', 'ivan petrov', '   ', 'a.b.c', 'ivan<b>']) {
    await addFriend(frame, nick, 0);
    assert.equal(await message(frame), BAD_NICK, nick);
    assert.equal(await stored(frame), before, nick);
  }
  // The form stays open after a refusal; an empty entry is refused by the input itself.
  assert.equal(await frame.isVisible('#form'), true);
  await frame.evaluate(() => { document.getElementById('msg').textContent = ''; });
  await addFriend(frame, '', 0);
  assert.equal(await message(frame), '');
  assert.equal(await stored(frame), before);

  for (const nick of ['ivan_petrov', 'IVAN_PETROV', ' Ivan_Petrov ']) {
    await addFriend(frame, nick, 0);
    assert.equal(await message(frame), REPEATED, nick);
    assert.equal(await stored(frame), before, nick);
  }

  // The same nick in the other world is a friend of its own; the Enter key submits too.
  await addFriend(frame, 'IVAN_petrov', 1, { enter: true });
  assert.equal(await message(frame), '', 'a successful save empties the message line');
  assert.equal(JSON.parse(await stored(frame)).at(-1).nick, 'IVAN_petrov');
  assert.deepEqual(JSON.parse(await stored(frame)).at(-1), { nick: 'IVAN_petrov', world: 1 });
  assert.equal((await view(frame)).all, 'Все 3');
});

appTest('adding turns the in-game filter off and empties the search', async (open) => {
  await setPlayers(['anna'], []);
  const { frame } = await open({ stored: '[{"nick":"Anna","world":0}]' });
  await refreshed(frame);
  await frame.click('#live');
  await frame.fill('#q', 'ann');
  assert.deepEqual((await view(frame)).pressed, ['false', 'true']);

  await addFriend(frame, 'Boris', 1);
  const shown = await view(frame);
  assert.deepEqual(shown.pressed, ['true', 'false']);
  assert.equal(await frame.inputValue('#q'), '');
  assert.deepEqual(shown.rows.map((row) => row.nick), ['Anna', 'Boris']);
});

appTest('removing asks first and drops exactly that nick in that world', async (open) => {
  await setPlayers([], []);
  const list = [{ nick: 'Ivan', world: 0 }, { nick: 'Ivan', world: 1 }, { nick: 'ivan', world: 0 },
    { nick: 'Petr', world: 0 }, { nick: 'Ivan', world: 0 }];
  const { page, frame } = await open({ stored: JSON.stringify(list) });
  const dialogs = [];
  const answer = (accept) => page.once('dialog', (dialog) => {
    dialogs.push([dialog.type(), dialog.message()]);
    return accept ? dialog.accept() : dialog.dismiss();
  });

  const button = () => rowOf(frame, 'Ivan', 'Тальмар').first().getByRole('button', { name: 'Удалить Ivan', exact: true });
  answer(false);
  await button().click();
  assert.deepEqual(dialogs, [['confirm', 'Убрать Ivan из списка?']]);
  assert.equal(await stored(frame), JSON.stringify(list));
  assert.equal((await view(frame)).rows.length, 5);

  answer(true);
  await button().click();
  assert.equal(dialogs.length, 2);
  assert.deepEqual(JSON.parse(await stored(frame)), [{ nick: 'Ivan', world: 1 }, { nick: 'ivan', world: 0 },
    { nick: 'Petr', world: 0 }]);
  assert.deepEqual(await names(frame), ['ivan Нет в списке игроков · Тальмар',
    'Ivan Нет в списке игроков · Ирвена', 'Petr Нет в списке игроков · Тальмар']);

  // A removal works on the list as stored now, such as after another frame has saved it.
  await frame.evaluate(([key]) => localStorage.setItem(key,
    '[{"nick":"Petr","world":0},{"nick":"Zoe","world":1},{"nick":"Ivan","world":1}]'), [KEY]);
  answer(true);
  await rowOf(frame, 'Petr', 'Тальмар').getByRole('button', { name: 'Удалить Petr' }).click();
  assert.equal(await stored(frame), '[{"nick":"Zoe","world":1},{"nick":"Ivan","world":1}]');
  assert.deepEqual((await view(frame)).rows.map((row) => row.nick), ['Ivan', 'Zoe']);
});

// The focused element: its tag, id and accessible label.
const focusedIn = (frame) => frame.evaluate(() => {
  const element = document.activeElement;
  return `${element.tagName}${element.id ? `#${element.id}` : ''}${element.getAttribute('aria-label') ? ` ${element.getAttribute('aria-label')}` : ''}`;
});

appTest('keyboard: Escape closes the add form, and adding and removing keep the focus in the list', async (open) => {
  await setPlayers([], []);
  const { page, frame } = await open({ stored: JSON.stringify([{ nick: 'Anna', world: 0 },
    { nick: 'Boris', world: 0 }, { nick: 'Vera', world: 1 }]) });
  assert.equal(await frame.evaluate(() => getComputedStyle(document.documentElement).colorScheme), 'dark');

  // Escape with the form closed does nothing; open, it closes the form and focuses the toggle.
  await frame.focus('#q');
  await frame.press('#q', 'Escape');
  assert.equal(await frame.isHidden('#form'), true);
  await frame.click('#add');
  assert.equal(await focusedIn(frame), 'INPUT#nick Ник игрока');
  await frame.press('#nick', 'Escape');
  assert.equal(await frame.isHidden('#form'), true);
  assert.equal(await frame.textContent('#add'), '＋ Добавить друга');
  assert.equal(await focusedIn(frame), 'BUTTON#add');

  // A refused nick keeps the form and its field; an added one closes it onto the toggle.
  await addFriend(frame, 'x', 0, { enter: true });
  assert.equal(await frame.isVisible('#form'), true);
  assert.equal(await focusedIn(frame), 'INPUT#nick Ник игрока');
  await addFriend(frame, 'Gleb', 0, { enter: true });
  assert.equal(await frame.isHidden('#form'), true);
  assert.equal(await focusedIn(frame), 'BUTTON#add');

  // Removing gives the focus to the row now in its place, then to the last row, then the toggle.
  page.on('dialog', (dialog) => dialog.accept());
  const remove = (nick) => frame.getByRole('button', { name: `Удалить ${nick}`, exact: true }).click();
  assert.deepEqual((await view(frame)).rows.map((row) => row.nick), ['Anna', 'Boris', 'Gleb', 'Vera']);
  await remove('Boris');
  assert.equal(await focusedIn(frame), 'BUTTON Удалить Gleb');
  await remove('Vera');
  assert.equal(await focusedIn(frame), 'BUTTON Удалить Gleb');
  await remove('Anna');
  assert.equal(await focusedIn(frame), 'BUTTON Удалить Gleb');
  await remove('Gleb');
  assert.equal(await focusedIn(frame), 'BUTTON#add');
  assert.deepEqual((await view(frame)).rows, []);
});

appTest('search and the in-game filter, with their empty states and counters', async (open) => {
  await setPlayers(['ivan_petrov', 'someone'], ['maria']);
  const list = [{ nick: 'Ivan_Petrov', world: 0 }, { nick: 'Maria', world: 0 }, { nick: 'maria', world: 1 },
    { nick: 'Oleg', world: 1 }];
  const { frame } = await open({ stored: JSON.stringify(list) });
  await refreshed(frame);
  const nicks = async () => (await view(frame)).rows.map((row) => `${row.nick}/${row.status.split(' · ')[1]}`);

  assert.equal((await view(frame)).all, 'Все 4');
  assert.equal((await view(frame)).live, 'В игре 2');

  await frame.fill('#q', '  MAR ');
  assert.deepEqual(await nicks(), ['maria/Ирвена', 'Maria/Тальмар']);
  assert.equal((await view(frame)).all, 'Все 4', 'the counters count the whole list');
  await frame.fill('#q', 'zzz');
  assert.deepEqual((await view(frame)).empty, ['B Совпадений нет']);

  await frame.fill('#q', '');
  await frame.click('#live');
  assert.deepEqual((await view(frame)).pressed, ['false', 'true']);
  assert.deepEqual(await nicks(), ['Ivan_Petrov/Тальмар', 'maria/Ирвена']);
  await frame.fill('#q', 'oleg');
  assert.deepEqual((await view(frame)).empty, ['B Совпадений нет']);
  await frame.fill('#q', 'mar');
  assert.deepEqual(await nicks(), ['maria/Ирвена']);

  await frame.fill('#q', '');
  await frame.click('#all');
  assert.deepEqual((await view(frame)).pressed, ['true', 'false']);
  assert.equal((await view(frame)).rows.length, 4);

  // Nobody in game: the filter shows its own empty state.
  await setPlayers([], []);
  const second = await open({ stored: JSON.stringify(list) });
  await refreshed(second.frame);
  await second.frame.click('#live');
  const shown = await view(second.frame);
  assert.equal(shown.live, 'В игре 0');
  assert.deepEqual(shown.empty, ['B Нет подтверждённых игроков онлайн']);
});

appTest('order: friends in game first, then by nick in the browser locale, stable', async (open) => {
  await setPlayers(['zed', 'bob'], ['ann']);
  const list = [{ nick: 'carl', world: 0 }, { nick: 'Zed', world: 0 }, { nick: 'Bob', world: 1 },
    { nick: 'ann', world: 1 }, { nick: 'Ann', world: 0 }, { nick: '_under', world: 0 },
    { nick: 'bob', world: 0 }, { nick: 'Ann', world: 1 }, { nick: 'Anna', world: 0 }, { nick: '42x', world: 0 }];
  const { frame } = await open({ stored: JSON.stringify(list) });
  await refreshed(frame);
  const order = (await view(frame)).rows.map((row) => `${row.nick}/${row.status.split(' · ')[1]}`);
  assert.deepEqual(order, [
    // in game: bob (Тальмар), ann (Ирвена), Zed (Тальмар); "Ann" of Ирвена is in game too
    'ann/Ирвена', 'Ann/Ирвена', 'bob/Тальмар', 'Zed/Тальмар',
    // the rest, locale order: punctuation, digits, then letters with lower case first; equal
    // nicks keep their list order
    '_under/Тальмар', '42x/Тальмар', 'Ann/Тальмар', 'Anna/Тальмар', 'Bob/Ирвена', 'carl/Тальмар',
  ]);
  // The stored list keeps its order.
  assert.equal(await stored(frame), JSON.stringify(list));
});

appTest('statuses before and after the first refresh, initials, join buttons', async (open) => {
  await setPlayers(['ivan_petrov'], ['x_y_z'], { delayMs: 1500 });
  const list = [{ nick: 'Ivan_Petrov', world: 0 }, { nick: 'Nick', world: 1 }, { nick: 'a_b_c', world: 0 },
    { nick: '___', world: 1 }, { nick: 'X_Y_Z', world: 1 }];
  const { frame } = await open({ stored: JSON.stringify(list) });

  const early = await view(frame);
  assert.equal(early.info, '');
  assert.deepEqual(early.rows.map((row) => [row.badge, row.nick, row.status, row.on, row.buttons]), [
    ['•', '___', 'Проверяем… · Ирвена', false, ['Удалить']],
    ['AB', 'a_b_c', 'Проверяем… · Тальмар', false, ['Удалить']],
    ['IP', 'Ivan_Petrov', 'Проверяем… · Тальмар', false, ['Удалить']],
    ['N', 'Nick', 'Проверяем… · Ирвена', false, ['Удалить']],
    ['XY', 'X_Y_Z', 'Проверяем… · Ирвена', false, ['Удалить']],
  ]);
  assert.deepEqual([early.all, early.live], ['Все 5', 'В игре 0']);

  await refreshed(frame);
  const late = await view(frame);
  assert.match(late.info, /^Списки игроков обновлены в \d{2}:\d{2}:\d{2}$/);
  assert.deepEqual(late.rows.map((row) => [row.nick, row.status, row.on, row.buttons]), [
    ['Ivan_Petrov', 'В игре · Тальмар', true, ['Войти на сервер.play', 'Удалить']],
    ['X_Y_Z', 'В игре · Ирвена', true, ['Войти на сервер.play', 'Удалить']],
    ['___', 'Нет в списке игроков · Ирвена', false, ['Удалить']],
    ['a_b_c', 'Нет в списке игроков · Тальмар', false, ['Удалить']],
    ['Nick', 'Нет в списке игроков · Ирвена', false, ['Удалить']],
  ]);
  assert.equal(late.live, 'В игре 2');
  const removeLabels = await frame.$$eval('main > article > button:last-child',
    (buttons) => buttons.map((button) => button.getAttribute('aria-label')));
  assert.deepEqual(removeLabels, ['Удалить Ivan_Petrov', 'Удалить X_Y_Z', 'Удалить ___', 'Удалить a_b_c',
    'Удалить Nick']);
  const colours = await frame.$$eval('main > article small', (lines) =>
    lines.map((line) => getComputedStyle(line).color));
  assert.deepEqual(colours.slice(0, 3), ['rgb(146, 239, 189)', 'rgb(146, 239, 189)', 'rgb(186, 186, 201)']);
});

appTest('unknown statuses: one world without a list, then neither', async (open) => {
  const list = JSON.stringify([{ nick: 'Anna', world: 0 }, { nick: 'Boris', world: 1 }]);
  const cases = [
    { players: [[], null], statuses: ['Нет в списке игроков · Тальмар', 'Статус неизвестен · Ирвена'],
      info: 'Список игроков недоступен · Ирвена' },
    { players: [null, null], statuses: ['Статус неизвестен · Тальмар', 'Статус неизвестен · Ирвена'],
      info: 'Список игроков недоступен · Тальмар, Ирвена' },
  ];
  for (const { players, statuses, info } of cases) {
    await setPlayers(...players);
    const { frame } = await open({ stored: list });
    await refreshed(frame);
    const shown = await view(frame);
    assert.deepEqual(shown.rows.map((row) => row.status), statuses, info);
    assert.equal(shown.info, info);
  }
});

appTest('refresh every 35 s, the info line in local ru-RU time', async (open) => {
  await setPlayers(['anna'], []);
  const { page, frame } = await open({
    stored: '[{"nick":"Anna","world":0},{"nick":"Boris","world":1}]',
    contextOptions: { timezoneId: 'Europe/Moscow' },
    beforeLoad: ({ context }) => context.clock.install({ time: new Date('2025-03-01T09:05:07.000Z') }),
  });
  await refreshed(frame);
  assert.match((await view(frame)).info, /^Списки игроков обновлены в 12:05:0\d$/);
  const queries = async () => (await suite.games.command('count')).split(' ').slice(1).map(Number);
  const counted = await queries();

  await setPlayers([], ['boris']);
  await page.clock.fastForward(34000);
  await new Promise((resolve) => setTimeout(resolve, 500));
  assert.deepEqual(await queries(), counted, 'no refresh before 35 s');
  assert.deepEqual((await view(frame)).rows.map((row) => row.status.split(' · ')[0]),
    ['В игре', 'Нет в списке игроков']);

  await page.clock.fastForward(1000);
  await frame.waitForFunction(() => document.querySelectorAll('small.on').length === 1 &&
    document.querySelector('small.on').textContent.endsWith('Ирвена'), null, { timeout: 10000 });
  assert.deepEqual(await queries(), counted.map((count) => count + 1));
  assert.deepEqual(await names(frame), ['Boris В игре · Ирвена', 'Anna Нет в списке игроков · Тальмар']);

  // A failed refresh shows "unknown", never "checking", and the refreshes go on.
  await setPlayers(null, null);
  await page.clock.fastForward(35000);
  await frame.waitForFunction(() => document.getElementById('info').textContent.startsWith('Список игроков недоступен'),
    null, { timeout: 10000 });
  assert.deepEqual((await view(frame)).rows.map((row) => row.status.split(' · ')[0]),
    ['Статус неизвестен', 'Статус неизвестен']);
  await setPlayers(['anna'], []);
  await page.clock.fastForward(35000);
  await frame.waitForFunction(() => document.getElementById('info').textContent.startsWith('Списки игроков обновлены'),
    null, { timeout: 10000 });
});

appTest('the join button posts kvjoin1 or kvjoin2 to the parent page on another port', async (open) => {
  await setPlayers(['ivan'], ['petr']);
  // The page is the same under world 2's path and shows both worlds' friends.
  const { frame } = await open({ path: '/2/friends/', stored: '[{"nick":"Ivan","world":0},{"nick":"Petr","world":1}]' });
  assert.equal(new URL(frame.url()).pathname, suite.pageServer.capability(2, 'friends'));
  await refreshed(frame);
  suite.parent.messages.length = 0;

  await rowOf(frame, 'Petr', 'Ирвена').getByRole('button', { name: 'Войти на сервер' }).click();
  await rowOf(frame, 'Ivan', 'Тальмар').getByRole('button', { name: 'Войти на сервер' }).click();
  await suite.parent.waitForMessages(2);
  assert.deepEqual(suite.parent.messages, [
    { data: 'kvjoin2', origin: 'http://127.0.0.1:39765', fromFrame: true },
    { data: 'kvjoin1', origin: 'http://127.0.0.1:39765', fromFrame: true },
  ]);
});

appTest('a stored list that cannot be read shows the read message and is never overwritten', async (open) => {
  await setPlayers([], []);
  const bad = [
    '{"nick":"Ivan","world":0}',
    '[{"nick":"ab","world":0}]',
    '[{"nick":"Ivan","world":2}]',
    '[{"nick":"Ivan","world":"0"}]',
    '[{"nick":"Ivan","world":0.5}]',
    '[{"nick":"Ivan"}]',
    '[{"world":0}]',
    '[{"nick":"Ivan","world":0},null]',
    '[["Ivan",0]]',
    '[{"nick":"<img src=x onerror=alert(1)>","world":0}]',
    '[{"nick":"Ivan\\n","world":0}]',
    '[{"nick":"Ivan_Petrov_Ivanovich_123","world":0}]',
    'null',
    '"[]"',
    '42',
    'not json',
    '[{"nick":"Ivan","world":0}',
    '\u0000\uFFFF\uD800',
    '['.repeat(200000),
  ];
  const { page, frame: first } = await open({ stored: '[]' });
  let frame = first;
  for (const text of bad) {
    frame = await storeAndReload(page, frame, text);
    const label = text.slice(0, 60);
    assert.equal(await message(frame), READ_FAILED, label);
    const shown = await view(frame);
    assert.deepEqual([shown.all, shown.rows.length, shown.empty[0]], ['Все 0', 0, 'B Добавь первого друга'], label);
    await addFriend(frame, 'Valid_Nick', 0);
    assert.equal(await message(frame), READ_FAILED, label);
    assert.equal(await stored(frame), text, label);
    assert.equal((await view(frame)).all, 'Все 0', label);
  }

  // An empty text counts as the empty list.
  frame = await storeAndReload(page, frame, '');
  assert.equal(await message(frame), '');

  // A removal reads first too: a list spoiled after load is left as it is.
  frame = await storeAndReload(page, frame, '[{"nick":"Ivan","world":0}]');
  await frame.evaluate(([key]) => localStorage.setItem(key, '[{"nick":"Ivan","world":0},{"nick":"x"}]'), [KEY]);
  page.once('dialog', (dialog) => dialog.accept());
  await frame.getByRole('button', { name: 'Удалить Ivan' }).click();
  assert.equal(await message(frame), READ_FAILED);
  assert.equal(await stored(frame), '[{"nick":"Ivan","world":0},{"nick":"x"}]');
  assert.deepEqual((await view(frame)).rows.map((row) => row.nick), ['Ivan']);
});

appTest('a full local storage gives the save message and changes nothing', async (open) => {
  await setPlayers([], []);
  const { frame } = await open({ stored: '[{"nick":"Ivan","world":0}]' });
  await frame.evaluate(() => {
    const chunk = 'x'.repeat(256 * 1024);
    try {
      for (let i = 0; i < 1000; i += 1) localStorage.setItem(`filler${i}`, chunk);
    } catch {
      // full
    }
    for (let size = 128 * 1024; size >= 1; size = Math.floor(size / 2)) {
      try {
        localStorage.setItem(`rest${size}`, 'x'.repeat(size));
      } catch {
        // too large for what is left
      }
    }
  });
  await addFriend(frame, 'Petr_Long_Name_To_Save', 1);
  assert.equal(await message(frame), SAVE_FAILED);
  assert.equal(await stored(frame), '[{"nick":"Ivan","world":0}]');
  const shown = await view(frame);
  assert.deepEqual([shown.all, shown.rows.map((row) => row.nick)], ['Все 1', ['Ivan']]);
  assert.equal(await frame.isVisible('#form'), true, 'the form stays open after a failed save');
});

appTest('screenshot of the friends page', async (open) => {
  await setPlayers(['ivan_petrov'], []);
  const { page, frame } = await open({
    stored: JSON.stringify([{ nick: 'Ivan_Petrov', world: 0 }, { nick: 'Marina', world: 1 },
      { nick: 'old_wolf', world: 0 }, { nick: 'Kira_Noel', world: 1 }]),
  });
  await refreshed(frame);
  await frame.hover('#add');
  await assertLooks(frame, {
    body: { 'margin-top': '0px', 'padding-left': '16px', 'background-color': 'rgb(16, 17, 23)',
      color: 'rgb(246, 245, 250)', 'font-size': '15px' },
    header: { display: 'flex', 'flex-wrap': 'wrap', 'align-items': 'center', 'justify-content': 'space-between',
      'column-gap': '10px' },
    nav: { 'justify-content': 'space-between' },
    '.filters': { 'column-gap': '6px' },
    h2: { 'font-size': '23px', 'margin-top': '0px' },
    '#add': { 'background-image': 'linear-gradient(115deg, rgb(255, 208, 121), rgb(255, 137, 49))',
      color: 'rgb(25, 19, 23)', 'border-top-color': 'rgb(228, 173, 252)', cursor: 'pointer' },
    '#all': { color: 'rgb(228, 173, 252)', 'border-top-color': 'rgb(207, 153, 244)', 'border-top-left-radius': '10px',
      'font-size': '14px', 'font-weight': '600', 'padding-top': '11px', 'padding-left': '14px' },
    '#live': { color: 'rgb(249, 248, 255)', 'background-color': 'rgb(36, 37, 49)', 'border-top-color': 'rgb(57, 58, 70)',
      'box-sizing': 'border-box' },
    '#q': { width: '190px' },
    article: { 'background-color': 'rgb(26, 27, 36)', 'border-top-color': 'rgb(46, 47, 59)',
      'border-top-left-radius': '14px', 'padding-top': '14px', 'margin-top': '10px', 'margin-bottom': '10px' },
    'article div': { 'flex-grow': '1', 'min-width': '145px', 'overflow-wrap': 'anywhere' },
    'article i': { width: '44px', height: '44px', 'border-top-left-radius': '50%', 'background-color': 'rgb(66, 52, 84)',
      color: 'rgb(236, 203, 255)', 'font-size': '16px', 'font-weight': '800' },
    'article b': { display: 'block', 'font-size': '17px', 'margin-bottom': '4px' },
    'article .play': { 'background-color': 'rgb(145, 233, 186)', color: 'rgb(17, 26, 23)' },
    '.note': { color: 'rgb(186, 186, 201)', 'font-size': '13px', 'margin-top': '10px', 'margin-bottom': '16px' },
    '#form': { display: 'none' },
  });
  const file = await screenshotPath('friends.png');
  await page.screenshot({ path: file });
  console.log(`friends page screenshot: ${file}`);
});
