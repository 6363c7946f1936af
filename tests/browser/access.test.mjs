// axe-core (WCAG 2.1 A and AA) in Debian's chromium over every page the page server writes, framed
// as the launch service frames them: the friends page (empty, with friends and its form open), the
// login page (first visit and after a failed sign-in) and the compact cabinet apps (home with its
// menu closed and open, another section, pass and rating). The launcher window's engine gets the
// same through its DevTools client (window.test.mjs).
import assert from 'node:assert/strict';

import { AxeBuilder } from '@axe-core/playwright';

import { appTestsOf, browserSuite } from './lib/suite.mjs';

const WCAG_21_AA = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'];

const suite = browserSuite({
  cabinet: true,
  games: true,
  pageServerOptions: ({ cabinet, games }) => ({ cabinetOrigin: cabinet.origin, gamePort: games.ports[0] }),
});

const appTest = appTestsOf(suite, (openOne, path) => openOne(path));

// The violations of the app frame's document at `url`, loaded on its own in a new page of the
// app's context (axe's rules of a whole document, language and title among them, look only at the
// page it starts in) after `prepare(page)`, and of the framed app with its parent page.
async function violations(app, url, prepare = async () => {}) {
  const alone = await app.context.newPage();
  try {
    await alone.goto(url);
    await prepare(alone);
    const texts = (results) => results.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
    const own = texts(await new AxeBuilder({ page: alone }).withTags(WCAG_21_AA).analyze());
    const framed = texts(await new AxeBuilder({ page: app.page }).withTags(WCAG_21_AA).analyze());
    return [...own, ...framed.map((text) => `framed ${text}`)];
  } finally {
    await alone.close();
  }
}

async function signIn(frame, password) {
  await frame.fill('input[name=nick]', 'Ivan_Petrov');
  await frame.fill('input[name=password]', password);
  await Promise.all([frame.waitForNavigation(), frame.click('form button')]);
}

const loaded = (frame) => frame.waitForFunction(() => document.getElementById('sectionName')?.textContent !== '' &&
  !document.querySelector('#screen .wait'), null, { timeout: 10000 });

appTest('axe finds nothing on the friends page', async (open) => {
  assert.equal(await suite.games.command('players 1 ivan_petrov'), 'ok');
  const app = await open('/1/friends/');
  const refreshed = (frame) => frame.waitForFunction(() => document.getElementById('info').textContent !== '');
  await refreshed(app.frame);
  const found = { empty: await violations(app, app.frame.url(), refreshed) };
  await app.frame.evaluate(() => localStorage.setItem('kv.local.friends.v1',
    '[{"nick":"ivan_petrov","world":0},{"nick":"Vera","world":1}]'));
  found['with friends and the form open'] = await violations(app, app.frame.url(), async (page) => {
    await page.waitForFunction(() => document.querySelectorAll('article').length === 2 &&
      document.getElementById('info').textContent !== '');
    await page.click('#add');
  });
  assert.deepEqual(found, { empty: [], 'with friends and the form open': [] });
});

appTest('axe finds nothing on the login page and the compact cabinet apps', async (open) => {
  const app = await open('/1/home/');
  const { frame } = app;
  const found = { login: await violations(app, frame.url()) };
  await signIn(frame, 'wrong');
  found['login after a failed sign-in'] = await violations(app, frame.url());
  await signIn(frame, 'kavrona');
  await loaded(frame);
  const url = frame.url();
  found.home = await violations(app, url, loaded);
  found['home, menu open'] = await violations(app, url, async (page) => {
    await loaded(page);
    await page.click('#sections');
  });
  found.bank = await violations(app, url, async (page) => {
    await loaded(page);
    await page.click('#sections');
    await page.click('#rail button[data-act=bank]');
    await page.waitForFunction(() => document.getElementById('sectionName').textContent === 'Банк');
  });
  for (const name of ['pass', 'rating']) {
    const other = await open(`/1/${name}/`);
    // World 1 is signed in already, for all its apps.
    assert.equal(await other.frame.locator('input[name=password]').count(), 0);
    await loaded(other.frame);
    found[name] = await violations(other, other.frame.url(), loaded);
  }
  assert.deepEqual(found, Object.fromEntries(Object.keys(found).map((key) => [key, []])));
});
