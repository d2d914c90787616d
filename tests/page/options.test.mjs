// The options view's six switches, the update banner and its install button.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, openPage, signedIn, ok, fail, hold } from './lib/harness.mjs';

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser.close(); });

const SWITCHES = [
  ['autostartChk', 'autostart_status', 'autostart_set'],
  ['trayChk', 'tray_status', 'tray_set'],
  ['minChk', 'minimized_status', 'minimized_set'],
  ['ksChk', 'killswitch_status', 'killswitch_set'],
  ['updateChk', 'update_status', 'update_set'],
];
const settings = (values) => Object.fromEntries(SWITCHES.map(([, status], i) => [status, ok(values[i])]));
const checked = (page) => page.evaluate(() =>
  ['autostartChk', 'trayChk', 'minChk', 'ksChk', 'updateChk', 'autovpnChk'].map((id) => document.getElementById(id).checked));

async function openOptions(pg) {
  await pg.clearCalls();
  await pg.page.click('#bottomNav [data-view="options"]');
  await pg.until(() => window.__fake.calls.some((c) => c.name === 'autovpn_status'));
  await pg.settle();
}

test('showing the view reads the six settings in order, every time', async () => {
  const pg = await openPage(browser, { answers: signedIn({ ...settings([true, false, true, true, false]), autovpn_status: ok(true) }) });
  await openOptions(pg);
  assert.deepEqual(await pg.names(), ['autostart_status', 'tray_status', 'minimized_status', 'killswitch_status', 'update_status', 'autovpn_status']);
  assert.deepEqual(await checked(pg.page), [true, false, true, true, false, true]);
  assert.equal(await pg.page.isDisabled('#autovpnChk'), false);
  await pg.set('tray_status', ok(true));
  await pg.page.click('#bottomNav [data-view="options"]');
  await pg.until(() => document.getElementById('trayChk').checked);
  await pg.close();
});

test('a failing status keeps that switch; a failing automatic-connection status shows it off', async () => {
  const pg = await openPage(browser, { answers: signedIn({ ...settings([true, true, true, true, true]), autovpn_status: ok(true) }) });
  await openOptions(pg);
  await pg.set('tray_status', fail('lecture impossible'));
  await pg.set('autovpn_status', fail('autre'));
  await openOptions(pg);
  assert.deepEqual(await checked(pg.page), [true, true, true, true, true, false]);
  assert.equal(await pg.toast(), 'autre', 'the last failure shows');
  await pg.close();
});

test('flipping a switch writes it; only a failure puts it back', async () => {
  for (const [id, , setter] of SWITCHES) {
    for (const [answer, stays] of [[ok(true), true], [ok(false), true], [fail('écriture settings : refus'), false]]) {
      const pg = await openPage(browser, { answers: signedIn({ ...settings([false, false, false, false, false]), autovpn_status: ok(false), [setter]: answer, check_update: ok(null) }) });
      await openOptions(pg);
      await pg.page.evaluate((i) => document.getElementById(i).click(), id);
      await pg.settle();
      assert.deepEqual((await pg.calls(setter)).map((c) => c.args), [{ enabled: true }], id);
      assert.equal(await pg.page.isChecked('#' + id), stays, id + ' ' + JSON.stringify(answer));
      if (!stays) assert.equal(await pg.toast(), 'écriture settings : refus');
      await pg.close();
    }
  }
});

test('turning the update check on checks at once; turning it off keeps the banner', async () => {
  const pg = await openPage(browser, { answers: signedIn({ ...settings([false, false, false, false, false]), autovpn_status: ok(false), update_set: ok(true), check_update: ok({ version: '0.3.1', notes: 'fixes' }) }) });
  await openOptions(pg);
  await pg.page.evaluate(() => document.getElementById('updateChk').click());
  await pg.settle();
  assert.equal((await pg.calls('check_update')).length, 1);
  assert.equal(await pg.text('#updateText'), 'A new version is available v0.3.1');
  await pg.page.evaluate(() => document.getElementById('updateChk').click());
  await pg.settle();
  assert.equal((await pg.calls('check_update')).length, 1);
  await pg.page.click('#bottomNav [data-view="home"]');
  assert.equal(await pg.visible('#updateBanner'), true);
  await pg.close();
});

test('update banner: a later check without a version leaves it; install disables the button until it returns', async () => {
  const pg = await openPage(browser, {
    answers: signedIn({ ...settings([false, false, false, false, false]), update_status: ok(true), check_update: [ok({ version: '0.3.0', notes: null }), ok(null)], install_update: hold(), update_set: ok(true), autovpn_status: ok(false) }),
  });
  const { page } = pg;
  assert.equal(await pg.visible('#updateBanner'), true);
  assert.equal(await pg.text('#updateText'), 'A new version is available v0.3.0');
  await pg.set('update_status', ok(false));
  await openOptions(pg);
  await page.evaluate(() => document.getElementById('updateChk').click());
  await pg.settle();
  assert.equal((await pg.calls('check_update')).length, 1, 'a second check, which finds nothing');
  await page.click('#bottomNav [data-view="home"]');
  assert.equal(await pg.text('#updateText'), 'A new version is available v0.3.0');
  await page.click('#updateBtn');
  assert.equal(await page.isDisabled('#updateBtn'), true);
  assert.equal(await pg.text('#updateBtn'), 'Downloading…');
  await page.locator('#updateBtn').click({ force: true });
  await pg.release('install_update', fail('aucune mise à jour disponible'));
  await pg.until(() => !document.getElementById('updateBtn').disabled);
  assert.equal((await pg.calls('install_update')).length, 1, 'a second press while installing sends nothing');
  assert.equal(await pg.text('#updateBtn'), 'Install');
  assert.equal(await pg.toast(), 'aucune mise à jour disponible');
  await pg.close();
});

test('a failing update check shows its text and no banner', async () => {
  const pg = await openPage(browser, { answers: signedIn({ update_status: ok(true), check_update: fail('manifeste injoignable') }) });
  await pg.until(() => !document.getElementById('toast').hidden);
  assert.equal(await pg.toast(), 'manifeste injoignable');
  assert.equal(await pg.visible('#updateBanner'), false);
  await pg.close();
});
