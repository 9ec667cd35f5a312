// The Console tab in the browser: the history of 30 exchanges, the example
// buttons, "(no answer)", and the live weapons with the all-weapons question.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {startDunmark, launchBrowser, openPage, loginThroughPage, confirmDialog, axeViolations, shoot, waitFor} from './harness.mjs';

let browser, d, page;
before(async () => {
  browser = await launchBrowser();
  d = await startDunmark({running: true});
  page = await openPage(browser, d.url);
  await loginThroughPage(page);
  await page.getByRole('button', {name: 'Console'}).click();
});
after(async () => {
  await page.close();
  await d.stop();
  await browser.close();
});

test('commands and their answers; the 31st exchange pushes out the first', async () => {
  await page.getByText('Nothing sent yet.').waitFor();
  const field = page.getByLabel('Command');
  assert.equal(await field.getAttribute('maxlength'), '200');
  await field.fill('  GET GAMESTATE  ');
  await field.press('Enter');
  await page.locator('.console .cmd', {hasText: '> GET GAMESTATE'}).waitFor();
  assert.equal(await field.inputValue(), '');
  assert.equal(await field.evaluate(e => e === document.activeElement), true);
  await waitFor(async () => (await d.received()).includes('GET GAMESTATE'), 'the command at the server');
  // An answer that is empty reads "(no answer)"; a failure is shown as one.
  await page.route('**/api/console', r => r.fulfill({status: 200, contentType: 'application/json', body: '{"answer":""}'}), {times: 1});
  await field.fill('CMD nothing');
  await field.press('Enter');
  await page.locator('.console pre', {hasText: '(no answer)'}).waitFor();
  await page.route('**/api/console', r => r.fulfill({status: 502, contentType: 'application/json', body: '{"error":"connection lost"}'}), {times: 1});
  await field.fill('CMD broken');
  await field.press('Enter');
  await page.locator('.console pre.fail', {hasText: 'connection lost'}).waitFor();
  assert.deepEqual(await axeViolations(page), []);
  assert.deepEqual(await shoot(page, 'console'), []);

  for (let i = 0; i < 27; i++) {
    const n = await page.locator('.console .cmd').count();
    await page.getByRole('button', {name: 'PLAYER LIST', exact: true}).click();
    await waitFor(async () => (await page.locator('.console .cmd').count()) > n, 'exchange ' + (n + 1));
  }
  assert.equal(await page.locator('.console .cmd').count(), 30);
  assert.equal(await page.locator('.console .cmd', {hasText: 'GET GAMESTATE'}).count(), 1);
  await page.getByRole('button', {name: 'MISSION LIST', exact: true}).click();
  await page.locator('.console .cmd', {hasText: '> MISSION LIST'}).waitFor();
  assert.equal(await page.locator('.console .cmd').count(), 30);
  assert.equal(await page.locator('.console .cmd', {hasText: 'GET GAMESTATE'}).count(), 0);
  // The box shows its end.
  assert.equal(await page.locator('#con-out').evaluate(e => e.scrollTop + e.clientHeight >= e.scrollHeight - 2), true);
});

test('weapons: a single change without a question, all weapons after one', async () => {
  const first = page.locator('.item', {has: page.getByRole('button', {name: 'Never'})}).first();
  await first.waitFor();
  const index = (await first.locator('.idx').textContent()).trim();
  const name = await first.locator('.name').textContent();
  await page.getByRole('searchbox', {name: 'Find a weapon'}).fill(name.slice(0, 4).toLowerCase());
  assert.ok(await page.locator('.item', {hasText: name}).count() >= 1);
  await page.getByRole('searchbox', {name: 'Find a weapon'}).fill('');
  await page.locator('.item', {hasText: name}).first().getByRole('button', {name: 'Never'}).click();
  await page.locator('#toast', {hasText: 'Sent. This takes a moment.'}).waitFor();
  assert.equal(await page.locator('#dlg').evaluate(e => e.open), false);
  await waitFor(async () => (await d.received()).some(l => l === 'WEAPON SET ' + index + ' NEVER'), 'the weapon change');
  await page.locator('.item', {hasText: name}).first().getByRole('button', {name: 'Never', pressed: true}).waitFor({timeout: 15000});

  const before = (await d.received()).length;
  await page.locator('.row', {hasText: 'All weapons:'}).getByRole('button', {name: 'Armory'}).click();
  assert.equal(await page.locator('#dlg-text').textContent(), 'Every weapon in the list gets this setting.');
  assert.equal((await d.received()).length, before);
  await confirmDialog(page, 'All weapons: armory?', 'Change all');
  await waitFor(async () => (await d.received()).slice(before).some(l => /^WEAPON SET .*ARMORY$/.test(l)), 'the change of all weapons');
});

test('a weapon list that cannot be read shows the raw answer', async () => {
  await page.route('**/api/weapons', r => r.fulfill({status: 200, contentType: 'application/json', body: JSON.stringify({weapons: [], raw: 'WEAPONS <b>garbled</b>\nline two'})}));
  await page.getByRole('button', {name: 'Dashboard'}).click();
  await page.getByRole('button', {name: 'Console'}).click();
  await page.getByText('These weapons could not be read as a list. This is the answer of the server:').waitFor();
  assert.equal(await page.locator('pre.pre').textContent(), 'WEAPONS <b>garbled</b>\nline two');
  await page.unroute('**/api/weapons');
  assert.deepEqual(page.problems.filter(p => !/502/.test(p)), []);
});

test('with the game off the console is disabled and the weapons say so', async () => {
  await d.call('POST', '/api/login', {password: 'Secret123'});
  assert.equal((await d.call('POST', '/api/action', {action: 'stop'})).status, 200);
  await page.getByText('Server off').waitFor({timeout: 30000});
  await page.getByRole('button', {name: 'Dashboard'}).click();
  await page.getByRole('button', {name: 'Console'}).click();
  assert.equal(await page.getByLabel('Command').isDisabled(), true);
  assert.equal(await page.getByRole('button', {name: 'Send'}).isDisabled(), true);
  assert.equal(await page.getByRole('button', {name: 'PLAYER LIST', exact: true}).isDisabled(), true);
  await page.locator('.panel', {hasText: 'Live weapons'}).getByText('The server is off.').waitFor();
});
