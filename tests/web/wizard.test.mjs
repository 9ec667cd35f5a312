// The first-run setup wizard in the browser, from a fresh data folder to the
// login view: both Remote Admin modes, the password rules, values kept across
// Back and Next, and a page-port change that opens the new address.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {startDunmark, launchBrowser, openPage, axeViolations, shoot, freePort, PASSWORD, waitFor} from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

async function setAddress(page) {
  const adv = page.locator('details', {hasText: 'Advanced: address'});
  if (!(await adv.evaluate(d => d.open))) await adv.locator('summary').click();
  await page.getByLabel('Address of this PC for Remote Admin').fill('127.0.0.1');
}

test('an existing Remote Admin user, then a new page port opens the new address', async () => {
  const d = await startDunmark({setup: false});
  const page = await openPage(browser, d.url);
  try {
    await page.getByText('Step 1 of 3').waitFor();
    await page.getByRole('heading', {name: 'Find your game folder'}).waitFor();
    // The search found the game folder: one choice, also put into the field.
    const choice = page.getByRole('radio', {name: d.game});
    await choice.waitFor();
    assert.equal(await choice.isChecked(), true);
    assert.equal(await page.getByLabel('Game folder').inputValue(), d.game);
    assert.deepEqual(await axeViolations(page), []);
    assert.deepEqual(await shoot(page, 'wizard-step1'), []);
    // No Cancel before the first setup.
    assert.equal(await page.getByRole('button', {name: 'Cancel'}).count(), 0);

    await page.getByRole('button', {name: 'Check folder'}).click();
    await page.getByText('Step 2 of 3').waitFor();
    const existing = page.getByRole('radio', {name: /Use the Remote Admin user that is already set up/});
    assert.equal(await existing.isChecked(), true);
    await page.getByText('Port ' + d.ratPort + '.').waitFor();
    assert.equal(await page.getByLabel('User:').inputValue(), 'admin');
    assert.equal(await page.getByRole('radio', {name: /Create or reset a Remote Admin user/}).count(), 1);
    await setAddress(page);
    assert.deepEqual(await axeViolations(page), []);
    assert.deepEqual(await shoot(page, 'wizard-step2-existing'), []);

    await page.getByRole('button', {name: 'Next'}).click();
    await page.getByText('Step 3 of 3').waitFor();
    await page.getByRole('heading', {name: 'Who can open this page'}).waitFor();
    assert.equal(await page.getByRole('radio', {name: /Only this PC/}).isChecked(), true);
    assert.equal(await page.getByLabel('Page port').inputValue(), String(d.webPort));
    assert.deepEqual(await axeViolations(page), []);
    assert.deepEqual(await shoot(page, 'wizard-step3'), []);

    // Back and forth keeps the choices.
    await page.getByRole('button', {name: 'Back'}).click();
    await page.getByText('Step 2 of 3').waitFor();
    assert.equal(await page.getByLabel('Address of this PC for Remote Admin').inputValue(), '127.0.0.1');
    await page.getByRole('button', {name: 'Next'}).click();

    const newPort = await freePort();
    await page.getByLabel('Page port').fill(String(newPort));
    await page.getByRole('checkbox', {name: 'Start Dunmark when the computer starts'}).uncheck();
    await page.getByRole('button', {name: 'Finish setup'}).click();
    await page.getByText('Setup saved. Opening the new address…').first().waitFor();
    // The page goes to the same host at the new port and shows the login.
    await page.waitForURL('http://127.0.0.1:' + newPort + '/', {timeout: 20000});
    await page.getByLabel('Remote Admin password').waitFor({timeout: 20000});
    const conf = JSON.parse(fs.readFileSync(path.join(d.data, 'config.json'), 'utf8'));
    assert.equal(conf.web_port, newPort);
    assert.equal(conf.setup_done, true);
    assert.equal(conf.rat_user, 'admin');
    assert.deepEqual(page.problems, []);
  } finally {
    await page.close();
    await d.stop();
  }
});

