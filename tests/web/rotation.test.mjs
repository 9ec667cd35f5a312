// The Rotation list tab in the browser: the editor that keeps its caret, the
// spaces warning, presets, "Add all" with a filter and the name repair.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {startDunmark, launchBrowser, openPage, loginThroughPage, confirmDialog, axeViolations, shoot, waitFor, recordToasts} from './harness.mjs';

let browser, d, page, toasts;
before(async () => {
  browser = await launchBrowser();
  d = await startDunmark({maps: ['VrK_CQB_TR.bms', 'Shadow_Valley.bms', 'Shadow_Ridge.bms', 'Bunker.bms', 'My Map.bms'], config: {rotation: ['VrK_CQB_TR.bms', '#Bunker.bms']}});
  assert.equal((await d.login()).status, 200);
  page = await openPage(browser, d.url);
  toasts = await recordToasts(page);
  await loginThroughPage(page);
  await page.getByRole('button', {name: 'Rotation list'}).click();
});
after(async () => {
  await page.close();
  await d.stop();
  await browser.close();
});

const editor = () => page.getByLabel('Rotation list', {exact: true});
const savedRotation = async () => (await d.call('GET', '/api/maps')).body.rotation;
const toast = text => toasts.wait(text);

test('the editor, the spaces warning, save and undo', async () => {
  await editor().waitFor();
  assert.equal(await editor().inputValue(), 'VrK_CQB_TR.bms\n#Bunker.bms');
  await page.getByText('2 maps, saved').waitFor();
  assert.equal(await page.getByRole('button', {name: 'Save rotation list'}).isDisabled(), true);
  await page.locator('.item', {hasText: 'VrK_CQB_TR'}).getByText('in list').waitFor();
  // A line starting with # does not count as in the list.
  assert.equal(await page.locator('.item', {hasText: 'Bunker'}).getByText('in list').count(), 0);
  await page.locator('.item', {hasText: 'My Map'}).getByText('needs new name').waitFor();
  assert.equal(await page.locator('.item', {hasText: 'My Map'}).getByRole('button', {name: 'Add'}).isDisabled(), true);
  assert.deepEqual(await axeViolations(page), []);
  assert.deepEqual(await shoot(page, 'rotation'), []);

  // Typing: the caret stays where it is, also through a poll that brings a change.
  await editor().click();
  await editor().press('Control+End');
  await editor().pressSequentially('\nMy Map.bms');
  await page.getByRole('button', {name: 'Undo'}).waitFor();
  await editor().evaluate(e => e.setSelectionRange(3, 3));
  await d.call('POST', '/api/presets', {action: 'save', name: 'From elsewhere', rotation: ['Bunker.bms']});
  await toast('Preset saved: From elsewhere (1 maps)');
  assert.deepEqual(await editor().evaluate(e => [e.value, e.selectionStart, e === document.activeElement]), ['VrK_CQB_TR.bms\n#Bunker.bms\nMy Map.bms', 3, true]);
  // The warning comes with the next redraw.
  await page.getByRole('button', {name: 'Dashboard'}).click();
  await page.getByRole('button', {name: 'Rotation list'}).click();
  await page.getByText('1 line(s) contain spaces. Remote Admin cannot add those: fix the map names first.').waitFor();
  await page.getByRole('option', {name: 'From elsewhere (1)'}).waitFor({state: 'attached'});
  await page.getByRole('button', {name: 'Save rotation list'}).click();
  await toast('"My Map.bms" is not a valid map file name. Use names like VrK_CQB_TR.bms, without spaces.');
  await page.getByRole('button', {name: 'Undo'}).click();
  assert.equal(await editor().inputValue(), 'VrK_CQB_TR.bms\n#Bunker.bms');
  await page.getByText('2 maps, saved').waitFor();
});

test('"Add all" with a filter adds only the matching map files', async () => {
  await page.getByRole('searchbox', {name: 'Find a map file'}).fill('shadow');
  assert.equal(await page.locator('.list .item').count(), 2);
  await page.getByRole('button', {name: 'Add all'}).click();
  await toast('2 map(s) added to the list. Save to keep them.');
  assert.equal(await editor().inputValue(), 'VrK_CQB_TR.bms\n#Bunker.bms\nShadow_Ridge.bms\nShadow_Valley.bms');
  await page.getByRole('button', {name: 'Add all'}).click();
  await toast('Nothing to add.');
  await page.getByRole('searchbox', {name: 'Find a map file'}).fill('zzz');
  await page.getByText('No map file matches your search.').waitFor();
  await page.getByRole('searchbox', {name: 'Find a map file'}).fill('');
  await page.getByRole('button', {name: 'Save rotation list'}).click();
  await toast('Rotation list saved');
  assert.deepEqual(await savedRotation(), ['VrK_CQB_TR.bms', '#Bunker.bms', 'Shadow_Ridge.bms', 'Shadow_Valley.bms']);
  await page.getByText('4 maps, saved').waitFor();
});

test('a preset loaded into the editor is not saved until "Save rotation list"', async () => {
  await page.getByRole('button', {name: 'Save this list as preset'}).click();
  await toast('Type a name for the preset.');
  assert.equal(await page.getByLabel('Preset name').evaluate(e => e === document.activeElement), true);
  await page.getByLabel('Preset name').fill('VrK event');
  await page.getByRole('button', {name: 'Save this list as preset'}).click();
  await toast('Saved as VrK event');
  await page.getByRole('option', {name: 'VrK event (4)'}).waitFor({state: 'attached'});
  await page.getByRole('button', {name: 'Load'}).click();
  await toast('Choose a saved rotation first.');
  await page.getByLabel('Saved rotations').selectOption('From elsewhere');
  await page.getByRole('button', {name: 'Load'}).click();
  await toast('From elsewhere loaded. Save the rotation list to use it.');
  assert.equal(await editor().inputValue(), 'Bunker.bms');
  assert.equal((await savedRotation()).length, 4);
  await page.getByRole('button', {name: 'Save rotation list'}).click();
  await toast('Rotation list saved');
  assert.deepEqual(await savedRotation(), ['Bunker.bms']);

  await page.getByLabel('Saved rotations').selectOption('VrK event');
  await page.getByRole('button', {name: 'Delete'}).click();
  assert.equal(await page.locator('#dlg-text').textContent(), 'The saved rotation is removed. Your current rotation list stays as it is.');
  await confirmDialog(page, 'Delete VrK event?', 'Delete');
  await toast('Deleted');
  await waitFor(async () => (await page.getByRole('option', {name: 'VrK event (4)'}).count()) === 0, 'the preset to go');
  assert.deepEqual((await d.call('GET', '/api/state')).body.presets.map(p => p.name), ['From elsewhere']);
});

test('fixing map names renames the files and refreshes the list', async () => {
  const warn = page.getByText('1 map(s) have spaces or symbols in the file name. Remote Admin cannot add those to the rotation.');
  await warn.waitFor();
  await page.getByText('Spaces become _. Players do not need to change anything.').waitFor();
  await page.getByRole('button', {name: 'Fix map names'}).click();
  await confirmDialog(page, 'Fix map names?', 'Fix names');
  await toast('Renamed 1 map(s). A list is saved in renamed-maps.txt in your JO folder');
  await page.locator('.item', {hasText: 'My_Map'}).waitFor();
  assert.equal(fs.existsSync(path.join(d.game, 'My_Map.bms')), true);
  assert.equal(await warn.count(), 0);
  assert.deepEqual(page.problems, []);
});
