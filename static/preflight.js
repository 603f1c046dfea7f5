// Startup preflight: before a start, shows per contract what the exchange
// holds that no strategy state accounts for (positions, plain orders,
// conditional orders) and what enrolment would record, and enrols it as
// separate inventory on the operator's explicit, confirmed request. Nothing
// here starts the engine or touches an order on the exchange.
'use strict';

(() => {
  const { el, price, modeLabel, confirm, say } = window.HarbrookUI;

  const SIDE = { long: '多', short: '空' };
  const ORDER_TYPES = { limit: '限价', market: '市价' };

  function quantityText(value) {
    const text = price(value, 8);
    return text === '—' ? '0' : text;
  }

  function positionsLine(positions) {
    const p = positions || {};
    return `多 ${quantityText(p.long)} 张 · 空 ${quantityText(p.short)} 张`;
  }

  function table(head, rows, className) {
    return el('table', { className: `data ${className || ''}`.trim() }, [
      el('thead', {}, [el('tr', {}, head.map(([text, numeric]) => el('th', { text, className: numeric ? 'num' : undefined })))]),
      el('tbody', {}, rows),
    ]);
  }

  function ordersTable(orders) {
    const rows = orders.map((o) => el('tr', {}, [
      el('td', { className: 'mono', text: o.ordId }),
      el('td', { text: `${o.side === 'buy' ? '买入' : '卖出'} · ${SIDE[o.posSide] || o.posSide}` }),
      el('td', { text: ORDER_TYPES[o.ordType] || o.ordType }),
      el('td', { className: 'num', text: price(o.px) }),
      el('td', { className: 'num', text: `${quantityText(o.accFillSz)} / ${quantityText(o.sz)}` }),
      el('td', { text: o.state }),
    ]));
    return table([['订单号'], ['方向'], ['类型'], ['价格', true], ['已成交 / 数量', true], ['状态']], rows, 'preflight-orders');
  }

  function algosTable(algos) {
    const rows = algos.map((a) => el('tr', {}, [
      el('td', { className: 'mono', text: a.algoId }),
      el('td', { text: `${a.side === 'buy' ? '买入' : '卖出'} · ${SIDE[a.posSide] || a.posSide}` }),
      el('td', { text: a.closeFraction === '1' ? '整仓止盈' : '固定张数止盈' }),
      el('td', { className: 'num', text: a.closeFraction === '1' ? '全部' : quantityText(a.sz) }),
      el('td', { className: 'num', text: price(a.tpTriggerPx) }),
      el('td', { className: 'num', text: a.tpOrdPx === '-1' ? '市价' : price(a.tpOrdPx) }),
    ]));
    return table([['条件单号'], ['方向'], ['种类'], ['数量', true], ['触发价', true], ['委托价', true]], rows, 'preflight-algos');
  }

  // `present`: the positions of the ledger this candidate would replace (a
  // renewal), else undefined.
  function candidateCard(symbol, ledger, present) {
    const orders = ledger.orders || [];
    const algos = ledger.algos || [];
    const renewal = present !== undefined;
    const card = el('section', { className: 'panel preflight-contract', dataset: { symbol, renewal: String(renewal) } }, [
      el('div', { className: 'panel-head' }, [
        el('h3', { text: symbol }),
        el('span', { className: 'pill warn', text: renewal ? '可重新登记' : '可登记为旧仓' }),
      ]),
      el('dl', { className: 'facts' }, [
        el('dt', { text: '旧持仓' }), el('dd', { text: positionsLine(ledger.positions) }),
        el('dt', { text: '旧挂单' }), el('dd', { text: `${orders.length} 笔` }),
        el('dt', { text: '旧条件单' }), el('dd', { text: `${algos.length} 笔` }),
      ]),
    ]);
    if (renewal) {
      card.append(el('p', {
        className: 'preflight-renewal',
        text: `该交易对已单独记账（${positionsLine(present)}），交易所又出现了未记账的挂单或条件单；新策略在此没有持仓。重新登记后，以下面交易所当前的持仓与委托替换原记录（原记录留在备份中）。`,
      }));
    }
    if (orders.length) card.append(el('h4', { text: '普通挂单' }), el('div', { className: 'table-wrap' }, [ordersTable(orders)]));
    if (algos.length) card.append(el('h4', { text: '条件止盈单' }), el('div', { className: 'table-wrap' }, [algosTable(algos)]));
    card.append(el('p', {
      className: 'muted small',
      text: '登记后以上持仓与委托单独记账：新策略不会平仓、修改或撤销它们，只在旁边开自己的新轮次。',
    }));
    return card;
  }

  function summaryTable(title, entries, render, id) {
    if (!entries.length) return null;
    return el('section', { className: 'panel', id }, [
      el('h3', { text: title }),
      table([['合约'], ['说明']], entries.map(([symbol, value]) => el('tr', { dataset: { symbol } }, [
        el('td', { className: 'symbol', text: symbol }),
        el('td', { text: render(value) }),
      ]))),
    ]);
  }

  function render(container, context) {
    const { api } = context;
    const mode = el('select', { id: 'preflight-mode', 'aria-label': '环境' }, [
      el('option', { value: 'demo', text: modeLabel('demo') }),
      el('option', { value: 'live', text: modeLabel('live') }),
    ]);
    const check = el('button', { type: 'button', className: 'primary', id: 'preflight-run', text: '检查旧仓旧单' });
    const status = el('p', { className: 'inline-status', id: 'preflight-status', hidden: true });
    const results = el('div', { id: 'preflight-results', className: 'preflight-results' });
    container.append(
      el('section', { className: 'panel' }, [
        el('div', { className: 'panel-head' }, [el('h2', { text: '启动前检查' })]),
        el('p', {
          className: 'muted',
          text: '只读取交易所的持仓、普通挂单和条件单，与策略状态对照；检查和登记都不会启动交易引擎，也不会下单、改单或撤单。检查结果 3 分钟内有效。',
        }),
        el('div', { className: 'toolbar' }, [el('label', { className: 'field inline' }, [el('span', { text: '环境' }), mode]), check]),
        status,
      ]),
      results,
    );

    let busy = false;
    async function run() {
      if (busy) return;
      busy = true;
      check.disabled = true;
      say(status, '正在读取交易所持仓与委托…');
      results.replaceChildren();
      try {
        const review = await api('POST', '/api/engine/preflight', { mode: mode.value });
        show(review);
      } catch (err) {
        say(status, err.message, 'bad');
      } finally {
        busy = false;
        check.disabled = false;
      }
    }

    function show(review) {
      const candidates = Object.entries(review.candidates || {});
      const existing = Object.entries(review.existing || {});
      const blocked = Object.entries(review.blocked || {});
      say(status, candidates.length
        ? `${modeLabel(review.mode)}：${candidates.length} 个交易对有未被策略记录的旧仓或旧委托`
        : `${modeLabel(review.mode)}：没有需要登记的旧仓旧单，可以直接启动`, candidates.length ? 'warn' : 'ok');
      const renewals = new Set(review.renewals || []);
      const parts = candidates.map(([symbol, ledger]) => candidateCard(
        symbol, ledger, renewals.has(symbol) ? (review.existing || {})[symbol] : undefined));
      parts.push(summaryTable('无法登记', blocked, (message) => message, 'preflight-blocked'));
      parts.push(summaryTable('已单独记账的旧仓', existing, positionsLine, 'preflight-existing'));
      if (candidates.length) {
        const enrol = el('button', { type: 'button', className: 'primary', id: 'preflight-enrol', text: '登记以上旧仓旧单…' });
        const answer = el('p', { className: 'inline-status', id: 'preflight-answer', hidden: true });
        enrol.addEventListener('click', () => confirmEnrol(
          review, candidates.map(([symbol]) => symbol), [...renewals], enrol, answer));
        parts.push(el('section', { className: 'panel' }, [enrol, answer]));
      }
      results.replaceChildren(...parts.filter(Boolean));
    }

    async function confirmEnrol(review, symbols, renewals, button, answer) {
      const renewing = renewals.length
        ? `其中 ${renewals.join('、')} 的原隔离记录将以交易所当前状态替换。`
        : '';
      const reply = await confirm({
        title: '登记旧仓旧单',
        message: `${modeLabel(review.mode)}：${symbols.join('、')} 的旧持仓和旧委托将单独记账，新策略另开新轮次，不会平掉或撤销它们。${renewing}登记只在交易所状态与刚才检查的完全一致时生效。`,
        checkbox: '保留旧仓旧单，另开新轮次',
        confirmLabel: '确认登记',
      });
      if (!reply.ok) return;
      button.disabled = true;
      try {
        const done = await api('POST', '/api/engine/prepare-external', {
          mode: review.mode, token: review.token, preserve_external: reply.checked === true,
        });
        say(answer, done.message, 'ok');
        button.remove();
        say(status, `已登记：${symbols.join('、')}`, 'ok');
      } catch (err) {
        say(answer, `${err.message}${err.status === 409 ? '（请重新检查后再登记）' : ''}`, 'bad');
        button.disabled = false;
      }
    }

    check.addEventListener('click', run);
    return () => {};
  }

  window.Harbrook.registerView({ name: 'preflight', label: '启动前检查', render });
})();