test('turning Remote Admin on: password rules, values kept on Back, then the login', async () => {
  const d = await startDunmark({setup: false, rat: false});
  const page = await openPage(browser, d.url);
  try {
    await page.getByLabel('Game folder').waitFor();
    await waitFor(async () => !(await page.getByRole('button', {name: 'Check folder'}).isDisabled()), 'the scan');
    // An empty folder is refused with the server's message.
    await page.getByLabel('Game folder').fill('');
    await page.getByRole('button', {name: 'Check folder'}).click();
    await page.getByText('Enter the folder where JointOps.exe is.').waitFor();
    await page.getByLabel('Game folder').fill(d.game);
    await page.getByRole('button', {name: 'Check folder'}).click();
    await page.getByText('Step 2 of 3').waitFor();
    // Remote Admin is off in this folder: only the "turn on" choice.
    assert.equal(await page.getByRole('radio', {name: /Use the Remote Admin user/}).count(), 0);
    assert.equal(await page.getByRole('radio', {name: /Turn on Remote Admin/}).isChecked(), true);
    await setAddress(page);
    const port = await freePort();
    await page.getByLabel('Admin port', {exact: true}).fill(String(port));
    await page.getByLabel('User name', {exact: true}).fill('boss');
    assert.deepEqual(await axeViolations(page), []);
    assert.deepEqual(await shoot(page, 'wizard-step2-create'), []);

    const rules = [
      ['abc12', 'abc12', 'Choose a password of at least 6 characters.'],
      ['abc 1234', 'abc 1234', 'The password cannot contain spaces.'],
      ['abc=1234', 'abc=1234', 'password: 6 to 40 characters, no spaces or ='],
      ['Good1234', 'Good12345', 'The two passwords are not the same.']
    ];
    for (const [pw, repeat, message] of rules) {
      await page.getByLabel('Password', {exact: true}).fill(pw);
      await page.getByLabel('Repeat password').fill(repeat);
      await page.getByRole('button', {name: 'Next'}).click();
      await page.locator('#wz-err', {hasText: message}).waitFor();
      assert.equal(await page.getByText('Step 2 of 3').count(), 1, message);
    }
    await page.getByLabel('Password', {exact: true}).fill('Good1234');
    await page.getByLabel('Repeat password').fill('Good1234');
    await page.getByRole('button', {name: 'Next'}).click();
    await page.getByText('Step 3 of 3').waitFor();
    await page.getByRole('button', {name: 'Back'}).click();
    await page.getByText('Step 2 of 3').waitFor();
    assert.equal(await page.getByLabel('Password', {exact: true}).inputValue(), 'Good1234');
    assert.equal(await page.getByLabel('Repeat password').inputValue(), 'Good1234');
    assert.equal(await page.getByLabel('User name', {exact: true}).inputValue(), 'boss');
    assert.equal(await page.getByLabel('Admin port', {exact: true}).inputValue(), String(port));
    await page.getByRole('button', {name: 'Next'}).click();
    await page.getByRole('button', {name: 'Finish setup'}).click();
    await page.getByRole('heading', {name: 'Setup saved'}).waitFor();
    // The game files now hold the new user; the page falls back to the login.
    await page.getByLabel('Remote Admin password').waitFor({timeout: 20000});
    assert.match(fs.readFileSync(path.join(d.game, 'game.cfg'), 'utf8'), new RegExp('remote_admin_port\\s*=\\s*' + port));
    assert.match(fs.readFileSync(path.join(d.game, 'admin.cfg'), 'utf8'), /boss/);
    assert.deepEqual(await axeViolations(page), []);
    assert.deepEqual(await shoot(page, 'login'), []);
    await page.getByLabel('Remote Admin password').fill('Good1234');
    await page.getByRole('button', {name: 'Log in'}).click();
    await page.getByRole('navigation', {name: 'Sections'}).waitFor();
    assert.deepEqual(page.problems, []);
    void PASSWORD;
  } finally {
    await page.close();
    await d.stop();
  }
});
