// The site's offline copy: every file of the site, cached on the first visit
// and served from the cache from then on, so that the page starts without a
// network. The build writes the file list and a version made from the files'
// contents: a new build is a new worker with a new cache, and the old cache
// goes once it takes over.
'use strict';

const VERSION = '@VERSION@';
const FILES = @FILES@;
const CACHE = `tonarello-${VERSION}`;

// Fetched past the browser's own cache, which may still hold the old build.
self.addEventListener('install', (ev) => {
  const fresh = ['./', ...FILES].map((f) => new Request(f, { cache: 'reload' }));
  ev.waitUntil(caches.open(CACHE).then((c) => c.addAll(fresh)).then(() => self.skipWaiting()));
});

self.addEventListener('activate', (ev) => {
  ev.waitUntil(caches.keys()
    .then((names) => Promise.all(names.filter((n) => n.startsWith('tonarello-') && n !== CACHE).map((n) => caches.delete(n))))
    .then(() => self.clients.claim()));
});

// The cache first; what it lacks from the network. The page's parameters
// (clock, start, trace) do not make another page.
self.addEventListener('fetch', (ev) => {
  if (ev.request.method !== 'GET' || new URL(ev.request.url).origin !== location.origin) return;
  // Looked up by name: opening it would make it again once a newer worker
  // has deleted it.
  ev.respondWith(caches.match(ev.request, { ignoreSearch: true, cacheName: CACHE })
    .then((hit) => hit || fetch(ev.request)));
});
