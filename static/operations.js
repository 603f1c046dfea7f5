// Harbrook operator console: login, account selection and the live status view.
// Self-contained (the operator console serves only operations.js and
// operations.css); runs under a strict CSP with no inline code.
'use strict';

(() => {
  const state = { csrf: '', session: null, accountId: '', timer: 0 };
  const $ = (id) => document.getElementById(id);
  const ACCOUNT_KEY = 'harbrook.ops.account';
  const POLL_MS = 5000;

  class ApiError extends Error {
    constructor(status, message) {
      super(message);
      this.status = status;
    }
  }

  async function api(method, path, body) {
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
      throw new ApiError(0, '无法连接运维服务');
    }
    let data = null;
    try {
      data = await response.json();
    } catch (err) {
      data = null;
    }
    if (!response.ok) {
      const message = (data && typeof data.error === 'string') ? data.error : `请求失败（${response.status}）`;
      if (response.status === 401 && path !== '/api/login') showLogin(message);
      throw new ApiError(response.status, message);
    }
    return data;
  }

  function notify(message, isError) {
    const box = $('console-notice');
    box.textContent = message || '';
    box.classList.toggle('error', Boolean(isError));
    box.hidden = !message;
  }

  function showLogin(message) {
    window.clearTimeout(state.timer);
    state.csrf = '';
    state.session = null;
    $('console-view').hidden = true;
    $('login-view').hidden = false;
    if (message !== undefined) $('login-error').textContent = message;
    $('login-password').value = '';
    $('login-username').focus();
  }

  function cell(text, className) {
    const td = document.createElement('td');
    td.textContent = text === null || text === undefined ? '—' : String(text);
    if (className) td.className = className;
    return td;
  }

  function renderStatus(status) {
    const view = $('view');
    view.replaceChildren();
    const panel = document.createElement('section');
    panel.className = 'panel';
    const title = document.createElement('h2');
    const engine = status.engine || {};
    title.textContent = engine.running ? `交易引擎运行中（${engine.mode || '—'}）` : '交易引擎未运行';
    panel.append(title);
    const table = document.createElement('table');
    table.className = 'data';
    const head = document.createElement('tr');
    for (const label of ['交易对', '开关', '方向', '价格', '层数', '风控锁定', '错误']) {
      const th = document.createElement('th');
      th.textContent = label;
      head.append(th);
    }
    table.append(head);
    for (const item of status.symbols || []) {
      const row = document.createElement('tr');
      row.append(cell(item.symbol), cell(item.enabled ? '开启' : '暂停'), cell(item.direction),
        cell(item.price, 'num'), cell(item.layers, 'num'), cell(item.risk_locked ? '是' : '否'), cell(item.error || ''));
      table.append(row);
    }
    panel.append(table);
    view.append(panel);
  }

  async function poll() {
    window.clearTimeout(state.timer);
    if (!state.session) return;
    try {
      renderStatus(await api('GET', '/api/ops/status'));
      notify('');
    } catch (err) {
      if (err.status === 401) return;
      const placeholder = $('status-placeholder');
      if (placeholder) placeholder.textContent = err.message;
      else notify(err.message, true);
    }
    state.timer = window.setTimeout(poll, POLL_MS);
  }

  async function loadAccounts() {
    const primary = state.session.primary_account_id || 'default';
    let accounts;
    try {
      accounts = (await api('GET', '/api/ops/accounts')).accounts || [];
    } catch (err) {
      if (err.status === 401) throw err;
      accounts = [{ id: primary, name: primary === 'default' ? '主账户' : primary }];
    }
    const saved = sessionStorage.getItem(ACCOUNT_KEY);
    state.accountId = accounts.some((row) => row.id === saved) ? saved : primary;
    const select = $('account-select');
    select.replaceChildren();
    for (const row of accounts) {
      const option = document.createElement('option');
      option.value = row.id;
      option.textContent = row.name;
      option.selected = row.id === state.accountId;
      select.append(option);
    }
  }

  async function enterConsole(session) {
    state.session = session;
    state.csrf = session.csrf;
    $('console-user').textContent = session.user;
    $('login-error').textContent = '';
    $('login-view').hidden = true;
    $('console-view').hidden = false;
    await loadAccounts();
    poll();
  }

  async function refreshSession() {
    await enterConsole(await api('GET', '/api/session'));
  }

  async function onLogin(event) {
    event.preventDefault();
    const submit = $('login-submit');
    submit.disabled = true;
    $('login-error').textContent = '';
    try {
      await api('POST', '/api/login', {
        username: $('login-username').value,
        password: $('login-password').value,
        remember: $('login-remember').checked,
      });
      $('login-password').value = '';
      await refreshSession();
    } catch (err) {
      $('login-error').textContent = err.message;
      $('login-password').value = '';
      $('login-password').focus();
    } finally {
      submit.disabled = false;
    }
  }

  async function onLogout() {
    try {
      await api('POST', '/api/logout');
    } catch (err) {
      // The session is gone either way.
    }
    showLogin('');
  }

  function start() {
    if (window.location.search) window.history.replaceState(null, '', '/');
    $('login-form').addEventListener('submit', onLogin);
    $('logout-button').addEventListener('click', onLogout);
    $('account-select').addEventListener('change', (event) => {
      state.accountId = event.target.value;
      sessionStorage.setItem(ACCOUNT_KEY, state.accountId);
      poll();
    });
    const serverError = $('login-error').textContent;
    refreshSession().catch(() => showLogin(serverError));
  }

  document.addEventListener('DOMContentLoaded', start);
})();
