// The company-setup page through the scripted command hook: every screen of the view, drawn
// once per change; the buttons and their commands; texts from the core shown as text.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Browser } = require('../harness');

const PAGE = 'company-setup.html';
const VIEWPORT = { width: 760, height: 640 };

function cview(patch) {
  return {
    phase: 'idle',
    steps: [],
    next: [],
    guided: [],
    error: '',
    pc: 'Janes-MacBook-Pro',
    needs_it: false,
    ...patch,
  };
}

const step = (text, state = 'todo', note = '') => ({ id: 'x', text, state, note });
const RENAME = 'Name this PC MAC-042';
const LOOK = 'Show the company wallpaper and lock-screen message';
const CHROME = "Install Work Chrome (Google's own installer) and connect it to the company";
const PLAN = [step(RENAME), step(LOOK), step(CHROME)];
const PERMISSION = 'Could not ask for permission: osascript: No such file or directory';

let browser;
before(async () => {
  browser = await new Browser().start();
});
after(async () => {
  await browser.stop();
});

async function open(opts) {
  return browser.open({ page: PAGE, viewport: VIEWPORT, platform: 'MacIntel', ...opts });
}

// What the card shows, in a form a table can hold.
function card(p) {
  return p.page.evaluate(() => {
    const t = (e) => (e ? e.innerText.replace(/\s+/g, ' ').trim() : null);
    const all = (s) => [...document.querySelectorAll(s)];
    return {
      heading: t(document.querySelector('#card h1')),
      lead: t(document.querySelector('#card .lead')),
      fine: t(document.querySelector('#card .fine')),
      it: t(document.querySelector('#card .it-note')),
      itBold: t(document.querySelector('#card .it-note strong')),
      error: t(document.querySelector('#card [role="alert"]')),
      sub: all('#card h2').map(t),
      steps: all('[data-list="steps"] > li').map(
        (li) =>
          `${li.querySelector('.mark').className.replace('mark', '').trim() || 'empty'}` +
          `|${li.querySelector('.mark').textContent}|${t(li.querySelector('.row-text'))}` +
          `|${t(li.querySelector('.row-note')) || ''}`,
      ),
      next: all('[data-list="next"] > li').map(
        (li) => `${li.querySelector('.mark').className}|${t(li)}`,
      ),
      guided: all('[data-list="guided"] > li').map(
        (li) => `${t(li.querySelector('.row-text'))}|${li.querySelector('button').dataset.id}`,
      ),
      spinner: !!document.querySelector('#card .spinner[aria-label="Loading"]'),
    };
  });
}

const NONE = {
  lead: null,
  fine: null,
  it: null,
  itBold: null,
  error: null,
  sub: [],
  steps: [],
  next: [],
  guided: [],
  spinner: false,
};
const SPINNER = { ...NONE, heading: null, spinner: true };
const FINE_MAC =
  'Your Mac will ask for permission once for all of it. Your own files and apps are not touched.';
const FINE_PC =
  'Windows will ask for permission once for all of it. Your own files and apps are not touched.';

