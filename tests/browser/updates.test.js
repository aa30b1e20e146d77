'use strict';
// The update page in Chromium against the scripted update endpoint: check, available, streamed install
// with progress, done, and the ways an install can fail.

const { test, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const harness = require('./harness');

let env;
before(async () => { env = await harness.start(); });
after(async () => { await env.stop(); });
beforeEach(() => env.standIn.reset());

const CURRENT = '20261001080000';
const RELEASE = { current: CURRENT, latest: '20261118225453', size: 12345678 };

// A gate the stand-in's stream waits at until the test opens it.
function gate() {
  let open;
  const promise = new Promise((resolve) => { open = resolve; });
  return { wait: () => promise, open };
}

const status = (page) => page.locator('.updates__status');
const button = (page) => page.locator('button.updates__action');
// Chromium's date formats put a narrow no-break space before AM/PM.
const text = async (locator) => (await locator.textContent()).replace(/\u202f/g, ' ');

async function openUpdates(prefix = '/en/', options = {}) {
  const page = await env.newPage(options);
  if (options.noStreaming) {
    // A browser without streamed reading of response bodies.
    await page.addInitScript(() => { delete Response.prototype.body; });
  }
  await page.goto(env.origin + prefix + 'updates/');
  await button(page).waitFor();
  return page;
}

async function checkAndInstall(page) {
  await button(page).click();
  await page.waitForFunction(() => document.querySelector('[data-updates]').dataset.state === 'available');
  await button(page).click();
}

const finalState = (page, state) =>
  page.waitForFunction((s) => document.querySelector('[data-updates]').dataset.state === s, state);

test('check: up to date when latest is not newer; the check button stays', async () => {
  for (const latest of [CURRENT, '20260101000000']) {
    env.standIn.scenario.update = { check: async () => ({ current: CURRENT, latest, size: 100 }) };
    const page = await openUpdates();
    assert.equal(await status(page).textContent(), '');
    assert.equal(await page.locator('h1').textContent(), 'Documentation updates');
    await button(page).click();
    await finalState(page, 'latest');
    assert.equal(await status(page).textContent(), 'Your documentation is up to date.');
    assert.equal(await button(page).textContent(), 'Check for updates');
    assert.equal(await button(page).isEnabled(), true);
    const check = env.standIn.requests.find((r) => r.path === '/__crv_docs_update/check');
    assert.equal(check.method, 'POST');
    assert.equal(check.headers['x-corvane-docs'], 'update');
    assert.equal(check.headers.origin, env.origin);
    await page.context().close();
  }
});

test('check, available, streamed install with progress, done', async () => {
  const atHalf = gate();
  const reached = gate();
  const checked = gate();
  env.standIn.scenario.update = {
    check: async () => { await checked.wait(); return RELEASE; },
    install: async (s) => {
      s.progress('downloading', 0);
      await s.sleep(50);
      s.progress('downloading', 5000000);
      reached.open();
      await atHalf.wait();
      s.progress('applying', RELEASE.size);
      await s.sleep(50);
      s.done();
    },
  };
  const page = await openUpdates();
  await button(page).click();
  await finalState(page, 'checking');
  assert.equal(await status(page).textContent(), 'Checking for updates…');
  assert.equal(await button(page).isDisabled(), true);
  checked.open();
  await finalState(page, 'available');
  assert.equal(await text(status(page)), 'Available version Nov 18, 2026, 10:54 PM (12.3 MB)');
  assert.equal(await button(page).textContent(), 'Update documentation');

  await button(page).click();
  await reached.wait();
  await page.waitForFunction(() => document.querySelector('.updates__amount').textContent.includes('40%'));
  assert.equal(await page.locator('.updates__amount').textContent(), '5 / 12.3 MB · 40%');
  assert.equal(await status(page).textContent(), 'Downloading documentation…');
  const bar = page.locator('progress.updates__bar');
  assert.equal(await bar.evaluate((el) => [el.max, el.value].join()), '12345678,5000000');
  assert.equal(await bar.getAttribute('aria-label'), 'Downloading documentation…');
  assert.equal(await button(page).isDisabled(), true);
  atHalf.open();

  await finalState(page, 'done');
  assert.equal(await status(page).textContent(), 'Documentation updated.');
  assert.equal(await button(page).isHidden(), true);
  assert.equal(await bar.isHidden(), true);
  const read = page.locator('a.updates__action');
  assert.equal(await read.textContent(), 'Open documentation');
  assert.equal(await read.getAttribute('href'), '/en/docs/handbook/');

  const install = env.standIn.requests.find((r) => r.path === '/__crv_docs_update/install');
  assert.equal(install.version, RELEASE.latest);
  assert.equal(install.headers.accept, 'application/x-ndjson');
  assert.equal(install.headers['x-corvane-docs'], 'update');
  await page.context().close();
});

// Streams that put the page together or end it in the error text. Each writes after "downloading 0".
const streams = [
  {
    name: 'a line split across two pieces is put together',
    ends: 'done',
    write: async (s) => {
      s.raw('{"phase":"downloading","rece');
      await s.sleep(150);
      s.raw('ived":1000000,"total":12345678}\n');
      s.done();
    },
  },
  { name: 'an error line', ends: 'error', write: async (s) => { s.progress('applying', 12345678); s.error(); } },
  { name: 'a stream that ends without done', ends: 'error', write: async (s) => { s.progress('applying', 12345678); s.end(); } },
  { name: 'a done line without its line feed', ends: 'error', write: async (s) => { s.raw('{"current":"1","latest":"1","phase":"done","size":1}'); s.end(); } },
  { name: 'a line that is not JSON', ends: 'error', write: async (s) => { s.raw('<html>\n'); await s.sleep(20); s.done(); } },
];

for (const c of streams) {
  test('streamed install: ' + c.name, async () => {
    env.standIn.scenario.update = {
      check: async () => RELEASE,
      install: async (s) => { s.progress('downloading', 0); await s.sleep(20); await c.write(s); },
    };
    const page = await openUpdates();
    await checkAndInstall(page);
    await page.waitForFunction(() => ['done', 'error'].includes(document.querySelector('[data-updates]').dataset.state));
    assert.equal(await page.locator('[data-updates]').getAttribute('data-state'), c.ends);
    if (c.ends === 'error') {
      assert.equal(await status(page).textContent(),
        'Update incomplete. Check your connection and free disk space, then try again.');
      assert.equal(await button(page).textContent(), 'Check for updates');
      assert.equal(await button(page).isEnabled(), true);
    }
    await page.context().close();
  });
}

test('streamed reading decodes a character split between pieces', async () => {
  env.standIn.scenario.update = {
    check: async () => RELEASE,
    install: async (s) => {
      const line = Buffer.from('{"note":"正在校验","phase":"applying","received":1,"total":1}\n');
      const cut = line.indexOf(Buffer.from('校')) + 2; // inside the three bytes of 校
      s.raw(line.subarray(0, cut));
      await s.sleep(150);
      s.raw(line.subarray(cut));
      s.done();
    },
  };
  const page = await openUpdates();
  const notes = await page.evaluate(async () => {
    const chunk = await self.crvRuntime.loadChunk(self.crvSite.config.chunks.updates);
    const headers = { 'X-Corvane-Docs': 'update' };
    await fetch('/__crv_docs_update/check', { method: 'POST', headers });
    const response = await fetch('/__crv_docs_update/install?version=20261118225453',
      { method: 'POST', headers: { ...headers, Accept: 'application/x-ndjson' } });
    const seen = [];
    const done = await chunk.readInstallStream(response, (line) => seen.push(line.note));
    return { seen, phase: done.phase };
  });
  assert.deepEqual(notes, { seen: ['正在校验'], phase: 'done' });
  await page.context().close();
});

test('without streamed reading: no Accept header, indeterminate bar, then the plain JSON result', async () => {
  const answer = gate();
  env.standIn.scenario.update = {
    check: async () => RELEASE,
    install: async (s) => {
      assert.equal(s.streamed, false);
      await answer.wait();
      s.result();
    },
  };
  const page = await openUpdates('/en/', { noStreaming: true });
  await checkAndInstall(page);
  await finalState(page, 'installing');
  assert.equal(await status(page).textContent(), 'Downloading and verifying documentation…');
  const bar = page.locator('progress.updates__bar');
  assert.equal(await bar.getAttribute('value'), null);
  assert.equal(await page.locator('.updates__amount').isHidden(), true);
  answer.open();
  await finalState(page, 'done');
  assert.equal(await status(page).textContent(), 'Documentation updated.');
  const install = env.standIn.requests.find((r) => r.path === '/__crv_docs_update/install');
  assert.equal(install.headers.accept, '*/*');
  await page.context().close();
});

test('refusals and failed answers end in the error text, and the next click checks afresh', async () => {
  const cases = [
    { name: 'check fails (502)', update: { check: async () => ({ fail: true }) } },
    { name: 'no update endpoint (the home page answers)', update: null },
    { name: 'check answers a non-result', update: { check: async () => ({ current: 1, latest: 2, size: 3 }) } },
    {
      name: 'install meets "Check again"',
      update: { check: async () => RELEASE, install: async () => {} },
      beforeInstall: () => { env.standIn.next = { ...RELEASE, latest: '20270101000000' }; },
    },
  ];
  for (const c of cases) {
    env.standIn.reset();
    env.standIn.scenario.update = c.update;
    const page = await openUpdates('/de/');
    await button(page).click();
    if (c.beforeInstall) {
      await finalState(page, 'available');
      c.beforeInstall();
      await button(page).click();
    }
    await finalState(page, 'error');
    assert.equal(await status(page).textContent(),
      'Update nicht abgeschlossen. Prüfen Sie Ihre Verbindung und den freien Speicherplatz und versuchen Sie es erneut.', c.name);
    env.standIn.scenario.update = { check: async () => ({ current: CURRENT, latest: CURRENT, size: 1 }) };
    await button(page).click();
    await finalState(page, 'latest');
    await page.context().close();
  }
});

test('the page texts follow the page language, and an update running elsewhere is refused', async () => {
  const hold = gate();
  env.standIn.scenario.update = { check: async () => { await hold.wait(); return RELEASE; } };
  const first = await openUpdates('/ja/');
  const second = await openUpdates('/ja/');
  await button(first).click();
  await finalState(first, 'checking');
  await button(second).click();
  await finalState(second, 'error');
  assert.equal(await status(second).textContent(), '更新を完了できませんでした。接続とディスクの空き容量を確認してから、もう一度お試しください。');
  hold.open();
  await finalState(first, 'available');
  assert.match(await text(status(first)), /^利用可能なバージョン 2026\/11\/18 22:54 \(12\.3 MB\)$/);
  await first.context().close();
  await second.context().close();
});
