// The real launcher window as a browser for the suites: kavrona-launcher of a development build
// under its own Xvfb, against the stand-ins on their fixed ports, with the window's engine (Qt
// WebEngine, an older Chromium) opening its DevTools endpoint at KV_DEV_REMOTE_DEBUGGING_PORT.
// chrome-remote-interface speaks that engine's protocol; pages are driven through
// Runtime.evaluate in the main world of the interface page or of its app frame.
//
// Paths come from CTest: KV_LAUNCHER, KV_SOURCE_DIR, KV_TEST_CA_DIR.
import { execFile } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { createServer } from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { promisify } from 'node:util';

import { ChildProcess, setting, startStandIn, testCaPath } from './harness.mjs';

const run = promisify(execFile);
const CAPABILITY = /^http:\/\/127\.0\.0\.1:39765\/([12])\/([a-z]+)\/[0-9a-f]{48}\//;

function canListen(port) {
  const server = createServer();
  return new Promise((resolve) => {
    server.once('error', () => resolve(false));
    server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
  });
}

async function freePort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// Polls `probe` until it gives something other than undefined, or throws after `timeoutMs`.
export async function until(probe, what, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value !== undefined) return value;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`${what}: not within ${timeoutMs} ms${last ? ` (${last.message})` : ''}`);
    await sleep(50);
  }
}

// A virtual display of its own; `import` and `xdotool` run against it.
async function startDisplay(width, height) {
  const server = new ChildProcess(['Xvfb', '-displayfd', '1', '-screen', '0', `${width}x${height}x24`,
    '-nolisten', 'tcp', '-noreset']);
  const number = await server.readLine(20000);
  server.name = `:${number.trim()}`;
  return server;
}

// The launcher window: the stand-ins on the dev build's fixed ports, the launcher on its own
// display with a fresh cache directory, and a DevTools client on its endpoint.
export async function startWindow({ width = 1366, height = 768, players = ['ivan_petrov', ''] } = {}) {
  const window = {};
  window.root = await mkdtemp(path.join(os.tmpdir(), 'kv-window-'));
  window.cabinet = await startStandIn('cabinet/cabinet.py', ['--port', '39443', '--cert',
    testCaPath('server.pem'), '--key', testCaPath('server-key.pem')]);
  window.games = await startStandIn('game-servers/game_servers.py', ['--address', '127.0.0.1',
    '--first-port', '7777', '--players1', players[0], '--players2', players[1]]);
  window.display = await startDisplay(width, height);
  window.port = await freePort();
  const env = { ...process.env };
  for (const name of ['WAYLAND_DISPLAY', 'QT_QPA_PLATFORM', 'QTWEBENGINE_CHROMIUM_FLAGS',
    'QTWEBENGINE_REMOTE_DEBUGGING']) delete env[name];
  Object.assign(env, {
    DISPLAY: window.display.name,
    XDG_CACHE_HOME: path.join(window.root, 'cache'),
    XDG_DATA_HOME: path.join(window.root, 'data'),
    KV_DEV_REMOTE_DEBUGGING_PORT: String(window.port),
  });
  // The page server's port may still be held by an earlier suite's connections for a while; the
  // launcher binds it with address reuse, as node does.
  await until(() => canListen(39765).then((free) => (free ? true : undefined)),
    '127.0.0.1:39765 free', 90000);
  window.launcher = new ChildProcess([setting('KV_LAUNCHER')], { env });
  const CDP = (await import('chrome-remote-interface')).default;
  const target = await until(async () => {
    if (!window.launcher.running) {
      throw new Error(`the launcher ended (${window.launcher.exitCode}): ${await launcherLog(window)}`);
    }
    const targets = await CDP.List({ host: '127.0.0.1', port: window.port });
    return targets.find((t) => t.type === 'page' && /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}\//.test(t.url));
  }, 'the interface page in the window', 120000);
  window.version = await CDP.Version({ host: '127.0.0.1', port: window.port });
  window.page = await WindowPage.connect(CDP, window.port, target);
  window.stop = async () => {
    await window.page?.close();
    if (window.launcher?.running) {
      // Closed as a player closes it, so that the launcher ends its run normally.
      const id = await xdotool(window, ['search', '--name', '^Каврона RP$']).catch(() => '');
      if (id) await xdotool(window, ['windowclose', id.split('\n')[0]]).catch(() => {});
      const ended = await Promise.race([window.launcher.exited, sleep(20000).then(() => undefined)]);
      if (ended === undefined) window.launcher.child.kill('SIGKILL');
    }
    await window.display?.stop();
    await window.games?.stop();
    await window.cabinet?.stop();
    // The launch service ends by itself once its page is gone; it is not left to outlive the run.
    await killProgramsUnder(window.root);
    await rm(window.root, { recursive: true, force: true });
  };
  return window;
}

async function launcherLog(window) {
  const log = path.join(window.root, 'cache', 'KavronaRP', 'launcher.log');
  return `${window.launcher.errorOutput}${await readFile(log, 'utf8').catch(() => '')}`;
}

