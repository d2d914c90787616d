// A small loopback server for the page: files from web/, answered the way the client answers its
// own window (query and fragment ignored, unknown paths fall back to the page), with the page's
// content-security policy and the hashes of its twelve scripts on every HTML answer.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { fileURLToPath } from 'node:url';

// import.meta.dirname is newer than Debian 12's Node.js 18.
export const WEB_DIR = fileURLToPath(new URL('../../../web', import.meta.url));

const TYPES = {
  '.html': 'text/html',
  '.css': 'text/css',
  '.js': 'text/javascript',
  '.woff2': 'application/font-woff',
};

function scriptFiles(dir, prefix = '') {
  const out = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const rel = prefix + '/' + entry.name;
    if (entry.isDirectory()) out.push(...scriptFiles(path.join(dir, entry.name), rel));
    else if (entry.name.endsWith('.js')) out.push(rel);
  }
  return out;
}

export function scriptHashes() {
  return scriptFiles(path.join(WEB_DIR, 'js'), '/js')
    .sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)))
    .map((key) => {
      const digest = crypto.createHash('sha256').update(fs.readFileSync(path.join(WEB_DIR, key))).digest('base64');
      return "'sha256-" + digest + "'";
    });
}

export function policy() {
  return [
    "default-src 'self'",
    "script-src 'self' " + scriptHashes().join(' '),
    "style-src 'self' 'unsafe-inline'",
    "img-src 'self' data:",
    "connect-src 'self' ipc: http://ipc.localhost",
    "font-src 'self' data:",
  ].join('; ');
}

function keyOf(urlPath) {
  let p = urlPath.split(/[?#]/, 1)[0];
  if (p.endsWith('/')) p = p.slice(0, -1);
  try { p = decodeURIComponent(p); } catch { /* left as it came */ }
  const segments = p.split(/[/\\]/).filter((s) => s !== '' && s !== '.');
  return segments.length ? '/' + segments.join('/') : '/index.html';
}

function lookup(key) {
  for (const candidate of [key, key + '.html', key + '/index.html', '/index.html']) {
    if (candidate.split('/').includes('..')) continue;
    const file = path.join(WEB_DIR, candidate);
    if (fs.existsSync(file) && fs.statSync(file).isFile()) return { key: candidate, file };
  }
  return null;
}

// Starts the server on 127.0.0.1 and an ephemeral port.
export async function startServer() {
  const server = http.createServer((req, res) => {
    const key = keyOf(req.url);
    const hit = lookup(key);
    if (!hit) {
      res.writeHead(500, { 'Content-Type': 'text/plain' });
      res.end('asset not found: ' + key);
      return;
    }
    const headers = { 'Content-Type': TYPES[path.extname(hit.key)] || 'text/html' };
    if (hit.key.endsWith('.html')) headers['Content-Security-Policy'] = policy();
    res.writeHead(200, headers);
    res.end(fs.readFileSync(hit.file));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: 'http://127.0.0.1:' + port + '/',
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
