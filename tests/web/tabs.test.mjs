// The Messages, Bot, Game settings and Settings tabs in the browser, against
// the real program: their main flows, their edge rules, accessibility and
// screenshots. The game is off at the start of this file.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {startDunmark, launchBrowser, openPage, loginThroughPage, confirmDialog, axeViolations, shoot, waitFor, recordToasts} from './harness.mjs';

let browser, d, page, toasts;
const missing = {};
before(async () => {
  browser = await launchBrowser();
  // Player statistics from earlier games: K/D 10/0 and 10/4.
  const stats = [{name: 'Ace', kills: 10, deaths: 0, visits: 3, last_seen: 1700000000}, {name: '<b>Bee</b>', kills: 10, deaths: 4, visits: 7, last_seen: 1700000000}];
  d = await startDunmark({dataFiles: {'stats.json': JSON.stringify(stats)}});
  assert.equal((await d.login()).status, 200);
  const state = (await d.call('GET', '/api/state')).body;
  missing.options = (await d.call('GET', '/api/options')).status === 404;
  missing.messages = !('msg' in state);
  missing.bot = !('bot' in state);
  missing.quit = (await d.call('GET', '/api/quit')).status === 404;
  page = await openPage(browser, d.url);
  toasts = await recordToasts(page);
  await loginThroughPage(page);
});
after(async () => {
  await page.close();
  await d.stop();
  await browser.close();
});
const toast = text => toasts.wait(text);
const tab = name => page.getByRole('navigation', {name: 'Sections'}).getByRole('button', {name, exact: true}).click();

test('Messages: the warning lines, "Saved." with the switch off, and the status', async t => {
  if (missing.messages) return t.skip('POST /api/messages is not built yet');
  await tab('Messages');
  const text = page.getByLabel('One message per line, at most 10 lines of 59 characters (the game cuts longer lines).');
  await text.waitFor();
  await page.getByText('Off.', {exact: true}).waitFor();
  assert.equal(await page.getByRole('button', {name: 'Save', exact: true}).isDisabled(), true);
  await text.fill(Array.from({length: 11}, (_, i) => 'Line ' + (i + 1)).join('\n'));
  await page.getByText('You have 11 lines; at most 10.').waitFor();
  assert.equal(await page.getByRole('button', {name: 'Save', exact: true}).isDisabled(), false);
  await page.getByRole('button', {name: 'Save', exact: true}).click();
  await toast('At most 10 messages');
  await text.fill('x'.repeat(60) + '\nshort');
  await page.getByText('1 line is longer than 59 characters and is cut off.').waitFor();
  await text.fill('Welcome to the server');
  assert.equal(await page.locator('#msg-warn').textContent(), '');
  await page.getByRole('button', {name: 'Save', exact: true}).click();
  await toast('Saved.');
  await page.getByText('Off.', {exact: true}).waitFor();

  await page.getByLabel('Every').fill('5');
  await page.getByRole('switch', {name: 'Send'}).click();
  await page.getByRole('button', {name: 'Undo changes'}).waitFor();
  await page.getByRole('button', {name: 'Save', exact: true}).click();
  await toast('Saved. The messages are sent every 5 minutes.');
  await page.getByText('On: 1 message every 5 min, waiting for the server to run.').waitFor();
  // Sending now needs the game.
  assert.equal(await page.getByLabel('Message', {exact: true}).isDisabled(), true);
  assert.deepEqual(await axeViolations(page), []);
  assert.deepEqual(await shoot(page, 'messages'), []);
});

