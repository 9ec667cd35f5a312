// Shared scaffolding of the browser tests: starts the real dunmark binary with
// a temporary data folder and home, a game folder, and the Remote Admin
// simulator (ratsim) as the game server; drives Debian's chromium through
// playwright-core; checks accessibility with axe-core and takes screenshots.
//
// The program and its stand-in game run in a PID namespace of their own when
// the machine allows it, so the program's view of "is the game running" sees
// only this test's simulator, never a game (or simulator) of someone else, and
// everything the test started ends with it.
import {spawn, spawnSync} from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import {createRequire} from 'node:module';
import {chromium} from 'playwright-core';

const require = createRequire(import.meta.url);
const here = path.dirname(fileURLToPath(import.meta.url));
export const repo = path.resolve(here, '../..');
export const BINARY = process.env.DMK_BINARY || path.join(repo, 'build/dunmark');
export const RATSIM = process.env.DMK_RATSIM_BINARY || path.join(repo, 'build/tools/ratsim');
export const SHOTS = path.join(repo, 'build/screenshots');
export const PASSWORD = 'Secret123';

const axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

// True when a PID namespace with its own /proc can be made here.
const canIsolate = (() => {
  const r = spawnSync('unshare', ['--pid', '--fork', '--mount-proc', '--kill-child', 'true'], {stdio: 'ignore'});
  return r.status === 0;
})();

// The kernel may hand out a port it gave a moment ago; ports asked for by one
// test file are never the same twice.
const givenPorts = new Set();

function probePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.unref();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const {port} = s.address();
      s.close(() => resolve(port));
    });
  });
}

export async function freePort() {
  for (;;) {
    const port = await probePort();
    if (!givenPorts.has(port)) {
      givenPorts.add(port);
      return port;
    }
  }
}

// Sends one control line to a simulator and returns its answer (multi-line
// answers end with a line holding a single ".").
export function control(port, line) {
  return new Promise(resolve => {
    const sock = net.connect(port, '127.0.0.1');
    let out = '';
    const done = () => { sock.destroy(); resolve(out); };
    sock.setTimeout(10000, done);
    sock.on('connect', () => sock.write(line + '\n'));
    sock.on('data', b => {
      out += b.toString();
      if (out.endsWith('\n.\n') || (/^(ok|error)\b/.test(out) && out.endsWith('\n'))) done();
    });
    sock.on('error', () => resolve(''));
    sock.on('close', () => resolve(out));
  });
}

export async function waitFor(fn, what, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try { last = await fn(); if (last) return last; } catch (e) { last = e; }
    await new Promise(r => setTimeout(r, 100));
  }
  throw new Error('timed out waiting for ' + what + (last instanceof Error ? ': ' + last.message : ''));
}

function writeExec(file, text) {
  fs.writeFileSync(file, text);
  fs.chmodSync(file, 0o755);
}

// Ends a started program. In its own PID namespace the program is the first
// process, which only a signal from outside ends (and with it everything in
// the namespace); unshare itself waits for it and ignores polite signals.
function kill(child) {
  if (!canIsolate) { child.kill('SIGTERM'); return; }
  let kids = [];
  try { kids = fs.readFileSync('/proc/' + child.pid + '/task/' + child.pid + '/children', 'utf8').trim().split(/\s+/).filter(Boolean); } catch (e) { kids = []; }
  for (const k of kids) { try { process.kill(Number(k), 'SIGKILL'); } catch (e) { /* gone already */ } }
}
const started = new Set();
process.on('exit', () => { for (const c of started) kill(c); });

