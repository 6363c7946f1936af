// Browser test harness: the stand-ins of tools/ and kv-page-server as child processes, a parent
// page server on another port of 127.0.0.1 that frames the page server's apps (as the launch
// service's interface page does) and records the page messages it receives, and Debian's
// chromium through playwright-core.
//
// Paths come from the environment that CTest sets: KV_PAGE_SERVER (the kv-page-server binary),
// KV_SOURCE_DIR, KV_BINARY_DIR, KV_TEST_CA_DIR and optionally KV_CHROMIUM.
import { spawn } from 'node:child_process';
import { mkdir } from 'node:fs/promises';
import { createServer } from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

export const PAGE_SERVER_PORT = 39765;
export const PAGE_SERVER_ORIGIN = `http://127.0.0.1:${PAGE_SERVER_PORT}`;
// A cabinet origin for suites that never reach the cabinet site: nothing listens on port 9.
export const UNUSED_CABINET_ORIGIN = 'https://127.0.0.1:9';

// Flags that keep Debian's chromium quiet on a closed network. playwright-core adds --headless,
// --no-sandbox and a fresh --user-data-dir itself.
export const QUIET_CHROMIUM_FLAGS = [
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export function setting(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set; run the browser tests through ctest`);
  return value;
}

export function sourcePath(...parts) {
  return path.join(setting('KV_SOURCE_DIR'), ...parts);
}

export function testCaPath(file) {
  return path.join(setting('KV_TEST_CA_DIR'), file);
}

// Where a suite saves what a person may want to look at (screenshots); never committed.
export async function screenshotPath(name) {
  const directory = path.join(setting('KV_BINARY_DIR'), 'screenshots');
  await mkdir(directory, { recursive: true });
  return path.join(directory, name);
}

// Every child this process starts is killed when it exits, even after a failed assertion.
const children = new Set();
process.on('exit', () => {
  for (const child of children) child.kill('SIGKILL');
});

// A child process with line-wise standard input and output. Output lines queue up until read.
export class ChildProcess {
  constructor(argv, { env = {} } = {}) {
    this.argv = argv;
    this.child = spawn(argv[0], argv.slice(1), {
      env: { ...process.env, ...env },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    children.add(this.child);
    this.lines = [];
    this.waiters = [];
    this.errorOutput = '';
    this.exited = new Promise((resolve) => {
      const ended = (code) => {
        if (this.exitCode !== undefined) return;
        children.delete(this.child);
        this.exitCode = code;
        this.wake();
        resolve(code);
      };
      this.child.on('exit', (code, signal) => ended(code ?? 128 + (os.constants.signals[signal] ?? 0)));
      this.child.on('error', (error) => {
        this.errorOutput += `${error}\n`;
        if (this.child.pid === undefined) ended(127);
      });
    });
    this.child.stdin.on('error', () => {});
    let pending = '';
    this.child.stdout.setEncoding('utf8');
    this.child.stdout.on('data', (chunk) => {
      pending += chunk;
      let end;
      while ((end = pending.indexOf('\n')) !== -1) {
        this.lines.push(pending.slice(0, end).replace(/\r$/, ''));
        pending = pending.slice(end + 1);
      }
      this.wake();
    });
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (chunk) => {
      this.errorOutput += chunk;
    });
    this.queue = Promise.resolve();
  }

  wake() {
    for (const waiter of this.waiters.splice(0)) waiter();
  }

  get running() {
    return this.exitCode === undefined;
  }

  send(line) {
    this.child.stdin.write(`${line}\n`);
  }

  // The next output line; rejects when the process ends first or after `timeoutMs`.
  async readLine(timeoutMs = 20000) {
    const deadline = Date.now() + timeoutMs;
    while (this.lines.length === 0) {
      if (!this.running) throw new Error(`${this.argv[0]} ended (${this.exitCode}): ${this.errorOutput}`);
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`${this.argv[0]}: no output line within ${timeoutMs} ms`);
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, left);
        this.waiters.push(() => {
          clearTimeout(timer);
          resolve();
        });
      });
    }
    return this.lines.shift();
  }

  // Sends one command line and returns its one-line answer; commands run one at a time.
  command(line, timeoutMs = 20000) {
    const answer = this.queue.then(() => {
      this.send(line);
      return this.readLine(timeoutMs);
    });
    this.queue = answer.catch(() => {});
    return answer;
  }

  // Closes standard input (the stand-ins and kv-page-server end on that) and kills the process
  // if it is still running after `graceMs`.
  async stop(graceMs = 3000) {
    if (!this.running) return this.exitCode;
    this.child.stdin.end();
    const ended = await Promise.race([this.exited, sleep(graceMs).then(() => undefined)]);
    if (ended !== undefined) return ended;
    this.child.kill('SIGKILL');
    return this.exited;
  }
}

// A stand-in of tools/: starts it, waits for "listening <port> [<port> ...]" and returns it with
// the ports it announced.
export async function startStandIn(script, args = []) {
  const process_ = new ChildProcess(['python3', sourcePath('tools', script), ...args]);
  const first = await process_.readLine();
  const match = /^listening((?: \d+)+)$/.exec(first);
  if (!match) {
    await process_.stop();
    throw new Error(`${script}: unexpected first line ${JSON.stringify(first)}`);
  }
  process_.ports = match[1].trim().split(' ').map(Number);
  return process_;
}

// Both game servers on two free consecutive ports of 127.0.0.1. Commands per tools/README.md,
// such as `players 1 ivan,petr`, `silent 2`, `delay 1 2000`, `normal 1`.
export async function startGameServers() {
  return startStandIn('game-servers/game_servers.py', ['--address', '127.0.0.1', '--first-port', '0']);
}

// The cabinet site on a free port with the build's test certificate.
export async function startCabinet() {
  const cabinet = await startStandIn('cabinet/cabinet.py', [
    '--port', '0', '--cert', testCaPath('server.pem'), '--key', testCaPath('server-key.pem'),
  ]);
  cabinet.origin = `https://127.0.0.1:${cabinet.ports[0]}`;
  return cabinet;
}

// kv-page-server on 127.0.0.1:39765. The port may still be held for a while after an earlier
// suite (connections in TIME_WAIT block a bind without address sharing), so a failed listen is
// retried until `waitForPortMs` has passed. Resolves to the process with `tokens` ([world 1,
// world 2]) and `capability(world, app)`.
export async function startPageServer({
  cabinetOrigin = UNUSED_CABINET_ORIGIN,
  caFile = testCaPath('ca.pem'),
  gameServer = '127.0.0.1',
  gamePort,
  onlineCacheSeconds,
  waitForPortMs = 90000,
} = {}) {
  const argv = [setting('KV_PAGE_SERVER'), '--cabinet-origin', cabinetOrigin, '--ca-file', caFile,
    '--game-server', gameServer];
  if (gamePort !== undefined) argv.push('--game-port', String(gamePort));
  if (onlineCacheSeconds !== undefined) argv.push('--online-cache-seconds', String(onlineCacheSeconds));
  const deadline = Date.now() + waitForPortMs;
  for (;;) {
    const server = new ChildProcess(argv);
    try {
      const listening = await server.readLine();
      if (listening !== `listening ${PAGE_SERVER_PORT}`) throw new Error(`unexpected line ${listening}`);
      const tokens = /^tokens ([0-9a-f]{48}) ([0-9a-f]{48})$/.exec(await server.readLine());
      if (!tokens) throw new Error('kv-page-server printed no tokens');
      server.tokens = [tokens[1], tokens[2]];
      server.capability = (world, app) => `/${world}/${app}/${server.tokens[world - 1]}/`;
      return server;
    } catch (error) {
      const code = await server.stop();
      if (code !== 3 || Date.now() > deadline) throw error;
      await sleep(500);
    }
  }
}

function parentPage(framePath) {
  const source = JSON.stringify(PAGE_SERVER_ORIGIN + framePath);
  return `<!doctype html>
<html lang="ru"><head><meta charset="utf-8"><title>Интерфейс</title>
<style>html,body{margin:0;height:100%;background:#07070b}iframe{display:block;width:100%;height:100%;border:0}</style>
</head><body><iframe id="app" title="Раздел лаунчера"></iframe>
<script>
const frame = document.getElementById('app');
frame.src = ${source};
addEventListener('message', (event) => {
  fetch('/message', {
    method: 'POST',
    headers: {'Content-Type': 'application/json'},
    body: JSON.stringify({
      data: typeof event.data === 'string' ? event.data : {notText: JSON.stringify(event.data)},
      origin: event.origin,
      fromFrame: event.source === frame.contentWindow,
    }),
  });
});
</script></body></html>`;
}

// The parent page server: GET /<world>/<app>/... answers a page whose one frame loads the same
// path from the page server, as the launch service's interface page embeds the apps. Every page
// message that reaches the parent is recorded in `messages` ({data, origin, fromFrame}).
export async function startParent() {
  const messages = [];
  const waiters = [];
  const server = createServer((request, response) => {
    const url = new URL(request.url, 'http://127.0.0.1');
    if (request.method === 'POST' && url.pathname === '/message') {
      let body = '';
      request.setEncoding('utf8');
      request.on('data', (chunk) => { body += chunk; });
      request.on('end', () => {
        try {
          messages.push(JSON.parse(body));
        } catch {
          messages.push({ unreadable: body });
        }
        for (const waiter of waiters.splice(0)) waiter();
        response.writeHead(204).end();
      });
      return;
    }
    if (request.method === 'GET' && /^\/[12]\/[a-z]+\//.test(url.pathname)) {
      response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
      response.end(parentPage(url.pathname + url.search));
      return;
    }
    response.writeHead(url.pathname === '/favicon.ico' ? 204 : 404).end();
  });
  server.keepAliveTimeout = 1000;
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    port,
    origin: `http://127.0.0.1:${port}`,
    url: (framePath) => `http://127.0.0.1:${port}${framePath}`,
    messages,
    // Resolves once at least `count` messages have arrived, or rejects after `timeoutMs`.
    async waitForMessages(count, timeoutMs = 5000) {
      const deadline = Date.now() + timeoutMs;
      while (messages.length < count) {
        const left = deadline - Date.now();
        if (left <= 0) throw new Error(`${messages.length} page messages, expected ${count}`);
        await new Promise((resolve) => {
          const timer = setTimeout(resolve, left);
          waiters.push(() => { clearTimeout(timer); resolve(); });
        });
      }
      return messages;
    },
    close() {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

export async function launchBrowser() {
  const { chromium } = await import('playwright-core').catch(() => {
    throw new Error('playwright-core is missing: run scripts/setup (npm install in tests/browser)');
  });
  return chromium.launch({
    executablePath: process.env.KV_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: QUIET_CHROMIUM_FLAGS,
  });
}

// Reports every security policy violation of every frame on the console, where `problems` of
// openApp sees it (chromium logs most of them by itself; this catches the rest).
const reportViolations = () => {
  addEventListener('securitypolicyviolation', (event) => {
    console.error(`security policy violation: ${event.violatedDirective} ${event.blockedURI}`);
  });
};

// A new browser context with a page that loads the parent page for `framePath` (such as
// "/1/friends/"), waits for the app frame to arrive under its capability path and returns
// { context, page, frame, problems }. `problems` collects console errors and uncaught page errors
// of every frame for the life of the context. `contextOptions` go to browser.newContext.
export async function openApp(browser, parent, framePath, { contextOptions = {}, beforeLoad } = {}) {
  const context = await browser.newContext({
    viewport: { width: 760, height: 620 },
    locale: 'ru-RU',
    ...contextOptions,
  });
  await context.addInitScript(reportViolations);
  const page = await context.newPage();
  const problems = [];
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console: ${message.text()}`);
  });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  if (beforeLoad) await beforeLoad({ context, page });
  await page.goto(parent.url(framePath));
  const frame = await appFrame(page);
  return { context, page, frame, problems };
}

// The app frame of the parent page once it has loaded under a capability path.
export async function appFrame(page, { timeoutMs = 15000 } = {}) {
  const element = await page.waitForSelector('iframe#app', { timeout: timeoutMs });
  const frame = await element.contentFrame();
  await frame.waitForURL(/^http:\/\/127\.0\.0\.1:39765\/[12]\/[a-z]+\/[0-9a-f]{48}\//, { timeout: timeoutMs });
  await frame.waitForLoadState('load', { timeout: timeoutMs });
  return frame;
}

// Reloads the parent page (and so the frame, through a fresh frame redirect) and returns the new
// app frame.
export async function reloadApp(page) {
  await page.reload();
  return appFrame(page);
}
