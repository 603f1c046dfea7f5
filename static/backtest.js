// 回测: backtests of the current account's contracts (or a template laid over
// one) over the history cache, run by the console in the background, and
// parameter sweeps with their Pareto front. A backtest only reads: the
// configuration is copied when it starts, and a sweep row reaches the
// configuration only through the editor's own write path, after confirmation.
'use strict';

(() => {
  const { el, fmt, percent, time, say, poll, confirm, latest, STALE } = window.HarbrookUI;
  const STATE_LABELS = { running: '运行中', done: '已完成', failed: '失败', cancelled: '已取消' };
  const KIND_LABELS = { run: '回测', sweep: '参数扫描' };
  const PARAMETERS = [
    ['martingale.intervals', '加仓间隔（倍数）'],
    ['martingale.k', '倍投系数 k'],
    ['martingale.n', '层数 n'],
    ['martingale.tp_ratio', '合并止盈比例 tp_ratio'],
    ['zy', '单层止盈 zy'],
    ['sz', '基础数量 sz'],
    ['sjjg', '新轮等待 sjjg'],
  ];
  const SUMMARY_FIELDS = [
    ['cycles', '轮次', 0], ['take_profits', '止盈', 0], ['stop_losses', '止损', 0], ['risk_locks', '风控锁', 0],
    ['max_layers', '最深层数', 0], ['max_notional', '最大名义', 2], ['orders', '委托数', 0], ['fees', '手续费', 4],
    ['funding', '资金费', 4], ['gaps', '缺失分钟', 0],
  ];

  const isoDay = (offsetDays) => new Date(Date.now() + offsetDays * 86400000).toISOString().slice(0, 10);

  function field(label, input) {
    return el('label', { className: 'field' }, [el('span', { text: label }), input]);
  }

  function valuesOf(text) {
    return text.split(/[,，\s]+/).filter(Boolean).map(Number);
  }

  // --- charts -------------------------------------------------------------

  function chart(box, title, series, data, scales) {
    const width = Math.max(320, box.clientWidth || 640);
    const options = {
      width,
      height: 200,
      title,
      // Times in UTC+8, like the account details' charts.
      tzDate: (ts) => uPlot.tzDate(new Date(ts * 1000), 'Asia/Shanghai'),
      cursor: { drag: { x: false, y: false } },
      scales: Object.assign({ x: { time: true } }, scales || {}),
      axes: [{ stroke: '#66707c', grid: { stroke: '#eceef1' } }]
        .concat(Object.keys(scales || { y: {} }).filter((k) => k !== 'x').map((k, i) => ({
          scale: k, side: i === 0 ? 3 : 1, stroke: '#66707c', grid: { show: i === 0, stroke: '#eceef1' }, size: 70,
        }))),
      series: [{ label: '时间' }].concat(series),
    };
    if (!scales) options.axes = [options.axes[0], { stroke: '#66707c', grid: { stroke: '#eceef1' }, size: 70 }];
    return new uPlot(options, data, box);
  }

  // The marks sit on the nearest sample of the price curve.
  function markSeries(ts, marks, kind) {
    const out = new Array(ts.length).fill(null);
    for (const mark of marks) {
      if (mark.kind !== kind) continue;
      let lo = 0;
      let hi = ts.length - 1;
      while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if (ts[mid] < mark.t) lo = mid + 1; else hi = mid;
      }
      out[lo] = mark.price;
    }
    return out;
  }

  function renderCharts(container, charts) {
    const made = [];
    const ts = charts.ts || [];
    if (ts.length < 2) {
      container.append(el('p', { className: 'muted', text: '区间太短，无法绘图。' }));
      return () => {};
    }
    const equityBox = el('div', { className: 'bt-chart', dataset: { chart: 'equity' } });
    container.append(equityBox);
    made.push(chart(equityBox, '权益与回撤', [
      { label: '权益', stroke: '#1f5fbf', width: 1.5, scale: 'eq' },
      { label: '回撤 %', stroke: '#b42318', width: 1, scale: 'dd' },
    ], [ts, charts.equity, charts.drawdown], { eq: {}, dd: {} }));
    for (const symbol of Object.keys(charts.price || {})) {
      const marks = (charts.marks || {})[symbol] || [];
      const priceBox = el('div', { className: 'bt-chart', dataset: { chart: `price-${symbol}` } });
      const notionalBox = el('div', { className: 'bt-chart', dataset: { chart: `notional-${symbol}` } });
      container.append(priceBox, notionalBox);
      const point = (stroke) => ({ show: true, size: 7, stroke, fill: stroke });
      made.push(chart(priceBox, `${symbol} 价格与成交`, [
        { label: '价格', stroke: '#3d4652', width: 1 },
        { label: '加仓成交', stroke: '#1a7f4b', width: 0, points: point('#1a7f4b'), paths: () => null },
        { label: '止盈', stroke: '#1f5fbf', width: 0, points: point('#1f5fbf'), paths: () => null },
        { label: '亏损平仓', stroke: '#b42318', width: 0, points: point('#b42318'), paths: () => null },
      ], [ts, charts.price[symbol], markSeries(ts, marks, 'layer'), markSeries(ts, marks, 'take_profit'),
        markSeries(ts, marks, 'loss')]));
      const cap = Number((charts.caps || {})[symbol]) || 0;
      made.push(chart(notionalBox, `${symbol} 名义仓位与上限`, [
        { label: '名义仓位', stroke: '#8a5300', width: 1.5 },
        { label: '仓位上限 cwsx', stroke: '#b42318', width: 1, dash: [6, 4] },
      ], [ts, charts.notional[symbol], ts.map(() => (cap > 0 ? cap : null))]));
    }
    return () => made.forEach((u) => u.destroy());
  }

  // --- summaries ----------------------------------------------------------

  function summaryTable(summaries) {
    // summaries: [{ title, summary }]
    const head = el('tr', {}, [el('th', { text: '' })].concat(summaries.map((s) => el('th', { text: s.title }))));
    const rows = [];
    const line = (label, pick) => el('tr', {}, [el('th', { text: label })]
      .concat(summaries.map((s) => el('td', { className: 'num', text: pick(s.summary) }))));
    rows.push(line('区间', (s) => `${s.from} – ${s.to}`));
    rows.push(line('初始资金', (s) => fmt(s.balance)));
    rows.push(line('最终权益', (s) => fmt(s.final_equity)));
    rows.push(line('收益率', (s) => percent(s.return)));
    rows.push(line('最大回撤', (s) => percent(s.max_drawdown)));
    rows.push(line('爆仓', (s) => (s.liquidated ? `是 ${s.liquidated_at || ''}` : '否')));
    const symbols = [...new Set(summaries.flatMap((s) => Object.keys(s.summary.symbols || {})))];
    for (const symbol of symbols) {
      rows.push(el('tr', { className: 'bt-symbol-row' }, [el('th', { colSpan: summaries.length + 1, text: symbol })]));
      for (const [key, label, digits] of SUMMARY_FIELDS) {
        rows.push(line(label, (s) => {
          const row = (s.symbols || {})[symbol];
          return row ? fmt(row[key], digits) : '—';
        }));
      }
    }
    return el('div', { className: 'table-wrap' }, [
      el('table', { className: 'data compact bt-summary' }, [el('thead', {}, [head]), el('tbody', {}, rows)]),
    ]);
  }

  // --- the page -----------------------------------------------------------

  async function render(container, { api, state }) {
    const session = state.session || {};
    let dashboard;
    try {
      dashboard = await api('GET', '/api/dashboard');
    } catch (err) {
      container.append(el('p', { className: 'inline-status bad', text: err.message }));
      return undefined;
    }
    const symbols = Object.keys(((dashboard.config || {}).symbols) || {});
    const templates = session.strategy_templates || [];
    const templateSelect = () => el('select', {}, [el('option', { value: '', text: '（按交易对当前配置）' })]
      .concat(templates.map((t) => el('option', { value: t.id, text: t.name }))));

    // New run.
    const runStatus = el('p', { className: 'inline-status', hidden: true, id: 'bt-run-status' });
    const picks = symbols.map((s) => el('input', { type: 'checkbox', value: s, dataset: { symbol: s } }));
    const runTemplate = templateSelect();
    const runFrom = el('input', { type: 'date', value: isoDay(-30), id: 'bt-from' });
    const runTo = el('input', { type: 'date', value: isoDay(0), id: 'bt-to' });
    const runBalance = el('input', { type: 'number', min: '1', step: 'any', value: '10000', id: 'bt-balance' });
    const runButton = el('button', { type: 'submit', className: 'primary', text: '开始回测', id: 'bt-start' });
    const runForm = el('form', { className: 'bt-form', id: 'bt-run-form' }, [
      el('div', { className: 'bt-picks' }, picks.length
        ? picks.map((box) => el('label', { className: 'check' }, [box, el('span', { text: box.value })]))
        : [el('span', { className: 'muted', text: '当前账户没有交易对。' })]),
      el('div', { className: 'toolbar' }, [field('策略模板', runTemplate), field('开始', runFrom), field('结束', runTo),
        field('初始资金 USDT', runBalance), runButton]),
      runStatus,
    ]);

    // New sweep.
    const sweepStatus = el('p', { className: 'inline-status', hidden: true, id: 'bt-sweep-status' });
    const sweepSymbol = el('select', { id: 'bt-sweep-symbol' }, symbols.map((s) => el('option', { value: s, text: s })));
    const sweepTemplate = templateSelect();
    const paramRows = [0, 1, 2].map((i) => {
      const path = el('select', { dataset: { param: String(i) } }, [el('option', { value: '', text: '（不使用）' })]
        .concat(PARAMETERS.map(([value, label]) => el('option', { value, text: label }))));
      const values = el('input', { type: 'text', placeholder: '取值，用逗号分隔', dataset: { values: String(i) } });
      return { path, values, node: el('div', { className: 'toolbar bt-param' }, [path, values]) };
    });
    const combos = el('span', { className: 'muted', id: 'bt-combos' });
    const countCombos = () => {
      const used = paramRows.filter((r) => r.path.value);
      const n = used.reduce((acc, r) => acc * valuesOf(r.values.value).length, used.length ? 1 : 0);
      combos.textContent = `${n} 个组合（最多 256）`;
      return n;
    };
    paramRows.forEach((r) => { r.path.addEventListener('change', countCombos); r.values.addEventListener('input', countCombos); });
    countCombos();
    const sweepButton = el('button', { type: 'submit', className: 'primary', text: '开始扫描', id: 'bt-sweep-start' });
    const sweepForm = el('form', { className: 'bt-form', id: 'bt-sweep-form' }, [
      el('div', { className: 'toolbar' }, [field('交易对', sweepSymbol), field('策略模板', sweepTemplate)]),
      ...paramRows.map((r) => r.node),
      el('div', { className: 'toolbar' }, [combos, sweepButton]),
      sweepStatus,
    ]);

    const jobsBody = el('tbody', { id: 'bt-jobs' });
    const detail = el('div', { className: 'bt-detail', id: 'bt-detail' });
    const compareBox = el('div', { className: 'bt-compare', id: 'bt-compare' });
    const compared = new Set();
    let shown = '';
    let releaseCharts = () => {};
    let lastJobs = [];

    const period = (from, to) => ({ from: `${from.value}T00:00:00Z`, to: `${to.value}T00:00:00Z` });

    runForm.addEventListener('submit', async (event) => {
      event.preventDefault();
      const chosen = picks.filter((b) => b.checked).map((b) => b.value);
      if (!chosen.length) { say(runStatus, '请选择至少一个交易对', 'bad'); return; }
      const answer = await confirm({
        title: '开始回测',
        message: `${chosen.join('、')}，${runFrom.value} 至 ${runTo.value}，初始资金 ${runBalance.value} USDT。回测只读取历史与配置副本，不会改动交易状态、配置或交易所。`,
        confirmLabel: '开始回测',
      });
      if (!answer.ok) return;
      runButton.disabled = true;
      try {
        const body = Object.assign({ symbols: chosen, balance: Number(runBalance.value), template_id: runTemplate.value || null },
          period(runFrom, runTo));
        const result = await api('POST', '/api/backtests', body);
        say(runStatus, result.message, 'ok');
        shown = result.id;
        await refresh();
      } catch (err) {
        say(runStatus, err.message, 'bad');
      } finally {
        runButton.disabled = false;
      }
    });

    sweepForm.addEventListener('submit', async (event) => {
      event.preventDefault();
      const used = paramRows.filter((r) => r.path.value);
      const parameters = used.map((r) => ({ path: r.path.value, values: valuesOf(r.values.value) }));
      if (!parameters.length || parameters.some((p) => !p.values.length || p.values.some((v) => !Number.isFinite(v)))) {
        say(sweepStatus, '请为选中的参数填写数值取值', 'bad');
        return;
      }
      const n = countCombos();
      if (n > 256) { say(sweepStatus, '组合数超过 256', 'bad'); return; }
      const answer = await confirm({
        title: '开始参数扫描',
        message: `${sweepSymbol.value}：${n} 个组合，${runFrom.value} 至 ${runTo.value}，在所有核心上并行运行。`,
        confirmLabel: '开始扫描',
      });
      if (!answer.ok) return;
      sweepButton.disabled = true;
      try {
        const body = Object.assign({ symbol: sweepSymbol.value, balance: Number(runBalance.value), parameters,
          template_id: sweepTemplate.value || null }, period(runFrom, runTo));
        const result = await api('POST', '/api/backtests/sweeps', body);
        say(sweepStatus, result.message, 'ok');
        shown = result.id;
        await refresh();
      } catch (err) {
        say(sweepStatus, err.message, 'bad');
      } finally {
        sweepButton.disabled = false;
      }
    });

    async function cancelJob(job) {
      const answer = await confirm({ title: '取消回测', message: `取消“${job.label}”？`, confirmLabel: '取消回测', danger: true });
      if (!answer.ok) return;
      try {
        const result = await api('POST', `/api/backtests/${job.id}/cancel`);
        say(runStatus, result.message, 'ok');
        await refresh();
      } catch (err) {
        say(runStatus, err.message, 'bad');
      }
    }

    function jobRow(job) {
      const compare = el('input', { type: 'checkbox', 'aria-label': '对比', dataset: { compare: job.id } });
      compare.checked = compared.has(job.id);
      compare.disabled = job.kind !== 'run' || job.state !== 'done';
      compare.addEventListener('change', () => {
        if (compare.checked) compared.add(job.id); else compared.delete(job.id);
        while (compared.size > 2) compared.delete(compared.values().next().value);
        renderCompare();
        renderJobs(lastJobs);
      });
      const actions = [el('button', { type: 'button', className: 'ghost', text: '查看', onclick: () => { shown = job.id; showDetail(); } })];
      if (job.state === 'running') actions.push(el('button', { type: 'button', className: 'ghost danger', text: '取消', onclick: () => cancelJob(job) }));
      if (job.has_orders) actions.push(el('a', { className: 'bt-download', href: `/api/backtests/${job.id}/orders.csv`, download: '', text: '下载委托 CSV' }));
      const s = job.summary;
      return el('tr', { dataset: { job: job.id, state: job.state }, className: job.id === shown ? 'selected' : '' }, [
        el('td', {}, [compare]),
        el('td', { text: KIND_LABELS[job.kind] || job.kind }),
        el('td', { text: job.label }),
        el('td', { text: `${job.request.from.slice(0, 10)} – ${job.request.to.slice(0, 10)}` }),
        el('td', {}, [
          el('span', { className: `badge bt-${job.state}`, text: STATE_LABELS[job.state] || job.state }),
          job.state === 'running' ? el('progress', { max: 1, value: job.progress }) : null,
          job.state === 'running' ? el('span', { className: 'muted', text: ` ${Math.round(job.progress * 100)}%` }) : null,
        ]),
        el('td', { className: 'num', text: s ? percent(s.return) : '—' }),
        el('td', { className: 'num', text: s ? percent(s.max_drawdown) : '—' }),
        el('td', { text: time(job.created_at) }),
        el('td', { className: 'actions' }, actions),
      ]);
    }

    function renderJobs(jobs) {
      jobsBody.replaceChildren(...(jobs.length ? jobs.map(jobRow)
        : [el('tr', {}, [el('td', { colSpan: 9, className: 'empty', text: '还没有回测。' })])]));
    }

    async function renderCompare() {
      compareBox.replaceChildren();
      if (compared.size !== 2) return;
      const details = await Promise.all([...compared].map((id) => api('GET', `/api/backtests/${id}`)));
      compareBox.replaceChildren(el('h3', { text: '对比' }),
        summaryTable(details.map((d) => ({
          title: `${d.label} · ${fmt(d.request.balance)} USDT · ${time(d.created_at)}`, summary: d.result.summary,
        }))));
    }

    function sweepTable(job) {
      const rows = (job.result.rows || []).slice();
      const paths = (job.request.parameters || []).map((p) => p.path);
      let sortKey = 'return';
      let descending = true;
      const keyOf = (row) => {
        if (!row.summary) return -Infinity;
        if (sortKey === 'return') return row.summary.return;
        if (sortKey === 'max_drawdown') return -row.summary.max_drawdown;
        return row.summary.max_drawdown > 0 ? row.summary.return / row.summary.max_drawdown : row.summary.return * 1e9;
      };
      const body = el('tbody', { id: 'bt-sweep-rows' });
      const table = el('table', { className: 'data compact bt-sweep' });
      const header = (label, key) => el('th', { className: 'sortable', dataset: { sort: key }, text: label, onclick: () => {
        descending = sortKey === key ? !descending : true;
        sortKey = key;
        draw();
      } });
      table.append(el('thead', {}, [el('tr', {}, paths.map((p) => el('th', { text: p })).concat([
        header('收益率', 'return'), header('最大回撤', 'max_drawdown'), header('收益/回撤', 'ratio'),
        el('th', { text: '帕累托' }), el('th', { text: '' }),
      ]))]), body);
      async function apply(row) {
        const lines = paths.map((p) => `${p} = ${row.values[p]}`).join('，');
        const answer = await confirm({
          title: `应用到 ${job.request.symbol}`,
          message: `将这一组参数（${lines}）写入 ${job.request.symbol} 的配置：经由编辑器的保存（版本校验、锁、备份、审计）。扫描开始后配置若有改动，保存会被拒绝。`,
          confirmLabel: '写入配置',
        });
        if (!answer.ok) return;
        try {
          const result = await api('PUT', `/api/symbols/${encodeURIComponent(job.request.symbol)}`,
            { config: row.config, revision: job.request.revision });
          say(sweepStatus, result.message || '已保存', 'ok');
        } catch (err) {
          say(sweepStatus, err.message, 'bad');
        }
      }
      function draw() {
        rows.sort((a, b) => (descending ? keyOf(b) - keyOf(a) : keyOf(a) - keyOf(b)));
        body.replaceChildren(...rows.map((row) => el('tr', { className: row.pareto ? 'pareto' : '', dataset: { pareto: String(row.pareto) } },
          paths.map((p) => el('td', { className: 'num', text: String(row.values[p]) })).concat(row.summary ? [
            el('td', { className: 'num', text: percent(row.summary.return) }),
            el('td', { className: 'num', text: percent(row.summary.max_drawdown) }),
            el('td', { className: 'num', text: row.summary.max_drawdown > 0 ? fmt(row.summary.return / row.summary.max_drawdown) : '—' }),
            el('td', {}, [row.pareto ? el('span', { className: 'badge ok', text: '前沿' }) : null]),
            el('td', {}, [el('button', { type: 'button', className: 'ghost', text: '应用', onclick: () => apply(row) })]),
          ] : [el('td', { colSpan: 5, className: 'bad', text: row.error })]))));
        for (const th of table.querySelectorAll('th.sortable')) th.classList.toggle('sorted', th.dataset.sort === sortKey);
      }
      draw();
      return el('div', { className: 'table-wrap' }, [table]);
    }

    const readJobs = latest(() => api('GET', '/api/backtests'));
    const readJob = latest((id) => api('GET', `/api/backtests/${id}`));

    async function showDetail() {
      releaseCharts();
      releaseCharts = () => {};
      detail.replaceChildren();
      if (!shown) return;
      const wanted = shown;
      let job;
      try {
        job = await readJob(wanted);
      } catch (err) {
        detail.append(el('p', { className: 'inline-status bad', text: err.message }));
        return;
      }
      // Another job was chosen while this one was on its way: that reading draws.
      if (job === STALE || wanted !== shown) return;
      detail.dataset.job = job.id;
      detail.dataset.state = job.state;
      detail.append(el('h3', { text: `${KIND_LABELS[job.kind]}：${job.label}` }));
      if (job.state === 'running') {
        detail.append(el('p', { className: 'muted', text: '运行中，完成后显示结果。' }));
        return;
      }
      if (job.error) detail.append(el('p', { className: 'inline-status bad', text: job.error }));
      if (!job.result) return;
      if (job.kind === 'run') {
        detail.append(summaryTable([{ title: job.label, summary: job.result.summary }]));
        const charts = el('div', { className: 'bt-charts' });
        detail.append(charts);
        releaseCharts = renderCharts(charts, job.result.charts || {});
      } else {
        detail.append(sweepTable(job));
      }
    }

    async function refresh() {
      const listing = await readJobs();
      // A poll that started before an action answered after its own reading.
      if (listing === STALE) return;
      const before = new Map(lastJobs.map((j) => [j.id, j.state]));
      lastJobs = listing.jobs || [];
      renderJobs(lastJobs);
      const current = lastJobs.find((j) => j.id === shown);
      // The shown job just finished: draw its result once.
      if (current && before.get(shown) === 'running' && current.state !== 'running') await showDetail();
      if (current && !before.has(shown)) await showDetail();
    }

    container.append(
      el('section', { className: 'panel' }, [el('h2', { text: '新建回测' }), runForm]),
      el('section', { className: 'panel' }, [el('h2', { text: '参数扫描' }), sweepForm]),
      el('section', { className: 'panel' }, [
        el('div', { className: 'panel-head' }, [el('h2', { text: '回测记录（保留最近 20 次）' })]),
        el('div', { className: 'table-wrap' }, [el('table', { className: 'data compact', id: 'bt-jobs-table' }, [
          el('thead', {}, [el('tr', {}, ['对比', '类型', '对象', '区间', '状态', '收益率', '最大回撤', '开始于', '']
            .map((t) => el('th', { text: t })))]),
          jobsBody,
        ])]),
        compareBox,
      ]),
      el('section', { className: 'panel' }, [detail]),
    );
    const stop = poll(() => refresh().catch(() => {}), 1500);
    return () => {
      stop();
      releaseCharts();
    };
  }

  window.Harbrook.registerView({ name: 'backtest', label: '回测', render });
})();