async function killProgramsUnder(directory) {
  const { readdir, readlink } = await import('node:fs/promises');
  for (const name of await readdir('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const program = await readlink(`/proc/${name}/exe`).catch(() => '');
    if (program.startsWith(directory)) {
      try { process.kill(Number(name), 'SIGKILL'); } catch { /* gone already */ }
    }
  }
}

export function xdotool(window, args) {
  return run('xdotool', args, { env: { ...process.env, DISPLAY: window.display.name } })
    .then(({ stdout }) => stdout.trim());
}

// A screenshot of the whole virtual display, so of the real window with its frame.
export async function screenshot(window, file) {
  await run('/usr/bin/import', ['-window', 'root', file],
    { env: { ...process.env, DISPLAY: window.display.name } });
  return file;
}

// The interface page of the window and its app frame, through one DevTools connection.
export class WindowPage {
  static async connect(CDP, port, target) {
    const client = await CDP({ host: '127.0.0.1', port, target });
    const page = new WindowPage(client);
    client.Runtime.executionContextCreated(({ context }) => {
      if (context.auxData?.isDefault) page.contexts.set(context.auxData.frameId, context.id);
    });
    client.Runtime.executionContextDestroyed(({ executionContextId }) => {
      for (const [frame, id] of page.contexts) if (id === executionContextId) page.contexts.delete(frame);
    });
    client.Runtime.executionContextsCleared(() => page.contexts.clear());
    client.Runtime.consoleAPICalled(({ type, args, executionContextId }) => {
      if (type === 'error') page.problems.push(`console (${executionContextId}): ${args.map((a) => a.value ?? a.description).join(' ')}`);
    });
    client.Runtime.exceptionThrown(({ exceptionDetails }) => {
      page.problems.push(`page error: ${exceptionDetails.exception?.description ?? exceptionDetails.text}`);
    });
    await client.Page.enable();
    await client.Runtime.enable();
    return page;
  }

  constructor(client) {
    this.client = client;
    this.contexts = new Map();
    this.problems = [];
  }

  async close() {
    await this.client.close().catch(() => {});
  }

  async frames() {
    const { frameTree } = await this.client.Page.getFrameTree();
    return { top: frameTree.frame, children: (frameTree.childFrames ?? []).map((child) => child.frame) };
  }

  // Evaluates `fn(...args)` (a function, run as its source text) in the main world of the frame
  // `frameId`; its promise is awaited and its value returned as JSON.
  // A document that went away before the call ran nothing, so the call waits for its successor.
  async evaluateIn(frameId, fn, ...args) {
    const call = async () => {
      const contextId = this.contexts.get(frameId);
      if (contextId === undefined) return undefined;
      try {
        return await this.client.Runtime.evaluate({
          expression: `(${fn})(...${JSON.stringify(args)})`,
          contextId,
          awaitPromise: true,
          returnByValue: true,
          userGesture: true,
        });
      } catch (error) {
        if (/Cannot find context/.test(error.message)) return undefined;
        throw error;
      }
    };
    const { result, exceptionDetails } = await until(call, `a script context in frame ${frameId}`, 10000);
    if (exceptionDetails) {
      throw new Error(`in the page: ${exceptionDetails.exception?.description ?? exceptionDetails.text}`);
    }
    return result.value;
  }

  async evaluateTop(fn, ...args) {
    const { top } = await this.frames();
    return this.evaluateIn(top.id, fn, ...args);
  }

  // The app frame once it shows `world` and `app` under a capability path and its document has
  // loaded: { id, url, evaluate(fn, ...args) }. A document whose context is in `replaced` (taken
  // before a navigation was asked for) does not count: it is about to go.
  async appFrame(world, app, { timeoutMs = 30000, replaced = new Set() } = {}) {
    return until(async () => {
      const { children } = await this.frames();
      const frame = children.find((child) => {
        const match = CAPABILITY.exec(child.url);
        return match && match[1] === String(world) && match[2] === app;
      });
      if (!frame || replaced.has(this.contexts.get(frame.id))) return undefined;
      const ready = await this.evaluateIn(frame.id, () => document.readyState === 'complete' && location.href);
      if (!ready) return undefined;
      return { id: frame.id, url: ready, evaluate: (fn, ...args) => this.evaluateIn(frame.id, fn, ...args) };
    }, `the frame of /${world}/${app}/`, timeoutMs);
  }

  // Waits until `fn(...args)` in the frame gives a value that is not false, null or undefined.
  async waitIn(frame, fn, args = [], what = 'a condition in the frame', timeoutMs = 15000) {
    return until(async () => {
      const value = await frame.evaluate(fn, ...args);
      return value === false || value === null || value === undefined ? undefined : value;
    }, what, timeoutMs);
  }

  // One key pressed and released, delivered to the element that has the focus.
  async press(key) {
    const codes = { Escape: 27, Enter: 13, Tab: 9 };
    const common = { key, code: key, windowsVirtualKeyCode: codes[key], nativeVirtualKeyCode: codes[key] };
    await this.client.Input.dispatchKeyEvent({ type: 'rawKeyDown', ...common });
    await this.client.Input.dispatchKeyEvent({ type: 'keyUp', ...common });
  }

  // Runs axe-core (its source injected once per document) on the frame's document against
  // WCAG 2.1 A and AA; returns the violations as "<rule>: <selectors>" texts.
  async axe(frame) {
    const source = await readFile(path.join(path.dirname(new URL(import.meta.url).pathname),
      '..', 'node_modules', 'axe-core', 'axe.min.js'), 'utf8');
    const contextId = this.contexts.get(frame.id);
    await this.client.Runtime.evaluate({ expression: `if (!window.axe) { ${source} }`, contextId });
    return frame.evaluate(async () => {
      const results = await window.axe.run(document, {
        runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] },
      });
      return results.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
    });
  }
}