const CASES = [
  {
    name: 'offer-mac',
    view: cview({ phase: 'offer', steps: PLAN }),
    want: {
      ...NONE,
      heading: 'Set up this company Mac',
      lead: 'ORVANTIS needs to make a few changes on this Mac. This is exactly what will happen:',
      fine: FINE_MAC,
      steps: [`empty||${RENAME}|`, `empty||${LOOK}|`, `empty||${CHROME}|`],
    },
    actions: ['run:Set up this Mac*', 'later:Not now'],
  },
  {
    name: 'offer-pc-needs-it-error-next',
    platform: 'PC',
    view: cview({
      phase: 'offer',
      steps: [step(RENAME)],
      next: ['Sign in to Work Chrome', 'Pick a wallpaper'],
      needs_it: true,
      error: PERMISSION,
    }),
    want: {
      ...NONE,
      heading: 'Set up this company PC',
      lead: 'ORVANTIS needs to make a few changes on this PC. This is exactly what will happen:',
      fine: FINE_PC,
      it: 'Ask IT to approve this once. An administrator will type their password in the next window.',
      itBold: 'Ask IT to approve this once.',
      error: PERMISSION,
      sub: ['Next, with you'],
      steps: [`empty||${RENAME}|`],
      next: ['mark|Sign in to Work Chrome', 'mark|Pick a wallpaper'],
    },
    actions: ['run:Set up this PC*', 'later:Not now'],
  },
  {
    name: 'working',
    view: cview({
      phase: 'working',
      steps: [step(RENAME, 'working'), step(LOOK, 'working'), step(CHROME, 'working')],
    }),
    want: {
      ...NONE,
      heading: 'Setting up your Mac…',
      lead: 'Please allow the permission window when it appears. This takes a minute or two.',
      steps: [`mark-working||${RENAME}|`, `mark-working||${LOOK}|`, `mark-working||${CHROME}|`],
    },
    actions: [],
  },
  {
    name: 'allset-done-pc',
    platform: 'PC',
    view: cview({ phase: 'allset', steps: [step(RENAME, 'done'), step(LOOK, 'done')] }),
    want: {
      ...NONE,
      heading: 'All set',
      lead: 'Your PC is ready for work.',
      steps: [`mark-done|✓|${RENAME}|`, `mark-done|✓|${LOOK}|`],
    },
    actions: ['done:Done*'],
  },
  {
    name: 'allset-failed-step',
    view: cview({
      phase: 'allset',
      steps: [
        step(RENAME, 'failed', PERMISSION),
        step(LOOK, 'done'),
        step(CHROME, 'failed', 'Download failed: http 500: busy'),
      ],
    }),
    want: {
      ...NONE,
      heading: 'Almost there',
      lead: 'Some steps did not finish. IT can see this and you can try again later.',
      steps: [
        `mark-failed|!|${RENAME}|${PERMISSION}`,
        `mark-done|✓|${LOOK}|`,
        `mark-failed|!|${CHROME}|Download failed: http 500: busy`,
      ],
    },
    actions: ['done:Done*'],
  },
  {
    name: 'allset-guided',
    view: cview({
      phase: 'allset',
      steps: [step(RENAME, 'done'), step(LOOK, 'skipped')],
      guided: [
        { id: 'wifi', text: 'Join the office Wi-Fi', button: 'Open Wi-Fi settings' },
        { id: 'printers', text: 'Add the office printer', button: 'Open printers' },
      ],
    }),
    want: {
      ...NONE,
      heading: 'All set',
      lead: 'Your Mac is ready for work.',
      sub: ['Next, with you'],
      steps: [`mark-done|✓|${RENAME}|`, `empty||${LOOK}|`],
      guided: ['Join the office Wi-Fi|wifi', 'Add the office printer|printers'],
    },
    actions: ['open:Open Wi-Fi settings', 'open:Open printers', 'done:Done*'],
  },
  // Through the shell's bridge rather than the test hook: the same drawing.
  {
    name: 'offer-bridge',
    bridge: true,
    view: cview({ phase: 'offer', steps: [step(RENAME)] }),
    want: {
      ...NONE,
      heading: 'Set up this company Mac',
      lead: 'ORVANTIS needs to make a few changes on this Mac. This is exactly what will happen:',
      fine: FINE_MAC,
      steps: [`empty||${RENAME}|`],
    },
    actions: ['run:Set up this Mac*', 'later:Not now'],
  },
  { name: 'idle', view: cview({ phase: 'idle', steps: PLAN }), want: SPINNER, actions: [] },
  { name: 'unknown-phase', view: cview({ phase: 'Offer' }), want: SPINNER, actions: [] },
  { name: 'no-view', view: null, want: SPINNER, actions: [] },
  { name: 'not-an-object', view: ['offer'], want: SPINNER, actions: [] },
];

test('views: every phase, needs_it, the error, failed steps and guided items', async () => {
  for (const c of CASES) {
    const p = await open({ view: c.view, platform: c.platform || 'MacIntel', bridge: c.bridge });
    try {
      await p.polls(2);
      assert.deepEqual(await card(p), c.want, c.name);
      assert.deepEqual(await p.actionElements(), c.actions, c.name);
      assert.deepEqual(await p.violations(), [], c.name);
      assert.deepEqual(p.errors, [], c.name);
      assert.deepEqual(p.foreign, [], c.name);
      await p.screenshot(`company-setup-${c.name}`);
    } finally {
      await p.close();
    }
  }
});