// Starts one program with its own folders.
//   setup: write a finished setup into config.json (default true)
//   running: the stand-in game runs from the start (default false)
//   rat: the game folder has Remote Admin turned on (default true)
//   config: more members of config.json
//   maps: .bms files in the game folder
//   sim: extra ratsim flags
//   env: extra environment of the program
//   dataFiles: more files of the data folder (name to text)
//   hostLater: a started game does not answer Remote Admin until the
//     simulator is told "refuse off"
export async function startDunmark(opts = {}) {
  const o = Object.assign({setup: true, running: false, rat: true, config: {}, maps: ['VrK_CQB_TR.bms', 'Shadow_Valley.bms', 'My Map.bms'], sim: [], env: {}}, opts);
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'dmk-web-'));
  const home = path.join(root, 'home'), data = path.join(root, 'data'), game = path.join(home, 'jo');
  fs.mkdirSync(game, {recursive: true});
  fs.mkdirSync(data, {recursive: true});
  const [webPort, ratPort, controlPort] = [await freePort(), await freePort(), await freePort()];
  fs.writeFileSync(path.join(game, 'JointOps.exe'), 'MZ');
  fs.writeFileSync(path.join(game, 'game.cfg'), ['// server', 'game_name = "Sim Island Ops"', 'mpmaxplayers = 32', 'numallowablefriendlykills = 5',
    'mp_wind = 1', 'enable_ai = 1', 'armory_reuse_time = 60', ...(o.rat ? ['remote_admin_port = ' + ratPort] : [])].join('\r\n') + '\r\n');
  fs.writeFileSync(path.join(game, 'admin.cfg'), o.rat ? 'Admin\t' + PASSWORD + '\tFF\r\n' : '');
  for (const m of o.maps) fs.writeFileSync(path.join(game, m), 'map');
  const conf = Object.assign({web_port: webPort}, o.setup ? {setup_done: true, jo_dir: game, rat_host: '127.0.0.1', rat_port: ratPort, rat_user: 'admin'} : {}, o.config);
  fs.writeFileSync(path.join(data, 'config.json'), JSON.stringify(conf));
  for (const [name, text] of Object.entries(o.dataFiles || {})) fs.writeFileSync(path.join(data, name), text);

  // The stand-in game: ratsim under the name JointOps.exe, started and
  // stopped through the program's start and stop hooks.
  const simArgs = ['--as_jointops', '--port=' + ratPort, '--control_port=' + controlPort, '--admin_cfg=' + path.join(game, 'admin.cfg'),
    '--life=false', '--players=4', '--maps=6', ...o.sim];
  const q = s => "'" + String(s).replace(/'/g, "'\\''") + "'";
  const wait = 'for i in $(seq 1 200); do (exec 3<>/dev/tcp/127.0.0.1/' + controlPort + ') 2>/dev/null && break; sleep 0.05; done\n';
  writeExec(path.join(root, 'start.sh'), '#!/bin/bash\n' + q(RATSIM) + ' ' + simArgs.map(q).join(' ') + ' </dev/null >/dev/null 2>&1 &\n' + wait +
    (o.hostLater ? 'exec 3<>/dev/tcp/127.0.0.1/' + controlPort + '; echo "refuse on" >&3; read -t 5 line <&3\n' : ''));
  writeExec(path.join(root, 'stop.sh'), '#!/bin/bash\n(exec 3<>/dev/tcp/127.0.0.1/' + controlPort + ' && echo quit >&3 && read -t 5 line <&3) 2>/dev/null\nsleep 0.2\nexit 0\n');
  writeExec(path.join(root, 'run.sh'), '#!/bin/bash\n' + (o.running ? q(path.join(root, 'start.sh')) + '\n' : '') + 'exec ' + q(BINARY) + ' --background\n');

  const env = Object.assign({}, process.env, {
    DMK_DATA: data, HOME: home, DMK_RAT_SPEED: '0.01',
    // GitHub is never reached from a test: the check fails at once.
    DMK_GH_API: 'http://127.0.0.1:9',
    DMK_FAKE_START: path.join(root, 'start.sh'), DMK_FAKE_STOP: path.join(root, 'stop.sh'), DMK_FAKE_CANDIDATES: game
  }, o.env);
  delete env.DISPLAY;
  delete env.XAUTHORITY;
  const argv = canIsolate ? ['unshare', ['--pid', '--fork', '--mount-proc', '--kill-child', path.join(root, 'run.sh')]] : [path.join(root, 'run.sh'), []];
  const child = spawn(argv[0], argv[1], {env, stdio: ['ignore', 'pipe', 'pipe']});
  let out = '';
  const lines = [];
  child.stdout.on('data', b => { out += b.toString(); let i; while ((i = out.indexOf('\n')) >= 0) { lines.push(out.slice(0, i)); out = out.slice(i + 1); } });
  let err = '';
  child.stderr.on('data', b => { err += b.toString(); });
  const exited = new Promise(r => child.on('exit', r));
  started.add(child);
  await waitFor(() => lines.some(l => l.startsWith('Dunmark listening on')), 'the program to listen (' + err + ')', 30000);
  if (o.running) await waitFor(async () => (await control(controlPort, 'port')).startsWith('ok'), 'the simulator');

  const d = {
    root, home, data, game, webPort, ratPort, controlPort, lines, child,
    url: 'http://127.0.0.1:' + webPort + '/',
    control: line => control(controlPort, line),
    async received() {
      const a = await control(controlPort, 'received');
      return a.split('\n').filter(l => l && l !== '.' && l !== 'ok');
    },
    // Direct calls of the API, with an own session when logged in.
    cookie: '',
    async call(method, p, body) {
      const headers = {};
      if (method === 'POST') { headers['X-DMK'] = '1'; headers['Content-Type'] = 'application/json'; }
      if (d.cookie) headers.Cookie = 'dmk=' + d.cookie;
      const r = await fetch('http://127.0.0.1:' + d.webPort + p, {method, headers, body: body === undefined ? undefined : JSON.stringify(body)});
      const set = r.headers.get('set-cookie');
      const m = set && /dmk=([^;]*)/.exec(set);
      if (m) d.cookie = m[1];
      let j = null;
      try { j = await r.json(); } catch (e) { j = null; }
      return {status: r.status, body: j};
    },
    async login() { return d.call('POST', '/api/login', {password: PASSWORD}); },
    async stop() {
      kill(child);
      await Promise.race([exited, new Promise(r => setTimeout(r, 5000))]);
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      if (!canIsolate) spawnSync(path.join(root, 'stop.sh'));
      started.delete(child);
      fs.rmSync(root, {recursive: true, force: true});
    },
    exited
  };
  return d;
}

