// The check-in page. It keeps nothing of its own beyond what is on screen: once a second it asks
// the core for the setup progress and the sign-in view and draws them; clicks become commands.
// Markup is written only with the html`` tag, which HTML-escapes every value put into it, so a
// text from the core can never become markup.
'use strict';

(function () {
  const STEP_NAMES = ['Welcome', 'Sign in', 'Approval', 'Ready'];
  const STEP_OF_PHASE = { not_enrolled: 1, pair: 2, pending: 3, linked: 3, declined: 3 };
  const SETUP_PHASES = ['pending', 'signed_in', 'qr', 'signed_out', 'monitor_down'];
  const POLL_MS = 1000;
  const NOT_MONITORED = 'Not monitored. Nothing is recorded on this PC.';

  const $banners = document.getElementById('banners');
  const $steps = document.getElementById('steps');
  const $card = document.getElementById('card');
  const $footer = document.getElementById('footer');

  const page = {
    setup: null, // the last setup progress received
    lastKey: null, // key of the last drawing; null forces the next one
    codeOpen: false,
    pinOpen: false,
    focusInput: false,
    busy: false, // one of the answer-bearing actions is running
    polling: false,
    pollAgain: false,
  };

  const { html, call, objectAnswer, text } = window.korPage;

  // ---- Values ------------------------------------------------------------------------------

  function percent(v) {
    const n = Number(v);
    if (!Number.isFinite(n)) return 0;
    return Math.max(0, Math.min(100, Math.round(n)));
  }

  const VIEW_TEXTS = [
    'phase',
    'message',
    'code',
    'typed',
    'qr_svg',
    'pair_number',
    'short',
    'asked',
    'head',
    'note',
    'person',
    'mode',
    'version',
    'update',
    'monitor_who',
    'monitor_msg',
    'gate_reason',
    'gate_note',
    'gate_ask_note',
  ];
  const VIEW_FLAGS = [
    'monitor',
    'monitor_off',
    'can_start_monitor',
    'gate_busy',
    'gate_failed',
    'gate_wait',
    'gate_known',
  ];

  function readView(raw) {
    const v = {};
    for (const k of VIEW_TEXTS) v[k] = text(raw[k]);
    for (const k of VIEW_FLAGS) v[k] = raw[k] === true;
    v.modules = Array.isArray(raw.modules) ? raw.modules.map(text) : [];
    return v;
  }

  // What decides whether the screen must be rebuilt. Fields outside it never redraw on their own,
  // so text typed into a box survives the polls.
  function drawingKey(v) {
    return JSON.stringify([
      v.phase,
      v.message,
      v.code,
      v.typed,
      v.person,
      v.mode,
      v.update,
      page.codeOpen,
      page.setup,
      v.gate_reason,
      v.gate_busy,
      v.gate_failed,
      v.gate_wait,
      v.gate_note,
      v.gate_ask_note,
      v.gate_known,
      v.can_start_monitor,
      v.monitor_msg,
      v.monitor_off,
      v.modules,
    ]);
  }

  function platformName() {
    const uaData = navigator.userAgentData;
    return navigator.platform || (uaData && uaData.platform) || '';
  }

  // ---- Polling -----------------------------------------------------------------------------

  // One poll: the setup progress (a failure keeps the previous one), then the view. Polls never
  // overlap; one asked for while another runs follows it at once.
  async function poll() {
    if (page.polling) {
      page.pollAgain = true;
      return;
    }
    page.polling = true;
    try {
      do {
        page.pollAgain = false;
        try {
          const setup = objectAnswer(await call('get_setup', {}));
          if (setup) page.setup = setup;
        } catch (e) {
          // keep the previous progress
        }
        let view = null;
        try {
          view = objectAnswer(await call('get_view', {}));
        } catch (e) {
          view = null; // the screen stays as it is until the next poll
        }
        if (view) draw(readView(view));
      } while (page.pollAgain);
    } finally {
      page.polling = false;
    }
  }

  // Forces the next drawing and polls at once.
  function redraw() {
    page.lastKey = null;
    poll();
  }

  // ---- Drawing -----------------------------------------------------------------------------

  function draw(v) {
    const key = drawingKey(v);
    if (key === page.lastKey) return;
    page.lastKey = key;
    const setupShown = showsSetup(v);
    $banners.innerHTML = String(banners(v));
    $steps.innerHTML = setupShown ? '' : String(stepIndicator(v.phase));
    const fields = saveFields();
    $card.innerHTML = String(setupShown ? setupScreen(page.setup) : phaseScreen(v));
    restoreFields(fields);
    $footer.textContent = 'ORVANTIS Team ' + v.version;
    if (page.focusInput) {
      const input = $card.querySelector('[data-box="code"] input') || $card.querySelector('input');
      if (input) {
        input.focus();
        page.focusInput = false;
      }
    }
  }

  // A redraw replaces the card's markup (while the background setup runs, its progress changes
  // every second). What the person typed, the caret and the message lines are carried over to
  // the same box of the new markup, so a redraw never eats typing or an answer.
  function fieldKey(el) {
    if (el instanceof HTMLInputElement) return 'input:' + el.placeholder;
    const box = el.closest('.box');
    const input = box && box.querySelector('input');
    if (input) return 'line:' + input.placeholder;
    const line = el.getAttribute('data-line');
    return line ? 'line:' + line : null;
  }

  function saveFields() {
    const saved = new Map();
    for (const el of $card.querySelectorAll('input, .msg')) {
      const key = fieldKey(el);
      if (!key) continue;
      if (el instanceof HTMLInputElement) {
        const focused = el === document.activeElement;
        saved.set(key, {
          value: el.value,
          focused,
          start: el.selectionStart,
          end: el.selectionEnd,
        });
      } else {
        saved.set(key, { text: el.textContent });
      }
    }
    return saved;
  }

  function restoreFields(saved) {
    if (!saved.size) return;
    for (const el of $card.querySelectorAll('input, .msg')) {
      const kept = saved.get(fieldKey(el));
      if (!kept) continue;
      if (!(el instanceof HTMLInputElement)) {
        el.textContent = kept.text;
        continue;
      }
      el.value = kept.value;
      if (kept.focused) {
        el.focus();
        try {
          el.setSelectionRange(kept.start, kept.end);
        } catch (e) {
          // not every input type has a caret to restore
        }
      }
    }
  }

  function showsSetup(v) {
    return !!page.setup && page.setup.active === true && SETUP_PHASES.includes(v.phase);
  }

  function banner(kind, body, action) {
    return html`<div class="banner banner-${kind}">
      <span class="banner-text">${body}</span>${action}
    </div>`;
  }

  function banners(v) {
    const setup = page.setup;
    const notMonitored = v.monitor_off && banner('info', NOT_MONITORED);
    if (setup && setup.active === true && (v.phase === 'not_enrolled' || v.phase === 'pair')) {
      return banner('brand', `Getting things ready in the background · ${percent(setup.pct)}%`);
    }
    if (v.update) {
      return html`${banner(
        'brand',
        `Version ${v.update} is ready. It installs by itself when no browser profile is open.`,
        button('update', 'Update and restart', 'secondary small'),
      )}${notMonitored}`;
    }
    if (v.phase === 'offline' && /no connection/i.test(v.message)) {
      return html`${banner('warning', 'You are offline. Trying again…')}${notMonitored}`;
    }
    return html`${notMonitored}`;
  }

  function stepIndicator(phase) {
    const step = STEP_OF_PHASE[phase];
    if (!step) return '';
    const name = STEP_NAMES[step - 1];
    const bars = STEP_NAMES.map((_, i) => {
      const state = i + 1 < step ? ' done' : i + 1 === step ? ' active' : '';
      return html`<span class="step-bar${state}"></span>`;
    });
    return html`<div class="steps" role="img" aria-label="Step ${step} of 4: ${name}">
      <div class="step-bars">${bars}</div>
      <div class="step-name">${name}</div>
    </div>`;
  }

  // ---- Building blocks ---------------------------------------------------------------------

  function button(action, label, kind, disabled) {
    const cls = `btn ${kind || 'secondary'}`;
    return html`<button
      type="button"
      class="${cls}"
      data-action="${action}"
      ${disabled && html`disabled`}
    >
      ${label}
    </button>`;
  }

  function link(action, label) {
    return html`<button type="button" class="link" data-action="${action}">${label}</button>`;
  }

  const LOGO = html`<img class="logo" src="logo.png" alt="" width="80" height="80" />`;

  function spinner(label) {
    return html`<div class="spinner" role="status" aria-label="${label}"></div>`;
  }

  function clock(danger) {
    return html`<div class="clock${danger && ' clock-danger'}" aria-hidden="true">
      <svg viewBox="0 0 48 48" width="48" height="48">
        <circle cx="24" cy="24" r="19" fill="none" stroke="currentColor" stroke-width="3.5" />
        <path
          d="M24 13v11l7 5"
          fill="none"
          stroke="currentColor"
          stroke-width="3.5"
          stroke-linecap="round"
          stroke-linejoin="round"
        />
      </svg>
    </div>`;
  }

  // The QR code is an image of the SVG text, never markup of the page, so nothing in the SVG can
  // run or change the page. Everything but unreserved characters is percent-encoded.
  function svgDataUrl(svg) {
    const encoded = encodeURIComponent(svg).replace(
      /[!'()*]/g,
      (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase(),
    );
    return 'data:image/svg+xml;charset=utf-8,' + encoded;
  }

  function qrPanel(svg, alt) {
    return html`<div class="qr">
      ${svg ? html`<img class="qr-img" src="${svgDataUrl(svg)}" alt="${alt}" />` : spinner('Loading')}
    </div>`;
  }

  function codeBox(action, placeholder, label) {
    return html`<div class="box" data-box="code">
      <input
        class="input"
        type="text"
        maxlength="64"
        autocomplete="off"
        autocapitalize="off"
        spellcheck="false"
        placeholder="${placeholder}"
        aria-label="${placeholder}"
      />${button(action, label, 'primary full')}
      <p class="msg" role="alert"></p>
    </div>`;
  }

  function inviteBox(linkLabel) {
    return page.codeOpen
      ? codeBox('enroll', 'Code from your invite', 'Set up with code')
      : link('showcode', linkLabel);
  }

  function recoveryBox() {
    return page.codeOpen
      ? codeBox('recover', 'Recovery code from HR', 'Check in with code')
      : link('showcode', 'No phone? Use a code from HR');
  }

  function pinBox() {
    if (!page.pinOpen) return link('showpin', 'Use PIN instead');
    return html`<div class="box" data-box="pin">
      <input
        class="input"
        type="password"
        inputmode="numeric"
        maxlength="6"
        autocomplete="off"
        placeholder="ORVANTIS PIN (6 digits)"
        aria-label="ORVANTIS PIN (6 digits)"
      />${button('pin', 'Sign in with ORVANTIS PIN', 'primary full')}
      <p class="hint">Works only on the office network.</p>
      <p class="msg" role="alert"></p>
    </div>`;
  }

  function centered(body) {
    return html`<div class="screen screen-center">${body}</div>`;
  }

  function split(qr, body) {
    return html`<div class="screen screen-split">
      ${qr}
      <div class="side">${body}</div>
    </div>`;
  }

  // ---- Setup screen ------------------------------------------------------------------------

  function timeLeft(eta) {
    if (typeof eta !== 'number' || !Number.isFinite(eta)) return 'Estimating the time left…';
    if (eta < 60) return 'Less than a minute left';
    return `About ${Math.ceil(eta / 60)} min left`;
  }

  function bar(pct, label) {
    const p = percent(pct);
    return html`<div
      class="bar"
      role="progressbar"
      ${label && html`aria-label="${label}"`}
      aria-valuemin="0"
      aria-valuemax="100"
      aria-valuenow="${p}"
    >
      <span class="bar-fill" style="width:${p}%"></span>
    </div>`;
  }

  const ITEM_STATES = ['waiting', 'downloading', 'installing', 'done', 'failed'];

  function stateText(state, id, pct) {
    switch (state) {
      case 'waiting':
        return 'Waiting';
      case 'downloading':
        return `Downloading ${percent(pct)}%`;
      case 'installing':
        return id === 'chrome' ? 'Installing. You may be asked to allow it.' : 'Installing…';
      case 'done':
        return 'Done';
      case 'failed':
        return 'Could not finish';
      default:
        return state;
    }
  }

  function itemRow(raw) {
    const item = raw && typeof raw === 'object' ? raw : {};
    const state = text(item.state);
    const reason = text(item.reason);
    const error = text(item.error);
    const failed = state === 'failed';
    return html`<li class="item item-${ITEM_STATES.includes(state) ? state : 'other'}">
      <span class="dot" aria-hidden="true"></span>
      <div class="item-body">
        <div class="item-head">
          <span class="item-label">${text(item.label)}</span>
          <span class="item-state">${stateText(state, text(item.id), item.pct)}</span>
        </div>
        ${reason && html`<div class="item-reason">${reason}</div>`}
        ${state === 'downloading' && bar(item.pct)} ${state === 'installing' && bar(100)}
        ${failed && html`<div class="item-retry">${link('retrysetup', 'Retry')}</div>`}
        ${failed && error && html`<div class="item-error">${error}</div>`}
      </div>
    </li>`;
  }

  function setupScreen(setup) {
    const platform = platformName();
    const computer = /mac/i.test(platform) ? 'Mac' : 'PC';
    const where = /win/i.test(platform) ? 'system tray' : 'menu bar';
    const p = percent(setup.pct);
    const items = Array.isArray(setup.items) ? setup.items : [];
    return html`<div class="screen screen-setup">
      <h1>Setting up your ${computer}</h1>
      <p class="lead">
        This takes a few minutes. You can close this window: setup carries on in the background and
        shows its progress in the ${where}.
      </p>
      <div class="total">
        ${bar(p, 'Total progress')}
        <div class="total-line">
          <b>${p}%</b><span class="eta">${timeLeft(setup.eta_secs)}</span>
        </div>
      </div>
      <ul class="items">
        ${items.map(itemRow)}
      </ul>
    </div>`;
  }

  // ---- Phase screens -----------------------------------------------------------------------

  function firstWord(s) {
    return s.trim().split(/\s+/)[0] || '';
  }

  // The person asked to approve, without the role in parentheses that may follow the name.
  function approver(v) {
    const cut = v.asked.indexOf(' (');
    const asked = cut >= 0 ? v.asked.slice(0, cut) : v.asked;
    return asked || v.head || 'your head';
  }

  function fact(bold, rest) {
    return html`<li><b>${bold}</b> ${rest}</li>`;
  }

  function signedInFacts(v) {
    const facts = [
      fact('Modules on this PC:', `${v.modules.length ? v.modules.join(', ') : 'none'}.`),
      fact('Team is open in this window.', 'Your other work apps are on your Team home page.'),
    ];
    if (v.monitor) {
      facts.push(
        fact(
          'Monitor is on.',
          'It records active time, apps used and screenshots during your shift. ' +
            (v.monitor_who || 'Ask your head or HR who can see it.'),
        ),
      );
    } else if (v.monitor_off) {
      facts.push(fact('Not monitored.', 'Nothing is recorded on this PC.'));
    } else if (v.monitor_msg) {
      facts.push(fact('Monitor is off.', v.monitor_msg));
    }
    if (v.mode === 'auto') {
      facts.push(
        fact(
          'Attendance is automatic.',
          'Your first activity today is your check-in. Your last activity, a lock or a ' +
            'shutdown is your check-out.',
        ),
      );
    } else if (v.mode !== 'none') {
      facts.push(
        fact('Checked in.', 'Check out when you finish. It signs you out of every app on this PC.'),
      );
    }
    return facts;
  }

  const SCREENS = {
    not_enrolled(v) {
      return centered(
        html`${LOGO}
          <h1>Welcome to ORVANTIS Team</h1>
          <p class="lead">Your work in one place. Set up this PC once and you are ready.</p>
          ${v.message && html`<div class="errbox" role="alert">${v.message}</div>`}
          <div class="actions">${button('pair', 'Sign in on this PC', 'primary')}</div>
          ${inviteBox('I have an invite code')}`,
      );
    },

    pair(v) {
      const n = v.pair_number;
      return split(
        qrPanel(v.qr_svg, 'Pairing code for your phone'),
        html`<h1>Sign in with your phone</h1>
          <p class="lead">
            Open ORVANTIS Team on your phone, where you are already signed in, and scan this code.
          </p>
          ${v.code && html`<div class="code">${v.code}</div>`}
          <p class="muted">No camera? Type this code on the phone instead.</p>
          ${
            n &&
            html`<div class="match">
              <div class="bignum" role="group" aria-label="Number to match">${n}</div>
              <p class="muted">Your phone will show ${n}. Check they match.</p>
            </div>`
          }
          ${inviteBox('Use a code from email or WhatsApp')}
          <div class="links">${link('cancelpair', 'Back')}</div>`,
      );
    },

    pending(v) {
      return centered(
        html`${clock(false)}
          <h1>Waiting for approval</h1>
          <p class="lead">${v.message || 'Waiting for your Head or HR to approve this PC.'}</p>
          ${
            v.short &&
            html`<div class="code code-big" role="group" aria-label="This PC's code">
                ${v.short}
              </div>
              <p>Tell ${approver(v)} this code so they approve the right PC.</p>`
          }
          <p class="muted">
            ${v.note || 'You can close this window. It signs in by itself once approved.'}
          </p>`,
      );
    },

    linked(v) {
      return centered(
        html`${spinner('Signing in')}
          <h1>${v.message.startsWith('Approved') ? 'Approved' : 'PC linked'}</h1>
          ${v.message && html`<p class="lead">${v.message}</p>`}`,
      );
    },

    declined(v) {
      return centered(
        html`${clock(true)}
          <h1>PC not approved</h1>
          ${v.message && html`<p class="lead">${v.message}</p>`}
          ${v.note && html`<p class="muted">${v.note}</p>`}
          <div class="actions">${button('again', 'Start again', 'primary')}</div>`,
      );
    },

    signed_in(v) {
      const name = firstWord(v.person);
      // The avatar's letter when the person has no name: the mark's "O".
      const letter = name ? Array.from(name)[0].toUpperCase() : 'O';
      const qr = v.mode === 'qr';
      return centered(
        html`<div class="avatar" aria-hidden="true">${letter}</div>
          <h1>You are all set${name && `, ${name}`}</h1>
          <span class="pill pill-success">Signed in on this PC</span>
          <ul class="facts">
            ${signedInFacts(v)}
          </ul>
          <div class="actions">
            ${button('open', 'Open Team', 'primary')}
            ${button('out', qr ? 'Check out' : 'Sign out', 'secondary')}
          </div>
          ${qr && html`<div class="links">${link('switch', 'Switch user')}</div>`}
          <p class="msg" role="alert" data-line="out"></p>`,
      );
    },

    signed_out(v) {
      return centered(
        html`${LOGO}
          <h1>You are signed out</h1>
          <p class="lead">
            Your apps on this PC are closed. This PC stays approved. Sign in on this PC to continue
            where you stopped.
          </p>
          ${v.monitor && html`<p class="muted">Monitoring is on for this PC.</p>`}
          <div class="actions">${button('signin', 'Sign in on this PC', 'primary')}</div>`,
      );
    },

    qr(v) {
      return split(
        qrPanel(v.qr_svg, 'Check-in code'),
        html`<h1>Check in</h1>
          <p class="lead">Open ORVANTIS Team on your phone and scan this code.</p>
          ${v.note && html`<p class="muted">${v.note}</p>`}
          ${
            v.typed
              ? html`<p>Can't scan? Type this code in the Team app.</p>
                  <div class="code code-big">${v.typed}</div>`
              : v.code && html`<div class="code">${v.code}</div>`
          }
          <p class="muted">The code changes every minute and a half.</p>
          <div class="boxes">${pinBox()}${recoveryBox()}</div>`,
      );
    },

    blocked(v) {
      return centered(
        html`<h1>Cannot sign in here</h1>
          ${v.message && html`<span class="pill pill-danger">${v.message}</span>`}
          <p class="lead">
            If you are at work, ask your head for help. Working from home needs a pass for today
            from your head.
          </p>
          ${recoveryBox()}`,
      );
    },

    monitor_down(v) {
      if (v.gate_wait) {
        return centered(
          html`${LOGO}
            <h1>Monitor is on</h1>
            <p class="lead">Monitor is on. Signing in…</p>
            <div class="actions">${button('askletin', 'Ask to be let in', 'secondary')}</div>`,
        );
      }
      const reason = v.gate_reason || 'no_heartbeat';
      const signOut = reason === 'other_network' || reason === 'left';
      const permission = reason === 'permission';
      const title = permission
        ? 'Monitor needs a permission'
        : signOut
          ? 'You are signed out'
          : 'Monitor is not running';
      const startLabel = v.gate_busy
        ? permission
          ? 'Restarting Monitor…'
          : 'Starting Monitor…'
        : permission
          ? 'Restart Monitor'
          : 'Start Monitor';
      const askPrimary = !(v.can_start_monitor && !v.gate_failed);
      return centered(
        html`${LOGO}
          <h1>${title}</h1>
          ${v.message && html`<p class="lead">${v.message}</p>`}
          ${v.monitor_msg && html`<p class="small">${v.monitor_msg}</p>`}
          <div class="actions">
            ${v.can_start_monitor && button('startmonitor', startLabel, 'primary', v.gate_busy)}
            ${
              !signOut &&
              button('askletin', 'Ask to be let in', askPrimary ? 'primary' : 'secondary')
            }
            ${
              (signOut || !v.gate_known) &&
              button('signin', 'Try again', signOut ? 'primary' : 'secondary')
            }
          </div>
          ${
            (v.gate_failed || v.gate_note || v.gate_ask_note) &&
            html`<div class="notes">
              ${
                v.gate_failed &&
                html`<p class="note">
                  Monitor did not start on this PC. You can ask your head or the Owner to let you
                  in.
                </p>`
              }
              ${v.gate_note && html`<p class="note">${v.gate_note}</p>`}
              ${v.gate_ask_note && html`<p class="note" role="status">${v.gate_ask_note}</p>`}
            </div>`
          }`,
      );
    },

    offline(v) {
      const title = /no connection/i.test(v.message) ? 'Reconnecting…' : v.message || 'Connecting…';
      return centered(
        html`${spinner('Connecting')}
          <h1>${title}</h1>
          <p class="muted">This window updates by itself.</p>
          ${v.mode === 'qr' && v.phase === 'offline' && recoveryBox()}`,
      );
    },
  };

  function phaseScreen(v) {
    const own = Object.prototype.hasOwnProperty.call(SCREENS, v.phase);
    return (own ? SCREENS[v.phase] : SCREENS.offline)(v);
  }

  // ---- Load-failure screen -----------------------------------------------------------------

  function drawLoadFailure() {
    $steps.innerHTML = '';
    $card.innerHTML = String(
      centered(
        html`${LOGO}
          <h1>ORVANTIS Team could not open</h1>
          <p class="lead">
            The page did not load. Check your internet connection and try again. If it keeps
            happening, tell IT.
          </p>
          <div class="actions">${button('open', 'Try again', 'primary')}</div>`,
      ),
    );
    $footer.textContent = '';
  }

  // ---- Actions -----------------------------------------------------------------------------

  function quietly(cmd) {
    return call(cmd, {}).then(
      () => undefined,
      () => undefined,
    );
  }

  // The message line of the box whose button carries this action, looked up again after an
  // answer arrives because a redraw may have replaced the box meanwhile.
  function lineOf(action) {
    const el = $card.querySelector(`[data-action="${action}"]`);
    const box = el && el.closest('.box');
    return box ? box.querySelector('.msg') : null;
  }

  function setLine(line, value) {
    if (line) line.textContent = value;
  }

  // Runs a sign-in command whose answer is a text for the person. The busy flag is cleared
  // whatever the outcome, a rejected call included.
  async function answered(el, action, cmd, argName, waiting, onAnswer) {
    const box = el.closest('.box');
    const input = box ? box.querySelector('input') : null;
    page.busy = true;
    setLine(lineOf(action), waiting);
    try {
      const answer = text(await call(cmd, { [argName]: input ? input.value : '' }));
      setLine(lineOf(action), answer);
      if (onAnswer) onAnswer(answer);
    } catch (e) {
      setLine(lineOf(action), '');
    } finally {
      page.busy = false;
    }
  }

  // check_out answers "" when done, else the reason it could not check out, which the person
  // must see: it goes into the screen's message line and the screen stays.
  async function checkOut() {
    const line = () => $card.querySelector('[data-line="out"]');
    page.busy = true;
    setLine(line(), '');
    try {
      const answer = text(await call('check_out', {}));
      if (answer) setLine(line(), answer);
      else page.lastKey = null;
    } catch (e) {
      page.lastKey = null;
    } finally {
      page.busy = false;
    }
  }

  const ACTIONS = {
    showpin() {
      page.pinOpen = true;
      redraw();
    },
    showcode() {
      page.codeOpen = true;
      page.focusInput = true;
      redraw();
    },
    again() {
      quietly('start_over').then(redraw);
    },
    pair() {
      quietly('start_pair').then(poll);
    },
    cancelpair() {
      page.codeOpen = false;
      quietly('cancel_pair').then(redraw);
    },
    retrysetup() {
      quietly('retry_setup').then(redraw);
    },
    open() {
      quietly('open_main_cmd');
    },
    startmonitor() {
      quietly('start_monitor').then(redraw);
    },
    askletin() {
      quietly('ask_let_in');
    },
    signin() {
      quietly('sign_in_again').then(redraw);
    },
    update() {
      quietly('install_update');
    },
    switch() {
      page.codeOpen = false;
      quietly('switch_user');
    },
    recover(el) {
      return answered(el, 'recover', 'recover', 'code', 'Checking…');
    },
    pin(el) {
      return answered(el, 'pin', 'pin_signin', 'pin', 'Checking…', (answer) => {
        if (answer === '') {
          page.pinOpen = false;
          redraw();
        }
      });
    },
    enroll(el) {
      return answered(el, 'enroll', 'enroll_code', 'code', 'Setting up…');
    },
    out() {
      return checkOut();
    },
  };

  function run(el) {
    if (page.busy) return;
    const action = el.getAttribute('data-action');
    if (Object.prototype.hasOwnProperty.call(ACTIONS, action)) ACTIONS[action](el);
  }

  document.addEventListener('click', (e) => {
    const el = e.target instanceof Element ? e.target.closest('[data-action]') : null;
    if (!el || el.disabled) return;
    e.preventDefault();
    run(el);
  });

  // Enter in an input runs the first action element that follows it in its box.
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || e.isComposing) return;
    const input = e.target instanceof HTMLInputElement ? e.target : null;
    if (!input) return;
    let el = input.nextElementSibling;
    while (el && !el.hasAttribute('data-action')) el = el.nextElementSibling;
    if (!el || el.disabled) return;
    e.preventDefault();
    run(el);
  });

  // ---- Start -------------------------------------------------------------------------------

  if (new URLSearchParams(window.location.search).has('err')) {
    drawLoadFailure();
  } else {
    poll();
    window.setInterval(poll, POLL_MS);
  }
})();
