// 交易对参数: add, edit, delete, switch and pause contracts, with the Plus and
// Pro parameter modes and the analysis source. Beside the form, the ladder
// the trader will walk (GET /api/plan-preview, the trader's own plan code).
'use strict';

(() => {
  const { el, num, fmt, price, percent, confirm, say, poll } = window.HarbrookUI;
  const { latest, STALE } = window.HarbrookUI;
  const PREVIEW_DELAY_MS = 450;
  const REFRESH_MS = 5000;
  const LOCKED_IN_MODE = ['htxx', 'xs1'];

  const clone = (value) => JSON.parse(JSON.stringify(value));

  function fieldTable(session) {
    return (session.fields || []).map(([key, label, min, max, kind]) => ({ key, label, min, max, kind }));
  }

  function getPath(config, key) {
    return key.split('.').reduce((node, part) => (node && typeof node === 'object' ? node[part] : undefined), config);
  }

  function setPath(config, key, value) {
    const parts = key.split('.');
    let node = config;
    for (const part of parts.slice(0, -1)) {
      if (!node[part] || typeof node[part] !== 'object') node[part] = {};
      node = node[part];
    }
    node[parts[parts.length - 1]] = value;
  }

  // The number an input holds, or its text when it is not one (the server
  // then answers with the field's own message).
  function readNumber(input) {
    const text = input.value.trim();
    if (text === '') return null;
    const value = Number(text);
    return Number.isFinite(value) ? value : text;
  }

  // The most price decimals a tick size allows: 10 to the minus that many must
  // be a whole multiple of the tick. null for no tick, -1 when none fits.
  function maxPriceDecimals(tickSz) {
    const match = /^(\d+)(?:\.(\d+))?$/.exec(String(tickSz || '').trim());
    if (!match) return null;
    const fraction = (match[2] || '').replace(/0+$/, '');
    const scaled = BigInt((match[1] + fraction).replace(/^0+/, '') || '0');
    if (scaled === 0n) return null;
    for (let decimals = Math.min(fraction.length, 12); decimals >= 0; decimals -= 1) {
      if ((10n ** BigInt(fraction.length - decimals)) % scaled === 0n) return decimals;
    }
    return -1;
  }

  function previewMode(data) {
    const engine = data.engine || {};
    if (engine.running && (engine.mode === 'demo' || engine.mode === 'live')) return engine.mode;
    const creds = data.credentials || {};
    return !creds.live && creds.demo ? 'demo' : 'live';
  }

  function equityOf(data) {
    const sections = (data.account_snapshot && data.account_snapshot.sections) || {};
    const row = sections.balance && sections.balance.rows && sections.balance.rows[0];
    return row ? row.totalEq : '';
  }

  // The form of one contract. `stored` is null when adding.
  function contractForm(context, data, symbol, stored, done) {
    const { api, state } = context;
    const session = state.session || {};
    const fields = fieldTable(session);
    const base = stored ? clone(stored) : clone(session.symbol_defaults || {});
    const adding = !stored;
    const inputs = {};
    const errors = {};
    const formStatus = el('p', { className: 'form-error', role: 'alert' });

    const symbolInput = el('input', {
      type: 'text', id: 'editor-symbol', value: symbol || '', disabled: !adding, autocomplete: 'off',
      spellcheck: 'false', list: 'instrument-list', placeholder: '例如 BTC-USDT-SWAP',
    });
    const catalog = el('datalist', { id: 'instrument-list' });
    // Price steps from the catalog, to warn before saving price decimals the
    // exchange's step does not allow (the engine refuses to trade such a contract).
    const ticks = new Map();
    const precisionHint = el('span', { className: 'field-hint', id: 'editor-jgjd-hint' });
    api('GET', `/api/instruments/catalog?mode=${previewMode(data)}`).then((answer) => {
      for (const item of answer.instruments || []) {
        if (!item.supported) continue;
        ticks.set(item.instId, item.tickSz);
        if (adding) catalog.append(el('option', { value: item.instId }));
      }
      checkPrecision();
    }).catch(() => {});

    const modeSelect = el('select', { id: 'editor-mode' }, [
      el('option', { value: 'plus', text: 'Plus（单向止损，关闭区间切换）' }),
      el('option', { value: 'pro', text: 'Pro（全部参数可调）' }),
    ]);
    const legacy = !adding && !base.parameter_mode;
    if (legacy) modeSelect.prepend(el('option', { value: '', text: '旧版配置（保持原样）' }));
    modeSelect.value = base.parameter_mode || (adding ? 'pro' : '');

    const sourceSelect = el('select', { id: 'editor-source' }, [
      el('option', { value: 'manual', text: '手动参数' }),
      el('option', { value: 'ai', text: 'AI 区间分析' }),
    ]);
    sourceSelect.value = base.analysis_source || 'manual';
    const directionSelect = el('select', { id: 'editor-dkcs' }, [
      el('option', { value: 'long', text: '做多' }), el('option', { value: 'short', text: '做空' }),
    ]);
    directionSelect.value = base.dkcs === 'short' ? 'short' : 'long';
    const intervalsInput = el('input', {
      type: 'text', id: 'editor-intervals', spellcheck: 'false',
      value: ((base.martingale && base.martingale.intervals) || []).join(', '),
    });
    const rollover = el('input', { type: 'checkbox', id: 'editor-rollover', checked: base.rollover_on_tp !== false });
    const shrink = el('input', { type: 'checkbox', id: 'editor-shrink', checked: base.shrink_to_limit === true });
    const enabled = el('input', { type: 'checkbox', id: 'editor-entrading', checked: base.entrading === true, disabled: adding });

    function fieldBox(key, label, control) {
      const error = el('span', { className: 'field-error', role: 'alert' });
      errors[key] = error;
      return el('label', { className: 'field', dataset: { key } }, [el('span', { text: label }), control, error]);
    }

    const numberBoxes = fields.map((field) => {
      const value = getPath(base, field.key);
      const input = el('input', {
        type: 'text', inputmode: 'decimal', id: `editor-${field.key.replace('.', '-')}`,
        value: value === undefined || value === null ? '' : String(value), autocomplete: 'off',
      });
      inputs[field.key] = input;
      return fieldBox(field.key, field.label, input);
    });

    function checkPrecision() {
      const tick = ticks.get((symbolInput.value || '').trim().toUpperCase());
      const limit = maxPriceDecimals(tick);
      const value = inputs.jgjd ? Number(inputs.jgjd.value) : NaN;
      let text = '';
      if (limit !== null && Number.isInteger(value) && value > limit) {
        text = limit < 0
          ? `交易所价格步长 tickSz=${tick} 无法用价格小数位表示，该合约不会交易`
          : `交易所价格步长 tickSz=${tick}：价格小数位最多 ${limit}，否则该合约不会交易`;
      }
      // Rewritten only when it changes: replacing the text on every change
      // event moves the browser's scroll anchor, and the page would jump
      // under a pointer that is pressing the save button.
      if (precisionHint.textContent !== text) precisionHint.textContent = text;
    }
    const precisionBox = numberBoxes.find((box) => box.dataset.key === 'jgjd');
    if (precisionBox) precisionBox.append(precisionHint);

    const applyModeLocks = () => {
      const mode = modeSelect.value;
      const plus = mode === 'plus';
      const locked = new Set(mode ? LOCKED_IN_MODE : []);
      if (plus) {
        locked.add('kdjgd');
        locked.add('kdjgu');
        locked.add(directionSelect.value === 'long' ? 'zsk' : 'zsd');
      }
      for (const [key, input] of Object.entries(inputs)) {
        input.disabled = locked.has(key);
        input.closest('.field').classList.toggle('locked', locked.has(key));
      }
      shrink.disabled = Boolean(mode);
      if (mode) shrink.checked = false;
    };

    function collect() {
      const config = clone(base);
      for (const field of fields) {
        const input = inputs[field.key];
        if (input.disabled) continue;
        const value = readNumber(input);
        if (value === null && getPath(base, field.key) === undefined) continue;
        setPath(config, field.key, value);
      }
      const intervals = intervalsInput.value.split(/[,，\s]+/).filter(Boolean).map((t) => (Number.isFinite(Number(t)) ? Number(t) : t));
      setPath(config, 'martingale.intervals', intervals);
      config.dkcs = directionSelect.value;
      if (modeSelect.value) config.parameter_mode = modeSelect.value;
      if (sourceSelect.value !== 'manual' || 'analysis_source' in base) config.analysis_source = sourceSelect.value;
      config.rollover_on_tp = rollover.checked;
      if ('shrink_to_limit' in base || shrink.checked) config.shrink_to_limit = shrink.checked;
      config.entrading = adding ? false : enabled.checked;
      return config;
    }

    function clearErrors() {
      formStatus.textContent = '';
      for (const node of Object.values(errors)) node.textContent = '';
      for (const input of Object.values(inputs)) input.classList.remove('invalid');
    }

    // A refusal goes to the field its message names, else above the buttons.
    function showError(message) {
      clearErrors();
      const labelled = fields.filter((f) => message.startsWith(f.label)).sort((a, b) => b.label.length - a.label.length)[0];
      const byKey = message.includes('间距') ? 'intervals' : labelled && labelled.key;
      if (byKey && errors[byKey]) {
        errors[byKey].textContent = message;
        if (inputs[byKey]) {
          inputs[byKey].classList.add('invalid');
          inputs[byKey].focus();
        }
      } else {
        formStatus.textContent = message;
      }
    }

    // The ladder beside the form.
    const preview = el('div', { className: 'ladder', id: 'ladder-preview' }, [el('p', { className: 'muted', text: '填写参数后显示加仓阶梯。' })]);
    let previewTimer = null;
    let previewSeq = 0;
    async function refreshPreview() {
      const seq = ++previewSeq;
      const name = (symbolInput.value || '').trim().toUpperCase();
      if (!name) return;
      const query = new URLSearchParams({
        symbol: name, mode: previewMode(data), config: JSON.stringify(collect()), equity: String(equityOf(data) || ''),
      });
      const row = ((data.engine && data.engine.symbols) || {})[name];
      if (row && row.last_price) query.set('price', String(row.last_price));
      try {
        const answer = await api('GET', `/api/plan-preview?${query}`);
        if (seq === previewSeq) preview.replaceChildren(...ladderTable(answer));
      } catch (err) {
        if (seq === previewSeq) preview.replaceChildren(el('p', { className: 'form-error', text: err.message }));
      }
    }
    const schedulePreview = () => {
      clearTimeout(previewTimer);
      previewTimer = setTimeout(refreshPreview, PREVIEW_DELAY_MS);
    };

    // A strategy template fills the layering, take-profit, waiting and
    // new-cycle fields; the server validates the contract when it is saved.
    function applyRules(rules) {
      const values = { zy: rules.zy, sjjg: rules.sjjg };
      for (const [key, value] of Object.entries(rules.martingale || {})) {
        if (key !== 'intervals') values[`martingale.${key}`] = value;
      }
      for (const [key, value] of Object.entries(values)) {
        if (inputs[key] && value !== undefined) inputs[key].value = String(value);
      }
      intervalsInput.value = ((rules.martingale && rules.martingale.intervals) || []).join(', ');
      rollover.checked = rules.rollover_on_tp !== false;
      if (!shrink.disabled) shrink.checked = rules.shrink_to_limit === true;
      clearErrors();
      form.dispatchEvent(new Event('change'));
    }
    const templatePicker = window.HarbrookTemplates ? window.HarbrookTemplates.picker(session, applyRules) : null;

    const save = el('button', { type: 'submit', className: 'primary', id: 'editor-save', text: adding ? '新增（暂停状态）' : '保存参数' });
    const cancel = el('button', { type: 'button', className: 'ghost', text: '取消', onclick: () => done(null) });
    const form = el('form', { className: 'editor-form', id: 'editor-form', novalidate: true }, [
      templatePicker,
      el('div', { className: 'form-grid' }, [
        fieldBox('symbol', '合约', symbolInput),
        fieldBox('parameter_mode', '参数版本', modeSelect),
        fieldBox('analysis_source', '参数来源', sourceSelect),
        fieldBox('dkcs', '默认方向', directionSelect),
        ...numberBoxes,
        fieldBox('intervals', '加仓间距（每层一个比例，最后一项为合并止盈触发）', intervalsInput),
      ]),
      el('div', { className: 'checks' }, [
        el('label', { className: 'check' }, [rollover, el('span', { text: '挂合并止盈单后开启新轮' })]),
        el('label', { className: 'check' }, [shrink, el('span', { text: '额度不足时缩量下单' })]),
        el('label', { className: 'check' }, [enabled, el('span', { text: adding ? '新增的交易对总是先暂停，保存后在列表中开启' : '允许新开及加仓' })]),
      ]),
      catalog,
      formStatus,
      el('div', { className: 'form-actions' }, [cancel, save]),
    ]);
    form.addEventListener('input', (event) => {
      const box = event.target.closest('.field');
      if (box && box.dataset.key && errors[box.dataset.key]) {
        errors[box.dataset.key].textContent = '';
        event.target.classList.remove('invalid');
      }
      checkPrecision();
      schedulePreview();
    });
    form.addEventListener('change', () => {
      checkPrecision();
      applyModeLocks();
      schedulePreview();
    });
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      clearErrors();
      save.disabled = true;
      try {
        const config = collect();
        const answer = adding
          ? await api('POST', '/api/symbols', { symbol: symbolInput.value, config, revision: data.revision })
          : await api('PUT', `/api/symbols/${encodeURIComponent(symbol)}`, { config, revision: data.revision });
        done(adding ? `已新增 ${symbolInput.value.trim().toUpperCase()}（暂停状态）` : `已保存 ${symbol} 的参数`, answer);
      } catch (err) {
        if (/symbol|交易对名称|合约|不支持/.test(err.message) && adding && !fields.some((f) => err.message.startsWith(f.label))) {
          errors.symbol.textContent = err.message;
        } else {
          showError(err.message);
        }
      } finally {
        save.disabled = false;
      }
    });
    applyModeLocks();
    schedulePreview();
    return el('div', { className: 'editor-layout' }, [
      el('section', { className: 'panel' }, [el('h2', { text: adding ? '新增交易对' : `编辑 ${symbol}` }), form]),
      el('section', { className: 'panel' }, [el('h2', { text: '加仓阶梯预览' }), preview]),
    ]);
  }

  function ladderTable(answer) {
    const head = el('tr', {}, ['层', '数量（张）', '触发（距现价）', '触发价', '累计数量', '累计名义 USD', `保证金（${answer.leverage}x）`, '单层止盈价']
      .map((text) => el('th', { text })));
    const rows = (answer.layers || []).map((layer) => el('tr', {}, [
      el('td', { className: 'num', text: layer.layer }),
      el('td', { className: 'num', text: layer.size === null ? '无效' : price(layer.size), title: layer.error || '' }),
      el('td', { className: 'num', text: layer.layer === 1 ? '现价开仓' : `${percent(layer.trigger_move)}（${percent(layer.distance)}）` }),
      el('td', { className: 'num', text: price(layer.price) }),
      el('td', { className: 'num', text: price(layer.cumulative_size) }),
      el('td', { className: 'num', text: fmt(layer.cumulative_notional) }),
      el('td', { className: 'num', text: fmt(layer.margin) }),
      el('td', { className: 'num', text: price(layer.take_profit_price) }),
    ]));
    const combined = answer.combined_take_profit || {};
    const out = [
      el('p', { className: 'muted small', text: `现价 ${price(answer.price)}，方向${answer.side === 'short' ? '做空' : '做多'}；价格逆向移动达到间距时加仓。` }),
      el('div', { className: 'table-wrap' }, [el('table', { className: 'data compact ladder-table' }, [el('thead', {}, [head]), el('tbody', {}, rows)])]),
      el('p', {
        className: 'small',
        text: `全部层开满后：均价 ${price(combined.average_price, 4)}，价格再逆向到 ${price(combined.trigger_price)} 时挂合并止盈单 @ ${price(combined.take_profit_price)}（止盈 ${percent(combined.tp_ratio)}）。最坏情况名义 ${fmt(answer.max_notional)} USD，保证金 ${fmt(answer.max_margin)} USD。`,
      }),
    ];
    for (const text of answer.warnings || []) out.push(el('p', { className: 'warning-line', text }));
    return out;
  }

  function render(container, context) {
    const { api } = context;
    const status = el('p', { className: 'inline-status', hidden: true, id: 'editor-status' });
    const listBody = el('tbody');
    const work = el('div', { id: 'editor-work' });
    let data = null;
    // The form and the pause-all need the dashboard (revision, engine, credentials):
    // both buttons wait for the first reading, so an early click is not lost.
    const addButton = el('button', { type: 'button', className: 'primary', id: 'editor-add', text: '新增交易对', disabled: true, onclick: () => edit(null) });
    const pauseAllButton = el('button', { type: 'button', id: 'editor-pause-all', text: '暂停全部新开及加仓', disabled: true, onclick: () => pauseAll() });

    const readDashboard = latest(() => api('GET', '/api/dashboard'));
    async function load() {
      const answer = await readDashboard();
      if (answer === STALE) return;
      data = answer;
      addButton.disabled = false;
      pauseAllButton.disabled = false;
      const symbols = (data.config && data.config.symbols) || {};
      const names = Object.keys(symbols);
      listBody.replaceChildren(...names.map((name) => {
        const cfg = symbols[name];
        return el('tr', { dataset: { symbol: name } }, [
          el('td', { className: 'symbol', text: name }),
          el('td', {}, [el('button', {
            type: 'button', className: `switch ${cfg.entrading ? 'on' : 'off'}`, text: cfg.entrading ? '已开启' : '已暂停',
            onclick: () => toggle(name, !cfg.entrading),
          })]),
          el('td', { text: cfg.parameter_mode ? cfg.parameter_mode.toUpperCase() : '旧版' }),
          el('td', { text: cfg.analysis_source === 'ai' ? 'AI' : '手动' }),
          el('td', { className: 'num', text: `${cfg.sz} × ${cfg.martingale ? cfg.martingale.n : '—'} 层` }),
          el('td', { className: 'actions' }, [
            el('button', { type: 'button', className: 'small', text: '编辑', onclick: () => edit(name) }),
            el('button', { type: 'button', className: 'small danger', text: '删除…', onclick: () => remove(name) }),
          ]),
        ]);
      }));
      if (!names.length) listBody.append(el('tr', {}, [el('td', { colSpan: 6, className: 'empty', text: '还没有交易对。' })]));
    }

    function finish(message) {
      work.replaceChildren();
      if (message) say(status, message, 'ok');
      load().catch((err) => say(status, err.message, 'bad'));
    }

    function edit(name) {
      const stored = name ? data.config.symbols[name] : null;
      say(status, '');
      work.replaceChildren(contractForm(context, data, name, stored, finish));
      work.scrollIntoView({ block: 'nearest' });
    }

    async function toggle(name, enabled) {
      try {
        await api('POST', `/api/symbols/${encodeURIComponent(name)}/toggle`, { enabled, revision: data.revision });
        say(status, `${name} ${enabled ? '已开启新开及加仓' : '已暂停新开及加仓'}`, 'ok');
      } catch (err) {
        say(status, err.message, 'bad');
      }
      await load();
    }

    async function remove(name) {
      const offline = !(data.engine && data.engine.running);
      const answer = await confirm({
        title: `删除 ${name}`,
        message: '删除只移除本地配置，不会平仓或撤单。请先暂停该交易对，并确保没有持仓和委托。',
        expect: name,
        confirmLabel: '删除交易对',
        danger: true,
        checkbox: offline ? '引擎未运行：我已确认实盘和模拟盘均无该交易对持仓或委托' : undefined,
      });
      if (!answer.ok) return;
      try {
        await api('DELETE', `/api/symbols/${encodeURIComponent(name)}`, {
          confirmation: answer.text, revision: data.revision, offline_checked: answer.checked,
        });
        finish(`已删除 ${name}`);
      } catch (err) {
        say(status, err.message, 'bad');
      }
    }

    async function pauseAll() {
      const answer = await confirm({ title: '暂停全部', message: '所有交易对将停止新开及加仓；现有仓位继续按止盈止损管理。', confirmLabel: '全部暂停' });
      if (!answer.ok) return;
      try {
        await api('POST', '/api/pause-all', { revision: data.revision });
        finish('已暂停全部交易对的新开及加仓');
      } catch (err) {
        say(status, err.message, 'bad');
      }
    }

    container.append(
      status,
      el('section', { className: 'panel' }, [
        el('div', { className: 'panel-head' }, [
          el('h2', { text: '交易对' }),
          el('div', { className: 'toolbar' }, [
            addButton,
            pauseAllButton,
          ]),
        ]),
        el('table', { className: 'data', id: 'editor-list' }, [
          el('thead', {}, [el('tr', {}, ['合约', '开关', '版本', '来源', '下单量', ''].map((text) => el('th', { text })))]),
          listBody,
        ]),
      ]),
      work,
    );
    // The list follows changes made elsewhere (another window, the operator
    // console, the analysis feed). An open form keeps the revision it was
    // opened with, so saving over such a change is refused, not lost.
    let pollFailed = false;
    return load().then(() => poll(async () => {
      try {
        await load();
        if (pollFailed) say(status, '');
        pollFailed = false;
      } catch (err) {
        say(status, err.message, 'bad');
        pollFailed = true;
      }
    }, REFRESH_MS));
  }

  window.Harbrook.registerView({ name: 'editor', label: '交易对参数', render });
})();
