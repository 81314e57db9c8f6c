// Shared ground of the page tests: Debian's Chromium through playwright-core, the static server,
// a scripted command hook in place of the shell's bridge, and sample views.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');
const server = require('./server');

const CHROMIUM = process.env.KOR_CHROMIUM || '/usr/bin/chromium';
const FLAGS = [
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];
const ARTIFACTS =
  process.env.KOR_ARTIFACTS || path.resolve(__dirname, '../../build/artifacts/pages');

// The view as get_view answers it after start: all 29 keys.
const BASE_VIEW = Object.freeze({
  pair_number: '',
  asked: '',
  note: '',
  phase: 'offline',
  message: '',
  code: '',
  url: '',
  qr_svg: '',
  person: '',
  expires_at: '',
  version: '0.2.17',
  mode: 'qr',
  update: '',
  short: '',
  head: '',
  monitor: false,
  monitor_who: '',
  monitor_off: false,
  typed: '',
  can_start_monitor: false,
  gate_failed: false,
  gate_busy: false,
  gate_known: false,
  gate_wait: false,
  gate_note: '',
  gate_reason: '',
  gate_ask_note: '',
  monitor_msg: '',
  modules: [],
});

const NO_SETUP = Object.freeze({
  items: [],
  active: false,
  failed: false,
  pct: 0,
  eta_secs: null,
  speed_bps: 0,
});

function view(patch) {
  return { ...BASE_VIEW, ...patch };
}

// A QR-like SVG in the form the core writes: one line, white backing, one path of unit squares.
function sampleQrSvg(seed = 7) {
  const n = 25,
    q = 4,
    u = 8,
    t = n + 2 * q,
    s = u * t;
  let x = seed;
  const rnd = () => (x = (x * 1103515245 + 12345) & 0x7fffffff) % 100 < 45;
  const finder = (r, c) => {
    for (const [r0, c0] of [
      [0, 0],
      [0, n - 7],
      [n - 7, 0],
    ]) {
      const dr = r - r0,
        dc = c - c0;
      if (dr >= 0 && dr < 7 && dc >= 0 && dc < 7) {
        const ring = Math.max(Math.abs(dr - 3), Math.abs(dc - 3));
        return ring !== 2;
      }
      if (dr >= -1 && dr <= 7 && dc >= -1 && dc <= 7) return false;
    }
    return null;
  };
  let d = '';
  for (let r = 0; r < n; r++) {
    for (let c = 0; c < n; c++) {
      const f = finder(r, c);
      if (f === null ? rnd() : f) {
        const px = (q + c) * u,
          py = (q + r) * u;
        d += `M${px} ${py}h${u}v${u}H${px}V${py}`;
      }
    }
  }
  return (
    `<?xml version="1.0" standalone="yes"?><svg xmlns="http://www.w3.org/2000/svg" ` +
    `version="1.1" width="${s}" height="${s}" viewBox="0 0 ${s} ${s}" ` +
    `shape-rendering="crispEdges"><rect x="0" y="0" width="${s}" height="${s}" ` +
    `fill="#ffffff"/><path fill="#101828" d="${d}"/></svg>`
  );
}

