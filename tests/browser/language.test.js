'use strict';
// The site's language choice in Chromium: the top-level home page's precedence, the copy of a browser
// choice into the reader, locale home pages, the file: case and the language menu.

const { test, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const harness = require('./harness');

let env;
before(async () => { env = await harness.start(); });
after(async () => { await env.stop(); });
beforeEach(() => env.standIn.reset());

const localeCalls = (method) => env.standIn.requests.filter((r) => r.path === '/__crv_docs_locale' && r.method === method);

// Stores a browser choice on the stand-in's origin before the home page is opened.
async function storeChoice(page, tag) {
  await page.goto(env.origin + '/404.html');
  await page.evaluate((value) => localStorage.setItem('corvane.manualLocale', value), tag);
}

// locale: what the language route answers (null: no route, as in headless mode); stored: the browser's
// choice; browser: the browser's language; opens: the handbook the home page goes to; copies: the tag
// sent back to the reader, if any.
const homeCases = [
  { name: 'language file wins over everything', locale: { selected: 'fr', system: 'de-DE' }, stored: 'ja', opens: '/fr/docs/handbook/' },
  { name: 'language file not a site tag (letter case) is passed over', locale: { selected: 'FR', system: 'ru-RU' }, opens: '/ru/docs/handbook/' },
  { name: 'language file en-US is passed over for the stored choice, which is copied', locale: { selected: 'en-US', system: 'ko-KR' }, stored: 'ja', opens: '/ja/docs/handbook/', copies: 'ja' },
  { name: 'stored choice without a file is copied to the reader', locale: { selected: '', system: 'en-US' }, stored: 'de', opens: '/de/docs/handbook/', copies: 'de' },
  { name: 'stored choice is copied even with an empty system language', locale: { selected: '', system: '' }, stored: 'vi', opens: '/vi/docs/handbook/', copies: 'vi' },
  { name: 'stored value that is no site tag is ignored', locale: { selected: '', system: 'es-MX' }, stored: 'xx', opens: '/es/docs/handbook/' },
  { name: 'system zh-TW', locale: { selected: '', system: 'zh-TW' }, opens: '/zh-Hant/docs/handbook/' },
  { name: 'system pt-PT', locale: { selected: '', system: 'pt-PT' }, opens: '/pt-BR/docs/handbook/' },
  { name: 'system zh-SG', locale: { selected: '', system: 'zh-SG' }, opens: '/docs/handbook/' },
  { name: 'system zh_Hant_HK with underscores', locale: { selected: '', system: ' zh_Hant_HK ' }, opens: '/zh-Hant/docs/handbook/' },
  { name: 'system sv-SE gives English whatever the browser prefers', locale: { selected: '', system: 'sv-SE' }, browser: 'de-DE', opens: '/en/docs/handbook/' },
  { name: 'empty system language leaves it to the browser', locale: { selected: '', system: '' }, browser: 'de-DE', opens: '/de/docs/handbook/' },
  { name: 'headless: no route, stored choice decides and nothing is written', locale: null, stored: 'de', browser: 'fr-FR', opens: '/de/docs/handbook/' },
  { name: 'headless: no route, no choice, the browser decides', locale: null, browser: 'ja', opens: '/ja/docs/handbook/' },
  { name: 'refused route (403) counts as no route', locale: { status: 403 }, stored: 'ko', browser: 'fr-FR', opens: '/ko/docs/handbook/' },
  { name: 'failing route (500) counts as no route', locale: { status: 500 }, browser: 'fr-FR', opens: '/fr/docs/handbook/' },
];

for (const c of homeCases) {
  test('home page: ' + c.name, async () => {
    env.standIn.scenario.locale = c.locale;
    const page = await env.newPage({ locale: c.browser || 'en-US' });
    if (c.stored) await storeChoice(page, c.stored);
    await page.goto(env.origin + '/');
    await page.waitForURL(env.origin + c.opens);
    assert.equal(await page.locator('html').getAttribute('lang') !== null, true);
    const posts = localeCalls('POST');
    assert.deepEqual(posts.map((r) => r.body), c.copies ? [c.copies] : []);
    if (c.locale && !c.locale.status) {
      const get = localeCalls('GET')[0];
      assert.equal(get.headers['x-corvane-docs'], 'language');
      assert.match(get.headers['cache-control'] || '', /no-cache/); // the no-store request mode
    }
    await page.context().close();
  });
}

test('locale home pages go to their own handbook without asking; the English home is a landing page', async () => {
  env.standIn.scenario.locale = { selected: 'fr', system: 'ja-JP' };
  const page = await env.newPage();
  await page.goto(env.origin + '/de/');
  await page.waitForURL(env.origin + '/de/docs/handbook/');
  await page.goto(env.origin + '/zh-Hant/');
  await page.waitForURL(env.origin + '/zh-Hant/docs/handbook/');
  assert.equal(localeCalls('GET').length + localeCalls('POST').length, 0);
  await page.goto(env.origin + '/en/');
  await page.waitForLoadState('load');
  assert.equal(new URL(page.url()).pathname, '/en/');
  assert.equal(await page.locator('.hero h1').textContent(), 'Corvane Offline Docs');
  await page.context().close();
});

test('opened from files on disk, the home pages replace the address with the handbook file', async () => {
  const site = path.join(harness.SOURCE_DIR, 'site');
  const page = await env.newPage({ locale: 'ko-KR' });
  await page.goto(pathToFileURL(path.join(site, 'index.html')).href);
  await page.waitForURL(pathToFileURL(path.join(site, 'ko', 'docs', 'handbook', 'index.html')).href);
  await page.goto(pathToFileURL(path.join(site, 'ru', 'index.html')).href);
  await page.waitForURL(pathToFileURL(path.join(site, 'ru', 'docs', 'handbook', 'index.html')).href);
  await page.context().close();
});

test('an unknown address served with the home page shows the not-found view with working assets', async () => {
  const page = await env.newPage();
  await page.goto(env.origin + '/docs/a/b');
  await page.locator('[data-search] input').waitFor();
  assert.equal(new URL(page.url()).pathname, '/docs/a/b');
  // The runtime placed its chunk below the same folder; the server's markers mapped it back.
  const chunkBase = await page.evaluate(() => self.crvRuntime.chunkBase);
  assert.equal(chunkBase, env.origin + '/docs/a/');
  await page.fill('[data-search] input', 'offline');
  await page.locator('.search__results li').first().waitFor();
  await page.context().close();
});

// What a click on "Deutsch" on /docs/FAQ/ does, for each answer of the language route.
const menuCases = [
  { name: 'stored by the reader', locale: { selected: '', system: '', postDelay: 300 } },
  { name: 'reader fails to store', locale: { selected: '', system: '', postStatus: 500 } },
  { name: 'no language route (headless)', locale: null },
];

for (const c of menuCases) {
  test('language menu: choosing Deutsch on the FAQ, ' + c.name, async () => {
    env.standIn.scenario.locale = c.locale;
    const page = await env.newPage();
    await page.goto(env.origin + '/docs/FAQ/');
    await page.click('.lang-menu summary');
    await page.click('.lang-menu a[hreflang="de"]');
    await page.waitForURL(env.origin + '/de/docs/FAQ/');
    assert.equal(await page.evaluate(() => localStorage.getItem('corvane.manualLocale')), 'de');
    const posts = env.standIn.requests.filter((r) => r.method === 'POST' && r.path === '/__crv_docs_locale');
    assert.equal(posts.length, 1);
    if (c.locale) assert.equal(posts[0].body, 'de');
    assert.equal(posts[0].headers['x-corvane-docs'], 'language');
    assert.equal(posts[0].headers.origin, env.origin);
    if (c.locale && c.locale.postDelay) {
      // The page waits for the reader's answer before it navigates.
      const load = env.standIn.requests.find((r) => r.method === 'GET' && r.path === '/de/docs/FAQ/');
      assert.ok(load.at >= posts[0].answeredAt, 'navigated before the language was stored');
    }
    await page.context().close();
  });
}

test('language menu: a middle click or a click with Ctrl stores nothing', async () => {
  env.standIn.scenario.locale = { selected: '', system: '' };
  const page = await env.newPage();
  await page.goto(env.origin + '/docs/handbook/');
  await page.click('.lang-menu summary');
  await page.click('.lang-menu a[hreflang="fr"]', { button: 'middle' });
  await page.click('.lang-menu a[hreflang="ja-JP"]', { modifiers: ['Control'] });
  await page.waitForTimeout(300);
  assert.equal(await page.evaluate(() => localStorage.getItem('corvane.manualLocale')), null);
  assert.equal(localeCalls('POST').length, 0);
  assert.equal(new URL(page.url()).pathname, '/docs/handbook/');
  await page.context().close();
});
