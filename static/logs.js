// 日志: the account's audit trail and the tails of its four engine logs,
// refreshing by themselves. Credential values arrive already hidden.
'use strict';

(() => {
  const { el, time, poll } = window.HarbrookUI;
  const REFRESH_MS = 5000;
  const KINDS = [['audit', '操作审计'], ['strategy', '策略日志'], ['trade', '成交日志'], ['stop', '止损日志'], ['error', '错误日志']];

  function auditTable(items) {
    if (!items.length) return el('p', { className: 'muted', text: '暂无操作记录。' });
    return el('table', { className: 'data audit' }, [
      el('thead', {}, [el('tr', {}, ['时间', '用户', '操作', '交易对', '详情'].map((text) => el('th', { text })))]),
      el('tbody', {}, items.map((item) => el('tr', {}, [
        el('td', { className: 'num', text: time(item.at) }),
        el('td', { text: item.user }),
        el('td', { text: item.action }),
        el('td', { className: 'symbol', text: item.symbol || '—' }),
        el('td', { className: 'detail' }, [el('code', { text: item.detail === '{}' ? '' : item.detail, title: item.detail })]),
      ]))),
    ]);
  }

  function render(container, context) {
    const { api } = context;
    let kind = 'audit';
    const tabs = el('div', { className: 'subtabs', role: 'tablist' });
    const body = el('div', { className: 'log-body', id: 'log-body' });
    const auto = el('input', { type: 'checkbox', checked: true, id: 'log-auto' });
    const stamp = el('span', { className: 'muted small' });
    const drawTabs = () => tabs.replaceChildren(...KINDS.map(([key, label]) => el('button', {
      type: 'button', role: 'tab', text: label, dataset: { kind: key }, 'aria-selected': key === kind ? 'true' : 'false',
      onclick: () => {
        kind = key;
        drawTabs();
        body.replaceChildren();
        refresh(true);
      },
    })));

    async function refresh(force) {
      if (!force && !auto.checked) return;
      const wanted = kind;
      try {
        const answer = await api('GET', `/api/logs?kind=${wanted}`);
        if (wanted !== kind) return;
        if (wanted === 'audit') {
          body.replaceChildren(auditTable(answer.items || []));
        } else {
          const lines = answer.lines || [];
          const pre = el('pre', { className: 'log-lines', text: lines.length ? lines.join('\n') : '（暂无日志）' });
          const atEnd = body.scrollHeight - body.scrollTop - body.clientHeight < 40;
          body.replaceChildren(pre);
          if (atEnd || force) body.scrollTop = body.scrollHeight;
        }
        stamp.textContent = `更新于 ${new Date().toLocaleTimeString('zh-CN', { hour12: false })}`;
      } catch (err) {
        body.replaceChildren(el('p', { className: 'form-error', text: err.message }));
      }
    }

    drawTabs();
    container.append(el('section', { className: 'panel' }, [
      el('div', { className: 'panel-head' }, [
        tabs,
        el('div', { className: 'toolbar' }, [el('label', { className: 'check' }, [auto, el('span', { text: '自动刷新' })]), stamp]),
      ]),
      body,
    ]));
    return poll(() => refresh(false), REFRESH_MS);
  }

  window.Harbrook.registerView({ name: 'logs', label: '日志', render });
})();
