// What every browser suite sets up: before its tests the stand-ins it asks for, kv-page-server
// wired to them, the parent page server and chromium; after them all of it stopped again. And the
// suites' app tests, which open apps of the parent page in fresh browser contexts and check that
// none of them logged a problem.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import {
  launchBrowser, openApp, startCabinet, startGameServers, startPageServer, startParent,
} from './harness.mjs';

// Registers the suite's before and after hooks and returns the object they fill: `cabinet` and
// `games` (when asked for), `pageServer`, `parent` and `browser`. `pageServerOptions(suite)` gives
// startPageServer's options once the stand-ins run.
export function browserSuite({ cabinet = false, games = false, pageServerOptions = () => ({}) } = {}) {
  const suite = {};
  before(async () => {
    if (cabinet) suite.cabinet = await startCabinet();
    if (games) suite.games = await startGameServers();
    suite.pageServer = await startPageServer(pageServerOptions(suite));
    suite.parent = await startParent();
    suite.browser = await launchBrowser();
  });
  after(async () => {
    // The browser goes first, so that it, not the page server, closes the connections.
    await suite.browser?.close();
    await suite.parent?.close();
    await suite.pageServer?.stop();
    await suite.games?.stop();
    await suite.cabinet?.stop();
  });
  return suite;
}

// Returns `appTest(name, body)`: a test whose body gets `open(...args)`, the suite's own way to
// open an app, `open(openOne, ...args)`, where `openOne(path, options)` opens the app of the
// parent page for `path` in a fresh browser context (openApp's options). At the end no opened
// page may have logged a console error, an uncaught page error or a security policy violation;
// the contexts are closed and `cleanup` runs even after a failed assertion.
export function appTestsOf(suite, open, { cleanup } = {}) {
  return (name, body) => test(name, async () => {
    const opened = [];
    const openOne = async (path, options) => {
      const app = await openApp(suite.browser, suite.parent, path, options);
      opened.push(app);
      return app;
    };
    try {
      await body((...args) => open(openOne, ...args));
      for (const app of opened) assert.deepEqual(app.problems, [], app.page.url());
    } finally {
      for (const app of opened) await app.context.close();
      await cleanup?.();
    }
  });
}
