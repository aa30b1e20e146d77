'use strict';
// End to end: headless Chromium drives the carried site's real update page against the composed program
// (site handler, request log, update layer, language route) and a local HTTPS distribution server fed by
// the publishing tool. After the streamed install the handbook comes from the new package.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const { freePort, launchChromium, SOURCE_DIR, BUILD_DIR } = require('./harness');

const COMPOSED = process.env.COMPOSED_SERVER || path.join(BUILD_DIR, 'tests', 'composed_server');
const PUBLISH = path.join(BUILD_DIR, 'tools', 'publish', 'publish');
const BUILT_IN = '20261118225453';
const NEWER = '20261201000000';  // not ahead of the clock: installs refuse that

let work, remote, reader, browser, origin;
const readerLog = [];

// Resolves with the first line of the child's stream that matches.
function waitForLine(stream, pattern, sink) {
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: stream });
    const timer = setTimeout(() => reject(new Error('no line ' + pattern + ': ' + sink.join(''))), 15000);
    lines.on('line', (line) => {
      sink.push(line + '\n');
      const m = line.match(pattern);
      if (m) { clearTimeout(timer); resolve(m); }
    });
  });
}

function writeSite(root) {
  const files = {
    'index.html': '<p>home ' + NEWER + '</p>',
    'docs/handbook/index.html': '<p>handbook ' + NEWER + '</p>',
    'en/docs/handbook/index.html': '<!doctype html><title>Handbook</title><h1 id="fresh">Handbook ' + NEWER + '</h1>',
    'search-index.json': '[]',
    'updates/index.html': '<p>updates</p>',
  };
  for (const [name, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(root, name)), { recursive: true });
    fs.writeFileSync(path.join(root, name), text);
  }
  fs.writeFileSync(path.join(root, 'en/docs/blob.bin'), Buffer.alloc(3 << 20, 7));
}

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'update-e2e-'));
  writeSite(path.join(work, 'site'));
  execFileSync(PUBLISH, ['-site', path.join(work, 'site'), '-version', NEWER, '-out', path.join(work, 'remote', 'v1')]);
  const cert = path.join(work, 'cert.pem');
  const key = path.join(work, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1,DNS:localhost', '-keyout', key, '-out', cert], { stdio: 'ignore' });

  remote = spawn('python3', [path.join(SOURCE_DIR, 'tests', 'support', 'https_server.py'), '--root',
    path.join(work, 'remote'), '--cert', cert, '--key', key], { stdio: ['ignore', 'pipe', 'inherit'] });
  const [, remotePort] = await waitForLine(remote.stdout, /^PORT (\d+)$/, []);

  const port = await freePort();
  reader = spawn(COMPOSED, ['-store', path.join(work, 'store'), '-base', `https://127.0.0.1:${remotePort}/v1/`,
    '-ca', cert, '-language-file', path.join(work, 'language'), '--', '-port=' + port],
  { stdio: ['ignore', 'ignore', 'pipe'] });
  const [, addr] = await waitForLine(reader.stderr, /composed server listening on (\S+)/, readerLog);
  origin = 'http://' + addr;

  browser = await launchChromium();
});

after(async () => {
  if (browser) await browser.close();
  for (const child of [reader, remote]) if (child && child.exitCode === null) child.kill('SIGKILL');
  fs.rmSync(work, { recursive: true, force: true });
});

test('the update page checks, installs with streamed progress, and the handbook comes from the new package', async () => {
  const context = await browser.newContext({ locale: 'en-US' });
  const page = await context.newPage();
  const installRequests = [];
  page.on('request', (r) => { if (r.url().includes('/__crv_docs_update/install')) installRequests.push(r); });

  const carried = await page.request.get(origin + '/en/docs/handbook/');
  assert.equal(carried.headers()['etag'], `"docs-${BUILT_IN}"`);

  await page.goto(origin + '/en/updates/');
  const state = (s) => page.waitForFunction((want) => document.querySelector('[data-updates]').dataset.state === want, s);
  const button = page.locator('button.updates__action');

  await button.click();
  await state('available');
  assert.match(await page.locator('.updates__status').textContent(), /^Available version /);

  await button.click();
  await state('done');
  assert.equal(await page.locator('.updates__status').textContent(), 'Documentation updated.');
  assert.equal(installRequests.length, 1);
  assert.equal(installRequests[0].headers()['accept'], 'application/x-ndjson');
  assert.equal(new URL(installRequests[0].url()).searchParams.get('version'), NEWER);

  const [answer] = await Promise.all([page.waitForNavigation(), page.getByRole('link', { name: 'Open documentation' }).click()]);
  assert.equal(new URL(page.url()).pathname, '/en/docs/handbook/');
  assert.equal(answer.headers()['etag'], `"docs-${NEWER}"`);
  assert.equal(await page.locator('#fresh').textContent(), 'Handbook ' + NEWER);

  // Nothing is left in the store but the new package, and no update failed on the way.
  assert.deepEqual(fs.readdirSync(path.join(work, 'store')), [NEWER + '.zip']);
  assert.ok(!readerLog.join('').includes('文档更新失败'), readerLog.join(''));
  await context.close();
});
