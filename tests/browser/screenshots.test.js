'use strict';
// Screenshots of the handbook and of the update page in the middle of an install, in two languages,
// written to the build folder for a person to look at.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const harness = require('./harness');

let env;
before(async () => { env = await harness.start(); });
after(async () => { await env.stop(); });

const LANGUAGES = [{ tag: 'zh-Hans', prefix: '/', locale: 'zh-CN' }, { tag: 'de', prefix: '/de/', locale: 'de-DE' }];
const RELEASE = { current: '20261001080000', latest: '20261118225453', size: 12345678 };

for (const lang of LANGUAGES) {
  test('screenshots: ' + lang.tag, async () => {
    const page = await env.newPage({ locale: lang.locale, viewport: { width: 1200, height: 760 } });
    await page.goto(env.origin + lang.prefix + 'docs/handbook/');
    await page.locator('[data-app-version]:not([hidden])').waitFor();
    await env.screenshot(page, 'handbook-' + lang.tag);

    let release;
    const held = new Promise((resolve) => { release = resolve; });
    let reached;
    const atHalf = new Promise((resolve) => { reached = resolve; });
    env.standIn.reset();
    env.standIn.scenario.update = {
      check: async () => RELEASE,
      install: async (s) => {
        s.progress('downloading', 0);
        s.progress('downloading', 5000000);
        reached();
        await held;
        s.done();
      },
    };
    await page.goto(env.origin + lang.prefix + 'updates/');
    const button = page.locator('button.updates__action');
    await button.click();
    await page.waitForFunction(() => document.querySelector('[data-updates]').dataset.state === 'available');
    await button.click();
    await atHalf;
    await page.waitForFunction(() => document.querySelector('.updates__amount').textContent.includes('40%'));
    await env.screenshot(page, 'updates-installing-' + lang.tag);
    release();
    await page.waitForFunction(() => document.querySelector('[data-updates]').dataset.state === 'done');
    assert.ok(true);
    await page.context().close();
  });
}
