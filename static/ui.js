// Shared helpers of the console pages: element building (text only through
// textContent), number and time formatting, confirmation dialogs, polling that
// stops when the page is left, and the engine state in words.
'use strict';

(() => {
  // el('td', { className: 'num', text: '1.5' }, [children...])
  function el(tag, props, children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(props || {})) {
      if (value === undefined || value === null) continue;
      if (key === 'text') node.textContent = String(value);
      else if (key === 'className') node.className = value;
      else if (key === 'dataset') Object.assign(node.dataset, value);
      else if (key.startsWith('on') && typeof value === 'function') node.addEventListener(key.slice(2), value);
      else if (key in node && typeof value !== 'string') node[key] = value;
      else node.setAttribute(key, value);
    }
    for (const child of [].concat(children || [])) {
      if (child === null || child === undefined || child === false) continue;
      node.append(child instanceof Node ? child : document.createTextNode(String(child)));
    }
    return node;
  }

  function num(value) {
    if (value === null || value === undefined || value === '') return NaN;
    const parsed = typeof value === 'number' ? value : Number(value);
    return Number.isFinite(parsed) ? parsed : NaN;
  }

  // Fixed decimals with thousands separators; '—' for nothing.
  function fmt(value, digits = 2) {
    const parsed = num(value);
    if (Number.isNaN(parsed)) return '—';
    return parsed.toLocaleString('zh-CN', { minimumFractionDigits: digits, maximumFractionDigits: digits });
  }

  // A price with as many decimals as it carries, up to `max`.
  function price(value, max = 8) {
    const parsed = num(value);
    if (Number.isNaN(parsed)) return '—';
    return parsed.toLocaleString('zh-CN', { maximumFractionDigits: max });
  }

  function percent(value, digits = 2) {
    const parsed = num(value);
    if (Number.isNaN(parsed)) return '—';
    return `${(parsed * 100).toFixed(digits)}%`;
  }

  function time(seconds) {
    const parsed = num(seconds);
    if (Number.isNaN(parsed) || parsed <= 0) return '—';
    const d = new Date(parsed * 1000);
    const pad = (n) => String(n).padStart(2, '0');
    return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
  }

  function age(seconds) {
    const parsed = num(seconds);
    if (Number.isNaN(parsed)) return '—';
    if (parsed < 90) return `${Math.max(0, Math.round(parsed))} 秒前`;
    if (parsed < 5400) return `${Math.round(parsed / 60)} 分钟前`;
    return `${(parsed / 3600).toFixed(1)} 小时前`;
  }

  const MODE_LABELS = { demo: '模拟盘', live: '实盘' };
  const modeLabel = (mode) => MODE_LABELS[mode] || '—';

  // The worker as the console sees it: key, words and tone.
  function engineState(engine) {
    const e = engine || {};
    if (e.running) {
      if (e.stop_requested) return { key: 'stopping', label: '停止中', tone: 'warn' };
      if (e.phase === 'starting') return { key: 'starting', label: '启动中', tone: 'warn' };
      if (e.stale) return { key: 'stale', label: '心跳过期', tone: 'bad' };
      return { key: 'running', label: '运行中', tone: 'ok' };
    }
    if (e.launching) return { key: 'starting', label: '启动中', tone: 'warn' };
    if (e.phase === 'failed') return { key: 'failed', label: '启动失败或异常退出', tone: 'bad' };
    if (e.phase === 'stopped') return { key: 'stopped', label: '已停止', tone: 'idle' };
    if (e.phase === 'running' || e.phase === 'starting') return { key: 'exited', label: '已退出（未正常停止）', tone: 'bad' };
    return { key: 'idle', label: '未运行', tone: 'idle' };
  }

  // Runs `task` now and then every `ms` until the returned stop() is called.
  // A slow task is never started twice at once.
  function poll(task, ms) {
    let stopped = false;
    let timer = null;
    const run = async () => {
      if (stopped) return;
      try {
        await task();
      } finally {
        if (!stopped) timer = setTimeout(run, ms);
      }
    };
    run();
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }

  // Overlapping readings (a poll and the reading after an action): `read`
  // wrapped so that only the answer of the reading started last is handed on.
  // An earlier one that arrives later, or fails, resolves to STALE and must be
  // dropped, or it would show the state from before the action.
  const STALE = Symbol('stale');
  function latest(read) {
    let started = 0;
    return async (...args) => {
      const ticket = ++started;
      try {
        const answer = await read(...args);
        return ticket === started ? answer : STALE;
      } catch (err) {
        if (ticket !== started) return STALE;
        throw err;
      }
    };
  }

  // A modal confirmation (one at a time: its field and button carry ids). With
  // `expect`, the operator must type that exact text. Resolves to
  // { ok, text, checked }.
  function confirm({ title, message, expect, confirmLabel = '确认', danger = false, checkbox }) {
    return new Promise((resolve) => {
      const input = expect !== undefined
        ? el('input', { type: 'text', autocomplete: 'off', spellcheck: 'false', 'aria-label': '确认文字', id: 'confirm-text' })
        : null;
      const check = checkbox ? el('input', { type: 'checkbox' }) : null;
      const submit = el('button', {
        type: 'submit', className: danger ? 'danger-fill' : 'primary', text: confirmLabel, id: 'confirm-submit',
      });
      const cancel = el('button', { type: 'button', className: 'ghost', text: '取消' });
      const form = el('form', { method: 'dialog' }, [
        el('h2', { text: title }),
        message ? el('p', { className: 'dialog-message', text: message }) : null,
        input ? el('label', { className: 'field' }, [el('span', { text: `请输入“${expect}”确认` }), input]) : null,
        check ? el('label', { className: 'check' }, [check, el('span', { text: checkbox })]) : null,
        el('div', { className: 'dialog-actions' }, [cancel, submit]),
      ]);
      const dialog = el('dialog', { className: 'dialog confirm-dialog' }, [form]);
      const sync = () => {
        submit.disabled = (input && input.value !== expect) || (check && !check.checked);
      };
      if (input) input.addEventListener('input', sync);
      if (check) check.addEventListener('change', sync);
      sync();
      let answered = false;
      const finish = (ok) => {
        if (answered) return;
        answered = true;
        const result = { ok, text: input ? input.value : '', checked: check ? check.checked : false };
        dialog.close();
        dialog.remove();
        resolve(result);
      };
      form.addEventListener('submit', (event) => {
        event.preventDefault();
        if (!submit.disabled) finish(true);
      });
      cancel.addEventListener('click', () => finish(false));
      dialog.addEventListener('cancel', () => finish(false));
      document.body.append(dialog);
      dialog.showModal();
      (input || submit).focus();
    });
  }

  // A short answer shown in a page's own status line.
  function say(node, message, tone) {
    node.textContent = message || '';
    node.className = `inline-status ${tone || ''}`.trim();
    node.hidden = !message;
  }

  // Dated futures end in -YYMMDD and expire at 08:00 UTC of that day.
  function daysToExpiry(instId, nowSeconds) {
    const match = /-(\d{2})(\d{2})(\d{2})$/.exec(instId || '');
    if (!match) return null;
    const expiry = Date.UTC(2000 + Number(match[1]), Number(match[2]) - 1, Number(match[3]), 8) / 1000;
    return (expiry - nowSeconds) / 86400;
  }

  class ApiError extends Error {
    constructor(status, message) {
      super(message);
      this.status = status;
    }
  }

  // The page's call to its console's API: JSON in and out, the CSRF token of
  // `state` on every state-changing call, its selected trading account on
  // every call. A refusal throws ApiError with the server's message; a 401
  // outside the login also calls `onUnauthorized(message)`; no answer at all
  // throws ApiError(0, unreachable).
  function apiCaller({ state, unreachable, onUnauthorized }) {
    return async (method, path, body) => {
      const headers = { Accept: 'application/json' };
      if (state.accountId) headers['X-Account-ID'] = state.accountId;
      if (method !== 'GET' && method !== 'HEAD') headers['X-CSRF-Token'] = state.csrf;
      const init = { method, headers, credentials: 'same-origin' };
      if (body !== undefined) {
        headers['Content-Type'] = 'application/json';
        init.body = JSON.stringify(body);
      }
      let response;
      try {
        response = await fetch(path, init);
      } catch (err) {
        throw new ApiError(0, unreachable);
      }
      let data = null;
      try {
        data = await response.json();
      } catch (err) {
        data = null;
      }
      if (!response.ok) {
        const message = (data && typeof data.error === 'string') ? data.error : `请求失败（${response.status}）`;
        if (response.status === 401 && path !== '/api/login') onUnauthorized(message);
        throw new ApiError(response.status, message);
      }
      return data;
    };
  }

  // The submit handler of the login form both consoles show: the form goes to
  // /api/login through the page's `api`, then `enter()` opens the console. A
  // refusal is shown in the form; when it asks for the second factor the
  // password stays and the code field is next, otherwise both are cleared.
  function loginHandler(api, enter) {
    const $ = (id) => document.getElementById(id);
    return async (event) => {
      event.preventDefault();
      const submit = $('login-submit');
      submit.disabled = true;
      $('login-error').textContent = '';
      try {
        await api('POST', '/api/login', {
          username: $('login-username').value,
          password: $('login-password').value,
          code: $('login-code').value,
          remember: $('login-remember').checked,
        });
        $('login-password').value = '';
        $('login-code').value = '';
        await enter();
      } catch (err) {
        $('login-error').textContent = err.message;
        if (!$('login-code').value && err.status === 401 && err.message.includes('动态验证码')) {
          $('login-code').focus();
          return;
        }
        $('login-password').value = '';
        $('login-code').value = '';
        $('login-password').focus();
      } finally {
        submit.disabled = false;
      }
    };
  }

  window.HarbrookUI = {
    el, num, fmt, price, percent, time, age, modeLabel, engineState, poll, latest, STALE, confirm, say, daysToExpiry,
    ApiError, apiCaller, loginHandler,
  };
})();