test('marks: done filled with the brand colour, failed outlined in red, working spins', async () => {
  const p = await open({
    view: cview({
      phase: 'allset',
      steps: [step('a', 'done'), step('b', 'failed'), step('c', 'working'), step('d', 'todo')],
    }),
  });
  try {
    await p.shows('Almost there');
    const marks = await p.page.evaluate(() =>
      [...document.querySelectorAll('[data-list="steps"] .mark')].map((m) => {
        const s = getComputedStyle(m);
        return [s.backgroundColor, s.borderTopColor, s.borderLeftColor, s.animationName];
      }),
    );
    const brand = await p.page.evaluate(() => {
      const probe = document.createElement('div');
      probe.style.color = 'var(--ko-brand)';
      document.body.append(probe);
      const c = getComputedStyle(probe).color;
      probe.remove();
      return c;
    });
    assert.deepEqual(marks[0].slice(0, 2), [brand, brand]);
    assert.deepEqual(marks[1].slice(1, 3), ['rgb(192, 57, 43)', 'rgb(192, 57, 43)']);
    assert.equal(marks[1][0], 'rgba(0, 0, 0, 0)');
    assert.equal(marks[2][3], 'ko-spin');
    assert.equal(marks[3][0], 'rgba(0, 0, 0, 0)');
    assert.equal(marks[3][3], 'none');
    assert.notEqual(marks[3][1], 'rgb(192, 57, 43)');
  } finally {
    await p.close();
  }
});

test('drawing: identical views are drawn once; a changed view rebuilds the card', async () => {
  const p = await open({ view: cview({ phase: 'offer', steps: [step(RENAME)] }) });
  try {
    await p.shows(RENAME);
    await p.mark();
    await p.polls(3);
    assert.ok(await p.marked(), 'an identical view rebuilt the card');
    // Only a field the page does not show changes: still a new view, so a new drawing.
    await p.setView({ pc: 'MAC-042' });
    await p.page.waitForFunction(
      () => document.getElementById('card').firstElementChild.__kept !== 1,
    );
    await p.setView({ phase: 'working' });
    await p.shows('Setting up your Mac…');
  } finally {
    await p.close();
  }
});

test('set up: two clicks send one run_company_setup; the button stays disabled meanwhile', async () => {
  const p = await open({
    view: cview({ phase: 'offer', steps: [step(RENAME)] }),
    hold: ['run_company_setup'],
  });
  try {
    await p.shows(RENAME);
    await p.page.evaluate(() => {
      const b = document.querySelector('[data-action="run"]');
      b.click();
      b.click();
    });
    await p.page.locator('[data-action="run"]').click({ force: true });
    await p.polls(2);
    assert.deepEqual(await p.actions(), [{ cmd: 'run_company_setup', args: {} }]);
    assert.deepEqual(await p.actionElements(), ['run:Set up this Mac*!', 'later:Not now']);
    // The answer comes: the page forgets its drawing and rebuilds the card from the core's view.
    await p.setView({ phase: 'working', steps: [step(RENAME, 'working')] });
    await p.page.evaluate(() => window.__t.held.run_company_setup.resolve(null));
    await p.shows('Setting up your Mac…');
    assert.deepEqual(await p.actionElements(), []);
    assert.equal((await p.actions()).length, 1);
  } finally {
    await p.close();
  }
});

