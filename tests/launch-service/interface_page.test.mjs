// The launch service's interface page in Debian's chromium: the world and app switcher framing
// the shell's apps, the reactions to the apps' page messages, and the reports that keep the
// service alive. The apps on 127.0.0.1:39765 are answered by the browser itself (a route), so
// this suite needs no page server and no fixed port.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { ChildProcess, launchBrowser, screenshotPath } from '../browser/lib/harness.mjs';

const APPS_ORIGIN = 'http://127.0.0.1:39765';
const URL_PATTERN =
  /^http:\/\/127[.]0[.]0[.]1:[1-9][0-9]{0,4}\/[a-f0-9]{32}\/(#[0-9]{1,5}-[0-9a-f]{48})?$/;

let directory;
let service;
let interfaceUrl;
let browser;

before(async () => {
  directory = await mkdtemp(path.join(os.tmpdir(), 'kv-interface-page-'));
  const channel = path.join(directory, 'window');
  service = new ChildProcess(
    [process.env.KV_LAUNCH_SERVICE, '--report-seconds', '1', '--idle-seconds', '4'],
    { env: { KV_WINDOW_CHANNEL: channel } });
  const deadline = Date.now() + 20000;
  while (!existsSync(channel)) {
    assert.ok(Date.now() < deadline, `no channel file: ${service.errorOutput}`);
    await sleep(20);
  }
  interfaceUrl = readFileSync(channel, 'utf8');
  assert.match(interfaceUrl, URL_PATTERN);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await service?.stop();
  if (directory) await rm(directory, { recursive: true, force: true });
});

// The interface page in a fresh context, each app answered with a page that names its path.
async function openInterface() {
  const context = await browser.newContext({ viewport: { width: 1100, height: 700 }, locale: 'ru-RU' });
  await context.route(`${APPS_ORIGIN}/**`, (route) => route.fulfill({
    status: 200,
    contentType: 'text/html; charset=utf-8',
    body: `<!doctype html><meta charset="utf-8"><p id="path">${new URL(route.request().url()).pathname}</p>`,
  }));
  const page = await context.newPage();
  const problems = [];
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(message.text());
  });
  page.on('pageerror', (error) => problems.push(error.message));
  await page.goto(interfaceUrl);
  return { context, page, problems };
}

async function framedPath(page) {
  const frame = await (await page.waitForSelector('#frame')).contentFrame();
  await frame.waitForSelector('#path');
  return { frame, path: await frame.textContent('#path') };
}

test('shows both worlds and frames every app of either', async () => {
  const { context, page, problems } = await openInterface();
  assert.equal((await framedPath(page)).path, '/1/friends/');
  assert.equal(await page.textContent('#title'), 'Тальмар · Друзья');
  for (const name of ['Тальмар', 'Ирвена']) assert.ok(await page.isVisible(`text=${name}`), name);

  await page.click('button[data-world="2"]');
  assert.equal((await framedPath(page)).path, '/2/friends/');
  const titles = { friends: 'Друзья', pass: 'Боевой пропуск', home: 'Госуслуги', rating: 'Рейтинг' };
  for (const [app, title] of Object.entries(titles)) {
    await page.click(`button[data-app="${app}"]`);
    assert.equal((await framedPath(page)).path, `/2/${app}/`);
    assert.equal(await page.textContent('#title'), `Ирвена · ${title}`);
    assert.equal(await page.getAttribute(`button[data-app="${app}"]`, 'aria-pressed'), 'true');
  }
  await page.click('button[data-world="1"]');
  assert.equal((await framedPath(page)).path, '/1/rating/');
  await page.screenshot({ path: await screenshotPath('launch-service-page.png') });
  assert.deepEqual(problems, []);
  await context.close();
});

test('announces the world to join when the app asks, and only then', async () => {
  const { context, page, problems } = await openInterface();
  const { frame } = await framedPath(page);
  assert.equal(await page.isVisible('#banner'), false);

  // From the page itself, not from the app frame: ignored.
  await page.evaluate(() => window.postMessage('kvjoin1', '*'));
  await sleep(300);
  assert.equal(await page.isVisible('#banner'), false);

  await frame.evaluate(() => parent.postMessage('kvjoin1', '*'));
  await page.waitForSelector('#banner:not([hidden])');
  assert.equal(await page.textContent('#banner-text'), 'Подключение к миру Тальмар…');
  await frame.evaluate(() => parent.postMessage('kvjoin2', '*'));
  await page.waitForFunction(() => document.getElementById('banner-text').textContent.includes('Ирвена'));
  assert.equal(await page.textContent('#banner-text'), 'Подключение к миру Ирвена…');

  // Anything else from the app changes nothing.
  for (const message of ['kvjoin3', 'kvjoin', { join: 1 }]) {
    await frame.evaluate((data) => parent.postMessage(data, '*'), message);
  }
  await sleep(300);
  assert.equal(await page.textContent('#banner-text'), 'Подключение к миру Ирвена…');
  assert.deepEqual(problems, []);
  await context.close();
});

test('leaves the wide mode on "exitWide" from the app', async () => {
  const { context, page, problems } = await openInterface();
  const { frame } = await framedPath(page);
  assert.equal(await page.isVisible('#side'), true);
  await page.click('#wide');
  assert.equal(await page.isVisible('#side'), false);
  const wideBox = await page.locator('#frame').boundingBox();
  assert.ok(wideBox.width >= 1100 - 1, `frame ${wideBox.width} wide`);

  await frame.evaluate(() => parent.postMessage('exitWide', '*'));
  await page.waitForSelector('#side', { state: 'visible' });
  assert.equal(await page.evaluate(() => document.body.classList.contains('wide')), false);
  assert.deepEqual(problems, []);
  await context.close();
});

test('the page keeps the service running, which ends once the page is gone', async () => {
  const { context, page } = await openInterface();
  await framedPath(page);
  // Three times the service's idle limit of 4 s.
  await sleep(12000);
  assert.ok(service.running, 'the service ended while its page was shown');
  await context.close();
  const ended = await Promise.race([service.exited, sleep(15000).then(() => 'still running')]);
  assert.equal(ended, 0);
});
