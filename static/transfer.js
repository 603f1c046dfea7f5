// 导入导出: export the current account's contract parameters as a file, and
// import such a file (or a bare configuration) in two steps: the preview shows
// every contract with its field changes, the commit writes exactly what was
// previewed. Credentials, state and the momentum-internal fields never travel,
// and an import never switches a contract on.
'use strict';

(() => {
  const { el, time, say } = window.HarbrookUI;
  const MAX_BYTES = 1048576;
  const ACTION_LABELS = { added: '新增', updated: '更新', unchanged: '无变化', skipped: '跳过' };

  function valueText(value) {
    if (value === null || value === undefined) return '—';
    if (typeof value === 'object') return JSON.stringify(value);
    return String(value);
  }

  function stamp() {
    const d = new Date();
    const pad = (n) => String(n).padStart(2, '0');
    return `${d.getFullYear()}${pad(d.getMonth() + 1)}${pad(d.getDate())}-${pad(d.getHours())}${pad(d.getMinutes())}`;
  }

  // The preview as a table: one row per contract, then one row per changed
  // field, named by its key and the editor's label.
  function planTable(plan, session) {
    const labels = new Map((session.fields || []).map((field) => [field[0], field[1]]));
    const fieldCell = (field) => el('td', { className: 'field-name' }, [
      field, labels.has(field) ? el('span', { className: 'field-label', text: labels.get(field) }) : null,
    ]);
    const body = el('tbody');
    for (const row of plan.rows || []) {
      body.append(el('tr', { className: `plan-symbol ${row.action}`, dataset: { symbol: row.symbol, action: row.action } }, [
        el('td', { className: 'symbol', text: row.symbol }),
        el('td', {}, [el('span', { className: `badge action-${row.action}`, text: ACTION_LABELS[row.action] || row.action })]),
        el('td', { colSpan: 3, className: 'notes', text: (row.notes || []).join('；') }),
      ]));
      for (const change of row.changes || []) {
        body.append(el('tr', { className: 'plan-change', dataset: { symbol: row.symbol, field: change.field } }, [
          el('td'),
          el('td'),
          fieldCell(change.field),
          el('td', { className: 'value before', text: valueText(change.before) }),
          el('td', { className: 'value after', text: valueText(change.after) }),
        ]));
      }
    }
    for (const change of plan.settings || []) {
      body.append(el('tr', { className: 'plan-change', dataset: { field: change.field } }, [
        el('td', { className: 'symbol', text: '全局设置' }),
        el('td'),
        fieldCell(change.field),
        el('td', { className: 'value before', text: valueText(change.before) }),
        el('td', { className: 'value after', text: valueText(change.after) }),
      ]));
    }
    if (!body.children.length) body.append(el('tr', {}, [el('td', { colSpan: 5, className: 'empty', text: '文件中没有交易对。' })]));
    return el('div', { className: 'table-wrap' }, [
      el('table', { className: 'data compact', id: 'import-plan' }, [
        el('thead', {}, [el('tr', {}, ['合约', '结果', '字段 / 说明', '导入前', '导入后'].map((text) => el('th', { text })))]),
        body,
      ]),
    ]);
  }

  function render(container, context) {
    const { api } = context;
    const status = el('p', { className: 'inline-status', hidden: true, id: 'transfer-status' });
    const exportButton = el('button', { type: 'button', className: 'primary', id: 'export-download', text: '导出交易对参数' });
    const file = el('input', { type: 'file', id: 'import-file', accept: '.json,application/json' });
    const text = el('textarea', {
      id: 'import-text', rows: 8, spellcheck: 'false',
      placeholder: '选择 Harbrook 导出的 JSON 文件，或在此粘贴 {"symbols": {...}}',
    });
    const existing = el('select', { id: 'import-existing' }, [
      el('option', { value: 'update', text: '按文件更新参数' }),
      el('option', { value: 'skip', text: '跳过，保持不变' }),
    ]);
    const applySettings = el('input', { type: 'checkbox', id: 'import-settings' });
    const previewButton = el('button', { type: 'button', className: 'primary', id: 'import-preview', text: '预览导入' });
    const error = el('p', { className: 'form-error', role: 'alert', id: 'import-error' });
    const result = el('div', { id: 'import-result' });
    let preview = null;

    // Every change of the text or the options makes a preview on its way
    // stale: its answer is for what was there before, and is not shown.
    let previewSeq = 0;
    function clearPreview() {
      previewSeq += 1;
      preview = null;
      result.replaceChildren();
    }

    exportButton.addEventListener('click', async () => {
      exportButton.disabled = true;
      try {
        const document_ = await api('GET', '/api/symbols/export');
        const blob = new Blob([`${JSON.stringify(document_, null, 2)}\n`], { type: 'application/json' });
        const link = el('a', { href: URL.createObjectURL(blob), download: `harbrook-symbols-${stamp()}.json` });
        document.body.append(link);
        link.click();
        link.remove();
        setTimeout(() => URL.revokeObjectURL(link.href), 10000);
        const count = Object.keys((document_.config && document_.config.symbols) || {}).length;
        say(status, `已导出 ${count} 个交易对（${document_.source_account}）；文件不含 API 密钥、运行状态和动量内部参数`, 'ok');
      } catch (err) {
        say(status, err.message, 'bad');
      } finally {
        exportButton.disabled = false;
      }
    });

    file.addEventListener('change', async () => {
      error.textContent = '';
      clearPreview();
      const chosen = file.files && file.files[0];
      if (!chosen) return;
      if (chosen.size > MAX_BYTES) {
        error.textContent = '请选择不超过 1 MB 的 UTF-8 JSON 文件';
        return;
      }
      try {
        const bytes = await chosen.arrayBuffer();
        text.value = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
      } catch (err) {
        error.textContent = '文件必须使用有效的 UTF-8 编码';
      }
    });
    text.addEventListener('input', clearPreview);
    existing.addEventListener('change', clearPreview);
    applySettings.addEventListener('change', clearPreview);

    async function runPreview() {
      error.textContent = '';
      say(status, '');
      clearPreview();
      if (!text.value.trim()) {
        error.textContent = '请选择文件或粘贴 JSON';
        return;
      }
      previewButton.disabled = true;
      const seq = previewSeq;
      try {
        const dashboard = await api('GET', '/api/dashboard');
        const plan = await api('POST', '/api/symbols/import/preview', {
          text: text.value, revision: dashboard.revision, existing: existing.value, apply_settings: applySettings.checked,
        });
        if (seq !== previewSeq) {
          say(status, '导入内容或选项已改变，请重新预览', 'warn');
          return;
        }
        preview = plan;
        showPreview(preview);
      } catch (err) {
        if (seq === previewSeq) error.textContent = err.message;
      } finally {
        previewButton.disabled = false;
      }
    }
    previewButton.addEventListener('click', runPreview);

    function showPreview(plan) {
      const counts = plan.counts || {};
      const summary = `导入到“${plan.account_name}”：新增 ${counts.added || 0}，更新 ${counts.updated || 0}，无变化 ${counts.unchanged || 0}，跳过 ${counts.skipped || 0}` +
        (plan.preserved_symbols ? `；文件未列出的 ${plan.preserved_symbols} 个交易对保持不变` : '');
      const commit = el('button', {
        type: 'button', className: 'primary', id: 'import-commit', text: plan.changed ? '确认导入' : '没有需要保存的变更',
        disabled: !plan.changed,
      });
      const discard = el('button', { type: 'button', className: 'ghost', text: '放弃', onclick: clearPreview });
      commit.addEventListener('click', async () => {
        commit.disabled = true;
        try {
          const answer = await api('POST', '/api/symbols/import/commit', { token: plan.token });
          clearPreview();
          say(status, answer.message || `已导入到“${plan.account_name}”；新增的交易对处于暂停状态，请在“交易对参数”中检查后开启`, 'ok');
        } catch (err) {
          error.textContent = err.message;
          commit.disabled = false;
          if (err.status === 409) {
            commit.disabled = true;
            commit.textContent = '请重新预览';
          }
        }
      });
      result.replaceChildren(el('section', { className: 'panel' }, [
        el('div', { className: 'panel-head' }, [
          el('h2', { text: '导入预览' }),
          el('span', { className: 'muted small', text: `预览有效至 ${time(plan.expires_at)}` }),
        ]),
        el('p', { className: 'small', id: 'import-summary', text: summary }),
        planTable(plan, context.state.session || {}),
        el('div', { className: 'form-actions' }, [discard, commit]),
      ]));
    }

    container.append(
      status,
      el('section', { className: 'panel' }, [
        el('div', { className: 'panel-head' }, [
          el('h2', { text: '导出' }),
          exportButton,
        ]),
        el('p', { className: 'muted small', text: '导出当前交易账户全部交易对的参数和轮询间隔（JSON）。不含 API 密钥、运行状态、动量内部参数（htxx、xs1）和 AI 中点。' }),
      ]),
      el('section', { className: 'panel' }, [
        el('h2', { text: '导入' }),
        el('p', { className: 'muted small', text: '导入到当前交易账户，先预览再确认。导入不会开启任何交易对：新增的交易对处于暂停状态，已有交易对保留其开关；参数来源改为手动。' }),
        el('div', { className: 'form-grid' }, [
          el('label', { className: 'field' }, [el('span', { text: 'JSON 文件（最大 1 MB）' }), file]),
          el('label', { className: 'field' }, [el('span', { text: '已有交易对' }), existing]),
        ]),
        el('label', { className: 'field' }, [el('span', { text: '或粘贴 JSON' }), text]),
        el('div', { className: 'checks' }, [
          el('label', { className: 'check' }, [applySettings, el('span', { text: '同时导入轮询间隔（symbol_delay）' })]),
        ]),
        error,
        el('div', { className: 'form-actions' }, [previewButton]),
      ]),
      result,
    );
  }

  window.Harbrook.registerView({ name: 'transfer', label: '导入导出', render });
})();
