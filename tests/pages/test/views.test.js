// Every screen of the check-in page, one view per row: texts, action elements, banners and step
// indicator; a screenshot of each goes to build/artifacts/pages.
'use strict';
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Browser, view, sampleQrSvg } = require('../harness');

const QR = sampleQrSvg();

const SETUP_ITEMS = [
  {
    id: 'chrome',
    label: 'Google Chrome (managed)',
    reason: 'Work Chrome, set up by your company',
    state: 'installing',
    pct: 60,
    done: 0,
    total: 0,
    expect: 0,
    error: '',
  },
  {
    id: 'sync',
    label: 'Plurio and Sync',
    reason: 'Opens your work browser profiles and keeps them in sync',
    state: 'downloading',
    pct: 40,
    done: 400,
    total: 1000,
    expect: 1000,
    error: '',
  },
  {
    id: 'monitor',
    label: 'Monitor',
    reason: 'Records your work time for attendance',
    state: 'waiting',
    pct: 0,
    done: 0,
    total: 0,
    expect: 10,
    error: '',
  },
  {
    id: 'node-runtime',
    label: 'Plurio runtime',
    reason: '',
    state: 'failed',
    pct: 12,
    done: 12,
    total: 100,
    expect: 100,
    error: 'The download stopped: disk full',
  },
  {
    id: 'notes',
    label: 'notes',
    reason: 'Part of your work setup',
    state: 'installing',
    pct: 0,
    done: 0,
    total: 0,
    expect: 0,
    error: '',
  },
  {
    id: 'docs',
    label: 'docs',
    reason: 'Part of your work setup',
    state: 'done',
    pct: 100,
    done: 5,
    total: 5,
    expect: 5,
    error: '',
  },
  {
    id: 'odd',
    label: 'odd',
    reason: '',
    state: 'paused',
    pct: 0,
    done: 0,
    total: 0,
    expect: 0,
    error: '',
  },
];

function setup(patch) {
  return {
    items: SETUP_ITEMS,
    active: true,
    failed: true,
    pct: 42,
    eta_secs: 61,
    speed_bps: 2048,
    ...patch,
  };
}

const NOT_MONITORED = 'Not monitored. Nothing is recorded on this PC.';