// Each action's command and arguments; after it (answered or failed) the page polls at once and
// rebuilds the card even when the view did not change.
const ACTION_CASES = [
  {
    view: cview({ phase: 'offer', steps: [step(RENAME)] }),
    click: '[data-action="later"]',
    want: { cmd: 'company_setup_later', args: {} },
  },
  {
    view: cview({ phase: 'offer', steps: [step(RENAME)] }),
    click: '[data-action="run"]',
    want: { cmd: 'run_company_setup', args: {} },
    reject: true,
  },
  {
    view: cview({ phase: 'allset', steps: [step(RENAME, 'done')] }),
    click: '[data-action="done"]',
    want: { cmd: 'company_setup_done', args: {} },
  },
  {
    view: cview({
      phase: 'allset',
      steps: [step(RENAME, 'done')],
      guided: [
        { id: 'wifi', text: 'Join the Wi-Fi', button: 'Open Wi-Fi' },
        { id: 'display', text: 'Arrange the screens', button: 'Open displays' },
      ],
    }),
    click: '[data-id="display"]',
    want: { cmd: 'open_win_settings', args: { which: 'display' } },
  },
];

test('actions: each sends its command with its arguments, then the card is rebuilt', async () => {
  for (const c of ACTION_CASES) {
    const p = await open({ view: c.view });
    try {
      if (c.reject) await p.script('rejects', { [c.want.cmd]: 'refused' });
      await p.page.waitForSelector(c.click);
      await p.mark();
      await p.page.click(c.click);
      await p.page.waitForFunction(
        () => document.getElementById('card').firstElementChild.__kept !== 1,
      );
      const calls = await p.calls();
      const at = calls.findIndex((x) => x.cmd === c.want.cmd);
      assert.deepEqual(calls[at], c.want, c.want.cmd);
      assert.equal(calls[at + 1].cmd, 'get_company_setup', c.want.cmd);
      assert.deepEqual(await p.actions(), [c.want], c.want.cmd);
      assert.deepEqual(p.errors, [], c.want.cmd);
    } finally {
      await p.close();
    }
  }
});

test('a failing get_company_setup keeps the screen; the next answer draws', async () => {
  const p = await open({ view: cview({ phase: 'offer', steps: [step(RENAME)] }) });
  try {
    await p.shows(RENAME);
    await p.script('rejects', { get_company_setup: 'down' });
    await p.setView({ phase: 'allset', steps: [step(RENAME, 'done')] });
    await p.polls(2);
    assert.ok(await p.page.evaluate(() => document.body.innerText.includes('Set up this Mac')));
    await p.page.evaluate(() => delete window.__t.rejects.get_company_setup);
    await p.shows('All set');
    assert.deepEqual(p.errors, []);
  } finally {
    await p.close();
  }
});

const EVIL =
  '<img src=x onerror="window.__pwned=1"> "quoted" & \'single\' <b>bold</b></script>' +
  '<script>window.__pwned=2</script>';

test('hostile texts: every view text is shown as text and runs nothing', async () => {
  const evilSteps = [step(EVIL, 'failed', EVIL), step(EVIL, EVIL, EVIL)];
  const views = [
    cview({ phase: 'offer', steps: evilSteps, next: [EVIL], needs_it: true, error: EVIL }),
    cview({ phase: 'working', steps: evilSteps }),
    cview({
      phase: 'allset',
      steps: evilSteps,
      guided: [{ id: EVIL, text: EVIL, button: EVIL }],
    }),
    cview({ phase: EVIL, error: EVIL }),
  ];
  for (const v of views) {
    const p = await open({ view: v });
    try {
      await p.polls(2);
      assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
      assert.equal(
        await p.page.locator('img[src="x"], #card b, #card script').count(),
        0,
        v.phase.slice(0, 10),
      );
      assert.ok(!browser.server.requests.includes('x'), 'the injected image was fetched');
      assert.deepEqual(await p.violations(), []);
      assert.deepEqual(p.errors, []);
      const body = await p.page.evaluate(() => document.body.innerText);
      const shown = body.split(EVIL).length - 1;
      const want = { offer: 6, working: 4, allset: 6 }[v.phase] || 0;
      assert.equal(shown, want, v.phase.slice(0, 10));
      if (v.phase === 'allset') {
        await p.page.click('[data-action="open"]');
        await p.page.waitForFunction(() =>
          window.__t.calls.some((c) => c.cmd === 'open_win_settings'),
        );
        assert.deepEqual(await p.actions(), [{ cmd: 'open_win_settings', args: { which: EVIL } }]);
        await p.screenshot('company-setup-hostile');
      }
    } finally {
      await p.close();
    }
  }
});
