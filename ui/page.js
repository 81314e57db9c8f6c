// What the agent's pages share: markup written only with the html`` tag, which HTML-escapes
// every value put into it, so a text from the core can never become markup; the command call
// through the test hook or the shell's bridge; and the reading of the core's answers.
'use strict';

(function () {
  // ---- Markup ------------------------------------------------------------------------------

  function esc(value) {
    return String(value)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;')
      .replace(/'/g, '&#39;');
  }

  // Markup made by html``; anything else put into html`` is text and gets escaped.
  class Markup {
    constructor(text) {
      this.text = text;
    }
    toString() {
      return this.text;
    }
  }

  function piece(value) {
    if (value instanceof Markup) return value.text;
    if (Array.isArray(value)) return value.map(piece).join('');
    // false, null and undefined put nothing, so that `${cond && html`…`}` reads naturally.
    if (value === false || value === null || value === undefined) return '';
    return esc(value);
  }

  function html(strings, ...values) {
    let out = strings[0];
    for (let i = 0; i < values.length; i++) out += piece(values[i]) + strings[i + 1];
    return new Markup(out);
  }

  // ---- Commands ----------------------------------------------------------------------------

  // Sends one command: through the test hook __KOR_MOCK when it is a function, else through the
  // shell's bridge. Always a promise; a throwing bridge becomes a rejected call.
  function call(cmd, args) {
    try {
      const mock = window.__KOR_MOCK;
      const bridge = typeof mock === 'function' ? mock : window.__KOR_INVOKE;
      if (typeof bridge !== 'function') return Promise.reject(new Error('no command bridge'));
      return Promise.resolve(bridge(cmd, args || {}));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  // The "get" commands answer an object; a bridge that hands over the JSON text is accepted too.
  function objectAnswer(answer) {
    let v = answer;
    if (typeof v === 'string') {
      try {
        v = JSON.parse(v);
      } catch (e) {
        return null;
      }
    }
    return v && typeof v === 'object' && !Array.isArray(v) ? v : null;
  }

  // ---- Values ------------------------------------------------------------------------------

  function text(v) {
    if (typeof v === 'string') return v;
    if (v === null || v === undefined) return '';
    return String(v);
  }
  window.korPage = Object.freeze({ html, call, objectAnswer, text });
})();
