'use strict';
// A scripted stand-in for the reader's two private endpoints, the update control routes and the language
// route, speaking their wire protocol: access rule, methods, status codes, plain-text errors, JSON with
// sorted members, "Cache-Control: no-store", the NDJSON install stream. What the endpoints answer is set per
// test through `scenario`. Every other request is passed on to the real reader.

const http = require('node:http');

const UPDATE_PREFIX = '/__crv_docs_update/';
const LOCALE_ROUTE = '/__crv_docs_locale';
const TAG_PATTERN = /^[a-zA-Z]{2,8}(-[a-zA-Z0-9]{1,8})*$/;

function isLoopback(host) {
  if (/^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(host)) return true;
  if (host === '::1') return true;
  return /^::ffff:127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/i.test(host);
}

function splitHost(value) {
  const m = /^(\[[^\]]*\]|[^:]*):(\d*)$/.exec(value || '');
  if (!m || m[2] === '') return null;
  return m[1].replace(/^\[(.*)\]$/, '$1');
}

// Compact JSON with the members in byte order and <, >, & escaped, then a line feed.
function jsonLine(value) {
  const sorted = {};
  for (const key of Object.keys(value).sort()) sorted[key] = value[key];
  return JSON.stringify(sorted).replace(/</g, '\\u003c').replace(/>/g, '\\u003e').replace(/&/g, '\\u0026') + '\n';
}

function plainError(res, status, message) {
  res.statusCode = status;
  res.setHeader('Content-Type', 'text/plain; charset=utf-8');
  res.setHeader('X-Content-Type-Options', 'nosniff');
  res.end(message + '\n');
}

function readBody(req, limit) {
  return new Promise((resolve) => {
    const parts = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size <= limit + 1) parts.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(parts)));
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

class StandIn {
  constructor(upstreamPort) {
    this.upstreamPort = upstreamPort;
    this.reset();
    this.server = http.createServer((req, res) => this.handle(req, res).catch((error) => {
      console.error('stand-in:', error);
      res.destroy();
    }));
  }

  // Per-test state. locale: null (no language route: passed to the reader, as in headless mode) or
  // { selected, system } (a file's contents, or '' for none), or { status } for a refusal or failure;
  // postStatus/postDelay shape the answer to a POST. update: null (no update layer) or { check, install }.
  reset() {
    this.scenario = { locale: null, update: null };
    this.requests = [];
    this.busy = false;
    this.next = null;
  }

  listen() {
    return new Promise((resolve) => this.server.listen(0, '127.0.0.1', () => resolve(this.server.address().port)));
  }

  close() {
    this.server.closeAllConnections();
    return new Promise((resolve) => this.server.close(resolve));
  }

  allowed(req, marker, needOrigin) {
    if (!isLoopback(req.socket.remoteAddress || '')) return false;
    const host = splitHost(req.headers.host);
    if (host === null || !(isLoopback(host) || host === 'localhost')) return false;
    if (req.headers['x-corvane-docs'] !== marker) return false;
    return !needOrigin || req.headers.origin === 'http://' + req.headers.host;
  }

  async handle(req, res) {
    const url = new URL(req.url, 'http://stand-in');
    const path = decodeURIComponent(url.pathname);
    const record = { method: req.method, path, query: url.search, headers: req.headers, at: Date.now() };
    this.requests.push(record);
    if (path.startsWith(UPDATE_PREFIX) && this.scenario.update) return this.update(req, res, path, url, record);
    if (path === LOCALE_ROUTE && this.scenario.locale) return this.locale(req, res, record);
    return this.proxy(req, res);
  }

  proxy(req, res) {
    const upstream = http.request({
      host: '127.0.0.1', port: this.upstreamPort, method: req.method, path: req.url, headers: req.headers,
    }, (answer) => {
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
    });
    upstream.on('error', () => res.destroy());
    req.pipe(upstream);
  }

  async locale(req, res, record) {
    const scenario = this.scenario.locale;
    res.setHeader('Cache-Control', 'no-store');
    if (!this.allowed(req, 'language', req.method === 'POST')) return plainError(res, 403, 'Forbidden');
    if (req.method !== 'GET' && req.method !== 'POST') {
      res.setHeader('Allow', 'GET, POST');
      return plainError(res, 405, 'Method not allowed');
    }
    if (req.method === 'POST') record.body = (await readBody(req, 64)).toString('utf8');
    if (scenario.status) return plainError(res, scenario.status, scenario.status === 403 ? 'Forbidden' : 'Could not read language');
    if (req.method === 'GET') {
      res.setHeader('Content-Type', 'application/json');
      return res.end(jsonLine({ selected: String(scenario.selected || '').trim(), system: scenario.system || '' }));
    }
    if (Buffer.byteLength(record.body) > 64 || !TAG_PATTERN.test(record.body)) {
      return plainError(res, 400, 'Invalid language');
    }
    if (scenario.postDelay) await sleep(scenario.postDelay);
    record.answeredAt = Date.now();
    if (scenario.postStatus && scenario.postStatus !== 204) {
      return plainError(res, scenario.postStatus, 'Could not save language');
    }
    scenario.selected = record.body;
    res.statusCode = 204;
    res.end();
  }

  async update(req, res, path, url, record) {
    res.setHeader('Cache-Control', 'no-store');
    if (!this.allowed(req, 'update', true)) return plainError(res, 403, 'Forbidden');
    if (req.method !== 'POST') {
      res.setHeader('Allow', 'POST');
      return plainError(res, 405, 'Method not allowed');
    }
    if (this.busy) return plainError(res, 409, 'Update in progress');
    this.busy = true;
    try {
      const route = path.slice(UPDATE_PREFIX.length);
      if (route === 'check') return await this.check(res);
      if (route === 'install') return await this.install(req, res, url, record);
      return plainError(res, 404, '404 page not found');
    } finally {
      this.busy = false;
    }
  }

  async check(res) {
    this.next = null;
    const answer = await this.scenario.update.check();
    if (!answer || answer.fail) return plainError(res, 502, 'Update failed');
    this.next = answer;
    res.setHeader('Content-Type', 'application/json');
    res.end(jsonLine({ current: answer.current, latest: answer.latest, size: answer.size }));
  }

  async install(req, res, url, record) {
    const version = url.searchParams.get('version');
    record.version = version;
    if (!this.next || version !== this.next.latest) return plainError(res, 409, 'Check again');
    const streamed = req.headers.accept === 'application/x-ndjson';
    const next = this.next;
    const stream = {
      streamed,
      next,
      progress(phase, received) {
        res.write(jsonLine({ phase, received, total: next.size }));
      },
      line(value) {
        res.write(jsonLine(value));
      },
      raw(bytes) {
        res.write(bytes);
      },
      done() {
        res.end(jsonLine({ current: next.latest, latest: next.latest, phase: 'done', size: next.size }));
      },
      error() {
        res.end(jsonLine({ phase: 'error' }));
      },
      result() {
        res.setHeader('Content-Type', 'application/json');
        res.end(jsonLine({ current: next.latest, latest: next.latest, size: next.size }));
      },
      end() {
        res.end();
      },
      sleep,
    };
    if (streamed) {
      res.setHeader('Content-Type', 'application/x-ndjson');
      res.flushHeaders();
    }
    await this.scenario.update.install(stream);
    if (!res.writableEnded) res.end();
  }
}

module.exports = { StandIn, jsonLine, sleep };
