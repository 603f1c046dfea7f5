// 策略总览: the engine, the account and one row per contract, refreshed from
// GET /api/dashboard every few seconds. Blocked contracts say why and what to do.
'use strict';

(() => {
  const { el, num, fmt, price, time, age, modeLabel, engineState, poll, confirm, say, daysToExpiry } = window.HarbrookUI;
  const { latest: newestOnly, STALE } = window.HarbrookUI;
  const REFRESH_MS = 3000;

  const MISMATCH = [
    '实际持仓量与本地层数不一致', '交易所持仓方向与本地状态不一致', '实际持仓与当前轮次加旧轮剩余量不一致',
    '实际增仓差额与外部开仓成交不一致', '实际仓位差额与外部平仓成交不一致', '整仓止盈成交量与策略及旧仓差额不一致',
  ];

  // Delivery time of a dated future, in seconds.
  const expiryOf = (symbol) => daysToExpiry(symbol, 0) * 86400;

  const sideText = (side) => (side === 'short' ? '空' : side === 'long' ? '多' : '—');

  // Why a contract does not trade, in plain words, and what to do about it.
  function explain(symbol, row, config, days, release) {
    const notes = [];
    if (days !== null && days <= 7) {
      notes.push({
        tone: 'warn', expiry: true,
        text: days <= 0
          ? '该交割合约已到交割时间，交易所将按交割价结算持仓。请在交易所核对结算结果，并删除或更换为下一期合约。'
          : `该交割合约距交割不足 7 天（约 ${days.toFixed(1)} 天，交割时间 ${time(expiryOf(symbol))}）。请提前决定平仓或换月；到期未平的仓位将由交易所按交割价结算。`,
      });
    }
    const error = (row && row.error) || '';
    if (error && MISMATCH.some((text) => error.includes(text))) {
      notes.push({
        tone: 'bad', mismatch: true,
        text: `交易所持仓与策略记录不一致，该合约已暂停交易（不会自动平仓或撤单）。请在交易所核对持仓与委托，按下方对照手动处理后，等待引擎下一轮自动核对。原因：${error}`,
      });
    } else if (error.includes('价格精度不匹配')) {
      notes.push({ tone: 'bad', text: `价格小数位与交易所价格步长不匹配，该合约不会交易：按价格小数位取整的价格必须是 tickSz 的整数倍。请在“交易对参数”中调小该合约的价格小数位后保存，引擎下一轮会自动重新检查。原因：${error}` });
    } else if (error.includes('合约已到期')) {
      notes.push({ tone: 'bad', text: `该合约已到交割时间，不再交易。请在交易所核对结算结果，删除该交易对或改用下一期合约。原因：${error}` });
    } else if (error.includes('合约不存在或不可交易')) {
      notes.push({ tone: 'bad', text: `交易所当前未提供此合约或已暂停交易。请核对合约名称和 API 地区；合约下线时请删除该交易对。原因：${error}` });
    } else if (error.includes('杠杆')) {
      notes.push({ tone: 'bad', text: `杠杆与配置不一致，已暂停新开和加仓。请在交易所把该合约杠杆调整为配置值，或修改配置。原因：${error}` });
    } else if (error.includes('凭据') || error.includes('API')) {
      notes.push({ tone: 'bad', text: `交易所接口权限或凭据有问题：${error}。请在“引擎与设置”中核对 API 凭据，停止后重新启动引擎。` });
    } else if (error) {
      notes.push({ tone: 'bad', text: `${row.startup_blocked ? '启动检查未通过，' : ''}本轮处理失败：${error}。引擎会在下一轮自动重试；如持续出现，请查看错误日志。` });
    }
    if (row && row.risk_locked) {
      notes.push({ tone: 'warn', unlock: true, text: '风控锁已触发（止损后禁止新开）。请确认行情和仓位后，输入合约名称解除风控锁。' });
    }
    if (row && row.risk_locked && release) {
      notes.push({ tone: 'warn', text: `${release.message}。` });
    }
    if (row && row.ai_entry_reason) notes.push({ tone: 'warn', text: `AI 分析暂停新开：${row.ai_entry_reason}` });
    if (row && row.pending_config) notes.push({ tone: 'info', text: '新参数已保存，将在本轮结束后生效。' });
    if (config && config.entrading === false && row && row.in_position) {
      notes.push({ tone: 'info', text: '已暂停新开及加仓；现有仓位仍按止盈、止损管理。' });
    }
    return notes;
  }

  // What the exchange holds for the contract, from whichever read is newer:
  // the monitor's positions section or the running worker's account snapshot.
  // Beside a contract that a check stopped, the rows that very check read, so
  // that the figures never contradict its reason.
  function exchangeRows(data, symbol) {
    const row = ((data.engine && data.engine.symbols) || {})[symbol] || {};
    const checked = row.error ? row.checked_positions : null;
    if (checked && Array.isArray(checked.rows)) {
      return { rows: checked.rows, source: '引擎核对时读取', at: num(checked.at) };
    }
    const sections = (data.account_snapshot && data.account_snapshot.sections) || {};
    const engine = data.engine || {};
    const monitorAt = num(sections.positions && sections.positions.updated_at);
    const workerAt = engine.running ? num(engine.account_updated_at) : NaN;
    const useWorker = !Number.isNaN(workerAt) && (Number.isNaN(monitorAt) || workerAt > monitorAt);
    if (!useWorker && !Number.isNaN(monitorAt)) {
      const rows = (sections.positions.rows || []).filter((r) => r.instId === symbol);
      return { rows, source: '账户监控', at: monitorAt };
    }
    const rows = (engine.positions || []).filter((r) => r.instId === symbol);
    return { rows, source: '引擎账户快照', at: useWorker ? workerAt : null };
  }

  // The engine's newest notice of a risk-lock release for the contract that it
  // could not apply (one queued for an earlier run of the engine).
  function lastRelease(data, symbol) {
    const notices = (data.engine && data.engine.release_notices) || [];
    return notices.filter((n) => n && n.symbol === symbol).pop() || null;
  }

  function notionalOf(rows) {
    let total = 0;
    for (const r of rows) {
      const value = Math.abs(num(r.notionalUsd));
      if (!Number.isNaN(value)) total += value;
    }
    return total;
  }

  function mismatchTable(data, symbol) {
    const view = (data.positions_view || {})[symbol] || {};
    const row = ((data.engine && data.engine.symbols) || {})[symbol] || {};
    const expected = el('table', { className: 'data compact' }, [
      el('caption', { text: `策略记录（${modeLabel(data.positions_view_mode)}状态文件）` }),
      el('tr', {}, [el('th', { text: '方向' }), el('th', { text: '数量（张）' }), el('th', { text: '层数' }), el('th', { text: '成交价' })]),
      el('tr', {}, [
        el('td', { text: view.in_position ? sideText(view.side) : '无持仓' }),
        el('td', { className: 'num', text: view.in_position ? price(view.size) : '0' }),
        el('td', { className: 'num', text: row.layers === undefined ? '—' : row.layers }),
        el('td', { className: 'num', text: (view.fill_prices || []).map((p) => price(p)).join(' / ') || '—' }),
      ]),
    ]);
    if ((row.parked_cycles || []).length) {
      expected.append(el('tr', {}, [el('td', { colSpan: 4, text: `另有 ${row.parked_cycles.length} 个旧轮挂单待成交` })]));
    }
    const held = exchangeRows(data, symbol);
    const actual = el('table', { className: 'data compact' }, [
      el('caption', { text: `交易所持仓（${held.source}，${held.at ? age(data.server_time - held.at) : '尚未读取'}）` }),
      el('tr', {}, [el('th', { text: '方向' }), el('th', { text: '数量（张）' }), el('th', { text: '均价' }), el('th', { text: '名义 USD' })]),
    ]);
    if (!held.rows.length) actual.append(el('tr', {}, [el('td', { colSpan: 4, text: '无持仓' })]));
    for (const r of held.rows) {
      actual.append(el('tr', {}, [
        el('td', { text: sideText(r.posSide) || r.posSide }),
        el('td', { className: 'num', text: price(r.pos) }),
        el('td', { className: 'num', text: price(r.avgPx) }),
        el('td', { className: 'num', text: fmt(Math.abs(num(r.notionalUsd))) }),
      ]));
    }
    return el('div', { className: 'compare' }, [expected, actual]);
  }

  function engineCard(data) {
    const engine = data.engine || {};
    const status = engineState(engine);
    const facts = [
      ['状态', el('span', { className: `pill ${status.tone}`, text: status.label })],
      ['环境', modeLabel(engine.mode)],
      ['心跳', engine.age_seconds === null || engine.age_seconds === undefined ? '—' : age(engine.age_seconds)],
      ['轮询耗时', engine.cycle_seconds === undefined ? '—' : `${engine.cycle_seconds} 秒`],
      ['引擎版本', engine.version || '—'],
      ['控制台版本', data.version || '—'],
    ];
    const card = el('section', { className: 'panel card', id: 'engine-card' }, [
      el('h2', { text: '交易引擎' }),
      el('dl', { className: 'facts' }, facts.flatMap(([k, v]) => [el('dt', { text: k }), el('dd', {}, [v])])),
    ]);
    if (engine.stop_request_error) {
      card.append(el('p', { className: 'engine-error bad', id: 'stop-request-error', text: engine.stop_request_error }));
    }
    // A worker keeps the executable it was started with until it is stopped,
    // also across an upgrade of the console.
    if (engine.running && engine.version && data.version && engine.version !== data.version) {
      card.append(el('p', { className: 'engine-error', id: 'engine-version-note', text: `引擎仍以启动时的版本 ${engine.version} 运行，控制台已是 ${data.version}；停止后重新启动引擎即使用新版本。` }));
    }
    if (engine.error) card.append(el('p', { className: `engine-error ${status.tone === 'bad' ? 'bad' : ''}`, text: engine.error }));
    if (engine.account_error) card.append(el('p', { className: 'engine-error bad', text: `账户快照：${engine.account_error}` }));
    return card;
  }

  function accountCard(data) {
    const snap = data.account_snapshot || {};
    const sections = snap.sections || {};
    const engine = data.engine || {};
    let balance = (sections.balance && sections.balance.rows && sections.balance.rows[0]) || null;
    let positions = (sections.positions && sections.positions.rows) || [];
    const monitorAt = num(sections.balance && sections.balance.updated_at);
    const workerAt = engine.running && engine.account ? num(engine.account_updated_at) : NaN;
    let source = Number.isNaN(monitorAt) ? '账户监控' : `账户监控（${age(data.server_time - monitorAt)}）`;
    // The running worker's own account snapshot when the monitor has none or an older one.
    if (!Number.isNaN(workerAt) && (!balance || Number.isNaN(monitorAt) || workerAt > monitorAt)) {
      balance = engine.account;
      positions = engine.positions || [];
      source = `引擎快照（${age(data.server_time - workerAt)}）`;
    }
    let upl = 0;
    for (const p of positions) upl += Number.isNaN(num(p.upl)) ? 0 : num(p.upl);
    const facts = [
      ['查询环境', modeLabel(snap.mode)],
      ['账户权益 USD', balance ? fmt(balance.totalEq) : '—'],
      ['未实现盈亏 USD', positions.length || balance ? fmt(upl) : '—'],
      ['持仓数', String(positions.length)],
      ['数据来源', balance ? source : '—'],
    ];
    const card = el('section', { className: 'panel card', id: 'account-card' }, [
      el('h2', { text: '账户' }),
      el('dl', { className: 'facts' }, facts.flatMap(([k, v]) => [el('dt', { text: k }), el('dd', { text: v })])),
    ]);
    let note = '';
    if (!snap.configured) note = '该环境尚未配置 API 凭据，请在“引擎与设置”中填写。';
    else if (!sections.balance && Number.isNaN(workerAt)) note = snap.refreshing ? '正在读取余额和持仓…' : '尚未读取到账户数据。';
    else if (sections.balance && sections.balance.error) note = `读取失败：${sections.balance.error}`;
    else if (sections.balance && sections.balance.stale) note = '账户数据已过期，正在等待下一次读取。';
    if (note) card.append(el('p', { className: 'muted small', text: note }));
    return card;
  }

  function layerCount(config) {
    return (config && config.martingale && config.martingale.n) || '—';
  }

  function takeProfitCell(view, config, row) {
    if (!view || !view.in_position) return '—';
    if (view.take_profit_resting) return `${price(view.take_profit_price)}（已挂单）`;
    const n = num(config && config.martingale && config.martingale.n);
    const fills = view.fill_prices || [];
    if (fills.length && fills.length < n) {
      const newest = fills[fills.length - 1];
      const zy = num(config.zy);
      const target = view.side === 'short' ? newest * (1 - zy) : newest * (1 + zy);
      return `${price(target, num(config.jgjd) || 8)}（单层）`;
    }
    return `${price(view.take_profit_price)}（合并，触发 ${price(view.take_profit_trigger)}）`;
  }

  // Enrolled older exposure, kept apart from the strategy's own layers.
  function inventoryRow(symbol, inventory) {
    const p = inventory.positions || {};
    const size = (v) => (price(v) === '—' ? '0' : price(v));
    const text = `旧仓单独记账（不属于策略分层，策略不会平仓或撤单）：多 ${size(p.long)} 张 · 空 ${size(p.short)} 张；`
      + `旧挂单 ${inventory.orders || 0} 笔；旧条件单 ${inventory.algos || 0} 笔`;
    return el('tr', { className: 'note info inventory', dataset: { symbol } }, [el('td', { colSpan: 11 }, [el('p', { text })])]);
  }

  function contractRows(data, actions) {
    const symbols = (data.config && data.config.symbols) || {};
    const rows = (data.engine && data.engine.symbols) || {};
    const views = data.positions_view || {};
    const body = el('tbody');
    const names = Object.keys(symbols);
    if (!names.length) {
      body.append(el('tr', {}, [el('td', { colSpan: 11, className: 'empty', text: '还没有交易对。请在“交易对参数”中新增。' })]));
    }
    for (const symbol of names) {
      const cfg = symbols[symbol];
      const row = rows[symbol];
      const view = views[symbol] || {};
      const held = exchangeRows(data, symbol);
      const notional = notionalOf(held.rows);
      const cap = num(cfg.cwsx);
      const days = daysToExpiry(symbol, data.server_time);
      const nameCell = el('td', { className: 'symbol' }, [el('span', { text: symbol })]);
      if (days !== null) {
        const soon = days <= 7;
        nameCell.append(el('span', {
          className: `badge ${soon ? 'warn' : 'quiet'}`,
          text: days <= 0 ? '已到交割时间' : `距交割 ${days < 7 ? days.toFixed(1) : Math.floor(days)} 天`,
          title: `交割时间 ${time(expiryOf(symbol))}`,
        }));
      }
      const toggle = el('button', {
        type: 'button',
        className: `switch ${cfg.entrading ? 'on' : 'off'}`,
        text: cfg.entrading ? '已开启' : '已暂停',
        title: cfg.entrading ? '点击暂停新开及加仓' : '点击开启新开及加仓',
        'aria-pressed': cfg.entrading ? 'true' : 'false',
        onclick: () => actions.toggle(symbol, !cfg.entrading),
      });
      const direction = row ? sideText(row.in_position ? row.position_side : row.trade_mode) : sideText(cfg.dkcs);
      const lock = row && row.risk_locked
        ? el('td', {}, [el('span', { className: 'pill bad', text: '已锁定' }),
          el('button', { type: 'button', className: 'link', text: '解除', onclick: () => actions.unlock(symbol) })])
        : el('td', { className: 'muted', text: '—' });
      const state = !row ? (data.engine && data.engine.running ? '等待引擎处理' : '—')
        : row.error ? '异常' : row.in_position ? '持仓中' : cfg.entrading ? '等待开仓' : '已暂停';
      const tr = el('tr', { dataset: { symbol } }, [
        nameCell,
        el('td', {}, [toggle]),
        el('td', { text: direction }),
        el('td', { className: 'num', text: `${row ? row.layers : 0} / ${layerCount(cfg)}` }),
        el('td', { className: 'num', text: view.in_position ? price(view.average_price, 6) : '—' }),
        el('td', { className: 'num', text: row ? price(row.last_price) : '—' }),
        el('td', { className: 'num', text: view.in_position && view.next_add_price ? price(view.next_add_price) : '—' }),
        el('td', { className: 'num', text: takeProfitCell(view, cfg, row) }),
        el('td', { className: 'num' }, [
          `${fmt(notional, 0)} / ${cap > 0 ? fmt(cap, 0) : '不限'}`,
          cap > 0 ? el('span', { className: 'meter' }, [el('span', { className: notional > cap ? 'over' : '', style: undefined })]) : null,
        ]),
        lock,
        el('td', { className: row && row.error ? 'bad-text' : '', text: state }),
      ]);
      if (cap > 0) {
        const bar = tr.querySelector('.meter > span');
        bar.dataset.fill = String(Math.min(10, Math.round((notional / cap) * 10)));
      }
      body.append(tr);
      if (view.external_inventory) body.append(inventoryRow(symbol, view.external_inventory));
      for (const note of explain(symbol, row, cfg, days, lastRelease(data, symbol))) {
        const cell = el('td', { colSpan: 11 }, [el('p', { text: note.text })]);
        if (note.mismatch) cell.append(mismatchTable(data, symbol));
        if (note.unlock) {
          cell.append(el('button', { type: 'button', className: 'small', text: '解除风控锁…', onclick: () => actions.unlock(symbol) }));
        }
        body.append(el('tr', { className: `note ${note.tone}`, dataset: { symbol } }, [cell]));
      }
    }
    return body;
  }

  function render(container, context) {
    const { api } = context;
    const status = el('p', { className: 'inline-status', hidden: true, id: 'overview-status' });
    const top = el('div', { className: 'cards' });
    const numeric = new Set(['层数', '均价', '最新价', '下一加仓价', '止盈价', '名义仓位 / 上限']);
    const head = el('thead', {}, [el('tr', {}, ['合约', '开关', '方向', '层数', '均价', '最新价', '下一加仓价', '止盈价', '名义仓位 / 上限', '风控锁', '状态']
      .map((text) => el('th', { text, className: numeric.has(text) ? 'num' : undefined })))]);
    const table = el('table', { className: 'data contracts', id: 'contracts' }, [head, el('tbody')]);
    const warnings = el('ul', { className: 'warnings', id: 'config-warnings' });
    const updated = el('span', { className: 'muted small', id: 'overview-updated' });
    const lastReport = el('p', { className: 'inline-status warn', id: 'overview-last-report', hidden: true });
    container.append(
      status,
      top,
      el('section', { className: 'panel' }, [
        el('div', { className: 'panel-head' }, [el('h2', { text: '交易对' }), updated]),
        lastReport,
        el('div', { className: 'table-wrap' }, [table]),
        warnings,
      ]),
    );
    let latest = null;
    // A failed poll shows in the status line until a poll succeeds again; the
    // answer to an operator's action stays until the next action.
    let pollFailed = false;
    const tell = (text, tone) => {
      pollFailed = false;
      say(status, text, tone);
    };

    const actions = {
      async toggle(symbol, enabled) {
        if (!latest) return;
        try {
          await api('POST', `/api/symbols/${encodeURIComponent(symbol)}/toggle`, { enabled, revision: latest.revision });
          tell(`${symbol} ${enabled ? '已开启新开及加仓' : '已暂停新开及加仓'}`, 'ok');
          await refresh();
        } catch (err) {
          tell(err.message, 'bad');
        }
      },
      async unlock(symbol) {
        const reply = await confirm({
          title: '解除风控锁',
          message: `解除后 ${symbol} 可以再次新开仓。请先确认止损原因已处理。`,
          expect: symbol,
          confirmLabel: '解除风控锁',
          danger: true,
        });
        if (!reply.ok) return;
        try {
          await api('POST', `/api/symbols/${encodeURIComponent(symbol)}/unlock`, { confirmation: reply.text });
          tell(`已提交解除 ${symbol} 的风控锁，引擎将在处理下一个交易对之前应用`, 'ok');
        } catch (err) {
          tell(err.message, 'bad');
        }
      },
    };

    const readDashboard = newestOnly(() => api('GET', '/api/dashboard'));
    async function refresh() {
      let data;
      try {
        data = await readDashboard();
      } catch (err) {
        say(status, err.message, 'bad');
        pollFailed = true;
        return;
      }
      if (data === STALE) return;
      latest = data;
      if (pollFailed) say(status, '');
      pollFailed = false;
      top.replaceChildren(engineCard(data), accountCard(data));
      // Rows of a worker that no longer runs are its last report, not the present.
      const engine = data.engine || {};
      const reported = Object.keys(engine.symbols || {}).length > 0;
      say(lastReport, !engine.running && reported
        ? `交易引擎未运行：层数、价格、风控锁和异常提示是引擎停止前最后一次上报（${time(engine.heartbeat)}），持仓可能已经变化。`
        : '', 'warn');
      table.replaceChild(contractRows(data, actions), table.tBodies[0]);
      warnings.replaceChildren(...(data.warnings || []).map((w) => el('li', { text: `${w.symbol}：${w.message}` })));
      updated.textContent = `更新于 ${new Date().toLocaleTimeString('zh-CN', { hour12: false })}`;
    }

    return poll(refresh, REFRESH_MS);
  }

  window.Harbrook.registerView({ name: 'overview', label: '策略总览', render });
})();
