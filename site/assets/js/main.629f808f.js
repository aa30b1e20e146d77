/*! Corvane Docs main bundle */
(function () {
  'use strict';
  // The site's configuration, compiled in per language by the site build.
  var config = {
  "locale": "zh-Hans",
  "pageLang": "zh-Hans",
  "base": "/",
  "topLevel": true,
  "offlineReader": true,
  "trailingSlash": true,
  "appId": "com.corvane.reader",
  "searchIndex": "search-index.json?_=1aa18464",
  "chunks": {
    "search": "233",
    "updates": "871"
  },
  "ui": {
    "siteName": "Corvane 文档",
    "appLatest": "Corvane Reader iOS 版最新版本 {version}",
    "searchPlaceholder": "搜索文档",
    "searchCount": "找到 {count} 个页面",
    "searchNone": "没有与搜索内容匹配的页面。",
    "searchUnavailable": "搜索暂时不可用。"
  }
};

  var STORAGE_KEY = 'corvane.manualLocale';
  var LOCALE_ROUTE = '/__crv_docs_locale';
  var SITE_TAGS = ['zh-Hans', 'zh-Hant', 'en', 'vi', 'ja', 'ko', 'es', 'pt-BR', 'ru', 'fr', 'de'];
  var PLAIN_TAGS = { en: 'en', vi: 'vi', ja: 'ja', ko: 'ko', es: 'es', ru: 'ru', fr: 'fr', de: 'de', pt: 'pt-BR' };
  var READER_HOSTS = ['localhost', '127.0.0.1', '[::1]'];

  // Maps candidate language tags (system, browser or link languages) to one site language.
  function resolveLanguage(candidates) {
    for (var i = 0; i < candidates.length; i++) {
      var tag = String(candidates[i] == null ? '' : candidates[i]).trim().replace(/_/g, '-').toLowerCase();
      if (!tag) continue;
      if (tag === 'zh-hant' || tag.indexOf('zh-hant-') === 0 || /^zh-(tw|hk|mo)(-|$)/.test(tag) || tag === 'zh-cht') {
        return 'zh-Hant';
      }
      if (tag === 'zh' || tag.indexOf('zh-') === 0) return 'zh-Hans';
      var primary = tag.split('-')[0];
      if (Object.prototype.hasOwnProperty.call(PLAIN_TAGS, primary)) return PLAIN_TAGS[primary];
    }
    return 'en';
  }

  function isSiteTag(value) {
    return typeof value === 'string' && SITE_TAGS.indexOf(value) >= 0;
  }

  function baseOf(tag) {
    return tag === 'zh-Hans' ? '/' : '/' + tag + '/';
  }

  function readStoredChoice() {
    try {
      return window.localStorage.getItem(STORAGE_KEY);
    } catch (e) {
      return null;
    }
  }

  function storeChoice(tag) {
    try {
      window.localStorage.setItem(STORAGE_KEY, tag);
    } catch (e) {
      // Storage may be unavailable (private mode, disabled): the choice then lives only in the reader.
    }
  }

  // The reader's language route exists only on its own loopback server.
  function readerReachable() {
    return location.protocol === 'http:' && READER_HOSTS.indexOf(location.hostname) >= 0;
  }

  // GET without a tag, POST with one. Resolves to the response, or null when no call may be made.
  function preferenceCall(tag) {
    if (!readerReachable()) return Promise.resolve(null);
    var init = { method: 'GET', cache: 'no-store', headers: { 'X-Corvane-Docs': 'language' } };
    if (tag !== undefined) {
      init.method = 'POST';
      init.body = tag;
    }
    return fetch(LOCALE_ROUTE, init);
  }

  // { selected, system, answered }: whatever a 2xx JSON answer of the language route carried.
  function readPreference() {
    return preferenceCall().then(function (response) {
      if (!response || response.status < 200 || response.status > 299) return {};
      return response.json().then(function (body) {
        var out = {};
        if (body && typeof body === 'object' && !Array.isArray(body)) {
          if ('selected' in body) out.selected = body.selected;
          if ('system' in body) {
            out.system = body.system;
            out.answered = true;
          }
        }
        return out;
      });
    }).catch(function () {
      return {};
    });
  }

  var leaving = false;
  window.addEventListener('pagehide', function () { leaving = true; });

  function browserLanguage() {
    var preferred = navigator.languages && navigator.languages.length ? navigator.languages[0] : '';
    return preferred || navigator.language || '';
  }

  function chooseTarget() {
    if (!config.topLevel) return Promise.resolve(config.locale);
    return readPreference().then(function (pref) {
      if (isSiteTag(pref.selected)) return pref.selected;
      var stored = readStoredChoice();
      if (isSiteTag(stored)) {
        if (!pref.answered) return stored;
        // Copy a choice made in this browser into the reader's language file.
        return preferenceCall(stored).catch(function () {}).then(function () { return stored; });
      }
      var system = typeof pref.system === 'string' ? pref.system : '';
      return resolveLanguage([system !== '' ? system : browserLanguage()]);
    });
  }

  function isHomeAddress() {
    if (location.protocol === 'file:') return true;
    var path = location.pathname;
    return path === config.base || path === config.base + 'index.html' || path + '/' === config.base;
  }

  function openHome() {
    chooseTarget().then(function (target) {
      if (leaving) return;
      if (location.protocol === 'file:') {
        var prefix = config.topLevel && target !== 'zh-Hans' ? target + '/' : '';
        location.replace(new URL(prefix + 'docs/handbook/index.html', location.href).href);
        return;
      }
      location.replace(baseOf(target) + 'docs/handbook/');
    });
  }

  // Language menu: runs before the page's own handlers and sees every click.
  function onLanguageClick(event) {
    if (event.defaultPrevented || event.button !== 0) return;
    if (event.metaKey || event.ctrlKey || event.altKey || event.shiftKey) return;
    var link = event.target && event.target.closest ? event.target.closest('a[href]') : null;
    if (!link || !link.closest('.navbar')) return;
    var language = link.getAttribute('hreflang') || link.getAttribute('lang');
    if (!language) return;
    var target = link.getAttribute('target');
    if (target && target !== '_self') return;
    var tag = resolveLanguage([language]);
    storeChoice(tag);
    if (!config.offlineReader) return;
    event.preventDefault();
    var href = link.href;
    preferenceCall(tag).catch(function () {}).then(function () {
      location.assign(href);
    });
  }
  document.addEventListener('click', onLanguageClick, true);

  // The menu is a <details>: close it when the user clicks elsewhere or presses Escape.
  function setupMenus() {
    var menus = document.querySelectorAll('.navbar details');
    document.addEventListener('click', function (event) {
      menus.forEach(function (menu) {
        if (!menu.contains(event.target)) menu.open = false;
      });
    });
    document.addEventListener('keydown', function (event) {
      if (event.key === 'Escape') menus.forEach(function (menu) { menu.open = false; });
    });
  }

  // The footer names the latest version of the maker's iOS app.
  function showLatestAppVersion() {
    var slot = document.querySelector('[data-app-version]');
    fetch('/api/latest-version').then(function (response) {
      if (!response.ok) throw new Error('status ' + response.status);
      return response.json();
    }).then(function (record) {
      var app = record && record[config.appId];
      if (!slot || !app || typeof app.latest !== 'string') return;
      var chinese = config.locale === 'zh-Hans' || config.locale === 'zh-Hant';
      var description = chinese && app.description_zh ? app.description_zh : app.description;
      slot.textContent = config.ui.appLatest.replace('{version}', app.latest) + (description ? ' · ' + description : '');
      slot.hidden = false;
    }).catch(function () {
      // The footer line is optional: without the record it stays hidden.
    });
  }

  function mountFeature(chunk, rootSelector) {
    var root = document.querySelector(rootSelector);
    if (!root) return;
    self.crvRuntime.loadChunk(chunk).then(function (feature) {
      feature.mount(root, config);
    }).catch(function () {
      root.setAttribute('data-failed', '');
    });
  }

  function start() {
    var page = document.body.getAttribute('data-page');
    if (page === 'home') {
      if (isHomeAddress()) {
        openHome();
        return;
      }
      // The server answered an address without a file of its own with this page: show the not-found view.
      page = 'notfound';
      document.body.setAttribute('data-page', page);
      document.body.hidden = false;
    }
    setupMenus();
    showLatestAppVersion();
    if (page === 'search' || page === 'notfound') mountFeature(config.chunks.search, '[data-search]');
    if (page === 'updates') mountFeature(config.chunks.updates, '[data-updates]');
  }

  self.crvSite = { config: config, resolveLanguage: resolveLanguage };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
