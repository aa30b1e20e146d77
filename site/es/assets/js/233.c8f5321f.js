/*! Corvane Docs search */
(self.crvChunks = self.crvChunks || []).push(['233', function () {
  'use strict';
  var MAX_RESULTS = 20;
  var index = null;

  // The index of the page's language, below the language's base address. An address of another origin
  // is refused: the index is only ever read from the site that serves the page.
  function loadIndex(site) {
    if (index) return index;
    var url = new URL(site.base + site.searchIndex, location.href);
    if (url.origin !== location.origin) return Promise.reject(new Error('search index of another origin'));
    index = fetch(url.href).then(function (response) {
      if (!response.ok) throw new Error('status ' + response.status);
      return response.json();
    }).then(function (body) {
      return Array.isArray(body.docs) ? body.docs : [];
    });
    index.catch(function () { index = null; });
    return index;
  }

  function terms(query) {
    return query.toLocaleLowerCase().split(/\s+/).filter(Boolean);
  }

  // Every term must occur in the title or the text; title hits rank first.
  function search(docs, query) {
    var wanted = terms(query);
    if (!wanted.length) return [];
    var hits = [];
    docs.forEach(function (doc) {
      var title = String(doc.title).toLocaleLowerCase();
      var text = String(doc.text).toLocaleLowerCase();
      var score = 0;
      for (var i = 0; i < wanted.length; i++) {
        if (title.indexOf(wanted[i]) >= 0) score += 10;
        else if (text.indexOf(wanted[i]) >= 0) score += 1;
        else return;
      }
      hits.push({ doc: doc, score: score, at: text.indexOf(wanted[0]) });
    });
    hits.sort(function (a, b) { return b.score - a.score; });
    return hits.slice(0, MAX_RESULTS);
  }

  function excerpt(text, at) {
    var start = Math.max(0, at - 40);
    var piece = text.slice(start, start + 160).replace(/\s+/g, ' ');
    return (start > 0 ? '…' : '') + piece + (start + 160 < text.length ? '…' : '');
  }

  function mount(root, site) {
    var ui = site.ui;
    var form = document.createElement('form');
    form.className = 'search__form';
    form.setAttribute('role', 'search');
    form.action = site.base + 'search/';
    var input = document.createElement('input');
    input.type = 'search';
    input.name = 'q';
    input.className = 'search__input';
    input.placeholder = ui.searchPlaceholder;
    input.setAttribute('aria-label', ui.searchPlaceholder);
    input.autocomplete = 'off';
    form.appendChild(input);
    var summary = document.createElement('p');
    summary.className = 'search__summary';
    summary.setAttribute('aria-live', 'polite');
    var list = document.createElement('ol');
    list.className = 'search__results';
    root.textContent = '';
    root.appendChild(form);
    root.appendChild(summary);
    root.appendChild(list);

    function show(query) {
      list.textContent = '';
      if (!query.trim()) {
        summary.textContent = '';
        return;
      }
      loadIndex(site).then(function (docs) {
        if (input.value !== query) return;
        var hits = search(docs, query);
        summary.textContent = hits.length ? ui.searchCount.replace('{count}', hits.length) : ui.searchNone;
        hits.forEach(function (hit) {
          var item = document.createElement('li');
          var link = document.createElement('a');
          link.href = hit.doc.url;
          link.textContent = hit.doc.title;
          var where = document.createElement('span');
          where.className = 'search__section';
          where.textContent = hit.doc.section;
          var text = document.createElement('p');
          text.textContent = excerpt(String(hit.doc.text), Math.max(0, hit.at));
          item.appendChild(link);
          item.appendChild(where);
          item.appendChild(text);
          list.appendChild(item);
        });
      }).catch(function () {
        summary.textContent = ui.searchUnavailable;
      });
    }

    input.addEventListener('input', function () { show(input.value); });
    form.addEventListener('submit', function (event) {
      event.preventDefault();
      show(input.value);
    });
    var initial = new URLSearchParams(location.search).get('q');
    if (initial) {
      input.value = initial;
      show(initial);
    }
    if (document.body.getAttribute('data-page') === 'search') input.focus();
  }

  return { mount: mount };
}]);