// Each row: the view (and setup, platform) fed to the page, then what must be on screen.
// actions: every action element in order, "action:label" with "*" for primary, "!" disabled.
// step: the step indicator's label, or null when there is none.
const VIEWS = [
  {
    name: 'welcome',
    dark: true,
    view: { phase: 'not_enrolled' },
    texts: [
      'Welcome to ORVANTIS Team',
      'Your work in one place. Set up this PC once and you are ready.',
    ],
    absent: ['Getting things ready'],
    actions: ['pair:Sign in on this PC*', 'showcode:I have an invite code'],
    step: 'Step 1 of 4: Welcome',
    check: async (p) => assert.equal(await p.text('.errbox'), null),
  },
  {
    name: 'welcome-error',
    view: { phase: 'not_enrolled', message: 'This invite code has expired.' },
    texts: ['This invite code has expired.'],
    actions: ['pair:Sign in on this PC*', 'showcode:I have an invite code'],
    step: 'Step 1 of 4: Welcome',
    check: async (p) =>
      assert.equal(await p.text('.errbox[role=alert]'), 'This invite code has expired.'),
  },
  {
    name: 'welcome-setup-banner',
    view: { phase: 'not_enrolled', monitor_off: true },
    setup: setup({ pct: 37 }),
    banners: ['Getting things ready in the background · 37%'],
    texts: ['Welcome to ORVANTIS Team'],
    absent: ['Setting up your'],
    actions: ['pair:Sign in on this PC*', 'showcode:I have an invite code'],
    step: 'Step 1 of 4: Welcome',
  },
  {
    name: 'pair',
    dark: true,
    view: {
      phase: 'pair',
      message: 'Scan with ORVANTIS Team on your phone.',
      code: 'K7QX-92MD',
      pair_number: '42',
      qr_svg: QR,
    },
    texts: [
      'Sign in with your phone',
      'Open ORVANTIS Team on your phone, where you are already signed in, and scan this code.',
      'K7QX-92MD',
      'No camera? Type this code on the phone instead.',
      'Your phone will show 42. Check they match.',
    ],
    actions: ['showcode:Use a code from email or WhatsApp', 'cancelpair:Back'],
    step: 'Step 2 of 4: Sign in',
    check: async (p) => {
      assert.equal(await p.page.getAttribute('.qr img', 'alt'), 'Pairing code for your phone');
      assert.equal(await p.page.getAttribute('[aria-label="Number to match"]', 'class'), 'bignum');
      assert.equal(await p.text('[aria-label="Number to match"]'), '42');
    },
  },
  {
    name: 'pair-without-number',
    view: { phase: 'pair', code: 'K7QX-92MD', qr_svg: QR },
    texts: ['Sign in with your phone', 'K7QX-92MD'],
    absent: ['Your phone will show'],
    actions: ['showcode:Use a code from email or WhatsApp', 'cancelpair:Back'],
    step: 'Step 2 of 4: Sign in',
  },
  {
    name: 'pending',
    view: { phase: 'pending' },
    texts: [
      'Waiting for approval',
      'Waiting for your Head or HR to approve this PC.',
      'You can close this window. It signs in by itself once approved.',
    ],
    absent: ['Tell '],
    actions: [],
    step: 'Step 3 of 4: Approval',
  },
  {
    name: 'pending-asked',
    dark: true,
    view: {
      phase: 'pending',
      short: 'K7QX92',
      asked: 'Dana Reyes (Head of Sales)',
      head: 'Sam Ortiz',
      note: 'Approvals usually take a few minutes.',
      message: 'Waiting for approval from Dana Reyes (Head of Sales) to register this PC.',
    },
    texts: [
      'Waiting for approval from Dana Reyes (Head of Sales) to register this PC.',
      'K7QX92',
      'Tell Dana Reyes this code so they approve the right PC.',
      'Approvals usually take a few minutes.',
    ],
    absent: ['You can close this window'],
    actions: [],
    step: 'Step 3 of 4: Approval',
    check: async (p) => assert.equal(await p.text('[aria-label="This PC\'s code"]'), 'K7QX92'),
  },
  {
    name: 'pending-head',
    view: { phase: 'pending', short: 'K7QX92', head: 'Sam Ortiz' },
    texts: ['Tell Sam Ortiz this code so they approve the right PC.'],
    actions: [],
    step: 'Step 3 of 4: Approval',
  },
  {
    name: 'pending-nobody',
    view: { phase: 'pending', short: 'K7QX92' },
    texts: ['Tell your head this code so they approve the right PC.'],
    actions: [],
    step: 'Step 3 of 4: Approval',
  },
  {
    name: 'linked-approved',
    view: { phase: 'linked', message: 'Approved by Dana. Signing you in…' },
    texts: ['Approved', 'Approved by Dana. Signing you in…'],
    absent: ['PC linked'],
    actions: [],
    step: 'Step 3 of 4: Approval',
  },
  {
    name: 'linked',
    view: { phase: 'linked', message: 'This PC is now linked to your account. Signing you in…' },
    texts: ['PC linked', 'This PC is now linked to your account. Signing you in…'],
    actions: [],
    step: 'Step 3 of 4: Approval',
  },
  {
    name: 'declined',
    view: {
      phase: 'declined',
      message: 'Dana Reyes declined this PC.',
      note: 'Nothing was changed on your account. You can start again.',
    },
    texts: [
      'PC not approved',
      'Dana Reyes declined this PC.',
      'Nothing was changed on your account. You can start again.',
    ],
    actions: ['again:Start again*'],
    step: 'Step 3 of 4: Approval',
    check: async (p) => assert.equal(await p.page.locator('.clock.clock-danger').count(), 1),
  },
  {
    name: 'signed-in',
    dark: true,
    view: {
      phase: 'signed_in',
      message: 'You are checked in.',
      person: '  maria del Mar',
      modules: ['Monitor', 'Plurio and Sync'],
      monitor: true,
      monitor_who: 'Your head and HR can see it.',
    },
    texts: ['You are all set, maria', 'Signed in on this PC'],
    facts: [
      'Modules on this PC: Monitor, Plurio and Sync.',
      'Team is open in this window. Your other work apps are on your Team home page.',
      'Monitor is on. It records active time, apps used and screenshots during your shift. ' +
        'Your head and HR can see it.',
      'Checked in. Check out when you finish. It signs you out of every app on this PC.',
    ],
    actions: ['open:Open Team*', 'out:Check out', 'switch:Switch user'],
    step: null,
    check: async (p) => {
      assert.equal(await p.text('.avatar'), 'M');
      assert.equal(await p.text('.pill-success'), 'Signed in on this PC');
    },
  },
  {
    name: 'signed-in-auto',
    view: { phase: 'signed_in', person: 'Ana', mode: 'auto', monitor_off: true },
    banners: [NOT_MONITORED],
    texts: ['You are all set, Ana'],
    facts: [
      'Modules on this PC: none.',
      'Team is open in this window. Your other work apps are on your Team home page.',
      'Not monitored. Nothing is recorded on this PC.',
      'Attendance is automatic. Your first activity today is your check-in. Your last ' +
        'activity, a lock or a shutdown is your check-out.',
    ],
    actions: ['open:Open Team*', 'out:Sign out'],
    step: null,
  },
  {
    name: 'signed-in-none',
    view: { phase: 'signed_in', person: '', mode: 'none', monitor_msg: 'Monitor is paused by IT.' },
    texts: ['You are all set'],
    absent: ['You are all set,'],
    facts: [
      'Modules on this PC: none.',
      'Team is open in this window. Your other work apps are on your Team home page.',
      'Monitor is off. Monitor is paused by IT.',
    ],
    actions: ['open:Open Team*', 'out:Sign out'],
    step: null,
    check: async (p) => assert.match(await p.text('.avatar'), /^\S$/),
  },
  {
    name: 'signed-in-who-default',
    view: { phase: 'signed_in', person: 'Lee', monitor: true, monitor_off: true },
    facts: [
      'Modules on this PC: none.',
      'Team is open in this window. Your other work apps are on your Team home page.',
      'Monitor is on. It records active time, apps used and screenshots during your shift. ' +
        'Ask your head or HR who can see it.',
      'Checked in. Check out when you finish. It signs you out of every app on this PC.',
    ],
    banners: [NOT_MONITORED],
    actions: ['open:Open Team*', 'out:Check out', 'switch:Switch user'],
    step: null,
  },
  {
    name: 'update-banner',
    view: { phase: 'signed_in', person: 'Ana', update: '0.2.18', monitor_off: true },
    banners: [
      'Version 0.2.18 is ready. It installs by itself when no browser profile is open.',
      NOT_MONITORED,
    ],
    actions: [
      'update:Update and restart',
      'open:Open Team*',
      'out:Check out',
      'switch:Switch user',
    ],
    step: null,
  },
  {
    name: 'signed-out',
    view: { phase: 'signed_out', monitor: true },
    texts: [
      'You are signed out',
      'Your apps on this PC are closed. This PC stays approved. ' +
        'Sign in on this PC to continue where you stopped.',
      'Monitoring is on for this PC.',
    ],
    actions: ['signin:Sign in on this PC*'],
    step: null,
  },
  {
    name: 'qr',
    dark: true,
    view: {
      phase: 'qr',
      message: 'Scan with your phone to check in.',
      code: 'CHK-77Q1',
      typed: '4821 7730',
      qr_svg: QR,
      note: 'You are on the office network.',
    },
    texts: [
      'Check in',
      'Open ORVANTIS Team on your phone and scan this code.',
      'You are on the office network.',
      "Can't scan? Type this code in the Team app.",
      '4821 7730',
      'The code changes every minute and a half.',
    ],
    absent: ['CHK-77Q1'],
    actions: ['showpin:Use PIN instead', 'showcode:No phone? Use a code from HR'],
    step: null,
    check: async (p) => assert.equal(await p.page.getAttribute('.qr img', 'alt'), 'Check-in code'),
  },
  {
    name: 'qr-code-only',
    view: { phase: 'qr', code: 'CHK-77Q1', qr_svg: QR },
    texts: ['CHK-77Q1', 'The code changes every minute and a half.'],
    absent: ["Can't scan?"],
    actions: ['showpin:Use PIN instead', 'showcode:No phone? Use a code from HR'],
    step: null,
  },
  {
    name: 'blocked',
    view: { phase: 'blocked', message: 'Check-in is only possible at the office.' },
    texts: [
      'Cannot sign in here',
      'If you are at work, ask your head for help. Working from ' +
        'home needs a pass for today from your head.',
    ],
    actions: ['showcode:No phone? Use a code from HR'],
    step: null,
    check: async (p) =>
      assert.equal(await p.text('.pill-danger'), 'Check-in is only possible at the office.'),
  },
  {
    name: 'offline-no-connection',
    view: {
      phase: 'offline',
      message: 'No connection to the hub. Trying again…',
      monitor_off: true,
    },
    banners: ['You are offline. Trying again…', NOT_MONITORED],
    texts: ['Reconnecting…', 'This window updates by itself.'],
    absent: ['No connection to the hub'],
    actions: ['showcode:No phone? Use a code from HR'],
    step: null,
  },
  {
    name: 'offline-connecting',
    view: { phase: 'offline', mode: 'auto' },
    banners: [],
    texts: ['Connecting…', 'This window updates by itself.'],
    actions: [],
    step: null,
  },
  {
    name: 'offline-message',
    view: { phase: 'offline', message: 'Signing in…', mode: 'qr' },
    texts: ['Signing in…'],
    absent: ['Connecting…'],
    actions: ['showcode:No phone? Use a code from HR'],
    step: null,
  },
  {
    name: 'unknown-phase',
    view: { phase: 'something_new', mode: 'qr' },
    texts: ['Connecting…', 'This window updates by itself.'],
    actions: [],
    step: null,
  },
  {
    name: 'gate-empty-reason',
    view: {
      phase: 'monitor_down',
      message:
        'Monitor is not running on this PC. Start it, or ask your head or the Owner to ' +
        'let you in.',
    },
    texts: ['Monitor is not running'],
    actions: ['askletin:Ask to be let in*', 'signin:Try again'],
    step: null,
  },
  {
    name: 'gate-startable',
    dark: true,
    view: {
      phase: 'monitor_down',
      gate_reason: 'no_heartbeat',
      can_start_monitor: true,
      gate_known: true,
      monitor_msg: 'Monitor stopped 10 minutes ago.',
      message:
        'Monitor is not running on this PC. Start it, or ask your head or the Owner to ' +
        'let you in.',
    },
    texts: ['Monitor is not running', 'Monitor stopped 10 minutes ago.'],
    actions: ['startmonitor:Start Monitor*', 'askletin:Ask to be let in'],
    step: null,
  },
  {
    name: 'gate-permission-busy',
    view: {
      phase: 'monitor_down',
      gate_reason: 'permission',
      can_start_monitor: true,
      gate_busy: true,
      gate_known: true,
      message:
        'ORVANTIS Monitor lost a permission (Screen Recording or Accessibility). Turn it ' +
        'back on, then restart Monitor.',
    },
    texts: ['Monitor needs a permission'],
    actions: ['startmonitor:Restarting Monitor…*!', 'askletin:Ask to be let in'],
    step: null,
  },
  {
    name: 'gate-permission',
    view: { phase: 'monitor_down', gate_reason: 'permission', can_start_monitor: true },
    actions: ['startmonitor:Restart Monitor*', 'askletin:Ask to be let in', 'signin:Try again'],
    step: null,
  },
  {
    name: 'gate-starting',
    view: {
      phase: 'monitor_down',
      gate_reason: 'stale',
      can_start_monitor: true,
      gate_busy: true,
      gate_known: true,
    },
    actions: ['startmonitor:Starting Monitor…*!', 'askletin:Ask to be let in'],
    step: null,
  },
  {
    name: 'gate-left',
    view: {
      phase: 'monitor_down',
      gate_reason: 'left',
      gate_known: true,
      message: 'Your access has ended. Ask HR if this is a mistake.',
    },
    texts: ['You are signed out', 'Your access has ended. Ask HR if this is a mistake.'],
    actions: ['signin:Try again*'],
    step: null,
  },
  {
    name: 'gate-other-network',
    view: {
      phase: 'monitor_down',
      gate_reason: 'other_network',
      can_start_monitor: true,
      message: 'This PC is not on the same network as your ORVANTIS Monitor computer.',
    },
    texts: ['You are signed out'],
    actions: ['startmonitor:Start Monitor*', 'signin:Try again*'],
    step: null,
  },
  {
    name: 'gate-failed-notes',
    view: {
      phase: 'monitor_down',
      gate_reason: 'agent_stopped',
      can_start_monitor: true,
      gate_failed: true,
      gate_known: true,
      gate_note:
        'Monitor is on, but the company has not ' +
        'seen it yet. Try Start Monitor again in a moment, or ask to be let in.',
      gate_ask_note: 'Your head was asked to let you in.',
    },
    texts: [
      'Monitor did not start on this PC. You can ask your head or the Owner to let you in.',
      'Monitor is on, but the company has not seen it yet.',
    ],
    actions: ['startmonitor:Start Monitor*', 'askletin:Ask to be let in*'],
    step: null,
    check: async (p) =>
      assert.equal(await p.text('.notes [role=status]'), 'Your head was asked to let you in.'),
  },
  {
    name: 'gate-wait',
    view: {
      phase: 'monitor_down',
      gate_wait: true,
      gate_reason: 'no_heartbeat',
      can_start_monitor: true,
      message: 'should not show',
      monitor_msg: 'nor this',
    },
    texts: ['Monitor is on', 'Monitor is on. Signing in…'],
    absent: ['should not show', 'nor this', 'Start Monitor'],
    actions: ['askletin:Ask to be let in'],
    step: null,
  },
  {
    name: 'setup-mac',
    dark: true,
    view: { phase: 'pending' },
    setup: setup({ eta_secs: 61 }),
    platform: 'MacIntel',
    texts: [
      'Setting up your Mac',
      'This takes a few minutes. You can close this window: setup ' +
        'carries on in the background and shows its progress in the menu bar.',
      '42%',
      'About 2 min left',
    ],
    absent: ['Waiting for approval'],
    rows: [
      [
        'Google Chrome (managed)',
        'Installing. You may be asked to allow it.',
        'Work Chrome, set up by your company',
      ],
      [
        'Plurio and Sync',
        'Downloading 40%',
        'Opens your work browser profiles and keeps them in sync',
      ],
      ['Monitor', 'Waiting', 'Records your work time for attendance'],
      ['Plurio runtime', 'Could not finish', null, 'The download stopped: disk full'],
      ['notes', 'Installing…', 'Part of your work setup'],
      ['docs', 'Done', 'Part of your work setup'],
      ['odd', 'paused', null],
    ],
    actions: ['retrysetup:Retry'],
    step: null,
    check: async (p) => {
      const bar = p.page.locator('[role=progressbar][aria-label="Total progress"]');
      assert.equal(await bar.getAttribute('aria-valuenow'), '42');
      assert.equal(await p.text('.total-line b'), '42%');
      // a bar for downloading (at its pct) and installing (full) rows only
      const bars = await p.page.evaluate(() =>
        [...document.querySelectorAll('.item')].map((li) => {
          const b = li.querySelector('[role=progressbar]');
          return b ? b.getAttribute('aria-valuenow') : null;
        }),
      );
      assert.deepEqual(bars, ['100', '40', null, null, '100', null, null]);
    },
  },
  {
    name: 'setup-windows',
    view: { phase: 'signed_in', person: 'Ana' },
    setup: setup({ eta_secs: 59 }),
    platform: 'Win32',
    texts: [
      'Setting up your PC',
      'shows its progress in the system tray.',
      'Less than a minute left',
    ],
    absent: ['You are all set'],
    actions: ['retrysetup:Retry'],
    step: null,
  },
  {
    name: 'setup-linux',
    view: { phase: 'qr', qr_svg: QR },
    setup: setup({ eta_secs: null, pct: 0 }),
    platform: 'Linux x86_64',
    texts: [
      'Setting up your PC',
      'shows its progress in the menu bar.',
      'Estimating the time left…',
    ],
    actions: ['retrysetup:Retry'],
    step: null,
  },
  {
    name: 'setup-not-active',
    view: { phase: 'signed_out' },
    setup: setup({ active: false }),
    texts: ['You are signed out'],
    absent: ['Setting up your'],
    actions: ['signin:Sign in on this PC*'],
    step: null,
  },
  {
    name: 'setup-not-for-offline',
    view: { phase: 'offline', mode: 'none' },
    setup: setup({}),
    texts: ['Connecting…'],
    absent: ['Setting up your', 'Getting things ready'],
    actions: [],
    step: null,
  },
];

