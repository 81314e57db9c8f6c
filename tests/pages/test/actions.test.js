// What the check-in page sends: each click or Enter sends its command with its argument; the busy
// flag, the boxes and their message lines, and the redraw rules.
'use strict';
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Browser, view, sampleQrSvg } = require('../harness');

const QR = sampleQrSvg();
const SETUP_FAILED = {
  items: [
    {
      id: 'sync',
      label: 'Plurio and Sync',
      reason: '',
      state: 'failed',
      pct: 0,
      done: 0,
      total: 0,
      expect: 0,
      error: 'Download failed',
    },
  ],
  active: true,
  failed: true,
  pct: 0,
  eta_secs: null,
  speed_bps: 0,
};

let browser;
before(async () => {
  browser = await new Browser().start();
});
after(async () => {
  await browser.stop();
});

// Steps: ['click', label] clicks the action element with that text; ['fill', placeholder, text]
// types into an input; ['enter', placeholder] presses Enter in it.
async function perform(p, steps) {
  for (const [kind, target, value] of steps) {
    if (kind === 'click') {
      await p.page.locator('[data-action]', { hasText: target }).first().click();
    } else if (kind === 'fill') {
      const input = p.page.getByPlaceholder(target, { exact: true });
      await input.waitFor();
      await input.fill(value);
    } else if (kind === 'enter') {
      await p.page.getByPlaceholder(target, { exact: true }).press('Enter');
    }
  }
}

const SENDS = [
  {
    name: 'welcome: sign in starts pairing',
    view: { phase: 'not_enrolled' },
    steps: [['click', 'Sign in on this PC']],
    cmd: 'start_pair',
    args: {},
  },
  {
    name: 'welcome: invite code by button',
    view: { phase: 'not_enrolled' },
    steps: [
      ['click', 'I have an invite code'],
      ['fill', 'Code from your invite', 'INV-4471'],
      ['click', 'Set up with code'],
    ],
    cmd: 'enroll_code',
    args: { code: 'INV-4471' },
  },
  {
    name: 'pair: invite code by Enter',
    view: { phase: 'pair', qr_svg: QR, code: 'K7QX' },
    steps: [
      ['click', 'Use a code from email or WhatsApp'],
      ['fill', 'Code from your invite', ' spaced code '],
      ['enter', 'Code from your invite'],
    ],
    cmd: 'enroll_code',
    args: { code: ' spaced code ' },
  },
  {
    name: 'pair: back',
    view: { phase: 'pair', qr_svg: QR },
    steps: [['click', 'Back']],
    cmd: 'cancel_pair',
    args: {},
  },
  {
    name: 'declined: start again',
    view: { phase: 'declined' },
    steps: [['click', 'Start again']],
    cmd: 'start_over',
    args: {},
  },
  {
    name: 'signed in: open team',
    view: { phase: 'signed_in' },
    steps: [['click', 'Open Team']],
    cmd: 'open_main_cmd',
    args: {},
  },
  {
    name: 'signed in: check out',
    view: { phase: 'signed_in' },
    steps: [['click', 'Check out']],
    cmd: 'check_out',
    args: {},
  },
  {
    name: 'signed in: sign out is a check-out too',
    view: { phase: 'signed_in', mode: 'auto' },
    steps: [['click', 'Sign out']],
    cmd: 'check_out',
    args: {},
  },
  {
    name: 'signed in: switch user',
    view: { phase: 'signed_in' },
    steps: [['click', 'Switch user']],
    cmd: 'switch_user',
    args: {},
  },
  {
    name: 'signed out: sign in again',
    view: { phase: 'signed_out' },
    steps: [['click', 'Sign in on this PC']],
    cmd: 'sign_in_again',
    args: {},
  },
  {
    name: 'qr: PIN by Enter',
    view: { phase: 'qr', qr_svg: QR },
    steps: [
      ['click', 'Use PIN instead'],
      ['fill', 'ORVANTIS PIN (6 digits)', '123456'],
      ['enter', 'ORVANTIS PIN (6 digits)'],
    ],
    cmd: 'pin_signin',
    args: { pin: '123456' },
  },
  {
    name: 'qr: PIN by button',
    view: { phase: 'qr', qr_svg: QR },
    steps: [
      ['click', 'Use PIN instead'],
      ['fill', 'ORVANTIS PIN (6 digits)', '654321'],
      ['click', 'Sign in with ORVANTIS PIN'],
    ],
    cmd: 'pin_signin',
    args: { pin: '654321' },
  },
  {
    name: 'qr: recovery code by button',
    view: { phase: 'qr', qr_svg: QR },
    steps: [
      ['click', 'No phone? Use a code from HR'],
      ['fill', 'Recovery code from HR', 'RC-19'],
      ['click', 'Check in with code'],
    ],
    cmd: 'recover',
    args: { code: 'RC-19' },
  },
  {
    name: 'blocked: recovery code by Enter',
    view: { phase: 'blocked' },
    steps: [
      ['click', 'No phone? Use a code from HR'],
      ['fill', 'Recovery code from HR', 'RC-20'],
      ['enter', 'Recovery code from HR'],
    ],
    cmd: 'recover',
    args: { code: 'RC-20' },
  },
  {
    name: 'offline: recovery code',
    view: { phase: 'offline', mode: 'qr' },
    steps: [
      ['click', 'No phone? Use a code from HR'],
      ['fill', 'Recovery code from HR', 'RC-21'],
      ['enter', 'Recovery code from HR'],
    ],
    cmd: 'recover',
    args: { code: 'RC-21' },
  },
  {
    name: 'gate: start monitor',
    view: { phase: 'monitor_down', can_start_monitor: true },
    steps: [['click', 'Start Monitor']],
    cmd: 'start_monitor',
    args: {},
  },
  {
    name: 'gate: ask to be let in',
    view: { phase: 'monitor_down' },
    steps: [['click', 'Ask to be let in']],
    cmd: 'ask_let_in',
    args: {},
  },
  {
    name: 'gate: try again',
    view: { phase: 'monitor_down', gate_reason: 'left' },
    steps: [['click', 'Try again']],
    cmd: 'sign_in_again',
    args: {},
  },
  {
    name: 'banner: update and restart',
    view: { phase: 'signed_in', update: '0.2.18' },
    steps: [['click', 'Update and restart']],
    cmd: 'install_update',
    args: {},
  },
  {
    name: 'setup: retry',
    view: { phase: 'pending' },
    setup: SETUP_FAILED,
    steps: [['click', 'Retry']],
    cmd: 'retry_setup',
    args: {},
  },
  {
    name: 'load failure: try again',
    query: '?err=load',
    steps: [['click', 'Try again']],
    cmd: 'open_main_cmd',
    args: {},
  },
];

