/*! Corvane Docs update page */
(self.crvChunks = self.crvChunks || []).push(['871', function () {
  'use strict';
  // The page's texts in every site language; the page picks its own language, English when it has none.
  var TEXTS = {
  "zh-Hans": {
    "title": "文档更新",
    "check": "检查更新",
    "checking": "正在检查更新…",
    "latest": "当前文档已是最新版本。",
    "available": "可用文档版本",
    "install": "更新文档",
    "installing": "正在下载并校验文档…",
    "done": "文档已更新。",
    "read": "打开文档",
    "error": "更新未完成，请检查网络和可用空间后重试。",
    "downloading": "正在下载文档…",
    "applying": "正在校验并应用更新…"
  },
  "zh-Hant": {
    "title": "文件更新",
    "check": "檢查更新",
    "checking": "正在檢查更新…",
    "latest": "目前文件已是最新版本。",
    "available": "可用文件版本",
    "install": "更新文件",
    "installing": "正在下載並驗證文件…",
    "done": "文件已更新。",
    "read": "開啟文件",
    "error": "更新未完成，請檢查網路和可用空間後重試。",
    "downloading": "正在下載文件…",
    "applying": "正在驗證並套用更新…"
  },
  "en": {
    "title": "Documentation updates",
    "check": "Check for updates",
    "checking": "Checking for updates…",
    "latest": "Your documentation is up to date.",
    "available": "Available version",
    "install": "Update documentation",
    "installing": "Downloading and verifying documentation…",
    "done": "Documentation updated.",
    "read": "Open documentation",
    "error": "Update incomplete. Check your connection and free disk space, then try again.",
    "downloading": "Downloading documentation…",
    "applying": "Verifying and applying the update…"
  },
  "vi": {
    "title": "Cập nhật tài liệu",
    "check": "Kiểm tra cập nhật",
    "checking": "Đang kiểm tra cập nhật…",
    "latest": "Tài liệu của bạn đã là phiên bản mới nhất.",
    "available": "Phiên bản hiện có",
    "install": "Cập nhật tài liệu",
    "installing": "Đang tải xuống và xác minh tài liệu…",
    "done": "Đã cập nhật tài liệu.",
    "read": "Mở tài liệu",
    "error": "Cập nhật chưa hoàn tất. Hãy kiểm tra kết nối và dung lượng trống rồi thử lại.",
    "downloading": "Đang tải xuống tài liệu…",
    "applying": "Đang xác minh và áp dụng bản cập nhật…"
  },
  "ja": {
    "title": "ドキュメントの更新",
    "check": "更新を確認",
    "checking": "更新を確認しています…",
    "latest": "ドキュメントは最新です。",
    "available": "利用可能なバージョン",
    "install": "ドキュメントを更新",
    "installing": "ドキュメントをダウンロードして検証しています…",
    "done": "ドキュメントを更新しました。",
    "read": "ドキュメントを開く",
    "error": "更新を完了できませんでした。接続とディスクの空き容量を確認してから、もう一度お試しください。",
    "downloading": "ドキュメントをダウンロードしています…",
    "applying": "更新を検証して適用しています…"
  },
  "ko": {
    "title": "문서 업데이트",
    "check": "업데이트 확인",
    "checking": "업데이트를 확인하는 중…",
    "latest": "문서가 최신 상태입니다.",
    "available": "사용 가능한 버전",
    "install": "문서 업데이트",
    "installing": "문서를 다운로드하고 확인하는 중…",
    "done": "문서를 업데이트했습니다.",
    "read": "문서 열기",
    "error": "업데이트를 완료하지 못했습니다. 연결 상태와 디스크 여유 공간을 확인한 후 다시 시도하세요.",
    "downloading": "문서를 다운로드하는 중…",
    "applying": "업데이트를 확인하고 적용하는 중…"
  },
  "es": {
    "title": "Actualizaciones de la documentación",
    "check": "Buscar actualizaciones",
    "checking": "Buscando actualizaciones…",
    "latest": "Tu documentación está actualizada.",
    "available": "Versión disponible",
    "install": "Actualizar la documentación",
    "installing": "Descargando y verificando la documentación…",
    "done": "Documentación actualizada.",
    "read": "Abrir la documentación",
    "error": "Actualización incompleta. Comprueba tu conexión y el espacio libre en disco y vuelve a intentarlo.",
    "downloading": "Descargando la documentación…",
    "applying": "Verificando y aplicando la actualización…"
  },
  "pt-BR": {
    "title": "Atualizações da documentação",
    "check": "Verificar atualizações",
    "checking": "Verificando atualizações…",
    "latest": "Sua documentação está atualizada.",
    "available": "Versão disponível",
    "install": "Atualizar documentação",
    "installing": "Baixando e verificando a documentação…",
    "done": "Documentação atualizada.",
    "read": "Abrir documentação",
    "error": "Atualização incompleta. Verifique sua conexão e o espaço livre em disco e tente novamente.",
    "downloading": "Baixando a documentação…",
    "applying": "Verificando e aplicando a atualização…"
  },
  "ru": {
    "title": "Обновления документации",
    "check": "Проверить обновления",
    "checking": "Проверка обновлений…",
    "latest": "У вас актуальная версия документации.",
    "available": "Доступная версия",
    "install": "Обновить документацию",
    "installing": "Загрузка и проверка документации…",
    "done": "Документация обновлена.",
    "read": "Открыть документацию",
    "error": "Обновление не завершено. Проверьте подключение и свободное место на диске, затем повторите попытку.",
    "downloading": "Загрузка документации…",
    "applying": "Проверка и применение обновления…"
  },
  "fr": {
    "title": "Mises à jour de la documentation",
    "check": "Rechercher des mises à jour",
    "checking": "Recherche de mises à jour…",
    "latest": "Votre documentation est à jour.",
    "available": "Version disponible",
    "install": "Mettre à jour la documentation",
    "installing": "Téléchargement et vérification de la documentation…",
    "done": "Documentation mise à jour.",
    "read": "Ouvrir la documentation",
    "error": "Mise à jour incomplète. Vérifiez votre connexion et l’espace disque disponible, puis réessayez.",
    "downloading": "Téléchargement de la documentation…",
    "applying": "Vérification et application de la mise à jour…"
  },
  "de": {
    "title": "Dokumentationsupdates",
    "check": "Nach Updates suchen",
    "checking": "Suche nach Updates…",
    "latest": "Ihre Dokumentation ist auf dem neuesten Stand.",
    "available": "Verfügbare Version",
    "install": "Dokumentation aktualisieren",
    "installing": "Dokumentation wird heruntergeladen und geprüft…",
    "done": "Dokumentation aktualisiert.",
    "read": "Dokumentation öffnen",
    "error": "Update nicht abgeschlossen. Prüfen Sie Ihre Verbindung und den freien Speicherplatz und versuchen Sie es erneut.",
    "downloading": "Dokumentation wird heruntergeladen…",
    "applying": "Update wird geprüft und angewendet…"
  }
};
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
