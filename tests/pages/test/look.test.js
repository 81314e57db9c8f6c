// The look, by computed style: the design tokens in light and dark, the font, the card, the
// buttons, the QR panel at the window sizes, and reduced motion.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Browser, view, sampleQrSvg } = require('../harness');

// token: [light, dark]
const TOKENS = {
  '--ko-bg-canvas': ['#F7F8FA', '#0A1224'],
  '--ko-bg-surface': ['#FFFFFF', '#111B33'],
  '--ko-bg-subtle': ['#F1F3F7', '#16223D'],
  '--ko-text': ['#09142C', '#EEF2F8'],
  '--ko-text-muted': ['#4F5D78', '#A3AEC4'],
  '--ko-text-subtle': ['#626E89', '#8F9BB3'],
  '--ko-text-brand': ['#B95300', '#FFA033'],
  '--ko-border': ['#E3E7EE', '#202D4A'],
  '--ko-border-strong': ['#C5CCD9', '#2E3D5F'],
  '--ko-brand': ['#FF7A00', '#FF7A00'],
  '--ko-brand-hover': ['#E86F00', '#FF8F26'],
  '--ko-brand-accent': ['#FFB000', '#FFB000'],
  '--ko-brand-tint': ['#FFF4E6', '#3A1F05'],
  '--ko-text-on-brand': ['#09142C', '#09142C'],
  '--ko-focus-ring': ['#09142C', '#FFB000'],
  '--ko-success': ['#15693A', '#4ADE80'],
  '--ko-success-bg': ['#E6F5EC', '#12301F'],
  '--ko-warning': ['#7A4F00', '#FFC53D'],
  '--ko-warning-bg': ['#FFF3CC', '#3A2B05'],
  '--ko-danger': ['#B42318', '#FF8A80'],
  '--ko-danger-bg': ['#FDECEA', '#3D1512'],
};

const rgb = (hex) => {
  const n = parseInt(hex.slice(1), 16);
  return `rgb(${n >> 16}, ${(n >> 8) & 255}, ${n & 255})`;
};

let browser;
before(async () => {
  browser = await new Browser().start();
});
after(async () => {
  await browser.stop();
});

function readTokens(page) {
  return page.evaluate((names) => {
    const cs = getComputedStyle(document.documentElement);
    return Object.fromEntries(names.map((n) => [n, cs.getPropertyValue(n).trim().toUpperCase()]));
  }, Object.keys(TOKENS));
}

test('tokens: light by default, dark by system preference or mark, light when marked light', async () => {
  // [system preference, data-theme mark, which column applies]
  for (const [scheme, mark, column] of [
    ['light', null, 0],
    ['dark', null, 1],
    ['light', 'dark', 1],
    ['dark', 'light', 0],
    ['dark', 'dark', 1],
  ]) {
    const p = await browser.open({ view: view({ phase: 'not_enrolled' }), colorScheme: scheme });
    try {
      if (mark)
        await p.page.evaluate((m) => {
          document.documentElement.dataset.theme = m;
        }, mark);
      const got = await readTokens(p.page);
      const want = Object.fromEntries(Object.entries(TOKENS).map(([k, v]) => [k, v[column]]));
      assert.deepEqual(got, want, `${scheme} / ${mark}`);
      const bg = await p.page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      assert.equal(bg, rgb(want['--ko-bg-canvas']));
    } finally {
      await p.close();
    }
  }
});

test('dark: the components take the dark colours', async () => {
  const p = await browser.open({
    view: view({ phase: 'not_enrolled', message: 'Bad code.' }),
    colorScheme: 'dark',
  });
  try {
    await p.page.locator('.errbox').waitFor();
    const got = await p.page.evaluate(() => {
      const cs = (s) => getComputedStyle(document.querySelector(s));
      return {
        card: cs('#card').backgroundColor,
        text: cs('h1').color,
        primary: cs('.btn.primary').backgroundColor,
        onBrand: cs('.btn.primary').color,
        errText: cs('.errbox').color,
        errBg: cs('.errbox').backgroundColor,
        link: cs('.link').color,
        scheme: cs('html').colorScheme,
      };
    });
    assert.deepEqual(got, {
      card: rgb('#111B33'),
      text: rgb('#EEF2F8'),
      primary: rgb('#FF7A00'),
      onBrand: rgb('#09142C'),
      errText: rgb('#FF8A80'),
      errBg: rgb('#3D1512'),
      link: rgb('#FFA033'),
      scheme: 'dark',
    });
  } finally {
    await p.close();
  }
});