// One chromium for a test file.
export async function launchBrowser() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dmk-chromium-'));
  const ctx = await chromium.launchPersistentContext(dir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
    viewport: {width: 1280, height: 800}
  });
  await ctx.route(/^https:\/\/fonts\.(googleapis|gstatic)\.com\//, r => r.abort());
  const close = async () => { await ctx.close(); fs.rmSync(dir, {recursive: true, force: true}); };
  return {ctx, close};
}

// A fresh page that records dialogs and page errors; none may occur.
export async function openPage(browser, url) {
  // Each page starts logged out.
  await browser.ctx.clearCookies();
  const page = await browser.ctx.newPage();
  page.problems = [];
  page.on('pageerror', e => page.problems.push('page error: ' + e.message));
  page.on('dialog', dlg => { page.problems.push('dialog: ' + dlg.message()); dlg.dismiss().catch(() => {}); });
  // Failed requests are the server's answers (a 401 for a wrong password),
  // not faults of the page; script errors are.
  page.on('console', m => { if (m.type() === 'error' && !/^Failed to load resource|fonts\.(googleapis|gstatic)|net::/.test(m.text())) page.problems.push('console: ' + m.text()); });
  if (url) await page.goto(url, {waitUntil: 'domcontentloaded'});
  return page;
}

