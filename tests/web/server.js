// A static server for the site, as any web host would serve it, on an
// unused port of localhost. Under /alone/ it serves the site without the
// players' modules, as a copy made without them would be; under /nofont/
// without the screen's font.
'use strict';

const http = require('http');
const fs = require('fs');
const path = require('path');

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
  '.wasm': 'application/wasm', '.txt': 'text/plain; charset=utf-8',
  '.webmanifest': 'application/manifest+json', '.png': 'image/png', '.ico': 'image/x-icon',
};
const PLAYERS = new Set(['opentune.js', 'opentune.wasm', 'exittune.js', 'exittune.wasm']);

function serve(root) {
  const server = http.createServer((req, res) => {
    let url = decodeURIComponent(req.url.split('?')[0]);
    let alone = false;
    let noFont = false;
    if (url.startsWith('/alone/')) {
      alone = true;
      url = url.slice('/alone'.length);
    } else if (url.startsWith('/nofont/')) {
      noFont = true;
      url = url.slice('/nofont'.length);
    }
    if (url.endsWith('/')) url += 'index.html';
    const name = path.normalize(url).replace(/^(\.\.[/\\])+/, '');
    const file = path.join(root, name);
    if (!file.startsWith(root) || (alone && PLAYERS.has(path.basename(file))) ||
        (noFont && path.basename(file) === 'font.js')) {
      res.writeHead(404).end();
      return;
    }
    fs.readFile(file, (err, data) => {
      if (err) {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
      res.end(data);
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({
      url: `http://localhost:${server.address().port}/`,
      close: () => new Promise((r) => server.close(r)),
    }));
  });
}

module.exports = { serve };
