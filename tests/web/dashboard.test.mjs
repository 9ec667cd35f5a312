// The Dashboard in the browser against the real program and the simulator:
// the title placard through start and hosting, an action from each panel
// reaching the game server as the right command after its question, and the
// fill of the rotation with its progress bar.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {startDunmark, launchBrowser, openPage, loginThroughPage, confirmDialog, axeViolations, shoot, waitFor} from './harness.mjs';

// Eleven maps in the rotation list, one of them skipped: the simulator hosts
// with the first, so ten are missing.
const ROTATION = ['VrK_CQB_TR.bms', 'Shadow_Valley.bms', 'Desert_Crossing.bms', 'Harbour_Assault.bms', 'Jungle_Fever.bms', '#Kula_Ridge.bms',
  'Rice_Terraces.bms', 'Monsoon_Rising.bms', 'Old_Temple.bms', 'Firebase_Bravo.bms', 'Island_Hopping.bms', 'River_Delta.bms'];

let browser, d, page;
before(async () => {
  browser = await launchBrowser();
  d = await startDunmark({hostLater: true, sim: ['--maps=1'], config: {rotation: ROTATION, shuffle_fill: false}, env: {DMK_RAT_SPEED: '0.4'}});
  page = await openPage(browser, d.url);
  await loginThroughPage(page);
});
after(async () => {
  await page.close();
  await d.stop();
  await browser.close();
});

const placard = () => page.locator('.placard');
async function sent(pattern, what) {
  try {
    return await waitFor(async () => (await d.received()).find(l => pattern.test(l)), what || String(pattern), 20000);
  } catch (e) {
    throw new Error(e.message + '; the server received: ' + (await d.received()).slice(-12).join(' / '));
  }
}

test('the placard: off, not hosted yet, playing', async () => {
  await placard().getByText('Joint Operations is not running').waitFor();
  await placard().getByRole('heading', {name: 'Server is off'}).waitFor();
  await page.getByText('The server is off.').first().waitFor();
  // The hosting steps name the first map of the rotation list.
  await page.locator('.steps b', {hasText: 'VrK_CQB_TR.bms'}).waitFor();
  assert.deepEqual(await axeViolations(page), []);
  assert.deepEqual(await shoot(page, 'dashboard-off'), []);

  await placard().getByRole('button', {name: 'Start server'}).click();
  const text = await page.locator('#dlg-text').textContent();
  assert.match(text, /^Joint Operations starts in server mode\. Then:\n\n1\. In the game window, log in with your NovaHQ or NovaWorld account\.\n/);
  assert.match(text, /2\. Host a co-op game with only ONE map: VrK CQB TR \(the first map of your rotation list\)\.\n3\. Come back here and click Fill rotation to add the other 10 maps\.$/);
  await confirmDialog(page, 'Start server?', 'Start');
  await page.locator('#toast', {hasText: 'Sent. This takes a few seconds.'}).waitFor();
  await placard().getByRole('heading', {name: 'Not hosted yet'}).waitFor({timeout: 45000});
  await placard().getByText('Joint Operations is running').waitFor();
  await placard().locator('b', {hasText: 'VrK CQB TR'}).waitFor();
  await page.getByText('Server online').waitFor();
  assert.deepEqual(await shoot(page, 'dashboard-waiting'), []);

  // The user hosts in the game window; "Check now" notices it.
  await d.control('refuse off');
  await placard().getByRole('button', {name: 'Check now'}).click();
  await placard().getByText('Now playing').waitFor({timeout: 45000});
  await placard().getByRole('heading', {name: /Vrk|VrK/i}).waitFor();
  await placard().getByText('maps in rotation').waitFor();
  await placard().getByText(/^Updated \d\d:\d\d$/).waitFor();
});

test('the fill reminder, the fill with its progress bar, and its end', async () => {
  const reminder = page.locator('.reminder');
  await reminder.getByText('Your server has only 1 map in its rotation. Hosted already? Add the other 10 maps from your rotation list.').waitFor();
  assert.deepEqual(await axeViolations(page), []);
  assert.deepEqual(await shoot(page, 'dashboard-playing'), []);
  // The simulator answers slowly, so the fill runs long enough to be seen.
  await d.control('delay 700');
  await reminder.getByRole('button', {name: 'Fill rotation'}).click();
  assert.equal(await page.locator('#dlg-text').textContent(),
    'The other 10 maps from your rotation list are added. Only do this after you hosted the server. It takes about one second per map.');
  await confirmDialog(page, 'Fill rotation?', 'Fill');
  // The work line with its bar, and no reminder while the job runs.
  const bar = page.getByRole('progressbar', {name: 'Progress'});
  await bar.waitFor({timeout: 45000});
  assert.match(await page.locator('.work').textContent(), /^Working: .+ \(\d+ of \d+\)/);
  assert.equal(await reminder.count(), 0);
  const now = Number(await bar.getAttribute('aria-valuenow'));
  assert.ok(now >= 0 && now <= 100, String(now));
  assert.equal(await page.locator('#announce').textContent() !== '', true);
  await page.getByText('Rotation filled').first().waitFor({timeout: 45000});
  await bar.waitFor({state: 'detached'});
  await d.control('delay 0');
  await sent(/^MISSION ADD Island_Hopping\.bms$/);
  assert.equal((await d.received()).some(l => /Kula_Ridge/.test(l)), false);
  await placard().locator('.fig', {hasText: 'maps in rotation'}).locator('b', {hasText: '11'}).waitFor({timeout: 45000});
});