test('type: Inter from Inter.woff2 (weights 100 to 900) at 14 px', async () => {
  const p = await browser.open({ view: view({ phase: 'not_enrolled' }) });
  try {
    await p.page.locator('h1').waitFor();
    const font = await p.page.evaluate(async () => {
      await document.fonts.ready;
      const faces = [...document.fonts].filter((f) => f.family.replace(/"/g, '') === 'Inter');
      await Promise.all(faces.map((f) => f.load()));
      const body = getComputedStyle(document.body);
      return {
        faces: faces.map((f) => [f.status, f.weight, f.style]),
        fits: document.fonts.check('700 14px Inter') && document.fonts.check('300 14px Inter'),
        family: body.fontFamily,
        size: body.fontSize,
      };
    });
    assert.deepEqual(font.faces, [['loaded', '100 900', 'normal']]);
    assert.ok(font.fits);
    assert.match(font.family, /^"?Inter"?, .*sans-serif$/);
    assert.equal(font.size, '14px');
    assert.ok(browser.server.requests.includes('Inter.woff2'));
  } finally {
    await p.close();
  }
});

test('card, buttons and logo: sizes and shapes', async () => {
  for (const [width, height] of [
    [1100, 720],
    [760, 560],
    [480, 700],
  ]) {
    const p = await browser.open({
      view: view({ phase: 'not_enrolled' }),
      viewport: { width, height },
    });
    try {
      await p.page.locator('.btn.primary').waitFor();
      const got = await p.page.evaluate(() => {
        const box = (s) => document.querySelector(s).getBoundingClientRect();
        const cs = (s) => getComputedStyle(document.querySelector(s));
        return {
          card: box('#card').width,
          radius: cs('#card').borderRadius,
          surface: cs('#card').backgroundColor,
          button: box('.btn.primary').height,
          buttonBg: cs('.btn.primary').backgroundColor,
          logo: [box('.logo').width, box('.logo').height, cs('.logo').borderRadius],
          canvasImage: cs('body').backgroundImage,
        };
      });
      const maxCard = Math.min(900, width - 32);
      assert.ok(
        got.card >= Math.min(460, width - 32) && got.card <= maxCard,
        `${width}: card ${got.card}`,
      );
      assert.equal(got.radius, '24px');
      assert.equal(got.surface, rgb('#FFFFFF'));
      assert.equal(got.button, 44);
      assert.equal(got.buttonBg, rgb('#FF7A00'));
      assert.deepEqual(got.logo, [80, 80, '20px']);
      assert.match(got.canvasImage, /^radial-gradient\(.*rgb\(255, 244, 230\)/);
    } finally {
      await p.close();
    }
  }
  // Long texts never make the card wider than 900 px, nor overflow it.
  const p = await browser.open({
    view: view({ phase: 'offline', message: 'word '.repeat(80) + 'x'.repeat(300) }),
    viewport: { width: 1400, height: 800 },
  });
  try {
    await p.page.locator('#card h1').waitFor();
    const [w, scroll] = await p.page.evaluate(() => {
      const card = document.getElementById('card');
      return [card.getBoundingClientRect().width, card.scrollWidth <= card.clientWidth];
    });
    assert.equal(w, 900);
    assert.ok(scroll);
  } finally {
    await p.close();
  }
});

test('step bars: brand for the current step, accent for the done ones', async () => {
  const p = await browser.open({ view: view({ phase: 'pending' }) });
  try {
    await p.page.locator('.step-bar.active').waitFor();
    const colours = await p.page.evaluate(() =>
      [...document.querySelectorAll('.step-bar')].map((b) => getComputedStyle(b).backgroundColor),
    );
    assert.deepEqual(colours, [rgb('#FFB000'), rgb('#FFB000'), rgb('#FF7A00'), rgb('#E3E7EE')]);
  } finally {
    await p.close();
  }
});

test('QR panel: 280 px above 700 px wide, 236 px at 700 or less, 210 px below 640 px high', async () => {
  for (const [width, height, side] of [
    [1100, 720, 280],
    [701, 720, 280],
    [700, 720, 236],
    [560, 800, 236],
    [1100, 639, 210],
    [600, 600, 210],
    [1100, 640, 280],
  ]) {
    for (const phase of ['pair', 'qr']) {
      const p = await browser.open({
        view: view({ phase, qr_svg: sampleQrSvg() }),
        viewport: { width, height },
      });
      try {
        await p.page.locator('.qr img').waitFor();
        const got = await p.page.evaluate(() => {
          const qr = document.querySelector('.qr');
          const r = qr.getBoundingClientRect();
          return [r.width, r.height, getComputedStyle(qr).backgroundColor];
        });
        assert.deepEqual(got, [side, side, rgb('#FFF4E6')], `${phase} at ${width}x${height}`);
        if (width === 600) await p.screenshot(`${phase}-narrow`);
      } finally {
        await p.close();
      }
    }
  }
});

test('reduced motion: no transition or animation takes time', async () => {
  for (const [motion, want] of [
    ['reduce', ['0s', '0s']],
    ['no-preference', ['1.8s', '0.12s, 0.12s']],
  ]) {
    const p = await browser.open({ view: view({ phase: 'declined' }), reducedMotion: motion });
    try {
      await p.page.locator('#card .clock').waitFor();
      const got = await p.page.evaluate(() => [
        getComputedStyle(document.querySelector('#card .clock')).animationDuration,
        getComputedStyle(document.querySelector('#card .btn')).transitionDuration,
      ]);
      assert.deepEqual(got, want, motion);
    } finally {
      await p.close();
    }
  }
});
