// A small static server for the embedded pages: the same files the agent embeds, with the same
// content-security policy, on 127.0.0.1 only.
'use strict';
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const UI_DIR = process.env.KOR_UI_DIR || path.resolve(__dirname, '../../ui');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
  '.woff2': 'font/woff2',
};

const FONT_SOURCES = [
  '/usr/share/fonts/truetype/inter-vf/InterVariable.ttf',
  '/usr/share/fonts/truetype/inter-vf/Inter-roman.var.ttf',
  '/usr/share/fonts/truetype/inter/InterVariable.ttf',
  '/usr/share/fonts/opentype/inter/InterVariable.ttf',
];

// The build makes Inter.woff2 (KOR_UI_FONT names it). Run outside the build, the font is made
// the same way into a temporary folder.
function fontFile() {
  const built = process.env.KOR_UI_FONT;
  if (built && fs.existsSync(built)) return built;
  const ttf = FONT_SOURCES.find((p) => fs.existsSync(p));
  if (!ttf) throw new Error('no Inter variable font installed');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kor-font-'));
  fs.copyFileSync(ttf, path.join(dir, 'Inter.ttf'));
  execFileSync('woff2_compress', [path.join(dir, 'Inter.ttf')], { stdio: 'ignore' });
  return path.join(dir, 'Inter.woff2');
}

let cachedFont = null;

function policy() {
  return fs.readFileSync(path.join(UI_DIR, 'content-security-policy.txt'), 'utf8').trim();
}

// Starts the server on an ephemeral port. Resolves to { url, requests, close }.
function start() {
  if (!cachedFont) cachedFont = fontFile();
  const files = new Map();
  for (const name of fs.readdirSync(UI_DIR)) {
    if (TYPES[path.extname(name)] && name !== 'Inter.woff2')
      files.set(name, path.join(UI_DIR, name));
  }
  files.set('Inter.woff2', cachedFont);
  const csp = policy();
  const requests = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const name = decodeURIComponent(url.pathname.replace(/^\//, ''));
    requests.push(name);
    const file = files.get(name);
    if (req.method !== 'GET' || !file) {
      res.writeHead(404, { 'content-type': 'text/plain', 'content-security-policy': csp });
      res.end('not found');
      return;
    }
    res.writeHead(200, {
      'content-type': TYPES[path.extname(name)],
      'content-security-policy': csp,
      'cache-control': 'no-store',
    });
    res.end(fs.readFileSync(file));
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({
        url: `http://127.0.0.1:${port}`,
        requests,
        close: () => new Promise((done) => server.close(done)),
      });
    });
  });
}

module.exports = { start, policy, UI_DIR };
