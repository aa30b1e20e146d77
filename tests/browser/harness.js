'use strict';
// Starts the real reader on a free port, the stand-in of the private endpoints in front of it, and
// Debian's Chromium through playwright-core.

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { StandIn } = require('./stand-in');

const SOURCE_DIR = process.env.SOURCE_DIR || path.resolve(__dirname, '..', '..');
const READER = process.env.READER || path.join(SOURCE_DIR, 'build', 'linux', 'reader');
const BUILD_DIR = process.env.BUILD_DIR || path.join(SOURCE_DIR, 'build', 'linux');
const SCREENSHOTS = path.join(BUILD_DIR, 'browser-screenshots');

const CHROMIUM_FLAGS = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitForPort(port, child, output) {
  for (let i = 0; i < 100; i++) {
    if (child.exitCode !== null) throw new Error('reader ended early: ' + output.join(''));
    const open = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1', () => { socket.end(); resolve(true); });
      socket.on('error', () => resolve(false));
    });
    if (open) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error('reader did not listen on ' + port + ': ' + output.join(''));
}

function chromiumPath() {
  return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
}

// Debian's Chromium, headless, with the flags every test file uses.
function launchChromium() {
  return chromium.launch({ executablePath: chromiumPath(), headless: true, args: CHROMIUM_FLAGS });
}

// One reader, one stand-in and one browser for a test file; a fresh browser context for each test.
async function start() {
  const readerPort = await freePort();
  const output = [];
  const reader = spawn(READER, ['-open=false', '-port=' + readerPort], { stdio: ['ignore', 'pipe', 'pipe'] });
  reader.stdout.on('data', (d) => output.push(String(d)));
  reader.stderr.on('data', (d) => output.push(String(d)));
  await waitForPort(readerPort, reader, output);
  const standIn = new StandIn(readerPort);
  const port = await standIn.listen();
  const browser = await launchChromium();
  return {
    standIn,
    browser,
    origin: 'http://127.0.0.1:' + port,
    readerOrigin: 'http://127.0.0.1:' + readerPort,
    async newPage(options = {}) {
      const context = await browser.newContext({ locale: 'en-US', ...options });
      return context.newPage();
    },
    async screenshot(page, name) {
      fs.mkdirSync(SCREENSHOTS, { recursive: true });
      const file = path.join(SCREENSHOTS, name + '.png');
      await page.screenshot({ path: file });
      return file;
    },
    async stop() {
      await browser.close();
      await standIn.close();
      reader.kill('SIGINT');
      await new Promise((resolve) => (reader.exitCode !== null ? resolve() : reader.once('exit', resolve)));
    },
  };
}

module.exports = { start, freePort, launchChromium, SOURCE_DIR, BUILD_DIR };