const norm = (s) => s.replace(/\s+/g, ' ').trim();

let browser;
before(async () => {
  browser = await new Browser().start();
});
after(async () => {
  await browser.stop();
});

describe('screens', { concurrency: 4 }, () => {
  for (const row of VIEWS) {
    test(`screen: ${row.name}`, async () => {
      for (const scheme of row.dark ? ['light', 'dark'] : ['light']) {
        const p = await browser.open({
          view: view(row.view),
          setup: row.setup,
          platform: row.platform,
          colorScheme: scheme,
        });
        try {
          await p.page.waitForFunction(
            () => !document.querySelector('#card [aria-label="Starting"]'),
          );
          await p.page.evaluate(() => document.fonts.ready);
          const body = norm(await p.page.evaluate(() => document.body.innerText));
          for (const t of row.texts || [])
            assert.ok(body.includes(t), `missing "${t}" in: ${body}`);
          for (const t of row.absent || []) assert.ok(!body.includes(t), `unexpected "${t}"`);
          assert.deepEqual(await p.actionElements(), row.actions);
          if (row.banners) assert.deepEqual(await p.texts('.banner-text'), row.banners);
          if (row.facts) assert.deepEqual(await p.texts('.facts li'), row.facts);
          if (row.rows) {
            const rows = await p.page.evaluate(() =>
              [...document.querySelectorAll('.item')].map((li) => {
                const pick = (s) => {
                  const e = li.querySelector(s);
                  return e ? e.textContent : null;
                };
                const r = [pick('.item-label'), pick('.item-state'), pick('.item-reason')];
                const err = pick('.item-error');
                if (err !== null) r.push(err);
                return r;
              }),
            );
            assert.deepEqual(rows, row.rows);
          }
          const step = await p.page.evaluate(() => {
            const s = document.querySelector('#steps .steps');
            return s ? s.getAttribute('aria-label') : null;
          });
          assert.equal(step, row.step);
          assert.equal(await p.text('#footer'), 'ORVANTIS Team 0.2.17');
          if (row.check) await row.check(p);
          assert.deepEqual(await p.violations(), []);
          assert.deepEqual(p.errors, []);
          assert.deepEqual(p.foreign, []);
          await p.screenshot(scheme === 'dark' ? `${row.name}-dark` : row.name);
        } finally {
          await p.close();
        }
      }
    });
  }
});

