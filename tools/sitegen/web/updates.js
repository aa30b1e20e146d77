/*! Corvane Docs update page */
(self.crvChunks = self.crvChunks || []).push(['@CHUNK@', function () {
  'use strict';
  // The page's texts in every site language; the page picks its own language, English when it has none.
  var TEXTS = @TEXTS@;
  var PREFIX = '/__crv_docs_update/';
  var NDJSON = 'application/x-ndjson';

  function UpdateError(message) {
    this.message = message;
  }

  function streamingSupported() {
    return typeof TextDecoder === 'function' && typeof ReadableStream === 'function' &&
      typeof Response === 'function' && 'body' in Response.prototype &&
      typeof ReadableStream.prototype.getReader === 'function';
  }

  function isResult(value) {
    return value !== null && typeof value === 'object' &&
      typeof value.current === 'string' && typeof value.latest === 'string';
  }

  function post(route, headers) {
    headers['X-Corvane-Docs'] = 'update';
    return fetch(PREFIX + route, { method: 'POST', cache: 'no-store', headers: headers }).then(function (response) {
      if (response.status < 200 || response.status > 299) throw new UpdateError('status ' + response.status);
      return response;
    });
  }

  function readResult(response) {
    return response.json().then(function (body) {
      if (!isResult(body)) throw new UpdateError('not a result');
      return body;
    });
  }

  // Reads the install stream line by line as it arrives; calls onProgress for each progress line and
  // resolves with the final "done" line.
  function readStream(response, onProgress) {
    var reader = response.body.getReader();
    var decoder = new TextDecoder('utf-8');
    var buffer = '';
    var finished = null;

    function handleLine(line) {
      if (!line) return;
      var message = JSON.parse(line);
      var phase = message && message.phase;
      if (phase === 'done') {
        if (!isResult(message)) throw new UpdateError('not a result');
        finished = message;
      } else if (phase === 'downloading' || phase === 'applying') {
        onProgress(message);
      } else {
        throw new UpdateError('Update failed');
      }
    }

    function pump() {
      return reader.read().then(function (chunk) {
        if (chunk.done) throw new UpdateError('Incomplete update response');
        // stream: true keeps a character split between pieces until the next piece completes it.
        buffer += decoder.decode(chunk.value, { stream: true });
        var lines = buffer.split('\n');
        buffer = lines.pop();
        for (var i = 0; i < lines.length && !finished; i++) handleLine(lines[i]);
        return finished ? finished : pump();
      });
    }

    return pump().catch(function (error) {
      reader.cancel().catch(function () {});
      throw error;
    }).finally(function () {
      try {
        reader.releaseLock();
      } catch (e) {
        // Already released with the cancel.
      }
    });
  }

  function mount(root, site) {
    var t = TEXTS[site.locale] || TEXTS.en;
    var lang = site.pageLang;
    var number = new Intl.NumberFormat(lang, { maximumFractionDigits: 1 });
    var dateTime = new Intl.DateTimeFormat(lang, { dateStyle: 'medium', timeStyle: 'short' });

    var state = 'idle';
    var result = null;
    var progress = null;

    function megabytes(bytes) {
      return number.format(bytes / 1000000);
    }

    function releaseDate(version) {
      var d = function (from, to) { return Number(version.slice(from, to)); };
      return dateTime.format(new Date(d(0, 4), d(4, 6) - 1, d(6, 8), d(8, 10), d(10, 12)));
    }

    function el(tag, className, text) {
      var node = document.createElement(tag);
      if (className) node.className = className;
      if (text !== undefined) node.textContent = text;
      return node;
    }

    document.title = t.title + ' | ' + site.ui.siteName;
    root.textContent = '';
    var heading = el('h1', 'updates__title', t.title);
    var status = el('p', 'updates__status');
    status.setAttribute('role', 'status');
    status.setAttribute('aria-live', 'polite');
    var transfer = el('div', 'updates__transfer');
    var bar = el('progress', 'updates__bar');
    bar.setAttribute('aria-label', t.downloading);
    var transferText = el('p', 'updates__amount');
    transfer.appendChild(bar);
    transfer.appendChild(transferText);
    var button = el('button', 'button button--primary updates__action');
    button.type = 'button';
    var readLink = el('a', 'button button--primary updates__action', t.read);
    readLink.href = site.base + 'docs/handbook/';
    root.appendChild(heading);
    root.appendChild(status);
    root.appendChild(transfer);
    root.appendChild(button);
    root.appendChild(readLink);

    function statusText() {
      switch (state) {
        case 'available':
          return t.available + ' ' + releaseDate(result.latest) + ' (' + megabytes(result.size) + ' MB)';
        case 'installing':
          return progress ? t[progress.phase] : t.installing;
        case 'idle':
          return '';
        default:
          return t[state];
      }
    }

    function render() {
      root.setAttribute('data-state', state);
      status.textContent = statusText();
      transfer.hidden = state !== 'installing';
      if (progress) {
        bar.max = progress.total > 0 ? progress.total : 1;
        bar.value = progress.received;
        var percent = progress.total > 0 ? Math.floor(100 * progress.received / progress.total) : 0;
        transferText.textContent = megabytes(progress.received) + ' / ' + megabytes(result.size) + ' MB · ' + percent + '%';
        transferText.hidden = false;
      } else {
        bar.max = 1;
        bar.removeAttribute('value');
        transferText.textContent = '';
        transferText.hidden = true;
      }
      var installStep = state === 'available' || state === 'installing';
      button.textContent = installStep ? t.install : t.check;
      button.disabled = state === 'checking' || state === 'installing';
      button.hidden = state === 'done';
      readLink.hidden = state !== 'done';
    }

    function check() {
      return post('check', {}).then(readResult).then(function (body) {
        result = body;
        state = body.latest > body.current ? 'available' : 'latest';
      });
    }

    function install() {
      var headers = {};
      var streamed = streamingSupported();
      if (streamed) headers.Accept = NDJSON;
      return post('install?version=' + encodeURIComponent(result.latest), headers).then(function (response) {
        var type = response.headers.get('Content-Type') || '';
        if (type.indexOf(NDJSON) !== 0) return readResult(response);
        return readStream(response, function (line) {
          progress = line;
          render();
        });
      }).then(function (body) {
        result = body;
        state = 'done';
      });
    }

    function run() {
      var installing = state === 'available';
      progress = null;
      state = installing ? 'installing' : 'checking';
      render();
      (installing ? install() : check()).catch(function () {
        // The failure's own text stays off the screen; the next click starts with a fresh check.
        state = 'error';
      }).then(render);
    }

    button.addEventListener('click', run);
    render();
  }

  return { mount: mount, readInstallStream: readStream };
}]);