// Runs in the page before its own script: the scripted command hook and, optionally, another
// platform name. __t is the test's handle on it.
function installHook({ view, setup, platform, bridge, hold }) {
  if (platform !== undefined) {
    Object.defineProperty(Navigator.prototype, 'platform', { get: () => platform });
  }
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const t = {
    view,
    setup,
    calls: [],
    views: 0,
    answers: {},
    rejects: {},
    hold: { ...hold },
    held: {},
    violations: [],
  };
  window.__t = t;
  document.addEventListener('securitypolicyviolation', (e) => {
    t.violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
  const hook = (cmd, args) => {
    t.calls.push({ cmd, args: clone(args) });
    if (cmd === 'get_view' || cmd === 'get_company_setup') t.views++;
    if (Object.prototype.hasOwnProperty.call(t.rejects, cmd)) {
      return Promise.reject(new Error(t.rejects[cmd]));
    }
    if (t.hold[cmd]) {
      return new Promise((resolve, reject) => {
        t.held[cmd] = { resolve, reject };
      });
    }
    // The company-setup page asks for its view under its own command.
    if (cmd === 'get_view' || cmd === 'get_company_setup') return clone(t.view);
    if (cmd === 'get_setup') return clone(t.setup);
    return Object.prototype.hasOwnProperty.call(t.answers, cmd) ? t.answers[cmd] : null;
  };
  if (bridge) window.__KOR_INVOKE = hook;
  else window.__KOR_MOCK = hook;
}

class Browser {
  async start() {
    this.server = await server.start();
    this.browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: FLAGS,
    });
    return this;
  }

  async stop() {
    if (this.browser) await this.browser.close();
    if (this.server) await this.server.close();
  }

  // Opens app.html (or another page) with the hook in place. Options: view, setup, platform,
  // query, page, viewport, colorScheme, reducedMotion, bridge (install as __KOR_INVOKE), hold
  // (commands whose answers wait until the test settles them through __t.held).
  async open(opts = {}) {
    const context = await this.browser.newContext({
      viewport: opts.viewport || { width: 1100, height: 720 },
      colorScheme: opts.colorScheme || 'light',
      reducedMotion: opts.reducedMotion || 'no-preference',
      deviceScaleFactor: 1,
    });
    const foreign = [];
    await context.route('**/*', (route) => {
      const url = new URL(route.request().url());
      if (url.hostname === '127.0.0.1') return route.continue();
      foreign.push(url.href);
      return route.abort();
    });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    page.on('console', (m) => {
      if (m.type() === 'error') errors.push(m.text());
    });
    await page.addInitScript(installHook, {
      view: opts.view === undefined ? view({}) : opts.view,
      setup: opts.setup === undefined ? NO_SETUP : opts.setup,
      platform: opts.platform,
      bridge: !!opts.bridge,
      hold: Object.fromEntries((opts.hold || []).map((c) => [c, true])),
    });
    await page.goto(`${this.server.url}/${opts.page || 'app.html'}${opts.query || ''}`);
    return new Page(page, context, errors, foreign);
  }
}

class Page {
  constructor(page, context, errors, foreign) {
    this.page = page;
    this.context = context;
    this.errors = errors;
    this.foreign = foreign;
  }

  close() {
    return this.context.close();
  }

  // Waits until the page has asked for the view n more times.
  async polls(n = 2) {
    const from = await this.page.evaluate(() => window.__t.views);
    await this.page.waitForFunction(([f, k]) => window.__t.views >= f + k, [from, n]);
  }

  // Waits until the card shows a text.
  async shows(text) {
    await this.page.waitForFunction((s) => document.body.innerText.includes(s), text);
  }

  setView(patch) {
    return this.page.evaluate((p) => Object.assign(window.__t.view, p), patch);
  }

  setSetup(setup) {
    return this.page.evaluate((s) => {
      window.__t.setup = s;
    }, setup);
  }

  script(key, value) {
    return this.page.evaluate(([k, v]) => Object.assign(window.__t[k], v), [key, value]);
  }

  // The commands sent, without the polls.
  actions() {
    return this.page.evaluate(() => window.__t.calls.filter((c) => !c.cmd.startsWith('get_')));
  }

  calls() {
    return this.page.evaluate(() => window.__t.calls);
  }

  violations() {
    return this.page.evaluate(() => window.__t.violations);
  }

  // Every action element: "action:label", with "*" for a primary button and "!" for a disabled one.
  actionElements() {
    return this.page.evaluate(() =>
      [...document.querySelectorAll('[data-action]')].map(
        (e) =>
          `${e.dataset.action}:${e.textContent.trim()}${e.classList.contains('primary') ? '*' : ''}` +
          `${e.disabled ? '!' : ''}`,
      ),
    );
  }

  text(selector) {
    return this.page.evaluate((s) => {
      const el = document.querySelector(s);
      return el ? el.innerText.replace(/\s+/g, ' ').trim() : null;
    }, selector);
  }

  texts(selector) {
    return this.page.evaluate(
      (s) => [...document.querySelectorAll(s)].map((e) => e.innerText.replace(/\s+/g, ' ').trim()),
      selector,
    );
  }

  // Marks the card's first element so that a rebuild of the card can be told apart.
  mark() {
    return this.page.evaluate(() => {
      document.getElementById('card').firstElementChild.__kept = 1;
    });
  }

  marked() {
    return this.page.evaluate(() => document.getElementById('card').firstElementChild.__kept === 1);
  }

  async screenshot(name) {
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    await this.page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`), fullPage: true });
  }
}

module.exports = { Browser, view, BASE_VIEW, NO_SETUP, sampleQrSvg, ARTIFACTS };
