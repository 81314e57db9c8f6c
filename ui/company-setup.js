// The company-setup page. It keeps nothing of its own beyond the last drawing: every 800 ms it
// asks the core for the company-setup view and draws it; clicks become commands. Markup is
// written only with the html`` tag, which HTML-escapes every value put into it, so a text from
// the core (a step, a note carrying the hub's words, an error) can never become markup.
'use strict';

(function () {
  const POLL_MS = 800;

  const $card = document.getElementById('card');

  const page = {
    lastKey: null, // JSON text of the last view drawn; null forces the next drawing
    polling: false,
    pollAgain: false,
  };

  const { html, call, objectAnswer, text } = window.korPage;

  // ---- Values ------------------------------------------------------------------------------

  function objects(v) {
    return Array.isArray(v) ? v.filter((o) => o && typeof o === 'object' && !Array.isArray(o)) : [];
  }

  function readView(raw) {
    if (!raw) return { phase: '' };
    return {
      phase: text(raw.phase),
      steps: objects(raw.steps).map((s) => ({
        text: text(s.text),
        state: text(s.state),
        note: text(s.note),
      })),
      next: Array.isArray(raw.next) ? raw.next.map(text) : [],
      guided: objects(raw.guided).map((g) => ({
        id: text(g.id),
        text: text(g.text),
        button: text(g.button),
      })),
      needs_it: raw.needs_it === true,
      error: text(raw.error),
    };
  }

  function platformName() {
    const uaData = navigator.userAgentData;
    return navigator.platform || (uaData && uaData.platform) || '';
  }

  // "Mac" on a Mac (the platform name contains "mac" in any case), else "PC".
  function computerWord() {
    return /mac/i.test(platformName()) ? 'Mac' : 'PC';
  }

  // ---- Polling -----------------------------------------------------------------------------

  // One poll: the view, drawn. A failed call keeps the screen as it is. Polls never overlap; one
  // asked for while another runs follows it at once.
  async function poll() {
    if (page.polling) {
      page.pollAgain = true;
      return;
    }
    page.polling = true;
    try {
      do {
        page.pollAgain = false;
        let answer;
        try {
          answer = await call('get_company_setup', {});
        } catch (e) {
          continue; // the next poll shows the core's state
        }
        draw(objectAnswer(answer));
      } while (page.pollAgain);
    } finally {
      page.polling = false;
    }
  }

  // Forgets the last drawing and polls at once.
  function redraw() {
    page.lastKey = null;
    poll();
  }

  // ---- Drawing -----------------------------------------------------------------------------

  function draw(raw) {
    const key = JSON.stringify(raw);
    if (key === page.lastKey) return;
    page.lastKey = key;
    $card.innerHTML = String(screen(readView(raw), computerWord()));
  }

  const MARKS = {
    done: html`<span class="mark mark-done" aria-hidden="true">✓</span>`,
    failed: html`<span class="mark mark-failed" aria-hidden="true">!</span>`,
    working: html`<span class="mark mark-working" aria-hidden="true"></span>`,
  };
  const EMPTY_MARK = html`<span class="mark" aria-hidden="true"></span>`;

  function markOf(state) {
    return Object.prototype.hasOwnProperty.call(MARKS, state) ? MARKS[state] : EMPTY_MARK;
  }

  function stepList(steps) {
    return html`<ul class="checklist" data-list="steps">
      ${steps.map(
        (s) =>
          html`<li data-state="${s.state}">
            ${markOf(s.state)}
            <div class="row-body">
              <span class="row-text">${s.text}</span>
              ${s.note && html`<span class="row-note">${s.note}</span>`}
            </div>
          </li>`,
      )}
    </ul>`;
  }

  function nextList(next) {
    return html`<h2>Next, with you</h2>
      <ul class="checklist" data-list="next">
        ${next.map(
          (t) =>
            html`<li>
              ${EMPTY_MARK}
              <div class="row-body"><span class="row-text">${t}</span></div>
            </li>`,
        )}
      </ul>`;
  }

  function guidedList(guided) {
    return html`<h2>Next, with you</h2>
      <ul class="checklist" data-list="guided">
        ${guided.map(
          (g) =>
            html`<li>
              ${EMPTY_MARK}
              <div class="row-body"><span class="row-text">${g.text}</span></div>
              <button type="button" class="btn secondary" data-action="open" data-id="${g.id}">
                ${g.button}
              </button>
            </li>`,
        )}
      </ul>`;
  }

  function button(action, label, kind) {
    return html`<button type="button" class="btn ${kind}" data-action="${action}">
      ${label}
    </button>`;
  }

  function offerScreen(v, word) {
    const asker = word === 'PC' ? 'Windows' : 'Your Mac';
    return html`<section class="cs" data-phase="offer">
      <h1>Set up this company ${word}</h1>
      <p class="lead">
        ORVANTIS needs to make a few changes on this ${word}. This is exactly what will happen:
      </p>
      ${stepList(v.steps)}
      <p class="fine">
        ${asker} will ask for permission <strong>once</strong> for all of it. Your own files and
        apps are not touched.
      </p>
      ${v.next.length > 0 && nextList(v.next)}
      ${v.needs_it &&
      html`<p class="it-note">
        <strong>Ask IT to approve this once.</strong> An administrator will type their password in
        the next window.
      </p>`}
      ${v.error && html`<div class="errbox" role="alert">${v.error}</div>`}
      <div class="actions">
        ${button('run', `Set up this ${word}`, 'primary')} ${button('later', 'Not now', 'secondary')}
      </div>
    </section>`;
  }

  function workingScreen(v, word) {
    return html`<section class="cs" data-phase="working">
      <h1>Setting up your ${word}…</h1>
      <p class="lead">
        Please allow the permission window when it appears. This takes a minute or two.
      </p>
      ${stepList(v.steps)}
    </section>`;
  }

  function allsetScreen(v, word) {
    const failed = v.steps.some((s) => s.state === 'failed');
    return html`<section class="cs" data-phase="allset">
      ${failed
        ? html`<h1>Almost there</h1>
            <p class="lead">
              Some steps did not finish. IT can see this and you can try again later.
            </p>`
        : html`<h1>All set</h1>
            <p class="lead">Your ${word} is ready for work.</p>`}
      ${stepList(v.steps)} ${v.guided.length > 0 && guidedList(v.guided)}
      <div class="actions">${button('done', 'Done', 'primary')}</div>
    </section>`;
  }

  function screen(v, word) {
    if (v.phase === 'offer') return offerScreen(v, word);
    if (v.phase === 'working') return workingScreen(v, word);
    if (v.phase === 'allset') return allsetScreen(v, word);
    return html`<div class="center">
      <div class="spinner" role="status" aria-label="Loading"></div>
    </div>`;
  }

  // ---- Actions -----------------------------------------------------------------------------

  // Each action sends its command; whatever the answer (a failure included), the card is then
  // rebuilt from the core's view.
  const ACTIONS = {
    run(el) {
      el.disabled = true;
      return call('run_company_setup', {});
    },
    later() {
      return call('company_setup_later', {});
    },
    done() {
      return call('company_setup_done', {});
    },
    open(el) {
      return call('open_win_settings', { which: el.getAttribute('data-id') || '' });
    },
  };

  document.addEventListener('click', (e) => {
    const el = e.target instanceof Element ? e.target.closest('[data-action]') : null;
    if (!el || el.disabled) return;
    const action = el.getAttribute('data-action');
    if (!Object.prototype.hasOwnProperty.call(ACTIONS, action)) return;
    e.preventDefault();
    ACTIONS[action](el).then(redraw, redraw);
  });

  // ---- Start -------------------------------------------------------------------------------

  poll();
  window.setInterval(poll, POLL_MS);
})();
