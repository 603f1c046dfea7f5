// Account details view: what the account monitor stored for the selected
// trading account, mode and period. Never waits for the exchange: the page
// shows the stored snapshot, marks what is stale, incomplete or failed, and
// polls while a collection runs in the background.
'use strict';

(() => {
  const POLL_MS = 15000;
  const REFRESHING_POLL_MS = 3000;
  const MODE_KEY = 'harbrook.details.mode';
  const DAYS_KEY = 'harbrook.details.days';
  const ZONE = 'Asia/Shanghai';

  // Tables in page order; futures halves are shown with their swap sections.
  const SECTIONS = [
    { name: 'balance', label: '交易账户资产' },
    { name: 'positions', label: '当前持仓' },
    { name: 'orders', label: '普通挂单' },
    { name: 'algos', label: '策略委托' },
    { name: 'funding', label: '资金账户资产' },
    { name: 'bills', label: '交易账户账单' },
    { name: 'fills', label: '合约成交', also: 'fills_futures' },
    { name: 'closed', label: '历史仓位', also: 'closed_futures' },
    { name: 'withdrawals', label: '提币记录' },
  ];

  const COLUMNS = {
    balance: ['totalEq', 'adjEq', 'imr', 'mmr', 'mgnRatio', 'uTime'],
    assets: ['ccy', 'eq', 'eqUsd', 'cashBal', 'availBal', 'availEq', 'frozenBal', 'upl'],
    positions: ['instId', 'posSide', 'pos', 'avgPx', 'markPx', 'liqPx', 'lever', 'notionalUsd', 'upl', 'uplRatio',
      'realizedPnl', 'fee', 'fundingFee', 'mgnMode', 'cTime', 'uTime'],
    orders: ['instId', 'ordId', 'side', 'posSide', 'ordType', 'state', 'sz', 'accFillSz', 'px', 'avgPx', 'reduceOnly',
      'cTime'],
    algos: ['instId', 'algoId', 'ordType', 'side', 'posSide', 'state', 'sz', 'tpTriggerPx', 'tpOrdPx', 'slTriggerPx',
      'slOrdPx', 'triggerPx', 'orderPx', 'callbackRatio', 'callbackSpread', 'activePx', 'cTime'],
    funding: ['ccy', 'bal', 'availBal', 'frozenBal'],
    bills: ['ts', 'instId', 'ccy', 'type', 'subType', 'pnl', 'fee', 'balChg', 'bal', 'sz', 'px', 'billId'],
    fills: ['ts', 'instId', 'side', 'posSide', 'fillSz', 'fillPx', 'fillPnl', 'fee', 'feeCcy', 'ordId', 'tradeId'],
    closed: ['uTime', 'instId', 'direction', 'type', 'openAvgPx', 'closeAvgPx', 'closeTotalPos', 'realizedPnl', 'pnl',
      'fee', 'fundingFee', 'liqPenalty', 'cTime'],
    withdrawals: ['ts', 'ccy', 'amt', 'fee', 'feeCcy', 'state', 'wdId'],
    daily: ['date', 'ccy', 'pnl', 'fee', 'funding', 'net', 'count'],
  };

  const HEADINGS = {
    instId: '合约', instType: '类型', posSide: '持仓方向', pos: '持仓量', avgPx: '开仓均价', markPx: '标记价格',
    liqPx: '强平价', lever: '杠杆', notionalUsd: '名义价值 USD', upl: '未实现盈亏', uplRatio: '收益率',
    realizedPnl: '已实现盈亏', fee: '手续费', fundingFee: '资金费', mgnMode: '保证金模式', cTime: '创建时间',
    uTime: '更新时间', ts: '时间', ordId: '订单号', side: '买卖', ordType: '订单类型', state: '状态', sz: '数量',
    accFillSz: '已成交', px: '价格', reduceOnly: '只减仓', algoId: '策略单号', tpTriggerPx: '止盈触发价',
    tpOrdPx: '止盈委托价', slTriggerPx: '止损触发价', slOrdPx: '止损委托价', triggerPx: '触发价', orderPx: '委托价',
    callbackRatio: '回调比例', callbackSpread: '回调价距', activePx: '激活价', ccy: '币种', bal: '余额',
    availBal: '可用', frozenBal: '冻结', type: '账单类型', subType: '子类型', pnl: '收益', balChg: '余额变动',
    billId: '账单号', fillSz: '成交数量', fillPx: '成交价', fillPnl: '成交盈亏', feeCcy: '手续费币种',
    tradeId: '成交号', direction: '方向', openAvgPx: '开仓均价', closeAvgPx: '平仓均价', closeTotalPos: '平仓量',
    liqPenalty: '强平罚金', amt: '数量', wdId: '提币单号', totalEq: '总权益 USD', adjEq: '有效保证金', imr: '占用保证金',
    mmr: '维持保证金', mgnRatio: '保证金率', eq: '权益', eqUsd: '权益 USD', cashBal: '现金余额', availEq: '可用权益',
    date: '日期', funding: '资金费', net: '净收益', count: '笔数',
  };
  const TIME_FIELDS = new Set(['ts', 'cTime', 'uTime']);
  const TEXT_FIELDS = new Set(['instId', 'instType', 'posSide', 'side', 'ordType', 'state', 'ccy', 'feeCcy',
    'mgnMode', 'direction', 'date', 'ordId', 'algoId', 'billId', 'tradeId', 'wdId', 'type', 'subType', 'reduceOnly']);
  // How a figure is written for people; the cell's title keeps the exchange's
  // exact text (and the CSV exports carry it unchanged).
  const PRICE_FIELDS = new Set(['avgPx', 'markPx', 'liqPx', 'px', 'fillPx', 'openAvgPx', 'closeAvgPx',
    'tpTriggerPx', 'tpOrdPx', 'slTriggerPx', 'slOrdPx', 'triggerPx', 'orderPx', 'activePx']);
  const RATIO_FIELDS = new Set(['uplRatio', 'mgnRatio', 'callbackRatio']);
  const QUANTITY_FIELDS = new Set(['pos', 'sz', 'accFillSz', 'fillSz', 'closeTotalPos', 'openMaxPos', 'lever',
    'count']);

  const stamp = new Intl.DateTimeFormat('zh-CN', {
    timeZone: ZONE, month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit',
    hour12: false,
  });

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  const grouped = (value, options) => value.toLocaleString('zh-CN', options);

  // Decimals of a price step such as "0.01" or "1e-5".
  function stepDecimals(step) {
    const parsed = Number(step);
    if (!Number.isFinite(parsed) || parsed <= 0) return null;
    for (let digits = 0; digits <= 12; digits += 1) {
      if (Math.abs(Math.round(parsed * 10 ** digits) - parsed * 10 ** digits) < 1e-9) return digits;
    }
    return 12;
  }

  // A price with the decimals of its contract's price step, else with as many
  // as its size needs.
  function priceText(number, tick) {
    const digits = stepDecimals(tick);
    if (digits !== null) return grouped(number, { minimumFractionDigits: digits, maximumFractionDigits: digits });
    const size = Math.abs(number);
    return grouped(number, { maximumFractionDigits: size >= 1000 ? 2 : size >= 1 ? 4 : 6 });
  }

  // Money: cents from 1 up, six significant digits below (fees in coins).
  function amountText(number) {
    if (number === 0) return '0';
    if (Math.abs(number) >= 1) return grouped(number, { minimumFractionDigits: 2, maximumFractionDigits: 2 });
    return grouped(number, { maximumSignificantDigits: 6 });
  }

  function cellText(key, value, ticks, row) {
    if (value === undefined || value === null || value === '') return '';
    if (TIME_FIELDS.has(key)) {
      const ms = Number(value);
      return Number.isFinite(ms) && ms > 0 ? stamp.format(new Date(ms)) : String(value);
    }
    if (typeof value === 'boolean') return value ? '是' : '否';
    if (TEXT_FIELDS.has(key)) return String(value);
    const number = Number(value);
    if (!Number.isFinite(number)) return String(value);
    if (PRICE_FIELDS.has(key)) return priceText(number, ticks && row.instId ? ticks.get(row.instId) : undefined);
    if (RATIO_FIELDS.has(key)) return `${grouped(number * 100, { minimumFractionDigits: 2, maximumFractionDigits: 2 })}%`;
    if (QUANTITY_FIELDS.has(key)) return grouped(number, { maximumFractionDigits: 8 });
    return amountText(number);
  }

  function age(section, serverTime) {
    if (!section || typeof section.updated_at !== 'number') return '尚未读取';
    const seconds = Math.max(0, Math.round(serverTime - section.updated_at));
    const when = stamp.format(new Date(section.updated_at * 1000));
    if (seconds < 60) return `更新于 ${when}（${seconds} 秒前）`;
    if (seconds < 3600) return `更新于 ${when}（${Math.round(seconds / 60)} 分钟前）`;
    return `更新于 ${when}（${Math.round(seconds / 3600)} 小时前）`;
  }

  function table(rows, columns, ticks) {
    const wrap = el('div', 'table-wrap');
    const grid = el('table', 'data');
    const head = el('tr');
    for (const key of columns) {
      const th = el('th', TEXT_FIELDS.has(key) || TIME_FIELDS.has(key) ? '' : 'num', HEADINGS[key] || key);
      th.title = key;
      head.append(th);
    }
    const thead = el('thead');
    thead.append(head);
    grid.append(thead);
    const body = el('tbody');
    for (const row of rows) {
      const tr = el('tr');
      for (const key of columns) {
        const text = cellText(key, row[key], ticks, row);
        const numeric = !TEXT_FIELDS.has(key) && !TIME_FIELDS.has(key);
        const td = el('td', numeric ? 'num' : '', text);
        if (numeric && text !== '') {
          td.title = String(row[key]);
          if (Number(row[key]) < 0) td.classList.add('negative');
        }
        tr.append(td);
      }
      body.append(tr);
    }
    grid.append(body);
    wrap.append(grid);
    return wrap;
  }

  // One section as a panel: label, freshness, marks, error and its table.
  function sectionPanel(kind, data, ticks) {
    const parts = [data.sections[kind.name], kind.also ? data.sections[kind.also] : undefined].filter(Boolean);
    const main = parts[0];
    const panel = el('section', 'panel details-section');
    panel.dataset.section = kind.name;
    const head = el('header', 'details-section-head');
    head.append(el('h2', '', kind.label));
    const ageText = el('span', 'muted details-age', age(main, data.server_time));
    if (main && typeof main.updated_at === 'number') ageText.dataset.updatedAt = String(main.updated_at);
    head.append(ageText);
    if (parts.some((part) => part.stale)) head.append(el('span', 'badge details-stale', '数据已过期'));
    if (parts.some((part) => part.incomplete)) {
      const mark = el('span', 'badge details-incomplete', '不完整');
      mark.title = '交易所的列表可能还有未读到的记录（翻页上限或同一时间的记录）';
      head.append(mark);
    }
    panel.append(head);
    for (const part of parts) {
      if (part.error) panel.append(el('p', 'form-error details-error', part.error));
    }
    const rows = parts.flatMap((part) => (Array.isArray(part.rows) ? part.rows : []));
    if (!main) {
      panel.append(el('p', 'muted details-empty', '正在等待第一次查询'));
      return panel;
    }
    if (rows.length === 0) {
      panel.append(el('p', 'muted details-empty', '无记录'));
      return panel;
    }
    if (kind.name === 'balance') {
      panel.append(table(rows, COLUMNS.balance, ticks));
      const assets = rows.flatMap((row) => (Array.isArray(row.details) ? row.details : []));
      if (assets.length) panel.append(table(assets, COLUMNS.assets, ticks));
    } else {
      if (TIME_FIELDS.has(COLUMNS[kind.name][0])) {
        const key = COLUMNS[kind.name][0];
        rows.sort((a, b) => Number(b[key] || 0) - Number(a[key] || 0));
      }
      panel.append(table(rows, COLUMNS[kind.name], ticks));
    }
    return panel;
  }

  function dailyPanel(data, ticks) {
    const panel = el('section', 'panel details-section');
    panel.dataset.section = 'daily';
    const head = el('header', 'details-section-head');
    head.append(el('h2', '', '每日收益'));
    head.append(el('span', 'muted', '按北京时间（UTC+8）分日，只计交易盈亏、手续费与资金费'));
    panel.append(head);
    if (data.excluded_bills > 0) {
      panel.append(el('p', 'muted details-note',
        `另有 ${data.excluded_bills} 条账单（划转、充提等）未计入，这里的合计不是账户的全部收益。`));
    }
    if (!data.daily.length) {
      panel.append(el('p', 'muted details-empty', '所选时段没有可统计的账单'));
    } else {
      panel.append(table(data.daily, COLUMNS.daily, ticks));
    }
    return panel;
  }

  async function download(kind, mode, days, notify) {
    const headers = { Accept: 'text/csv' };
    const accountId = window.Harbrook.state.accountId;
    if (accountId) headers['X-Account-ID'] = accountId;
    const response = await fetch(`/api/details/export?mode=${mode}&days=${days}&kind=${kind}`,
      { headers, credentials: 'same-origin' });
    if (!response.ok) {
      let message = `导出失败（${response.status}）`;
      try {
        const body = await response.json();
        if (body && typeof body.error === 'string') message = body.error;
      } catch (err) {
        // keep the status message
      }
      notify(message, true);
      return;
    }
    const disposition = response.headers.get('Content-Disposition') || '';
    const match = /filename="([^"]+)"/.exec(disposition);
    const url = URL.createObjectURL(await response.blob());
    const link = el('a');
    link.href = url;
    link.download = match ? match[1] : `${kind}.csv`;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
    notify(`已导出 ${link.download}`);
  }

  function selector(label, options, value, onChange) {
    const wrap = el('label', 'details-select');
    wrap.append(el('span', '', label));
    const select = el('select');
    for (const [key, text] of options) {
      const option = el('option', '', text);
      option.value = key;
      option.selected = key === value;
      select.append(option);
    }
    select.addEventListener('change', () => onChange(select.value));
    wrap.append(select);
    return wrap;
  }

  // The mode the page opens on when this tab has not chosen one: the one the
  // engine runs, else the only one with credentials, else live.
  async function openingMode(api) {
    const chosen = sessionStorage.getItem(MODE_KEY);
    if (chosen === 'live' || chosen === 'demo') return chosen;
    const [dashboard, credentials] = await Promise.all([
      api('GET', '/api/dashboard').catch(() => null),
      api('GET', '/api/credentials').catch(() => null),
    ]);
    const engine = (dashboard && dashboard.engine) || {};
    if (engine.running && (engine.mode === 'live' || engine.mode === 'demo')) return engine.mode;
    const environments = (credentials && credentials.environments) || {};
    const configured = (mode) => Boolean(environments[mode] && environments[mode].configured);
    return !configured('live') && configured('demo') ? 'demo' : 'live';
  }

  async function render(container, context) {
    const root = el('div', 'details');
    container.replaceChildren(root);
    const view = {
      mode: await openingMode(context.api),
      days: sessionStorage.getItem(DAYS_KEY) || '30',
      timer: 0,
      soon: 0,
      releaseCharts: () => {},
      loading: false,
      again: false,
      shown: '',
      ticks: new Map(),
      ticksMode: '',
      last: null,
    };
    const bar = el('div', 'panel details-bar');
    const status = el('span', 'muted details-status', '');
    const body = el('div', 'details-body');
    const charts = el('div', 'panel details-charts');
    root.append(bar, charts, body);

    const exportBills = el('button', '', '导出账单 CSV');
    exportBills.type = 'button';
    exportBills.dataset.export = 'bills';
    const exportDaily = el('button', '', '导出每日收益 CSV');
    exportDaily.type = 'button';
    exportDaily.dataset.export = 'daily';
    for (const button of [exportBills, exportDaily]) {
      button.addEventListener('click', async () => {
        button.disabled = true;
        try {
          await download(button.dataset.export, view.mode, view.days, context.notify);
        } catch (err) {
          context.notify('导出失败，请检查控制台服务', true);
        } finally {
          button.disabled = false;
        }
      });
    }
    bar.append(
      selector('环境', [['live', '实盘'], ['demo', '模拟盘']], view.mode, (value) => {
        view.mode = value;
        sessionStorage.setItem(MODE_KEY, value);
        load();
      }),
      selector('时段', [['7', '近 7 天'], ['30', '近 30 天'], ['90', '近 90 天']], view.days, (value) => {
        view.days = value;
        sessionStorage.setItem(DAYS_KEY, value);
        load();
      }),
      status, exportBills, exportDaily);

    // Price steps of the mode's contracts, read once per mode beside the
    // first reading (which never waits for them); prices are shown by them,
    // until they arrive by their size.
    async function loadTicks(mode) {
      if (view.ticksMode === mode) return;
      view.ticksMode = mode;
      try {
        const answer = await context.api('GET', `/api/instruments/catalog?mode=${mode}`);
        const ticks = new Map();
        for (const item of answer.instruments || []) {
          if (item && item.instId && item.tickSz) ticks.set(item.instId, item.tickSz);
        }
        if (view.ticksMode !== mode) return;
        view.ticks = ticks;
        const last = view.last;
        if (root.isConnected && last && last.mode === mode && last.mode === view.mode && last.days === view.days) {
          show(last.data, last.mode, last.days);
        }
      } catch (err) {
        if (view.ticksMode === mode) view.ticksMode = '';
      }
    }

    function show(data, mode, days) {
      if (data.configured) {
        status.textContent = data.refreshing ? '正在后台查询交易所…'
          : `服务器时间 ${stamp.format(new Date(data.server_time * 1000))}`;
        status.classList.toggle('details-refreshing', Boolean(data.refreshing));
      }
      // Tables and charts are rebuilt only when what they show changed, so a
      // scrolled table stays where it is between polls; the ages move on.
      const key = JSON.stringify([mode, days, data.configured, data.sections, data.daily, data.curve,
        data.excluded_bills, view.ticks.size]);
      if (key === view.shown) {
        for (const node of body.querySelectorAll('.details-age[data-updated-at]')) {
          node.textContent = age({ updated_at: Number(node.dataset.updatedAt) }, data.server_time);
        }
        return;
      }
      view.shown = key;
      view.releaseCharts();
      view.releaseCharts = () => {};
      body.replaceChildren();
      if (!data.configured) {
        charts.hidden = true;
        status.textContent = '';
        body.append(el('section', 'panel details-empty',
          `${mode === 'live' ? '实盘' : '模拟盘'}尚未配置 API 凭据，无法查询账户明细。`));
        return;
      }
      charts.hidden = false;
      // The time axis spans the chosen period, however few samples it holds.
      view.releaseCharts = window.Harbrook.detailsCharts.render(charts, data.curve,
        { from: data.period_start / 1000, to: data.server_time });
      body.append(dailyPanel(data, view.ticks));
      for (const kind of SECTIONS) body.append(sectionPanel(kind, data, view.ticks));
    }

    // One reading at a time. A choice made while one is on its way is read as
    // soon as it arrives, and an answer for an earlier choice is not shown.
    async function load() {
      if (!root.isConnected) return;
      if (view.loading) {
        view.again = true;
        return;
      }
      view.loading = true;
      view.again = false;
      const { mode, days } = view;
      let data = null;
      try {
        loadTicks(mode);
        data = await context.api('GET', `/api/details?mode=${mode}&days=${days}`);
        if (root.isConnected && mode === view.mode && days === view.days) {
          view.last = { data, mode, days };
          show(data, mode, days);
        }
      } catch (err) {
        if (root.isConnected && mode === view.mode && days === view.days) context.notify(err.message, true);
      } finally {
        view.loading = false;
      }
      if (!root.isConnected) return;
      if (view.again || mode !== view.mode || days !== view.days) {
        load();
        return;
      }
      // While the monitor reads the exchange, look again soon.
      clearTimeout(view.soon);
      if (data && data.refreshing) view.soon = setTimeout(load, REFRESHING_POLL_MS);
    }

    view.timer = setInterval(() => {
      if (!root.isConnected) {
        clearInterval(view.timer);
        clearTimeout(view.soon);
        view.releaseCharts();
        return;
      }
      load();
    }, POLL_MS);
    return load();
  }

  window.Harbrook.registerView({ name: 'details', label: '账户明细', render });
})();
