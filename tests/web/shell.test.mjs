// The page shell in the browser: login, the end of a session, toasts of new
// log entries, the redraw that keeps what the user types, hostile texts from
// the game server, and the script policy.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {startDunmark, launchBrowser, openPage, loginThroughPage, waitFor, PASSWORD} from './harness.mjs';

let browser, d;
before(async () => {
  browser = await launchBrowser();
  d = await startDunmark({running: true});
  assert.equal((await d.login()).status, 200);
});
after(async () => {
  await d.stop();
  await browser.close();
});

// Counts the page's polls of the state document.
function countPolls(page) {
  const c = {n: 0};
  page.on('requestfinished', r => { if (r.url().endsWith('/api/state')) c.n++; });
  return c;
}

test('login: a wrong password, then the right one; an ended session returns to the login', async () => {
  const page = await openPage(browser, d.url);
  try {
    const pw = page.getByLabel('Remote Admin password');
    await pw.waitFor();
    assert.equal(await pw.evaluate(e => e === document.activeElement), true);
    assert.equal(await pw.getAttribute('autocomplete'), 'current-password');
    await pw.fill('not-it');
    await page.getByRole('button', {name: 'Log in'}).click();
    await page.getByText('Wrong password. Use the Remote Admin password from admin.cfg.').waitFor();
    await pw.fill(PASSWORD);
    await pw.press('Enter');
    await page.getByRole('navigation', {name: 'Sections'}).waitFor();
    await page.getByRole('button', {name: 'Dashboard'}).and(page.locator('[aria-current="page"]')).waitFor();
    await page.getByText('Server online').waitFor();

    // The session ends elsewhere: the next poll shows the login view.
    const cookie = (await browser.ctx.cookies()).find(c => c.name === 'dmk');
    const r = await fetch(d.url + 'api/logout', {method: 'POST', headers: {'X-DMK': '1', Cookie: 'dmk=' + cookie.value}});
    assert.equal(r.status, 200);
    await page.getByLabel('Remote Admin password').waitFor({timeout: 10000});
    assert.deepEqual(page.problems, []);
  } finally { await page.close(); }
});

test('a new log entry is toasted once, and not again after a reload', async () => {
  const page = await openPage(browser, d.url);
  try {
    await loginThroughPage(page);
    const toast = page.locator('#toast');
    const seen = [];
    await page.exposeFunction('noteToast', t => seen.push(t));
    await page.evaluate(() => new MutationObserver(() => {
      const t = document.getElementById('toast');
      if (t.classList.contains('show')) window.noteToast(t.textContent);
    }).observe(document.getElementById('toast'), {attributes: true, childList: true, characterData: true, subtree: true}));
    assert.equal((await d.call('POST', '/api/rotation', {rotation: ['VrK_CQB_TR.bms', 'Shadow_Valley.bms']})).status, 200);
    await toast.filter({hasText: 'Rotation list saved (2 maps)'}).waitFor();
    const polls = countPolls(page);
    await waitFor(() => polls.n >= 2, 'two more polls');
    assert.equal(seen.filter(t => t === 'Rotation list saved (2 maps)').length, 1, seen.join(' / '));

    await page.reload({waitUntil: 'domcontentloaded'});
    await page.getByRole('navigation', {name: 'Sections'}).waitFor();
    const again = countPolls(page);
    await waitFor(() => again.n >= 2, 'two polls after the reload');
    assert.equal(await toast.evaluate(t => t.classList.contains('show')), false);
    assert.deepEqual(page.problems, []);
  } finally { await page.close(); }
});