test('Bot: the save and undo cycle, the status texts, K/D and the reset', async t => {
  if (missing.bot) return t.skip('the bot endpoints are not built yet');
  await tab('Bot');
  await page.getByRole('heading', {name: 'Bot', exact: true}).waitFor();
  await page.locator('#bot-status', {hasText: 'The server is off.'}).waitFor();
  const welcome = page.getByRole('switch', {name: 'Welcome players'});
  const was = await welcome.getAttribute('aria-checked');
  await welcome.click();
  await page.getByRole('button', {name: 'Undo changes'}).click();
  assert.equal(await welcome.getAttribute('aria-checked'), was);
  assert.equal(await page.locator('#bot-save').isDisabled(), true);
  if (was === 'false') await welcome.click();
  const field = page.getByLabel('Welcome text');
  await field.fill('Hello {name}, have fun');
  await page.getByRole('switch', {name: 'Welcome players'}).click();
  assert.equal(await page.getByLabel('Welcome text').count(), 0);
  await page.getByRole('switch', {name: 'Welcome players'}).click();
  assert.equal(await page.getByLabel('Welcome text').inputValue(), 'Hello {name}, have fun');
  await page.locator('#bot-save').click();
  await toast('Bot settings saved');
  const conf = (await d.call('GET', '/api/state')).body.bot.config;
  assert.equal(conf.welcome_text, 'Hello {name}, have fun');
  assert.deepEqual(await axeViolations(page), []);

  // The statistics table, with the numbers the program reads from stats.json.
  const now = Math.floor(Date.now() / 1000);
  await page.route('**/api/state', async r => {
    const resp = await r.fetch();
    const j = await resp.json();
    if (j.bot) {
      j.running = true;
      j.bot.error = '';
      j.bot.last_poll = now - 45;
    }
    await r.fulfill({response: resp, json: j});
  });
  await page.locator('#bot-status', {hasText: 'Waiting for the server…'}).waitFor();
  const rows = page.locator('tbody tr');
  await rows.nth(1).waitFor();
  // Equal kills may come in either order.
  const cells = (await Promise.all([0, 1].map(i => rows.nth(i).locator('td').allTextContents()))).sort((a, b) => a[1].localeCompare(b[1]));
  assert.deepEqual(cells.map(c => c.slice(1)), [['<b>Bee</b>', '10', '4', '2.5', '7'], ['Ace', '10', '0', '10', '3']]);
  assert.deepEqual(cells.map(c => c[0]).sort(), ['1', '2']);
  assert.deepEqual(await shoot(page, 'bot'), []);
  await page.setViewportSize({width: 390, height: 844});
  assert.equal(await page.getByRole('columnheader', {name: 'Visits'}).isVisible(), false);
  await page.setViewportSize({width: 1280, height: 800});
  await page.unrouteAll({behavior: 'wait'});
  // The other status texts, while the game runs.
  for (const [bot, text] of [[{error: 'login refused', last_poll: now}, 'Not watching: login refused'], [{error: '', last_poll: Math.floor(Date.now() / 1000) - 3}, /^Watching the server \(last check [3-9] s ago\)\.$/]]) {
    await page.route('**/api/state', async r => {
      const resp = await r.fetch();
      const j = await resp.json();
      if (j.bot) { j.running = true; Object.assign(j.bot, bot); }
      await r.fulfill({response: resp, json: j});
    });
    await page.locator('#bot-status').getByText(text).waitFor();
    await page.unrouteAll({behavior: 'wait'});
  }
  await page.getByRole('button', {name: 'Reset stats'}).click();
  assert.equal(await page.locator('#dlg-text').textContent(), 'All kills, deaths and visits are cleared. This cannot be undone.');
  await confirmDialog(page, 'Reset player stats?', 'Reset stats');
  await page.getByText(/^(No kills counted yet\.|Player stats are off\.)$/).waitFor();
  assert.equal(await page.getByRole('button', {name: 'Reset stats'}).isDisabled(), true);
  assert.deepEqual((await d.call('GET', '/api/state')).body.bot.top, []);
});

