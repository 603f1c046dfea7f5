// 策略模板: the installation's named layering, take-profit, waiting and
// new-cycle rules. List, create, edit and delete here; the contract editor
// applies a template to its form (HarbrookTemplates.picker), and the server then
// validates the contract as usual.
'use strict';

(() => {
  const { el, percent, time, confirm, say } = window.HarbrookUI;
  const { latest, STALE } = window.HarbrookUI;
  const CATEGORY_LABELS = { crypto: 'Crypto', tradfi: 'TradFi' };
  const NUMBER_RULES = [
    ['zy', '单层止盈比例'],
    ['sjjg', '新轮等待 / 退出休眠（秒）'],
    ['martingale.n', '马丁总层数'],
    ['martingale.k', '层间倍数'],
    ['martingale.start', '首层倍数'],
    ['martingale.tp_ratio', '合并止盈比例'],
  ];

  const getPath = (record, key) => key.split('.').reduce((node, part) => (node && typeof node === 'object' ? node[part] : undefined), record);

  // Labels of the session's field table where it has them.
  function labelOf(session, key, fallback) {
    const row = (session.fields || []).find((field) => field[0] === key);
    return row ? row[1] : fallback;
  }

  // The number a text holds, or the text itself (the server then names the field).
  function readNumber(text) {
    const trimmed = String(text).trim();
    const value = Number(trimmed);
    return trimmed !== '' && Number.isFinite(value) ? value : trimmed;
  }

  function parseIntervals(text) {
    return String(text).split(/[,，\s]+/).filter(Boolean).map(readNumber);
  }

  function rulesSummary(rules) {
    const m = rules.martingale || {};
    return `${m.n} 层 × ${m.k} 倍，首层 ${m.start}，间距 ${(m.intervals || []).join(' / ')}`;
  }

  // A select of the session's templates for the contract editor; `apply` gets
  // the chosen template's rules.
  function picker(session, apply) {
    const templates = session.strategy_templates || [];
    const select = el('select', { id: 'editor-template', 'aria-label': '策略模板' }, [
      el('option', { value: '', text: templates.length ? '选择模板…' : '没有模板' }),
      ...templates.map((item) => el('option', { value: item.id, text: `${item.name}（${CATEGORY_LABELS[item.category] || item.category}）` })),
    ]);
    const button = el('button', { type: 'button', className: 'small', id: 'editor-template-apply', text: '套用模板' });
    const hint = el('span', { className: 'field-hint', id: 'editor-template-hint' });
    button.addEventListener('click', () => {
      const chosen = templates.find((item) => item.id === select.value);
      if (!chosen) {
        hint.textContent = '请先选择模板';
        return;
      }
      apply(JSON.parse(JSON.stringify(chosen.rules)));
      hint.textContent = `已填入“${chosen.name}”的分层、止盈、等待及新轮规则，保存后生效`;
    });
    return el('div', { className: 'template-picker' }, [el('span', { text: '策略模板' }), select, button, hint]);
  }

  function templateForm(context, stored, done) {
    const { api, state } = context;
    const session = state.session || {};
    const first = (session.strategy_templates || [])[0];
    const rules = stored ? stored.rules : (first ? first.rules : session.symbol_defaults || {});
    const name = el('input', { type: 'text', id: 'template-name', maxLength: 64, value: stored ? stored.name : '', autocomplete: 'off' });
    const category = el('select', { id: 'template-category' }, [
      el('option', { value: 'crypto', text: 'Crypto' }), el('option', { value: 'tradfi', text: 'TradFi' }),
    ]);
    category.value = stored ? stored.category : 'crypto';
    const note = el('input', { type: 'text', id: 'template-note', value: stored ? stored.note : '', autocomplete: 'off' });
    const inputs = {};
    const numberBoxes = NUMBER_RULES.map(([key, fallback]) => {
      const value = getPath(rules, key);
      inputs[key] = el('input', {
        type: 'text', inputmode: 'decimal', id: `template-${key.replace('.', '-')}`, autocomplete: 'off',
        value: value === undefined ? '' : String(value),
      });
      return el('label', { className: 'field' }, [el('span', { text: labelOf(session, key, fallback) }), inputs[key]]);
    });
    const intervals = el('input', {
      type: 'text', id: 'template-intervals', spellcheck: 'false',
      value: ((rules.martingale && rules.martingale.intervals) || []).join(', '),
    });
    const rollover = el('input', { type: 'checkbox', id: 'template-rollover', checked: rules.rollover_on_tp !== false });
    const shrink = el('input', { type: 'checkbox', id: 'template-shrink', checked: rules.shrink_to_limit === true });
    const error = el('p', { className: 'form-error', role: 'alert', id: 'template-error' });
    const save = el('button', { type: 'submit', className: 'primary', id: 'template-save', text: stored ? '保存模板' : '新增模板' });

    function collect() {
      const martingale = {};
      for (const key of ['k', 'n', 'start', 'tp_ratio']) martingale[key] = readNumber(inputs[`martingale.${key}`].value);
      martingale.intervals = parseIntervals(intervals.value);
      return {
        zy: readNumber(inputs.zy.value),
        sjjg: readNumber(inputs.sjjg.value),
        martingale,
        rollover_on_tp: rollover.checked,
        shrink_to_limit: shrink.checked,
      };
    }

    const form = el('form', { className: 'editor-form', id: 'template-form', novalidate: true }, [
      el('div', { className: 'form-grid' }, [
        el('label', { className: 'field' }, [el('span', { text: '模板名称（1–32 个字符）' }), name]),
        el('label', { className: 'field' }, [el('span', { text: '类别' }), category]),
        el('label', { className: 'field wide' }, [el('span', { text: '备注（最多 200 字）' }), note]),
        ...numberBoxes,
        el('label', { className: 'field', dataset: { key: 'intervals' } }, [el('span', { text: '加仓间距（每层一个比例，逗号分隔）' }), intervals]),
      ]),
      el('div', { className: 'checks' }, [
        el('label', { className: 'check' }, [rollover, el('span', { text: '挂合并止盈单后开启新轮' })]),
        el('label', { className: 'check' }, [shrink, el('span', { text: '额度不足时缩量下单' })]),
      ]),
      error,
      el('div', { className: 'form-actions' }, [
        el('button', { type: 'button', className: 'ghost', text: '取消', onclick: () => done(null) }),
        save,
      ]),
    ]);
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      error.textContent = '';
      save.disabled = true;
      const body = { name: name.value, category: category.value, note: note.value, rules: collect() };
      try {
        const answer = stored
          ? await api('PUT', `/api/strategy-templates/${encodeURIComponent(stored.id)}`, { ...body, revision: stored.revision })
          : await api('POST', '/api/strategy-templates', body);
        done(stored ? `已保存模板“${answer.template.name}”` : `已新增模板“${answer.template.name}”`, answer.templates);
      } catch (err) {
        error.textContent = err.message;
      } finally {
        save.disabled = false;
      }
    });
    return el('section', { className: 'panel' }, [el('h2', { text: stored ? `编辑模板 ${stored.name}` : '新增模板' }), form]);
  }

  function render(container, context) {
    const { api, state } = context;
    const status = el('p', { className: 'inline-status', hidden: true, id: 'templates-status' });
    const body = el('tbody');
    const work = el('div', { id: 'templates-work' });
    let templates = [];

    function show(list) {
      templates = list;
      if (state.session) state.session.strategy_templates = list;
      body.replaceChildren(...list.map((item) => el('tr', { dataset: { template: item.id } }, [
        el('td', { className: 'symbol', text: item.name }),
        el('td', { text: CATEGORY_LABELS[item.category] || item.category }),
        el('td', { className: 'num', text: percent(item.rules.zy, 2) }),
        el('td', { className: 'num', text: percent(item.rules.martingale && item.rules.martingale.tp_ratio, 2) }),
        el('td', { className: 'num', text: item.rules.sjjg }),
        el('td', { text: rulesSummary(item.rules) }),
        el('td', { text: `${item.rules.rollover_on_tp ? '新轮' : '不开新轮'}${item.rules.shrink_to_limit ? ' · 缩量' : ''}` }),
        el('td', { className: 'wrap', text: item.note || '—' }),
        el('td', { text: time(item.updated_at) }),
        el('td', { className: 'actions' }, [
          el('button', { type: 'button', className: 'small', text: '编辑', onclick: () => edit(item) }),
          el('button', { type: 'button', className: 'small danger', text: '删除…', onclick: () => remove(item) }),
        ]),
      ])));
      if (!list.length) body.append(el('tr', {}, [el('td', { colSpan: 10, className: 'empty', text: '还没有模板。' })]));
    }

    const readTemplates = latest(() => api('GET', '/api/strategy-templates'));
    async function load() {
      const answer = await readTemplates();
      if (answer !== STALE) show(answer.templates || []);
    }

    function finish(message, list) {
      work.replaceChildren();
      if (message) say(status, message, 'ok');
      if (list) show(list);
      else load().catch((err) => say(status, err.message, 'bad'));
    }

    function edit(item) {
      say(status, '');
      work.replaceChildren(templateForm(context, item, finish));
      work.scrollIntoView({ block: 'nearest' });
    }

    async function remove(item) {
      const answer = await confirm({
        title: `删除模板 ${item.name}`,
        message: '删除后无法恢复；已套用过该模板的交易对参数不受影响。',
        expect: item.name,
        confirmLabel: '删除模板',
        danger: true,
      });
      if (!answer.ok) return;
      try {
        const result = await api('DELETE', `/api/strategy-templates/${encodeURIComponent(item.id)}`, {
          revision: item.revision, confirmation: answer.text,
        });
        finish(`已删除模板“${item.name}”`, result.templates);
      } catch (err) {
        say(status, err.message, 'bad');
        if (err.status === 404 || err.status === 409) load().catch(() => {});
      }
    }

    container.append(
      status,
      el('section', { className: 'panel' }, [
        el('div', { className: 'panel-head' }, [
          el('h2', { text: '策略模板' }),
          el('div', { className: 'toolbar' }, [
            el('span', { className: 'muted small', text: '模板在所有交易账户间共用，在“交易对参数”中套用到合约。' }),
            el('button', { type: 'button', className: 'primary', id: 'templates-add', text: '新增模板', onclick: () => edit(null) }),
          ]),
        ]),
        el('div', { className: 'table-wrap' }, [
          el('table', { className: 'data', id: 'templates-list' }, [
            el('thead', {}, [el('tr', {}, ['名称', '类别', '单层止盈', '合并止盈', '等待（秒）', '分层', '新轮', '备注', '更新时间', '']
              .map((text) => el('th', { text })))]),
            body,
          ]),
        ]),
      ]),
      work,
    );
    return load();
  }

  window.HarbrookTemplates = { picker };
  window.Harbrook.registerView({ name: 'templates', label: '策略模板', render });
})();