test('a poll that changes only times does not redraw; one with a change keeps the typed text and caret', async () => {
  const page = await openPage(browser, d.url);
  try {
    await loginThroughPage(page);
    await page.getByText('Now playing').waitFor();
    await page.getByRole('heading', {name: 'Live settings'}).waitFor();
    // Every poll from now on brings new times and pings, and nothing else.
    let tick = 0;
    await page.route('**/api/state', async r => {
      const resp = await r.fetch();
      const j = await resp.json();
      tick++;
      const bump = v => {
        if (Array.isArray(v)) v.forEach(bump);
        else if (v && typeof v === 'object') {
          for (const k of Object.keys(v)) {
            if (['updated', 'last_poll', 'ping', 'next'].includes(k)) v[k] = (Number(v[k]) || 0) + tick;
            else bump(v[k]);
          }
        }
      };
      bump(j);
      await r.fulfill({response: resp, json: j});
    });
    const polls = countPolls(page);
    await waitFor(() => polls.n >= 1, 'a poll');
    // Mark the drawn screen; a redraw would replace the marked element.
    await page.evaluate(() => { document.getElementById('main').dataset.mark = 'kept'; });
    await waitFor(() => polls.n >= 4, 'three more polls');
    assert.equal(await page.evaluate(() => document.getElementById('main').dataset.mark), 'kept');
    await page.unrouteAll({behavior: 'wait'});

    // A search field keeps its text, focus and caret through a redraw.
    const filter = page.getByRole('searchbox', {name: 'Find a map'});
    await filter.fill('Vall');
    await filter.evaluate(e => e.setSelectionRange(2, 2));
    await d.control('join Newcomer');
    await d.call('POST', '/api/action', {action: 'refresh'});
    await page.locator('.item .name', {hasText: 'Newcomer'}).waitFor();
    assert.equal(await filter.inputValue(), 'Vall');
    assert.deepEqual(await filter.evaluate(e => [e === document.activeElement, e.selectionStart, e.selectionEnd]), [true, 2, 2]);

    // While a number field is being edited, a change is held back until the
    // field loses the focus.
    const field = page.getByLabel('Team kills before kick');
    await field.fill('77');
    await d.control('join Latecomer');
    await d.call('POST', '/api/action', {action: 'refresh'});
    await waitFor(async () => JSON.stringify((await d.call('GET', '/api/state')).body.state.players).includes('Latecomer'), 'the new player in the state');
    const p2 = countPolls(page);
    await waitFor(() => p2.n >= 2, 'two polls');
    assert.equal(await page.locator('.item .name', {hasText: 'Latecomer'}).count(), 0);
    assert.equal(await field.inputValue(), '77');
    assert.equal(await field.evaluate(e => e === document.activeElement), true);
    await page.locator('.brand-name').click();
    await page.locator('.item .name', {hasText: 'Latecomer'}).waitFor();
    assert.deepEqual(page.problems, []);
  } finally { await page.close(); }
});

test('a state request that is never answered does not end the polling', async () => {
  const page = await openPage(browser, d.url);
  try {
    await loginThroughPage(page);
    await page.getByText('Now playing').waitFor();
    // The next state request is held for good; later ones go through.
    let held = 0;
    await page.route('**/api/state', () => { held++; }, {times: 1});
    await waitFor(() => held === 1, 'a held poll');
    await d.control('join Straggler');
    await d.call('POST', '/api/action', {action: 'refresh'});
    await page.locator('.item .name', {hasText: 'Straggler'}).waitFor({timeout: 60000});
  } finally { await page.close(); }
});

test('hostile names and chat are shown as text; markup with a handler is blocked by the policy', async () => {
  const evilName = '<img src=x onerror=alert(1)>';
  const evilChat = '</script><script>alert(2)</script>';
  await d.control('join ' + evilName);
  await d.control('chat ' + evilChat);
  const page = await openPage(browser, d.url);
  try {
    await loginThroughPage(page);
    await d.call('POST', '/api/action', {action: 'refresh'});
    await page.locator('.item .name', {hasText: evilName}).first().waitFor();
    assert.equal(await page.locator('#root img').count(), 0);
    await page.getByRole('button', {name: 'Messages'}).click();
    await page.locator('.chatbox', {hasText: evilChat}).waitFor();
    assert.equal(await page.locator('#root script').count(), 0);
    // Raw output is escaped text in a preformatted block.
    await page.getByRole('button', {name: 'Dashboard'}).click();
    await page.locator('summary', {hasText: 'Raw Remote Admin output'}).click();
    assert.equal(await page.locator('pre', {hasText: evilName}).count(), 1);

    // Markup that the test itself puts into the page: its handler never runs.
    // Settles on the policy's report (or, failing that, after 10 s), then
    // gives a handler that was let through a moment to run.
    const outcome = await page.evaluate(() => new Promise(resolve => {
      let violation = '';
      const settle = () => setTimeout(() => resolve({ran: window.__ran === 1, violation}), 200);
      const limit = setTimeout(settle, 10000);
      document.addEventListener('securitypolicyviolation', e => {
        violation = e.effectiveDirective;
        clearTimeout(limit);
        settle();
      }, {once: true});
      document.body.insertAdjacentHTML('beforeend', '<img id="probe" src="/no-such-image" onerror="window.__ran = 1">');
    }));
    assert.equal(outcome.ran, false);
    assert.match(outcome.violation, /^script-src/);
    assert.deepEqual(page.problems.filter(p => !/Content Security Policy|no-such-image|404/.test(p)), []);
  } finally { await page.close(); }
});

test('a POST refused by the guard surfaces as "Error 403"', async () => {
  const page = await openPage(browser, d.url);
  try {
    await loginThroughPage(page);
    await page.route('**/api/action', r => r.fulfill({status: 403, contentType: 'text/plain', body: 'Forbidden\n'}));
    await page.getByRole('button', {name: 'Refresh'}).click();
    await page.locator('#toast', {hasText: 'Error 403'}).waitFor();
    // Every POST of the page carries the header the guard asks for.
    const req = await Promise.all([page.waitForRequest('**/api/action'), page.getByRole('button', {name: 'Refresh'}).click()]);
    assert.equal(req[0].headers()['x-dmk'], '1');
  } finally { await page.close(); }
});
