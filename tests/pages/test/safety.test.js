// Texts from the core are shown as text and never run; the QR code is an image of its SVG; the
// page keeps to its content-security policy and talks to nobody but its own origin.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Browser, view, sampleQrSvg } = require('../harness');
const { policy } = require('../server');

const EVIL = '<img src=x onerror="window.__pwned=1"> "quoted" & \'single\' <b>bold</b>';
const EVIL_SVG =
  '"><img src=x onerror="window.__pwned=2"><svg onload="window.__pwned=3">' +
  '<script>window.__pwned=4</script><text fill="#000">100% "#"</text></svg>';

function allEvil(phase) {
  const v = { phase, mode: 'qr', modules: [EVIL, 'Sync'] };
  for (const k of [
    'message',
    'code',
    'typed',
    'pair_number',
    'short',
    'asked',
    'head',
    'note',
    'person',
    'update',
    'monitor_who',
    'monitor_msg',
    'gate_note',
    'gate_ask_note',
  ])
    v[k] = EVIL;
  return view(v);
}

let browser;
before(async () => {
  browser = await new Browser().start();
});
after(async () => {
  await browser.stop();
});

async function assertInert(p) {
  await p.polls(2);
  assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
  assert.equal(await p.page.locator('img[src="x"], b:text("bold"), script:not([src])').count(), 0);
  assert.ok(!browser.server.requests.includes('x'), 'the injected image was fetched');
  assert.deepEqual(p.errors, []);
}

const PHASES = [
  'not_enrolled',
  'pair',
  'pending',
  'linked',
  'declined',
  'signed_in',
  'signed_out',
  'qr',
  'blocked',
  'offline',
  'monitor_down',
  EVIL,
];

test('escaping: every core text on every screen is shown as text and runs nothing', async () => {
  for (const phase of PHASES) {
    const p = await browser.open({ view: allEvil(phase) });
    try {
      await p.page.waitForFunction(() => !document.querySelector('#card [aria-label="Starting"]'));
      await assertInert(p);
      const body = await p.page.evaluate(() => document.body.innerText);
      if (!['linked', 'signed_out'].includes(phase)) {
        assert.ok(body.includes(EVIL), `${phase}: the text is not shown as typed`);
      }
    } finally {
      await p.close();
    }
  }
});

test('escaping: gate screens, banners and setup rows', async () => {
  const setup = {
    items: [
      {
        id: EVIL,
        label: EVIL,
        reason: EVIL,
        state: 'failed',
        pct: 1,
        done: 0,
        total: 0,
        expect: 0,
        error: EVIL,
      },
      {
        id: 'x',
        label: 'x',
        reason: '',
        state: EVIL,
        pct: 0,
        done: 0,
        total: 0,
        expect: 0,
        error: '',
      },
    ],
    active: true,
    failed: true,
    pct: 3,
    eta_secs: null,
    speed_bps: 0,
  };
  const cases = [
    {
      view: view({
        phase: 'monitor_down',
        gate_reason: EVIL,
        can_start_monitor: true,
        gate_failed: true,
        gate_note: EVIL,
        gate_ask_note: EVIL,
        message: EVIL,
        monitor_msg: EVIL,
      }),
    },
    {
      view: view({
        phase: 'signed_in',
        update: EVIL,
        monitor_off: true,
        person: EVIL,
        modules: [EVIL],
      }),
    },
    { view: view({ phase: 'pending' }), setup },
  ];
  for (const c of cases) {
    const p = await browser.open(c);
    try {
      await p.page.waitForFunction(() => !document.querySelector('#card [aria-label="Starting"]'));
      await assertInert(p);
      const count = await p.page.evaluate((e) => document.body.innerText.split(e).length - 1, EVIL);
      assert.ok(count >= 2, `the texts are not shown as typed (${count})`);
    } finally {
      await p.close();
    }
  }
});

test('QR: an image whose data URL holds the SVG text percent-encoded, never markup', async () => {
  for (const [phase, svg] of [
    ['pair', sampleQrSvg(3)],
    ['qr', sampleQrSvg(9)],
    ['qr', EVIL_SVG],
  ]) {
    const p = await browser.open({ view: view({ phase, qr_svg: svg }) });
    try {
      await p.page.locator('.qr img').waitFor();
      await assertInert(p);
      assert.equal(await p.page.locator('#card img').count(), 1);
      assert.equal(await p.page.locator('#card svg').count(), 0);
      const src = await p.page.getAttribute('.qr img', 'src');
      const prefix = 'data:image/svg+xml;charset=utf-8,';
      assert.ok(src.startsWith(prefix), src.slice(0, 60));
      const payload = src.slice(prefix.length);
      assert.match(payload, /^[A-Za-z0-9\-_.~%]*$/, 'only unreserved characters and escapes');
      assert.equal(decodeURIComponent(payload), svg);
    } finally {
      await p.close();
    }
  }
  // The sample draws: the image decodes at the SVG's own size.
  const p = await browser.open({ view: view({ phase: 'pair', qr_svg: sampleQrSvg(3) }) });
  try {
    await p.page.waitForFunction(() => {
      const img = document.querySelector('.qr img');
      return img && img.complete && img.naturalWidth === 264;
    });
  } finally {
    await p.close();
  }
});

test("policy: the server sends the agent's policy and the page breaks none of it", async () => {
  const csp = policy();
  assert.match(csp, /script-src 'self'(;|$)/);
  assert.match(csp, /img-src 'self' data:/);
  assert.match(csp, /object-src 'none'/);
  assert.match(csp, /base-uri 'none'/);
  assert.match(csp, /form-action 'none'/);
  const p = await browser.open({ view: view({ phase: 'pair', qr_svg: sampleQrSvg() }) });
  try {
    const res = await p.page.request.get(`${browser.server.url}/app.html`);
    assert.equal(res.headers()['content-security-policy'], csp);
    await p.page.locator('.qr img').waitFor();
    // An inline script is refused under the policy, so the page could not rely on one.
    await p.page.evaluate(() => {
      const s = document.createElement('script');
      s.textContent = 'window.__inline = 1';
      document.body.appendChild(s);
    });
    await p.page.waitForFunction(() => window.__t.violations.length > 0);
    assert.equal(await p.page.evaluate(() => window.__inline), undefined);
    assert.deepEqual(
      (await p.violations()).map((v) => v.split(' ')[0]),
      ['script-src-elem'],
    );
    assert.deepEqual(p.foreign, []);
  } finally {
    await p.close();
  }
});

test('markup: the pages load no inline script and only files of their own origin', async () => {
  const fs = require('node:fs');
  const path = require('node:path');
  const { UI_DIR } = require('../server');
  for (const name of fs.readdirSync(UI_DIR).filter((n) => n.endsWith('.html'))) {
    const html = fs.readFileSync(path.join(UI_DIR, name), 'utf8');
    for (const m of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)) {
      assert.match(m[1], /\bsrc="[a-z-]+\.js"/, `${name}: script without a file`);
      assert.equal(m[2].trim(), '', `${name}: inline script`);
    }
    assert.doesNotMatch(html, /\son[a-z]+=/i, `${name}: inline handler`);
    assert.doesNotMatch(html, /(src|href)="(https?:)?\/\//i, `${name}: foreign resource`);
  }
});
