/*! Corvane Docs runtime (build: de) */
(function () {
  'use strict';
  var chunkFiles = {"233":"233.c8f5321f.js","871":"871.7c5dec6d.js"};
  var script = document.currentScript;
  // Chunks lie in assets/js/ below the folder two levels above this file. Computing that folder from our
  // own address keeps a page working wherever it was served from (also for an unknown address that the
  // server answered with the home page): the relative addresses then stay below that address.
  var chunkBase = new URL('../../', script ? script.src : location.href).href;
  var modules = {};
  var waiting = {};

  function define(entry) {
    var id = String(entry[0]);
    if (modules[id]) return;
    modules[id] = entry[1]();
    if (waiting[id]) {
      waiting[id].resolve(modules[id]);
      delete waiting[id];
    }
  }

  var queue = self.crvChunks = self.crvChunks || [];
  queue.forEach(define);
  queue.push = function (entry) {
    define(entry);
    return Array.prototype.push.call(queue, entry);
  };

  function chunkUrl(id) {
    return chunkBase + 'assets/js/' + chunkFiles[id];
  }

  function loadChunk(id) {
    id = String(id);
    if (modules[id]) return Promise.resolve(modules[id]);
    if (!chunkFiles[id]) return Promise.reject(new Error('unknown chunk ' + id));
    if (waiting[id]) return waiting[id].promise;
    var pending = {};
    pending.promise = new Promise(function (resolve, reject) {
      pending.resolve = resolve;
      var tag = document.createElement('script');
      tag.src = chunkUrl(id);
      tag.async = true;
      tag.onload = function () {
        if (!modules[id]) reject(new Error('chunk ' + id + ' did not register'));
      };
      tag.onerror = function () {
        delete waiting[id];
        reject(new Error('chunk ' + id + ' failed to load'));
      };
      document.head.appendChild(tag);
    });
    waiting[id] = pending;
    return pending.promise;
  }

  self.crvRuntime = { build: 'de', chunkBase: chunkBase, chunkUrl: chunkUrl, loadChunk: loadChunk };
})();
