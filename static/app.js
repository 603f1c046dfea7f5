// Harbrook admin console: login, session, account selection and the shell that
// later pages plug into (Harbrook.registerView). Runs under a strict CSP: no
// inline code, every handler attached here.
'use strict';

(() => {
  const state = {
    csrf: '',
    user: '',
    session: null,
    accountId: '',
    accounts: [],
    views: [],
    current: '',
    cleanup: null,
    renderToken: 0,
  };
  const $ = (id) => document.getElementById(id);

  const ACCOUNT_KEY = 'harbrook.account';

  const { ApiError, apiCaller, loginHandler } = window.HarbrookUI;
  const api = apiCaller({ state, unreachable: '无法连接控制台服务', onUnauthorized: (message) => showLogin(message) });

  function notify(message, isError) {
    const box = $('console-notice');
    box.textContent = message || '';
    box.classList.toggle('error', Boolean(isError));
    box.hidden = !message;
  }

  function showLogin(message) {
    if (typeof state.cleanup === 'function') state.cleanup();
    state.cleanup = null;
    state.renderToken += 1;
    state.csrf = '';
    state.session = null;
    $('console-view').hidden = true;
    $('login-view').hidden = false;
    if (message !== undefined) $('login-error').textContent = message;
    $('login-password').value = '';
    $('login-username').focus();
  }

  // Pages register here: { name, label, render(container, context) }. render may
  // return (or resolve to) a function that is called when the page is left, so
  // that its polling stops.
  function registerView(view) {
    state.views.push(view);
    if (state.session) renderTabs();
  }

  function renderTabs() {
    const tabs = $('view-tabs');
    tabs.replaceChildren();
    for (const view of state.views) {
      const button = document.createElement('button');
      button.type = 'button';
      button.textContent = view.label;
      button.dataset.view = view.name;
      if (view.name === state.current) button.setAttribute('aria-current', 'page');
      button.addEventListener('click', () => showView(view.name));
      tabs.append(button);
    }
  }

  function showView(name) {
    const view = state.views.find((item) => item.name === name);
    if (!view) return;
    if (typeof state.cleanup === 'function') state.cleanup();
    state.cleanup = null;
    state.current = name;
    const token = ++state.renderToken;
    renderTabs();
    const container = $('view');
    container.replaceChildren();
    notify('');
    const shown = Promise.resolve(view.render(container, { api, state, notify, showView }));
    shown.then((cleanup) => {
      if (state.renderToken === token && typeof cleanup === 'function') state.cleanup = cleanup;
      else if (typeof cleanup === 'function') cleanup();
    }).catch((err) => notify(err.message, true));
  }

  async function loadAccounts() {
    const primary = state.session.primary_account_id || 'default';
    let accounts;
    let primaryId = primary;
    try {
      const listing = await api('GET', '/api/accounts');
      accounts = (listing.accounts || []).map((row) => ({ id: row.id, name: row.name }));
      if (listing.primary_account_id) primaryId = listing.primary_account_id;
    } catch (err) {
      if (err.status === 401) throw err;
      accounts = [{ id: primary, name: primary === 'default' ? '主账户' : primary }];
    }
    state.accounts = accounts;
    state.session.primary_account_id = primaryId;
    const saved = state.accountId || sessionStorage.getItem(ACCOUNT_KEY);
    state.accountId = accounts.some((row) => row.id === saved) ? saved : primaryId;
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
    state.user = session.user;
    $('console-user').textContent = session.user;
    if (session.version) $('console-version').textContent = session.version;
    $('login-error').textContent = '';
    $('login-view').hidden = true;
    $('console-view').hidden = false;
    await loadAccounts();
    renderTabs();
    if (state.views.length) showView(state.current || state.views[0].name);
    document.dispatchEvent(new CustomEvent('harbrook:session', { detail: session }));
  }

  async function refreshSession() {
    const session = await api('GET', '/api/session');
    await enterConsole(session);
  }

  async function onLogout() {
    try {
      await api('POST', '/api/logout');
    } catch (err) {
      // The session is gone either way; show the login.
    }
    showLogin('');
  }

  function openPasswordDialog() {
    $('password-form').reset();
    $('password-error').textContent = '';
    $('password-dialog').showModal();
  }

  async function onPasswordSubmit(event) {
    event.preventDefault();
    const fresh = $('password-new').value;
    if (fresh !== $('password-repeat').value) {
      $('password-error').textContent = '两次输入的新密码不一致';
      return;
    }
    $('password-submit').disabled = true;
    try {
      await api('POST', '/api/password', { old: $('password-old').value, new: fresh });
      $('password-dialog').close();
      notify('');
      showLogin('密码已修改，请重新登录');
    } catch (err) {
      $('password-error').textContent = err.message;
    } finally {
      $('password-submit').disabled = false;
    }
  }

  // Acts on another trading account from now on; the current page is shown
  // again for it.
  function selectAccount(id) {
    state.accountId = id;
    sessionStorage.setItem(ACCOUNT_KEY, id);
    $('account-select').value = id;
    if (state.current) showView(state.current);
    document.dispatchEvent(new CustomEvent('harbrook:account', { detail: id }));
  }

  // Reads the account list again after an account was added, renamed, deleted
  // or made primary; a selection whose account is gone falls back to the primary.
  async function reloadAccounts() {
    const before = state.accountId;
    await loadAccounts();
    if (state.accountId !== before) selectAccount(state.accountId);
  }

  function start() {
    // A login error shown by the server belongs to this one page view.
    if (window.location.search) window.history.replaceState(null, '', '/');
    $('login-form').addEventListener('submit', loginHandler(api, refreshSession));
    $('logout-button').addEventListener('click', onLogout);
    $('password-open').addEventListener('click', openPasswordDialog);
    $('password-cancel').addEventListener('click', () => $('password-dialog').close());
    $('password-form').addEventListener('submit', onPasswordSubmit);
    $('account-select').addEventListener('change', (event) => selectAccount(event.target.value));
    const serverError = $('login-error').textContent;
    refreshSession().catch(() => showLogin(serverError));
  }

  window.Harbrook = { api, ApiError, registerView, notify, state, showView, selectAccount, reloadAccounts };
  document.addEventListener('DOMContentLoaded', start);
})();