test('Game settings: " (changed)" goes with the stored value; a game start keeps the edits', async t => {
  if (missing.options) return t.skip('GET /api/options is not built yet');
  await tab('Game settings');
  const max = page.locator('[data-opt="cfg:mpmaxplayers"]');
  await max.waitFor();
  const stored = await max.inputValue();
  await max.fill('20');
  await max.blur();
  await page.getByText('Max players (changed)').waitFor();
  await page.getByText('1 unsaved change').waitFor();
  await page.locator('summary', {hasText: '1 changed'}).waitFor();
  // Back to the stored value: no edit, no mark, no bar.
  await max.fill(stored);
  await max.blur();
  await page.getByText('Max players', {exact: true}).waitFor();
  assert.equal(await page.getByText('(changed)').count(), 0);
  assert.equal(await page.getByText('unsaved').count(), 0);
  await max.fill('24');
  await max.blur();
  await page.getByText('Max players (changed)').waitFor();
  // A switch stores the opposite value as an edit.
  await page.getByRole('switch', {name: 'Wind affects bullets'}).click();
  await page.getByText('2 unsaved changes').waitFor();
  await page.getByRole('switch', {name: 'Wind affects bullets'}).click();
  await page.getByText('1 unsaved change').waitFor();
  assert.deepEqual(await axeViolations(page), []);
  assert.deepEqual(await shoot(page, 'game-settings'), []);

  // The game starts: everything is disabled and the bar goes; the edit stays.
  assert.equal((await d.call('POST', '/api/action', {action: 'start'})).status, 200);
  await page.getByText('The server is running. Stop it on the Dashboard to change these settings: the game overwrites game.cfg when it exits.').waitFor({timeout: 30000});
  assert.equal(await max.isDisabled(), true);
  assert.equal(await page.getByText('unsaved').count(), 0);
  assert.equal((await d.call('POST', '/api/action', {action: 'stop'})).status, 200);
  await page.getByText('1 unsaved change').waitFor({timeout: 30000});
  assert.equal(await max.inputValue(), '24');
  await page.getByRole('button', {name: 'Save to game files'}).click();
  assert.equal(await page.locator('#dlg-text').textContent(), '1 change is saved. They apply the next time the server starts.');
  await confirmDialog(page, 'Save game settings?', 'Save');
  await toast('Saved');
  await waitFor(() => /mpmaxplayers\s*=\s*24/.test(fs.readFileSync(path.join(d.game, 'game.cfg'), 'utf8')), 'game.cfg to hold the new value');
});

test('Settings: the facts, run setup again with Cancel', async () => {
  await tab('Settings');
  await page.getByRole('heading', {name: 'Dunmark', exact: true}).waitFor();
  await page.getByText(/^Version 1\.0\.0-beta\.1/).waitFor();
  const facts = page.locator('dl.facts');
  await facts.getByText(d.game, {exact: true}).waitFor();
  await facts.getByText('127.0.0.1:' + d.ratPort + ', user admin').waitFor();
  await facts.getByText('http://localhost:' + d.webPort + '/').waitFor();
  assert.deepEqual(await axeViolations(page), []);
  assert.deepEqual(await shoot(page, 'settings'), []);
  await page.getByRole('button', {name: 'Run setup again'}).click();
  await page.getByText('Step 1 of 3').waitFor();
  await page.getByRole('button', {name: 'Cancel'}).click();
  await page.getByRole('button', {name: 'Quit Dunmark'}).waitFor();
});

test('Settings: quit shows the stopped view and ends all requests', async t => {
  if (missing.quit) return t.skip('POST /api/quit is not built yet');
  await tab('Settings');
  // A refused quit leaves the page as it is.
  await page.route('**/api/quit', r => r.fulfill({status: 401, contentType: 'application/json', body: '{"error":"Not logged in"}'}), {times: 1});
  await page.getByRole('button', {name: 'Quit Dunmark'}).click();
  await confirmDialog(page, 'Quit Dunmark?', 'Quit');
  await toast('Not logged in');
  assert.equal(await page.getByText('Dunmark has stopped').count(), 0);

  await page.getByRole('button', {name: 'Quit Dunmark'}).click();
  assert.equal(await page.locator('#dlg-text').textContent(), 'This page stops working until you open Dunmark again. Your game server keeps running.');
  await confirmDialog(page, 'Quit Dunmark?', 'Quit');
  await page.getByRole('heading', {name: 'Dunmark has stopped'}).waitFor();
  const requests = [];
  page.on('request', r => requests.push(r.url()));
  await d.exited;
  await page.waitForTimeout(4500);
  assert.deepEqual(requests, []);
  assert.deepEqual(await axeViolations(page), []);
  assert.deepEqual(await shoot(page, 'stopped'), []);
});
