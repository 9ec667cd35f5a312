// The demo world as a new user meets it: `scripts/run` on a PC without the
// game, in a clone whose build already exists (DMK_RUN_BUILD). It must say
// that it runs the demo, print the page and the password, serve the page, let
// that password log in, show live players and chat, carry a kick to the
// simulated server, start and stop the simulated game from the page, and on
// Ctrl+C leave no process behind.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { control, freePort, launchBrowser, openPage, waitFor } from '../web/harness.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const build = process.env.DMK_RUN_BUILD;

// Waits until fn gives a true value, at most `seconds`.
const until = (what, seconds, fn) => waitFor(fn, what, seconds * 1000);

// Processes that carry this run's demo folder in their environment: every
// process the script started, and the script itself.
function processesOf(marker) {
  const found = [];
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(pid) || Number(pid) === process.pid) continue;
    try {
      const env = fs.readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0');
      if (env.includes(marker)) {
        const stat = fs.readFileSync(`/proc/${pid}/stat`, 'latin1');
        if (/\) Z /.test(stat)) continue;  // ended, waiting to be reaped
        found.push(`${pid} ${fs.readFileSync(`/proc/${pid}/cmdline`, 'latin1').replaceAll('\0', ' ')}`);
      }
    } catch {
      // ended meanwhile, or not ours to read
    }
  }
  return found;
}

// Processes the page would take for the game that this run did not start.
function otherGames(marker) {
  const found = [];
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      const cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'latin1').replaceAll('\0', ' ').toLowerCase();
      if (!cmd.includes('jointops.exe') || cmd.includes('dunmark') || cmd.includes('brennock')) continue;
      if (fs.readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0').includes(marker)) continue;
      found.push(`${pid} ${cmd.slice(0, 60)}`);
    } catch {
      // ended meanwhile, or not ours to read
    }
  }
  return found;
}