test('players: warn, more, kick and ban each reach the server after their question', async () => {
  const row = page.locator('.item', {has: page.getByRole('button', {name: 'Warn'})}).first();
  await row.waitFor();
  const name = await row.locator('.name').textContent();
  const index = await row.locator('.idx').textContent();

  await row.getByRole('button', {name: 'Warn'}).click();
  assert.equal(await page.locator('#dlg-title').textContent(), 'Warn ' + name + '?');
  assert.equal(await page.locator('#dlg-text').textContent(), 'Everybody sees this in the chat as: Admin to ' + name + ': …');
  const input = page.locator('#dlg-input');
  assert.equal(await input.inputValue(), 'stop team killing or you will be kicked.');
  assert.equal(await input.evaluate(e => e === document.activeElement && e.selectionStart === 0 && e.selectionEnd === e.value.length), true);
  await input.fill('  be nice  ');
  await input.press('Enter');
  await sent(/^CHAT SEND .*be nice$/);

  const more = row.getByRole('combobox', {name: 'More for ' + name});
  await more.selectOption('swapteam');
  assert.equal(await more.inputValue(), '');
  await confirmDialog(page, 'Switch team ' + name + '?', 'Switch team');
  await sent(new RegExp('^PLAYER SWAPTEAM ' + index + '$'));

  // "Cancel" sends nothing.
  await page.locator('.item', {hasText: name}).getByRole('button', {name: 'Ban'}).click();
  assert.equal(await page.locator('#dlg-text').textContent(), name + ' is removed from the server and cannot come back.');
  assert.equal(await page.locator('#dlg-cancel').evaluate(e => e === document.activeElement), true);
  await page.locator('#dlg-cancel').click();
  await page.locator('.item', {hasText: name}).getByRole('button', {name: 'Kick'}).click();
  await confirmDialog(page, 'Kick ' + name + '?', 'Kick');
  await sent(new RegExp('^PLAYER PUNT ' + index + '$'));
  assert.equal((await d.received()).some(l => /^PLAYER BAN/.test(l)), false);
});

test('live settings: a switch and a number field', async () => {
  await page.getByRole('heading', {name: 'Live settings'}).waitFor();
  const ff = page.getByRole('switch', {name: 'Friendly fire'});
  await ff.waitFor();
  const on = (await ff.getAttribute('aria-checked')) === 'true';
  await ff.click();
  await sent(new RegExp('^SET FriendlyFire ' + (on ? '0' : '1') + '$'));
  const field = page.getByLabel('Team kills before kick');
  await field.fill('5');
  await page.locator('.opt', {has: field}).getByRole('button', {name: 'Save'}).click();
  await sent(/^SET MaxFriendlyKills 5$/);
  await page.locator('summary', {hasText: 'More settings'}).click();
  await page.getByText('Changes apply right away, until the server restarts.').waitFor();
});

test('map rotation: filter, next, play now and remove', async () => {
  const filter = page.getByRole('searchbox', {name: 'Find a map'});
  await filter.fill('zzz');
  await page.getByText('No map matches "zzz".').waitFor();
  await filter.fill('valley');
  const row = page.locator('.item', {hasText: 'Shadow'}).first();
  await row.waitFor();
  assert.equal(await page.locator('.list .item', {has: page.getByRole('button', {name: 'Play now'})}).count(), 1);
  const index = (await row.locator('.idx').textContent()).trim();
  await row.getByRole('button', {name: 'Next'}).click();
  await sent(new RegExp('^MISSION SETNEXT ' + index + '$'));
  await filter.fill('');
  const other = page.locator('.item', {hasText: 'Desert'}).first();
  const oi = (await other.locator('.idx').textContent()).trim();
  const oname = await other.locator('.name').textContent();
  // Harbour comes after Desert in the rotation, so its number drops by one
  // once the list is drawn again without the removed map.
  const third = page.locator('.item', {hasText: 'Harbour'}).first();
  const before = (await third.locator('.idx').textContent()).trim();
  await other.getByRole('button', {name: 'Remove'}).click();
  assert.equal(await page.locator('#dlg-text').textContent(), 'The map is skipped until you fill the rotation again.');
  await confirmDialog(page, 'Remove ' + oname + '?', 'Remove');
  await sent(new RegExp('^MISSION REMOVE ' + oi + '$'));
  await waitFor(async () => (await third.locator('.idx').textContent()).trim() === String(Number(before) - 1), 'the rotation drawn again without ' + oname);
  const ti = (await third.locator('.idx').textContent()).trim();
  await third.getByRole('button', {name: 'Play now'}).click();
  assert.match(await page.locator('#dlg-title').textContent(), /^Play .+ now\?$/);
  await page.locator('#dlg').getByRole('button', {name: 'Play now'}).click();
  await sent(new RegExp('^MISSION SETNEXT ' + ti + '$'));
  await sent(/^MISSION CYCLE$/);
});

test('the server panel stops the game, and the placard turns off', async () => {
  const panel = page.locator('.panel', {has: page.getByRole('heading', {name: 'Server', exact: true})});
  await panel.getByText('Joint Operations is running.').waitFor();
  await panel.getByRole('button', {name: 'Stop server'}).click();
  assert.equal(await page.locator('#dlg-text').textContent(), 'Everybody who is online is disconnected.');
  await confirmDialog(page, 'Stop server?', 'Stop');
  await placard().getByRole('heading', {name: 'Server is off'}).waitFor({timeout: 45000});
  await panel.getByText('Joint Operations is off.').waitFor();
  // The activity panel lists what was done, newest first.
  const first = await page.locator('.log li').first().textContent();
  assert.match(first, /\d/);
  assert.deepEqual(page.problems, []);
});
