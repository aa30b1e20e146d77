'use strict';
// The site's language choice in Chromium against the real language route: the program composed as a window
// build composes it (site handler, request log, update layer, language route), with a language file in a
// fresh folder for each test.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { freePort, launchChromium, BUILD_DIR } = require('./harness');

const COMPOSED = process.env.COMPOSED_SERVER || path.join(BUILD_DIR, 'tests', 'composed_server');

// composed_server with the given system language; resolves once it accepts connections.
async function startReader(systemLanguage) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'locale-real-'));
  const languageFile = path.join(dir, 'config', 'Corvane', 'OfflineDocs', 'language');
  const port = await freePort();
  const child = spawn(COMPOSED, ['-store', path.join(dir, 'store'), '-base', 'http://127.0.0.1:9/offline-docs/resources/v1/',
    '-language-file', languageFile, '-system-language', systemLanguage, '--', '-port=' + port],
  { stdio: ['ignore', 'ignore', 'pipe'] });
  let output = '';
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('composed server did not start: ' + output)), 10000);
    child.stderr.on('data', (d) => {
      output += String(d);
      if (output.includes('composed server listening on ')) {
        clearTimeout(timer);
        resolve();
      }
    });
    child.once('exit', () => reject(new Error('composed server ended: ' + output)));
  });
  return {
    port,
    languageFile,
    readFile() {
      try {
        return fs.readFileSync(languageFile, 'utf8');
      } catch (e) {
        if (e.code === 'ENOENT') return null;
        throw e;
      }
    },
    writeFile(text) {
      fs.mkdirSync(path.dirname(languageFile), { recursive: true, mode: 0o700 });
      fs.writeFileSync(languageFile, text);
    },
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGINT');
        await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

let browser;
before(async () => {
  browser = await launchChromium();
});
after(async () => { await browser.close(); });

// file: the language file before the visit (null: none); stored: the browser's choice; host: the name the
// page is opened with; opens: the handbook the top-level home goes to; fileAfter: the language file then.
const homeCases = [
  { name: 'first start, nothing stored, system zh-TW', system: 'zh-TW', file: null, opens: '/zh-Hant/docs/handbook/', fileAfter: null },
  { name: 'language file fr wins over the stored choice and the system', system: 'ja-JP', file: 'fr', stored: 'de', opens: '/fr/docs/handbook/', fileAfter: 'fr' },
  { name: 'a hand-edited file with white space and CRLF', system: 'ja-JP', file: '  ko\r\n', opens: '/ko/docs/handbook/', fileAfter: '  ko\r\n' },
  { name: 'a file holding FR is passed over', system: 'ru-RU', file: 'FR', opens: '/ru/docs/handbook/', fileAfter: 'FR' },
  { name: 'stored de without a file is copied into the file', system: 'ja-JP', file: null, stored: 'de', opens: '/de/docs/handbook/', fileAfter: 'de' },
  { name: 'the copy passes the origin check through localhost too', system: 'ja-JP', file: null, stored: 'es', host: 'localhost', opens: '/es/docs/handbook/', fileAfter: 'es' },
  { name: 'a file holding en-US gives way to the stored choice, which replaces it', system: 'ko-KR', file: 'en-US', stored: 'ja', opens: '/ja/docs/handbook/', fileAfter: 'ja' },
  { name: 'system sv-SE gives English whatever the browser prefers', system: 'sv-SE', file: null, browser: 'de-DE', opens: '/en/docs/handbook/', fileAfter: null },
  { name: 'empty system language leaves it to the browser', system: '', file: null, browser: 'fr-FR', opens: '/fr/docs/handbook/', fileAfter: null },
];

for (const c of homeCases) {
  test('home page against the real route: ' + c.name, async () => {
    const reader = await startReader(c.system);
    const context = await browser.newContext({ locale: c.browser || 'en-US' });
    try {
      if (c.file !== null) reader.writeFile(c.file);
      const origin = 'http://' + (c.host || '127.0.0.1') + ':' + reader.port;
      const page = await context.newPage();
      if (c.stored) {
        await page.goto(origin + '/404.html');
        await page.evaluate((tag) => localStorage.setItem('corvane.manualLocale', tag), c.stored);
      }
      await page.goto(origin + '/');
      await page.waitForURL(origin + c.opens);
      assert.equal(reader.readFile(), c.fileAfter);
    } finally {
      await context.close();
      await reader.stop();
    }
  });
}

test('language menu against the real route: Deutsch on the FAQ stores de, and a fresh profile then opens German', async () => {
  const reader = await startReader('fr-FR');
  const context = await browser.newContext({ locale: 'en-US' });
  try {
    const origin = 'http://127.0.0.1:' + reader.port;
    const page = await context.newPage();
    await page.goto(origin + '/docs/FAQ/');
    await page.click('.lang-menu summary');
    await page.click('.lang-menu a[hreflang="de"]');
    await page.waitForURL(origin + '/de/docs/FAQ/');
    assert.equal(reader.readFile(), 'de');
    assert.equal(fs.statSync(path.dirname(reader.languageFile)).mode & 0o777, 0o700);
    assert.deepEqual(fs.readdirSync(path.dirname(reader.languageFile)), ['language']);

    // Another browser profile (no stored choice) on the same reader follows the file, not the system.
    const fresh = await browser.newContext({ locale: 'ja-JP' });
    const other = await fresh.newPage();
    await other.goto(origin + '/');
    await other.waitForURL(origin + '/de/docs/handbook/');
    await fresh.close();
  } finally {
    await context.close();
    await reader.stop();
  }
});
