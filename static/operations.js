// Harbrook operator console: login, account selection and the live status of
// one trading account: the engine with start and stop, the live account
// summary, every contract with its switch and what the worker applied, and the
// operators' recent actions. The operator console serves only operations.js
// and operations.css: the build serves this file joined after ui.js, whose
// helpers it takes from window.HarbrookUI. Runs under a strict CSP with no
// inline code, every text set through textContent.
'use strict';

(() => {
  const state = { csrf: '', session: null, accountId: '', timer: 0, status: null, busy: false, pollToken: 0 };
  const $ = (id) => document.getElementById(id);
  const { el, num, fmt, price, age, modeLabel, confirm, say, apiCaller, loginHandler } = window.HarbrookUI;
  const ACCOUNT_KEY = 'harbrook.ops.account';
  const POLL_MS = 5000;

  const api = apiCaller({ state, unreachable: '无法连接运维服务', onUnauthorized: (message) => showLogin(message) });

  // The activity feed's time: month, day and time of day.
  function clock(seconds) {
    const parsed = num(seconds);
    if (Number.isNaN(parsed) || parsed <= 0) return '—';
    const d = new Date(parsed * 1000);
    const pad = (n) => String(n).padStart(2, '0');
    return `${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
  }
  const SIDE_LABELS = { long: '做多', short: '做空', net: '单向' };

  function notify(message, isError) {
    const box = $('console-notice');
    box.textContent = message || '';
    box.classList.toggle('error', Boolean(isError));
    box.hidden = !message;
  }

  // ---- views ----------------------------------------------------------------

  function renderEngine(status) {
    const engine = status.engine || {};
    const badge = $('ops-engine-state');
    let label = '未运行';
    let tone = 'idle';
    if (engine.running && engine.fresh) {
      label = `运行中（${modeLabel(engine.mode)}）`;
      tone = 'ok';
    } else if (engine.running) {
      label = '心跳过期';
      tone = 'bad';
    }
    badge.textContent = label;
    badge.className = `pill ${tone}`;
    const facts = [
      ['账户', (status.account || {}).name || '—'],
      ['模式', engine.running ? (modeLabel(engine.mode)) : '—'],
      ['心跳', engine.running ? age(status.server_time - engine.heartbeat) : '—'],
      ['引擎编号', engine.engine_id || '—'],
    ];
    $('ops-engine-facts').replaceChildren(...facts.flatMap(([key, value]) => [el('dt', { text: key }), el('dd', { text: value })]));
    $('ops-start').disabled = state.busy || Boolean(engine.running);
    $('ops-stop').disabled = state.busy || !engine.running || !engine.engine_id;
  }

  function renderSummary(status) {
    const summary = status.summary || {};
    const box = $('ops-summary-body');
    const parts = [];
    if (!summary.configured) {
      parts.push(el('p', { className: 'muted', text: '此账户未配置实盘 API 凭据，没有实盘账户数据。' }));
    } else {
      const pnl = summary.pnl
        ? Object.entries(summary.pnl).map(([ccy, value]) => `${value === null ? '—' : fmt(value)} ${ccy}`).join(' · ') || '0'
        : '—';
      parts.push(el('dl', { className: 'facts' }, [
        el('dt', { text: '账户权益' }), el('dd', { className: 'big', id: 'ops-equity', text: summary.equity === null ? '—' : fmt(summary.equity) }),
        el('dt', { text: '未实现盈亏' }), el('dd', { id: 'ops-pnl', text: pnl }),
      ]));
      if (summary.equity === null && summary.pnl === null && !summary.error) {
        parts.push(el('p', { className: 'muted small', text: '暂无新鲜的账户快照：账户数据由管理端采集，管理端未运行时不会更新。' }));
      }
      const positions = summary.positions || [];
      if (positions.length) {
        parts.push(el('div', { className: 'table-wrap' }, [el('table', { className: 'data' }, [
          el('thead', {}, [el('tr', {}, ['合约', '方向', '持仓', '均价', '标记价', '未实现盈亏'].map((text) => el('th', { text })))]),
          el('tbody', {}, positions.map((row) => el('tr', {}, [
            el('td', { className: 'symbol', text: row.instId || '—' }),
            el('td', { text: SIDE_LABELS[row.posSide] || row.posSide || '—' }),
            el('td', { className: 'num', text: price(row.pos) }),
            el('td', { className: 'num', text: price(row.avgPx) }),
            el('td', { className: 'num', text: price(row.markPx) }),
            el('td', { className: 'num', text: `${fmt(row.upl)} ${row.ccy || ''}`.trim() }),
          ]))),
        ])]));
      } else if (summary.positions_updated_at !== null) {
        parts.push(el('p', { className: 'muted small', text: '当前没有持仓' }));
      }
    }
    if (summary.error) parts.push(el('p', { className: 'inline-status bad', text: summary.error }));
    box.replaceChildren(...parts);
    const updated = [summary.balance_updated_at, summary.positions_updated_at].filter((value) => value !== null && value !== undefined);
    $('ops-summary-age').textContent = updated.length ? `快照 ${age(status.server_time - Math.min(...updated))}` : '';
  }

  function symbolCard(item, status) {
    const current = item.updated_at !== null && item.updated_at !== undefined;
    const pending = current && item.applied_enabled !== null && item.applied_enabled !== item.enabled;
    const toggle = el('button', {
      type: 'button',
      className: `switch ${item.enabled ? 'on' : 'off'}`,
      text: item.enabled ? '已开启' : '已暂停',
      'aria-pressed': item.enabled ? 'true' : 'false',
      'aria-label': `${item.symbol} ${item.enabled ? '暂停' : '开启'}`,
      dataset: { symbol: item.symbol },
      disabled: state.busy,
      onclick: () => toggleSymbol(item),
    });
    const facts = [
      ['方向', SIDE_LABELS[item.direction] || item.direction || '—'],
      ['价格', current ? price(item.price) : '—'],
      ['层数', current && item.layers !== null ? String(item.layers) : '—'],
      ['风控锁', current ? (item.risk_locked ? '已锁定' : '未锁定') : '—'],
    ];
    return el('article', { className: `symbol-card${item.risk_locked ? ' locked' : ''}${item.error ? ' failing' : ''}`, dataset: { symbol: item.symbol } }, [
      el('header', {}, [el('span', { className: 'symbol', text: item.symbol }), toggle]),
      el('dl', { className: 'facts compact' }, facts.flatMap(([key, value]) => [el('dt', { text: key }), el('dd', { text: value })])),
      pending ? el('p', { className: 'card-note warn', text: `引擎仍按“${item.applied_enabled ? '开启' : '暂停'}”运行，等待下一轮应用新开关` }) : null,
      item.error ? el('p', { className: 'card-note bad', text: item.error }) : null,
      el('p', { className: 'freshness muted small', text: current ? `更新于 ${age(status.server_time - item.updated_at)}` : '无实时数据（引擎未运行或此行已过期）' }),
    ]);
  }

  function renderSymbols(status) {
    const items = status.symbols || [];
    const list = $('ops-symbol-list');
    if (!items.length) {
      list.replaceChildren(el('p', { className: 'muted', text: '此账户还没有配置交易对' }));
    } else {
      list.replaceChildren(...items.map((item) => symbolCard(item, status)));
    }
    const enabled = items.filter((item) => item.enabled).length;
    $('ops-symbols-note').textContent = items.length ? `开启 ${enabled} / ${items.length}` : '';
  }

  function renderActivity(status) {
    const rows = status.activity || [];
    const list = $('ops-activity-list');
    if (!rows.length) {
      list.replaceChildren(el('li', { className: 'muted', text: '暂无运维操作' }));
      return;
    }
    list.replaceChildren(...rows.map((row) => el('li', {}, [
      el('span', { className: 'when mono', text: clock(row.at) }),
      el('span', { className: 'what', text: row.action }),
      row.symbol ? el('span', { className: 'symbol', text: row.symbol }) : null,
      el('span', { className: 'who muted', text: row.user }),
    ])));
  }

  function render(status) {
    state.status = status;
    renderEngine(status);
    renderSummary(status);
    renderSymbols(status);
    renderActivity(status);
  }

  // ---- actions --------------------------------------------------------------

  // Runs one state-changing action with every control disabled, then reads the
  // status again.
  async function act(task) {
    state.busy = true;
    if (state.status) render(state.status);
    try {
      await task();
    } finally {
      state.busy = false;
      await poll();
    }
  }

  async function toggleSymbol(item) {
    const enable = !item.enabled;
    const answer = await confirm({
      title: enable ? `开启 ${item.symbol}` : `暂停 ${item.symbol}`,
      message: enable ? '开启后引擎可以为此交易对新开仓和加仓。' : '暂停后引擎不再为此交易对新开仓和加仓；已有持仓和挂单不受影响。',
      confirmLabel: enable ? '开启' : '暂停',
      danger: !enable,
    });
    if (!answer.ok) return;
    const line = $('ops-symbol-answer');
    await act(async () => {
      try {
        await api('POST', `/api/symbols/${encodeURIComponent(item.symbol)}/toggle`, { revision: state.status.revision, enabled: enable });
        say(line, `${item.symbol} 已${enable ? '开启' : '暂停'}；引擎将在下一轮应用`, 'ok');
      } catch (err) {
        say(line, err.message, 'bad');
      }
    });
  }

  async function startEngine() {
    const answer = await confirm({
      title: '启动实盘引擎',
      message: '实盘引擎会用真实资金按已配置的交易对下单。',
      expect: '启动实盘',
      confirmLabel: '启动实盘',
      danger: true,
    });
    if (!answer.ok) return;
    const line = $('ops-engine-answer');
    await act(async () => {
      try {
        const result = await api('POST', '/api/engine/start', { mode: 'live', confirmation: answer.text });
        say(line, result.message, 'ok');
      } catch (err) {
        say(line, err.message, 'bad');
      }
    });
  }

  async function stopEngine() {
    const engineId = state.status && state.status.engine ? state.status.engine.engine_id : null;
    const answer = await confirm({
      title: '停止交易引擎',
      message: '引擎会在处理完当前交易对后停止；交易所上的持仓和挂单保持不变。',
      expect: '停止引擎',
      confirmLabel: '停止引擎',
      danger: true,
    });
    if (!answer.ok) return;
    const line = $('ops-engine-answer');
    await act(async () => {
      try {
        const result = await api('POST', '/api/engine/stop', { engine_id: engineId, confirmation: answer.text });
        say(line, result.message || (result.stopped ? '引擎已停止' : '已提交停止请求'), result.stopped ? 'ok' : 'warn');
      } catch (err) {
        say(line, err.message, 'bad');
      }
    });
  }

  // ---- session --------------------------------------------------------------

  function showLogin(message) {
    window.clearTimeout(state.timer);
    state.pollToken += 1;
    state.csrf = '';
    state.session = null;
    $('console-view').hidden = true;
    $('login-view').hidden = false;
    if (message !== undefined) $('login-error').textContent = message;
    $('login-password').value = '';
    $('login-username').focus();
  }

  async function poll() {
    window.clearTimeout(state.timer);
    if (!state.session) return;
    const token = ++state.pollToken;
    try {
      const status = await api('GET', '/api/ops/status');
      if (token !== state.pollToken) return;
      render(status);
      notify('');
    } catch (err) {
      if (err.status === 401 || token !== state.pollToken) return;
      notify(err.message, true);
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
    select.replaceChildren(...accounts.map((row) => el('option', { value: row.id, text: row.name, selected: row.id === state.accountId })));
    select.value = state.accountId;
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
    $('login-form').addEventListener('submit', loginHandler(api, refreshSession));
    $('logout-button').addEventListener('click', onLogout);
    $('ops-start').addEventListener('click', startEngine);
    $('ops-stop').addEventListener('click', stopEngine);
    $('account-select').addEventListener('change', (event) => {
      state.accountId = event.target.value;
      sessionStorage.setItem(ACCOUNT_KEY, state.accountId);
      state.status = null;
      say($('ops-engine-answer'), '');
      say($('ops-symbol-answer'), '');
      poll();
    });
    const serverError = $('login-error').textContent;
    refreshSession().catch(() => showLogin(serverError));
  }

  document.addEventListener('DOMContentLoaded', start);
})();