test('scripts/run without the game runs the demo world', { timeout: 240000 }, async (t) => {
  assert.ok(build, 'DMK_RUN_BUILD names the build folder');
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'dmk-demo-'));
  const home = path.join(scratch, 'home');
  const demoDir = path.join(scratch, 'demo');
  fs.mkdirSync(home);
  const webPort = await freePort();
  const env = {
    ...process.env,
    HOME: home,
    DMK_RUN_BUILD: build,
    DMK_DEMO_DIR: demoDir,
    DMK_DEMO_WEB_PORT: String(webPort),
    // No browser, and no call to the real GitHub.
    DISPLAY: '',
    WAYLAND_DISPLAY: '',
    DMK_GH_API: 'http://127.0.0.1:9',
  };
  for (const k of ['DMK_DATA', 'DMK_FAKE_START', 'DMK_FAKE_STOP', 'DMK_FAKE_CANDIDATES']) delete env[k];
  const marker = `DMK_DEMO_DIR=${demoDir}`;

  const run = spawn(path.join(repo, 'scripts/run'), [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  run.stdout.on('data', (d) => (out += d));
  run.stderr.on('data', (d) => (err += d));
  const exited = new Promise((resolve) => run.on('exit', (code, signal) => resolve({ code, signal })));
  t.after(() => {
    if (run.exitCode === null) run.kill('SIGKILL');
    for (const p of processesOf(marker)) process.kill(Number(p.split(' ')[0]), 'SIGKILL');
    fs.rmSync(scratch, { recursive: true, force: true });
  });

  // The command says what it does and prints the page and the password.
  const printed = await until('the page and password lines', 60, () => {
    const page = out.match(/^Demo page: +(http:\/\/localhost:(\d+)\/)$/m);
    const pass = out.match(/^Demo password: +(\S+)$/m);
    if (run.exitCode !== null) assert.fail(`scripts/run ended: ${out}\n${err}`);
    return page && pass && { url: page[1], port: Number(page[2]), password: pass[1] };
  });
  assert.match(out.split('\n')[0], /^No Joint Operations server found on this PC, so this is the demo world/);
  assert.equal(printed.port, webPort);
  assert.match(printed.password, /^[A-Za-z0-9]{12,}$/);
  // The demo's own data folder, never the user's.
  assert.ok(fs.existsSync(path.join(demoDir, 'config.json')));
  assert.ok(!fs.existsSync(path.join(home, '.config/dunmark')));
  const { DEMO_CONTROL_PORT } = Object.fromEntries(
    fs.readFileSync(path.join(demoDir, 'demo.env'), 'utf8').trim().split('\n').map((l) => l.split('=')));

  const base = `http://127.0.0.1:${printed.port}`;
  const page = await fetch(base + '/');
  assert.equal(page.status, 200);
  assert.match(await page.text(), /<html/i);

  let cookie = '';
  const call = async (method, route, body) => {
    const headers = { 'X-DMK': '1' };
    if (cookie) headers.Cookie = cookie;
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    const r = await fetch(base + route, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
    const text = await r.text();
    return { status: r.status, headers: r.headers, json: text ? JSON.parse(text) : null };
  };

  const wrong = await call('POST', '/api/login', { password: printed.password + 'x' });
  assert.equal(wrong.status, 401);
  const login = await call('POST', '/api/login', { password: printed.password });
  assert.equal(login.status, 200, JSON.stringify(login.json));
  cookie = (login.headers.get('set-cookie') || '').split(';')[0];
  assert.match(cookie, /^dmk=/);

  // Players and chat show up in the state document within 30 seconds.
  const state = await until('players and chat in /api/state', 30, async () => {
    const s = (await call('GET', '/api/state')).json;
    return s.running && s.state && s.state.players && s.state.players.length > 0 &&
      Array.isArray(s.chat) && s.chat.length > 0 && s;
  });
  assert.equal(state.hosted, 1);

  // What a newcomer sees: the demo dashboard in the browser, logged in with
  // the printed password, kept in the build's screenshots folder.
  {
    const browser = await launchBrowser();
    try {
      const page = await openPage(browser, base + '/');
      await page.getByLabel('Remote Admin password').fill(printed.password);
      await page.getByRole('button', { name: 'Log in' }).click();
      await page.getByRole('navigation', { name: 'Sections' }).waitFor();
      // Players of the demo come and go on their own, so any one will do.
      await page.locator('.list .item .name').first().waitFor();
      const shots = path.join(build, 'screenshots');
      fs.mkdirSync(shots, { recursive: true });
      await page.screenshot({ path: path.join(shots, 'demo-dashboard-1280.png'), fullPage: true });
      assert.deepEqual(page.problems, []);
    } finally {
      await browser.close();
    }
  }

  // A kick reaches the simulated server.
  const victim = state.state.players[0];
  await control(DEMO_CONTROL_PORT, 'clear');
  const kick = await call('POST', '/api/action', { action: 'punt', args: { index: victim.index, label: victim.name } });
  assert.deepEqual(kick.json, { ok: true });
  await until('PLAYER PUNT at the simulator', 30, async () =>
    (await control(DEMO_CONTROL_PORT, 'received')).split('\n').includes(`PLAYER PUNT ${victim.index}`));

  // "Stop" and "Start" on the page stop and start the simulated game. Any
  // process named JointOps.exe counts as the game, so ctest runs this test
  // alone; run by hand beside another program's stand-in game, the page
  // rightly sees that one, and this step is left out.
  const isGame = (p) => p.split(' ')[1] === 'JointOps.exe';
  assert.equal(processesOf(marker).filter(isGame).length, 1);
  const others = otherGames(marker);
  if (others.length > 0) {
    t.diagnostic(`Start and Stop not tried: other game processes run: ${others.join('; ')}`);
  } else {
    assert.deepEqual((await call('POST', '/api/action', { action: 'stop' })).json, { ok: true });
    await until('the simulated game ended', 60, () => processesOf(marker).filter(isGame).length === 0);
    await until('the page seeing the game stopped', 60, async () => (await call('GET', '/api/state')).json.running === false);
    assert.deepEqual((await call('POST', '/api/action', { action: 'start' })).json, { ok: true });
    // What the game server said, for a failure's message.
    const gameLog = () => fs.readFileSync(path.join(demoDir, 'game.log'), 'utf8').slice(-2000);
    await until('the simulated game started again', 60, () => processesOf(marker).filter(isGame).length === 1);
    await until('the game running again with players', 60, async () => {
      const s = (await call('GET', '/api/state')).json;
      return s.running && s.state && s.state.players && s.state.players.length > 0;
    });
    const games = processesOf(marker).filter(isGame);
    assert.equal(games.length, 1, `game processes: ${JSON.stringify(games)}; game.log: ${gameLog()}`);
  }

  // Ctrl+C: the script stops everything it started and ends.
  run.kill('SIGINT');
  // (The timer is unref'd so that it does not keep the test alive.)
  const end = await Promise.race([exited, new Promise((r) => setTimeout(r, 60000, null).unref())]);
  assert.ok(end, 'scripts/run ended after SIGINT');
  assert.equal(end.code, 130);
  await until('no process left', 15, () => processesOf(marker).length === 0).catch(() => {});
  assert.deepEqual(processesOf(marker), []);
  await assert.rejects(fetch(base + '/api/ping'));
  // The password is printed once for the user and written to no file but admin.cfg.
  for (const f of ['dunmark.log', 'config.json', 'game.log', 'demo.env']) {
    assert.ok(!fs.readFileSync(path.join(demoDir, f), 'utf8').includes(printed.password), f);
  }
});