describe('sends', { concurrency: 4 }, () => {
  for (const row of SENDS) {
    test(`sends: ${row.name}`, async () => {
      const p = await browser.open({
        view: view(row.view || {}),
        setup: row.setup,
        query: row.query,
      });
      try {
        await p.page.locator('[data-action]').first().waitFor();
        await perform(p, row.steps);
        await p.page.waitForFunction((c) => window.__t.calls.some((x) => x.cmd === c), row.cmd);
        assert.deepEqual(await p.actions(), [{ cmd: row.cmd, args: row.args }]);
      } finally {
        await p.close();
      }
    });
  }
});

describe('behaviour', { concurrency: 4 }, () => {
  test('the bridge: without the mock hook the shell function __KOR_INVOKE gets every command', async () => {
    const p = await browser.open({ view: view({ phase: 'not_enrolled' }), bridge: true });
    try {
      await p.shows('Welcome to ORVANTIS Team');
      await perform(p, [['click', 'Sign in on this PC']]);
      await p.page.waitForFunction(() => window.__t.calls.some((c) => c.cmd === 'start_pair'));
      const calls = await p.calls();
      assert.deepEqual(calls.slice(0, 2), [
        { cmd: 'get_setup', args: {} },
        { cmd: 'get_view', args: {} },
      ]);
      assert.equal(await p.page.evaluate(() => typeof window.__KOR_MOCK), 'undefined');
    } finally {
      await p.close();
    }
  });

  test("answers: the box message line shows the waiting text, then the core's answer", async () => {
    for (const [phase, link, placeholder, cmd, waiting] of [
      [
        'not_enrolled',
        'I have an invite code',
        'Code from your invite',
        'enroll_code',
        'Setting up…',
      ],
      ['qr', 'No phone? Use a code from HR', 'Recovery code from HR', 'recover', 'Checking…'],
      ['qr', 'Use PIN instead', 'ORVANTIS PIN (6 digits)', 'pin_signin', 'Checking…'],
    ]) {
      const p = await browser.open({ view: view({ phase, qr_svg: QR }), hold: [cmd] });
      try {
        await perform(p, [
          ['click', link],
          ['fill', placeholder, '111111'],
          ['enter', placeholder],
        ]);
        const line = p.page.getByPlaceholder(placeholder).locator('xpath=..').locator('.msg');
        await p.page.waitForFunction((c) => !!window.__t.held[c], cmd);
        assert.equal(await line.textContent(), waiting);
        assert.equal(await line.getAttribute('role'), 'alert');
        await p.page.evaluate((c) => window.__t.held[c].resolve('That code is not valid.'), cmd);
        await p.page.waitForFunction(
          (el) => el.textContent === 'That code is not valid.',
          await line.elementHandle(),
        );
        // A text answer keeps the box open with what was typed.
        await p.polls(2);
        assert.equal(await p.page.getByPlaceholder(placeholder).inputValue(), '111111');
      } finally {
        await p.close();
      }
    }
  });

  test('busy: while an answer is awaited every action is ignored; a rejected call clears it', async () => {
    const p = await browser.open({ view: view({ phase: 'qr', qr_svg: QR }), hold: ['recover'] });
    try {
      await perform(p, [
        ['click', 'No phone? Use a code from HR'],
        ['fill', 'Recovery code from HR', 'RC-1'],
        ['click', 'Check in with code'],
      ]);
      await p.page.waitForFunction(() => !!window.__t.held.recover);
      await perform(p, [
        ['click', 'Use PIN instead'],
        ['click', 'Check in with code'],
        ['enter', 'Recovery code from HR'],
      ]);
      await p.polls(2);
      assert.equal(await p.page.getByPlaceholder('ORVANTIS PIN (6 digits)').count(), 0);
      assert.deepEqual(
        (await p.actions()).map((a) => a.cmd),
        ['recover'],
      );

      await p.page.evaluate(() => window.__t.held.recover.reject(new Error('bridge gone')));
      await p.page.waitForFunction(
        () => document.querySelector('[data-box=code] .msg').textContent === '',
      );
      await perform(p, [['click', 'Use PIN instead']]);
      await p.page.getByPlaceholder('ORVANTIS PIN (6 digits)').waitFor();
      assert.deepEqual(p.errors, []);
    } finally {
      await p.close();
    }
  });

  test('busy: a check-out that is refused by the bridge clears the flag', async () => {
    const p = await browser.open({ view: view({ phase: 'signed_in' }) });
    try {
      await p.script('rejects', { check_out: 'no answer' });
      await perform(p, [['click', 'Check out']]);
      await p.page.waitForFunction(
        () => window.__t.calls.filter((c) => c.cmd === 'check_out').length === 1,
      );
      await perform(p, [['click', 'Open Team']]);
      await p.page.waitForFunction(() => window.__t.calls.some((c) => c.cmd === 'open_main_cmd'));
    } finally {
      await p.close();
    }
  });

  test('check-out: a non-empty answer is shown on the screen and the screen stays', async () => {
    const p = await browser.open({ view: view({ phase: 'signed_in', person: 'Ana' }) });
    try {
      await p.script('answers', { check_out: 'The hub did not answer. Try again.' });
      await p.shows('You are all set, Ana');
      await perform(p, [['click', 'Check out']]);
      const line = p.page.locator('.msg[role=alert]');
      await p.page.waitForFunction(
        () =>
          document.querySelector('.msg[role=alert]').textContent ===
          'The hub did not answer. Try again.',
      );
      await p.polls(2);
      assert.equal(await line.textContent(), 'The hub did not answer. Try again.');
      // Not busy any more: a second try is sent.
      await perform(p, [['click', 'Check out']]);
      await p.page.waitForFunction(
        () => window.__t.calls.filter((c) => c.cmd === 'check_out').length === 2,
      );
    } finally {
      await p.close();
    }
  });

  test('check-out: an empty answer forces a redraw on the next poll', async () => {
    const p = await browser.open({ view: view({ phase: 'signed_in', person: 'Ana' }) });
    try {
      await p.script('answers', { check_out: '' });
      await p.shows('You are all set, Ana');
      await p.mark();
      await p.polls(2);
      assert.ok(await p.marked(), 'an unchanged view must not redraw');
      await perform(p, [['click', 'Check out']]);
      await p.page.waitForFunction(() => !document.getElementById('card').firstElementChild.__kept);
      assert.equal(await p.text('.msg[role=alert]'), '');
    } finally {
      await p.close();
    }
  });

  test('PIN: an empty answer closes the PIN box; the recovery box stays as it was', async () => {
    const p = await browser.open({ view: view({ phase: 'qr', qr_svg: QR }) });
    try {
      await p.script('answers', { pin_signin: '' });
      await perform(p, [
        ['click', 'No phone? Use a code from HR'],
        ['click', 'Use PIN instead'],
        ['fill', 'ORVANTIS PIN (6 digits)', '123456'],
        ['enter', 'ORVANTIS PIN (6 digits)'],
      ]);
      await p.page.locator('[data-action=showpin]').waitFor();
      assert.equal(await p.page.getByPlaceholder('ORVANTIS PIN (6 digits)').count(), 0);
      assert.equal(await p.page.getByPlaceholder('Recovery code from HR').count(), 1);
      // It stays closed over the next polls.
      await p.polls(2);
      assert.equal(await p.page.getByPlaceholder('ORVANTIS PIN (6 digits)').count(), 0);
    } finally {
      await p.close();
    }
  });

  test('PIN box: its input is a six-digit password field with the office-network line', async () => {
    const p = await browser.open({ view: view({ phase: 'qr', qr_svg: QR }) });
    try {
      await perform(p, [['click', 'Use PIN instead']]);
      const pin = p.page.getByPlaceholder('ORVANTIS PIN (6 digits)');
      await pin.waitFor();
      assert.deepEqual(
        await pin.evaluate((e) => [e.type, e.inputMode, e.maxLength, e.autocomplete]),
        ['password', 'numeric', 6, 'off'],
      );
      await p.shows('Works only on the office network.');
      await perform(p, [['click', 'No phone? Use a code from HR']]);
      const code = p.page.getByPlaceholder('Recovery code from HR');
      assert.deepEqual(
        await code.evaluate((e) => [
          e.type,
          e.maxLength,
          e.autocomplete,
          e.getAttribute('aria-label'),
        ]),
        ['text', 64, 'off', 'Recovery code from HR'],
      );
      assert.equal(
        await p.page.locator('[data-box=code] [data-action=recover]').getAttribute('class'),
        'btn primary full',
      );
    } finally {
      await p.close();
    }
  });

  test('code box: opening it focuses the input, and typing survives the polls', async () => {
    const p = await browser.open({ view: view({ phase: 'not_enrolled' }) });
    try {
      await perform(p, [['click', 'I have an invite code']]);
      const input = p.page.getByPlaceholder('Code from your invite');
      await input.waitFor();
      await p.page.waitForFunction(
        () =>
          document.activeElement && document.activeElement.placeholder === 'Code from your invite',
      );
      await p.page.keyboard.type('ABC-12');
      await p.polls(3);
      assert.equal(await input.inputValue(), 'ABC-12');
      assert.equal(
        await p.page.evaluate(() => document.activeElement.placeholder),
        'Code from your invite',
      );
    } finally {
      await p.close();
    }
  });

  test('redraws keep what was typed, the caret and the answer in the same box', async () => {
    const setup = (bytes) => ({
      items: [
        {
          id: 'sync',
          label: 'Plurio and Sync',
          reason: '',
          state: 'downloading',
          pct: 10,
          done: bytes,
          total: 1e6,
          expect: 1e6,
          error: '',
        },
      ],
      active: true,
      failed: false,
      pct: 10,
      eta_secs: 300,
      speed_bps: bytes,
    });
    const p = await browser.open({ view: view({ phase: 'not_enrolled' }), setup: setup(1) });
    try {
      await p.script('answers', { enroll_code: 'That code was already used.' });
      await perform(p, [
        ['click', 'I have an invite code'],
        ['fill', 'Code from your invite', 'INV-1'],
        ['enter', 'Code from your invite'],
      ]);
      await p.shows('That code was already used.');
      const input = p.page.getByPlaceholder('Code from your invite');
      await input.focus();
      await p.page.keyboard.type('23');
      await p.page.keyboard.press('ArrowLeft');
      // The background setup moves on: every poll redraws.
      for (let bytes = 2; bytes < 5; bytes++) {
        await p.mark();
        await p.setSetup(setup(bytes * 1000));
        await p.page.waitForFunction(
          () => !document.getElementById('card').firstElementChild.__kept,
        );
      }
      assert.equal(await input.inputValue(), 'INV-123');
      assert.equal(await p.text('[data-box=code] .msg'), 'That code was already used.');
      await p.page.keyboard.type('x');
      assert.equal(await input.inputValue(), 'INV-12x3');
    } finally {
      await p.close();
    }
  });

  test('code box: the open flag survives redraws and other screens; Back and Switch user close it', async () => {
    const p = await browser.open({ view: view({ phase: 'pair', qr_svg: QR, code: 'A' }) });
    try {
      await perform(p, [['click', 'Use a code from email or WhatsApp']]);
      await p.page.getByPlaceholder('Code from your invite').waitFor();
      await p.setView({ code: 'B' }); // keyed: redraws
      await p.shows('B');
      assert.equal(await p.page.getByPlaceholder('Code from your invite').count(), 1);
      await p.setView({ phase: 'qr' }); // same flag: the recovery box is open too
      await p.page.getByPlaceholder('Recovery code from HR').waitFor();
      await perform(p, [['click', 'Use PIN instead']]);
      await p.setView({ phase: 'signed_in' });
      await p.shows('You are all set');
      // Closing the box is keyed: the unchanged view is redrawn on the next poll.
      await p.mark();
      await perform(p, [['click', 'Switch user']]);
      await p.page.waitForFunction(() => !document.getElementById('card').firstElementChild.__kept);
      await p.setView({ phase: 'qr' });
      await p.page.locator('[data-action=showcode]').waitFor();
      // The PIN box flag is separate and still open.
      assert.equal(await p.page.getByPlaceholder('ORVANTIS PIN (6 digits)').count(), 1);

      await p.setView({ phase: 'pair' });
      await perform(p, [['click', 'Use a code from email or WhatsApp']]);
      await p.page.getByPlaceholder('Code from your invite').waitFor();
      await p.script('answers', {});
      await perform(p, [['click', 'Back']]);
      await p.setView({ phase: 'not_enrolled' });
      await p.page
        .locator('[data-action=showcode]', { hasText: 'I have an invite code' })
        .waitFor();
      assert.equal(await p.page.getByPlaceholder('Code from your invite').count(), 0);
    } finally {
      await p.close();
    }
  });

  test('drawing key: a change of note alone does not redraw "pending"; a keyed change does', async () => {
    const p = await browser.open({ view: view({ phase: 'pending', note: 'First note.' }) });
    try {
      await p.shows('First note.');
      await p.mark();
      await p.setView({ note: 'Second note.', short: 'ABC123', head: 'Sam', asked: 'Dana' });
      await p.polls(3);
      assert.ok(await p.marked());
      assert.ok(!(await p.text('#card')).includes('Second note.'));
      await p.setView({ message: 'Waiting for approval from Dana to register this PC.' });
      await p.shows('Second note.');
      assert.ok(!(await p.marked()));
      assert.ok((await p.text('#card')).includes('Tell Dana this code'));
    } finally {
      await p.close();
    }
  });

  test('drawing key: every keyed field redraws on its own', async () => {
    const keyed = {
      phase: 'declined',
      message: 'm',
      code: 'c',
      typed: 't',
      person: 'p',
      mode: 'auto',
      update: '9.9.9',
      gate_reason: 'left',
      gate_busy: true,
      gate_failed: true,
      gate_wait: true,
      gate_note: 'n',
      gate_ask_note: 'a',
      gate_known: true,
      can_start_monitor: true,
      monitor_msg: 'x',
      monitor_off: true,
      modules: ['Sync'],
    };
    const p = await browser.open({ view: view({ phase: 'pending' }) });
    try {
      await p.shows('Waiting for approval');
      const redrawn = (why) =>
        p.page
          .waitForFunction(() => !document.getElementById('card').firstElementChild.__kept, null, {
            timeout: 5000,
          })
          .catch(() => assert.fail(why));
      for (const [key, value] of Object.entries(keyed)) {
        const before = await p.page.evaluate(() => window.__t.view);
        await p.mark();
        await p.setView({ [key]: value });
        await redrawn(`a change of ${key} did not redraw`);
        await p.mark();
        await p.setView({ [key]: before[key] });
        await redrawn(`changing ${key} back did not redraw`);
      }
      // The setup progress is part of the key as well.
      await p.mark();
      await p.setSetup({
        items: [],
        active: false,
        failed: false,
        pct: 5,
        eta_secs: null,
        speed_bps: 1,
      });
      await p.page.waitForFunction(() => !document.getElementById('card').firstElementChild.__kept);
    } finally {
      await p.close();
    }
  });

  test('polls: a failed get_view leaves the screen; a failed get_setup keeps the last progress', async () => {
    const setup = {
      ...SETUP_FAILED,
      items: [{ ...SETUP_FAILED.items[0], state: 'downloading', pct: 30 }],
    };
    const p = await browser.open({ view: view({ phase: 'pending' }), setup });
    try {
      await p.shows('Setting up your PC');
      await p.mark();
      await p.script('rejects', { get_setup: 'gone' });
      await p.setView({ message: 'changed' }); // redraw with the kept progress
      await p.page.waitForFunction(() => !document.getElementById('card').firstElementChild.__kept);
      await p.shows('Downloading 30%');
      await p.mark();
      await p.script('rejects', { get_setup: 'gone', get_view: 'gone' });
      await p.polls(2);
      assert.ok(await p.marked());
      await p.shows('Downloading 30%');
    } finally {
      await p.close();
    }
  });

  test('start monitor: a failure is ignored and the screen is redrawn', async () => {
    const p = await browser.open({
      view: view({ phase: 'monitor_down', can_start_monitor: true }),
    });
    try {
      await p.script('rejects', { start_monitor: 'Monitor is not installed' });
      await p.shows('Monitor is not running');
      await p.mark();
      await perform(p, [['click', 'Start Monitor']]);
      await p.page.waitForFunction(() => !document.getElementById('card').firstElementChild.__kept);
      assert.deepEqual(p.errors, []);
      // Not busy: another action goes out.
      await perform(p, [['click', 'Ask to be let in']]);
      await p.page.waitForFunction(() => window.__t.calls.some((c) => c.cmd === 'ask_let_in'));
    } finally {
      await p.close();
    }
  });

  test('load failure: with any err value the page never asks for the view', async () => {
    const pages = await Promise.all(
      ['', 'load', '%3Cb%3E', 'x&y=1'].map((v) => browser.open({ query: `?err=${v}` })),
    );
    try {
      await new Promise((r) => setTimeout(r, 2500));
      for (const p of pages) {
        assert.deepEqual(await p.calls(), []);
        const body = await p.text('body');
        assert.ok(body.includes('ORVANTIS Team could not open'));
        assert.ok(
          body.includes(
            'The page did not load. Check your internet connection and try ' +
              'again. If it keeps happening, tell IT.',
          ),
        );
        assert.deepEqual(await p.actionElements(), ['open:Try again*']);
        assert.equal(await p.page.locator('#card img.logo').count(), 1);
        assert.equal(await p.text('#footer'), '');
        assert.equal(await p.text('#steps'), '');
        assert.ok(!body.includes('<b>') && !body.includes('x&y'));
      }
    } finally {
      await Promise.all(pages.map((p) => p.close()));
    }
  });
});
