// The eleven dictionaries: same keys in the same order, the file form the page relies on, the
// rules that tie texts together inside a language, and every key the page names exists.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { WEB_DIR } from './lib/server.mjs';

const CODES = ['fr', 'en', 'es', 'de', 'it', 'pt', 'zh', 'ru', 'ja', 'ko', 'tr'];
const raw = Object.fromEntries(CODES.map((c) => [c, fs.readFileSync(path.join(WEB_DIR, 'js/i18n', c + '.js'), 'utf8')]));

function load(codes) {
  const sandbox = { window: {} };
  vm.createContext(sandbox);
  for (const c of codes) vm.runInContext(raw[c], sandbox, { filename: c + '.js' });
  return sandbox.window.I18N;
}
const I18N = load(CODES);

test('each file creates the shared object when missing and fills only its own language', () => {
  for (const c of CODES) {
    const alone = load([c]);
    assert.deepEqual(Object.keys(alone), [c], c);
  }
  assert.deepEqual(Object.keys(I18N), CODES);
});

test('every dictionary holds the same keys in the same order, none empty', () => {
  const order = Object.keys(I18N.en);
  assert.ok(order.length > 0);
  for (const key of order) assert.match(key, /^[a-z]+\.[a-z][A-Za-z]*$/, key);
  for (const c of CODES) {
    assert.deepEqual(Object.keys(I18N[c]), order, c + ': keys or order differ');
    for (const [k, v] of Object.entries(I18N[c])) {
      assert.equal(typeof v, 'string', c + ' ' + k);
      assert.notEqual(v.trim(), '', c + ' ' + k + ' is empty');
    }
  }
});

test('file form: UTF-8 without BOM, LF, two statements, one entry a line, no newline at the end', () => {
  for (const c of CODES) {
    const text = raw[c];
    assert.ok(!text.startsWith('\ufeff'), c + ' has a BOM');
    assert.ok(!text.includes('\r'), c + ' has CR');
    assert.ok(!text.endsWith('\n'), c + ' ends with a line feed');
    const lines = text.split('\n');
    assert.equal(lines[0], 'window.I18N = window.I18N || {};', c);
    assert.equal(lines[1], 'window.I18N.' + c + ' = {', c);
    assert.equal(lines.at(-1), '};', c);
    const entries = lines.slice(2, -1);
    for (const line of entries) assert.match(line, /^ {2}"[a-zA-Z.]+": "[^"\\]+",$/, c + ': ' + line);
    // One line a key: a key written twice would collapse into one entry of the object.
    const written = entries.map((line) => line.slice(3, line.indexOf('":')));
    assert.deepEqual(written, Object.keys(I18N[c]), c + ': a key is written twice or out of place');
  }
});

test('texts are plain text with the agreed punctuation', () => {
  for (const c of CODES) {
    for (const [k, v] of Object.entries(I18N[c])) {
      assert.doesNotMatch(v, /[<>&"\\]/, c + ' ' + k);
      assert.doesNotMatch(v, /\s…|\.\.\./, c + ' ' + k + ': ellipsis must follow the word');
      assert.doesNotMatch(v, /\S·|·\S|\S—|—\S/, c + ' ' + k + ': middle dot and em dash stand between spaces');
    }
  }
});

test('placeholders, completions and cross-references inside each language', () => {
  const dated = ['sub.trialEnds', 'sub.activeEnds', 'sub.cancelledEnds', 'plans.trialBanner'];
  const named = ['home.svcConfirm', 'home.adminConfirm', 'options.autostartHint', 'options.trayHint',
    'options.startMinHint', 'err.serviceRequired', 'err.serviceTimeout'];
  for (const c of CODES) {
    const d = I18N[c];
    for (const [k, v] of Object.entries(d)) {
      const n = v.split('{date}').length - 1;
      assert.equal(n, dated.includes(k) ? 1 : 0, c + ' ' + k + ' {date} count');
      assert.doesNotMatch(v.replaceAll('{date}', ''), /[{}]/, c + ' ' + k);
    }
    for (const k of named) assert.ok(d[k].includes('Tarnwick'), c + ' ' + k + ' names the product');
    assert.ok(d['home.svcInstalling'].includes(d['home.connect']), c + ': svcInstalling names the connect button');
    assert.ok(d['account.fillDelete'].includes(d['account.deleteWord']), c + ': fillDelete names the word');
    assert.ok(d['toast.noBridge'].includes(I18N.en['toast.noBridge'].match(/`[^`]+`/)[0]), c + ': same run command');
    if (['fr', 'en', 'es', 'de', 'it', 'pt', 'tr'].includes(c)) assert.ok(d['options.killswitch'].includes('Kill switch'), c);
    if (['ko', 'tr'].includes(c)) assert.ok(d['account.cancelOk'].endsWith(':'), c + ': cancelOk ends with a colon');
  }
});

test('the texts the page acts on are the agreed ones', () => {
  // A few telling rows in every language: the error texts and the deletion word.
  const rows = {
    'account.deleteWord': { fr: 'SUPPRIMER', en: 'DELETE', es: 'ELIMINAR', de: 'LÖSCHEN', it: 'ELIMINA', pt: 'ELIMINAR', zh: '删除', ru: 'УДАЛИТЬ', ja: '削除', ko: '삭제', tr: 'SİL' },
    'err.network': {
      fr: 'Erreur réseau : vérifiez votre connexion Internet puis réessayez.',
      en: 'Network error: check your Internet connection and try again.',
      zh: '网络错误：请检查互联网连接后重试。',
      tr: 'Ağ hatası: İnternet bağlantınızı kontrol edip tekrar deneyin.',
    },
    'sub.activeEnds': { zh: '有效 · 将于 {date} 续费', ja: '有効 · {date} に更新', ru: 'Активна · продление {date}' },
  };
  for (const [key, byLang] of Object.entries(rows)) {
    for (const [c, text] of Object.entries(byLang)) assert.equal(I18N[c][key], text, c + ' ' + key);
  }
});

test('every key named by the markup or the script exists', () => {
  const html = fs.readFileSync(path.join(WEB_DIR, 'index.html'), 'utf8');
  const script = fs.readFileSync(path.join(WEB_DIR, 'js/app.js'), 'utf8');
  const keys = new Set(Object.keys(I18N.en));
  const groups = new Set([...keys].map((k) => k.split('.')[0]));
  const markupKeys = [...html.matchAll(/data-i18n(?:-placeholder)?="([^"]+)"/g)].map((m) => m[1]);
  assert.ok(markupKeys.length > 0);
  // Any quoted literal of the form group.name with a known group is a text key.
  const scriptKeys = [...script.matchAll(/'([a-z]+\.[a-zA-Z]+)'/g)].map((m) => m[1])
    .filter((k) => groups.has(k.split('.')[0]));
  assert.ok(scriptKeys.length > 30);
  for (const k of [...markupKeys, ...scriptKeys]) assert.ok(keys.has(k), 'unknown key ' + k);
  // The four subscription states are chosen by the script, not looked up literally through t().
  for (const k of ['sub.none', 'sub.active', 'sub.cancelled', 'sub.trial']) assert.ok(scriptKeys.includes(k), k);
});