// Records every toast the page shows (a later toast may replace one at once).
export async function recordToasts(page) {
  const seen = [];
  await page.exposeFunction('dmkNoteToast', t => seen.push(t));
  const watch = () => {
    const t = document.getElementById('toast');
    new MutationObserver(() => { if (t.classList.contains('show')) window.dmkNoteToast(t.textContent); })
      .observe(t, {attributes: true, childList: true, characterData: true, subtree: true});
  };
  await page.addInitScript(watch);
  await page.evaluate(watch);
  // A wait takes the toast it found off the record, so a later wait for the
  // same text needs a toast of its own.
  seen.wait = text => waitFor(() => {
    if (!seen.includes(text)) return false;
    for (let i = seen.indexOf(text); i >= 0; i = seen.indexOf(text)) seen.splice(i, 1);
    return true;
  }, 'the toast ' + JSON.stringify(text) + ' (seen: ' + seen.slice(-5).join(' / ') + ')');
  return seen;
}

export async function loginThroughPage(page) {
  await page.getByLabel('Remote Admin password').fill(PASSWORD);
  await page.getByRole('button', {name: 'Log in'}).click();
  await page.getByRole('navigation', {name: 'Sections'}).waitFor();
}

// Clicks the confirm button of the page's dialog after checking its title.
export async function confirmDialog(page, title, button) {
  const dlg = page.locator('#dlg');
  await dlg.waitFor({state: 'visible'});
  const t = await page.locator('#dlg-title').textContent();
  if (t !== title) throw new Error('dialog title ' + JSON.stringify(t) + ', want ' + JSON.stringify(title));
  await dlg.getByRole('button', {name: button, exact: true}).click();
  await dlg.waitFor({state: 'hidden'});
}

export async function axeViolations(page) {
  await page.evaluate(axeSource);
  const r = await page.evaluate(async () => window.axe.run(document, {resultTypes: ['violations']}));
  return r.violations.filter(v => v.impact === 'serious' || v.impact === 'critical')
    .map(v => v.id + ': ' + v.help + ' [' + v.nodes.slice(0, 3).map(n => n.target.join(' ')).join(' | ') + ']');
}

// Layout faults at the current width: sideways overflow, controls lower than
// 40 px, and buttons that cannot be reached.
export async function layoutProblems(page) {
  return page.evaluate(() => {
    const out = [];
    const w = document.documentElement.clientWidth;
    if (document.documentElement.scrollWidth > w + 1) out.push('page is ' + document.documentElement.scrollWidth + ' px wide at ' + w);
    const scrollsSideways = el => {
      for (let p = el.parentElement; p; p = p.parentElement) {
        const s = getComputedStyle(p);
        if ((s.overflowX === 'auto' || s.overflowX === 'scroll') && p.scrollWidth > p.clientWidth) return true;
      }
      return false;
    };
    for (const el of document.querySelectorAll('button, select, input:not([type=checkbox]):not([type=radio]), textarea, a.btn, a.pill')) {
      if (el.closest('dialog:not([open])') || el.closest('[hidden]')) continue;
      const r = el.getBoundingClientRect();
      if (!r.width && !r.height) continue;
      const name = (el.textContent || el.getAttribute('aria-label') || el.id || el.tagName).trim().slice(0, 40);
      if (r.height < 39.5) out.push(name + ' is ' + Math.round(r.height) + ' px tall');
      if ((r.left < -1 || r.right > w + 1) && !scrollsSideways(el)) out.push(name + ' lies outside the page (' + Math.round(r.left) + '..' + Math.round(r.right) + ')');
    }
    return out;
  });
}

// Screenshots of the page at 1280x800 and 390x844, with the layout checked at
// both widths; the page returns to 1280x800.
export async function shoot(page, name) {
  fs.mkdirSync(SHOTS, {recursive: true});
  const problems = [];
  for (const [w, h] of [[390, 844], [1280, 800]]) {
    await page.setViewportSize({width: w, height: h});
    // Two frames: the new layout is done and painted.
    await page.evaluate(() => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))));
    for (const p of await layoutProblems(page)) problems.push(w + ' px: ' + p);
    await page.screenshot({path: path.join(SHOTS, name + '-' + w + '.png'), fullPage: true});
  }
  return problems;
}

// The page's last polled document, fetched the way the page does.
export async function pageState(page) {
  return page.evaluate(async () => (await fetch('/api/state')).json());
}