test('step indicator: bars before the step are done, the step is active, its name in capitals', async () => {
  for (const [phase, step, name] of [
    ['not_enrolled', 1, 'WELCOME'],
    ['pair', 2, 'SIGN IN'],
    ['declined', 3, 'APPROVAL'],
  ]) {
    const p = await browser.open({ view: view({ phase }) });
    try {
      await p.page.waitForSelector('#steps .steps');
      const bars = await p.page.evaluate(() =>
        [...document.querySelectorAll('.step-bar')].map((b) =>
          b.className.replace('step-bar', '').trim(),
        ),
      );
      const want = [1, 2, 3, 4].map((i) => (i < step ? 'done' : i === step ? 'active' : ''));
      assert.deepEqual(bars, want, phase);
      assert.equal(await p.text('.step-name'), name);
    } finally {
      await p.close();
    }
  }
});

test('load: a spinner labelled "Starting" until the first view arrives', async () => {
  const p = await browser.open({ view: view({ phase: 'pending' }), hold: ['get_view'] });
  try {
    await p.page.waitForFunction(() => window.__t.views >= 1);
    assert.equal(await p.page.locator('#card .spinner[aria-label="Starting"]').count(), 1);
    assert.equal(await p.page.getAttribute('#card', 'aria-live'), 'polite');
    await p.page.evaluate(() => window.__t.held.get_view.resolve(window.__t.view));
    await p.shows('Waiting for approval');
  } finally {
    await p.close();
  }
});

test('index.html is the placeholder page', async () => {
  const p = await browser.open({ page: 'index.html' });
  try {
    assert.equal(await p.page.title(), 'ORVANTIS Agent');
    assert.equal(await p.text('h1'), 'ORVANTIS Agent');
    assert.ok((await p.text('body')).includes('Running in the menu bar.'));
    assert.deepEqual(await p.violations(), []);
  } finally {
    await p.close();
  }
});
