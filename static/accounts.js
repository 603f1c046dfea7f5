// 交易账户: every trading account with its equity, engine state and error;
// add (optionally from another account's contracts, all paused), rename,
// delete of the current non-primary account with its typed confirmation, and
// the switch of the primary account. Every change is answered on the page and
// the account selector follows it.
'use strict';

(() => {
  const { el, fmt, time, engineState, modeLabel, poll, confirm, say } = window.HarbrookUI;
  const { latest, STALE } = window.HarbrookUI;
  const REFRESH_MS = 10000;

  // The account's unrealised profit per currency ("—" for an undetermined one).
  function profitText(map) {
    const entries = Object.entries(map || {});
    if (!entries.length) return '—';
    return entries.map(([ccy, value]) => `${value === null ? '—' : fmt(value)} ${ccy}`).join(' · ');
  }

  // The form of an add or rename: label, note and, when adding, the account
  // whose contracts are copied. Resolves to the body to send, or null.
  function labelDialog({ title, submitLabel, account, templates }) {
    return new Promise((resolve) => {
      const name = el('input', { type: 'text', id: 'account-name', maxlength: '32', autocomplete: 'off', required: true });
      const note = el('input', { type: 'text', id: 'account-note', maxlength: '200', autocomplete: 'off' });
      name.value = account ? account.name : '';
      note.value = account ? account.note : '';
      const template = templates
        ? el('select', { id: 'account-template' }, [el('option', { value: '', text: '空白配置（不复制交易对）' })]
          .concat(templates.map((row) => el('option', { value: row.id, text: `复制「${row.name}」的交易对` }))))
        : null;
      const error = el('p', { className: 'form-error', role: 'alert' });
      const submit = el('button', { type: 'submit', className: 'primary', text: submitLabel });
      const cancel = el('button', { type: 'button', className: 'ghost', text: '取消' });
      const form = el('form', { method: 'dialog', id: 'account-form' }, [
        el('h2', { text: title }),
        el('label', { className: 'field' }, [el('span', { text: '账户标签（1 至 32 个字符，不区分大小写不可重复）' }), name]),
        el('label', { className: 'field' }, [el('span', { text: '备注（最多 200 个字符）' }), note]),
        template ? el('label', { className: 'field' }, [el('span', { text: '参数来源' }), template]) : null,
        template ? el('p', { className: 'dialog-message', text: '复制的交易对全部处于暂停状态；API 凭据、持仓状态和日志不会复制。' }) : null,
        error,
        el('div', { className: 'dialog-actions' }, [cancel, submit]),
      ]);
      const dialog = el('dialog', { className: 'dialog confirm-dialog' }, [form]);
      let answered = false;
      const finish = (value) => {
        if (answered) return;
        answered = true;
        dialog.close();
        dialog.remove();
        resolve(value);
      };
      form.addEventListener('submit', (event) => {
        event.preventDefault();
        if (!name.value.trim()) {
          error.textContent = '账户标签应为 1 至 32 个字符';
          return;
        }
        const body = { name: name.value, note: note.value };
        if (template) body.template_id = template.value;
        finish(body);
      });
      cancel.addEventListener('click', () => finish(null));
      dialog.addEventListener('cancel', () => finish(null));
      document.body.append(dialog);
      dialog.showModal();
      name.focus();
    });
  }

  function render(container, context) {
    const { api, state } = context;
    const Harbrook = window.Harbrook;
    const status = el('p', { className: 'inline-status', hidden: true, id: 'accounts-status' });
    const body = el('tbody');
    const addButton = el('button', { type: 'button', className: 'primary', id: 'account-add', text: '新增账户' });
    let listing = null;

    const tell = (text, tone) => say(status, text, tone);

    // The selector follows the change (a deleted current account falls back to
    // the primary, which shows this page again); the answer goes to the
    // console's notice so that it survives that.
    async function changed(message) {
      tell('');
      await Harbrook.reloadAccounts();
      context.notify(message);
      await refresh();
    }

    async function add() {
      const form = await labelDialog({ title: '新增交易账户', submitLabel: '新增', templates: listing ? listing.accounts : [] });
      if (!form) return;
      try {
        const answer = await api('POST', '/api/accounts', form);
        await changed(`已新增账户「${answer.account.name}」；请在该账户的设置页配置 API 凭据`);
      } catch (err) {
        tell(err.message, 'bad');
      }
    }

    async function rename(row) {
      const form = await labelDialog({ title: '修改账户标签', submitLabel: '保存', account: row });
      if (!form) return;
      try {
        await api('PUT', `/api/accounts/${encodeURIComponent(row.id)}`, { ...form, revision: row.revision });
        await changed('账户标签已保存');
      } catch (err) {
        tell(err.message, 'bad');
        if (err.status === 409) refresh();
      }
    }

    async function makePrimary(row) {
      const answer = await confirm({
        title: '设为主账户',
        message: `未选择账户的请求将作用于「${row.name}」；原主账户之后可以删除标签。`,
        confirmLabel: '设为主账户',
      });
      if (!answer.ok) return;
      try {
        await api('PUT', `/api/accounts/${encodeURIComponent(row.id)}/primary`, {
          previous_primary_id: listing.primary_account_id,
        });
        await changed(`「${row.name}」已设为主账户`);
      } catch (err) {
        tell(err.message, 'bad');
        if (err.status === 409) refresh();
      }
    }

    async function remove(row) {
      const answer = await confirm({
        title: `删除账户标签「${row.name}」`,
        message: '只删除控制台中的账户标签：本机的配置、凭据、状态和日志保留在磁盘上，交易所的仓位和挂单不受影响。',
        expect: row.name,
        checkbox: '我已了解删除不会平仓或撤单',
        confirmLabel: '删除标签',
        danger: true,
      });
      if (!answer.ok) return;
      try {
        const result = await api('DELETE', `/api/accounts/${encodeURIComponent(row.id)}`, {
          revision: row.revision,
          confirmation: answer.text,
          acknowledge: answer.checked,
        });
        await changed(result.message);
      } catch (err) {
        tell(err.message, 'bad');
        if (err.status === 409 || err.status === 404) refresh();
      }
    }

    function actions(row) {
      const current = row.id === state.accountId;
      const buttons = [];
      if (!current) {
        buttons.push(el('button', { type: 'button', className: 'small', text: '切换到此账户', onclick: () => Harbrook.selectAccount(row.id) }));
      }
      buttons.push(el('button', { type: 'button', className: 'small', text: '改标签', dataset: { action: 'rename' }, onclick: () => rename(row) }));
      if (!row.is_primary) {
        buttons.push(el('button', { type: 'button', className: 'small', text: '设为主账户', dataset: { action: 'primary' }, onclick: () => makePrimary(row) }));
      }
      if (current && !row.is_primary) {
        buttons.push(el('button', { type: 'button', className: 'small danger', text: '删除', dataset: { action: 'delete' }, onclick: () => remove(row) }));
      }
      return el('td', { className: 'actions' }, buttons);
    }

    function rowFor(row) {
      const engine = engineState({ running: row.running, phase: row.phase });
      const nameCell = el('td', {}, [
        el('span', { className: 'account-name', text: row.name }),
        row.is_primary ? el('span', { className: 'badge quiet', text: '主账户' }) : null,
        row.id === state.accountId ? el('span', { className: 'badge warn', text: '当前' }) : null,
        row.note ? el('div', { className: 'muted small', text: row.note }) : null,
      ]);
      const equity = row.equity === null || row.equity === undefined
        ? el('td', { className: 'num muted', text: '—', title: '没有新鲜的账户快照（未配置凭据、读取失败或尚未采集）' })
        : el('td', { className: 'num', text: fmt(row.equity) });
      return el('tr', { dataset: { account: row.id } }, [
        nameCell,
        el('td', {}, [el('span', { className: `pill ${engine.tone}`, text: engine.label })]),
        el('td', { text: row.mode ? modeLabel(row.mode) : '—' }),
        equity,
        el('td', { className: 'num', text: profitText(row.upl_by_ccy) }),
        el('td', { className: 'num', text: `${row.enabled_count} / ${row.symbol_count}` }),
        el('td', { className: `account-error ${row.error ? 'bad-text' : 'muted'}`, text: row.error || '—' }),
        actions(row),
      ]);
    }

    const readAccounts = latest(() => api('GET', '/api/accounts'));
    async function refresh() {
      try {
        const answer = await readAccounts();
        if (answer === STALE) return;
        listing = answer;
      } catch (err) {
        if (err.status !== 401) tell(err.message, 'bad');
        return;
      }
      body.replaceChildren(...listing.accounts.map(rowFor));
      addButton.disabled = listing.accounts.length >= 32;
      addButton.title = addButton.disabled ? '最多支持 32 个账户' : '';
      updated.textContent = `更新于 ${time(listing.server_time)}`;
    }

    const updated = el('span', { className: 'muted small' });
    addButton.addEventListener('click', add);
    container.append(el('section', { className: 'panel', id: 'accounts-panel' }, [
      el('div', { className: 'panel-head' }, [
        el('h2', { text: '交易账户' }),
        el('div', { className: 'toolbar' }, [updated, addButton]),
      ]),
      status,
      el('div', { className: 'table-wrap' }, [
        el('table', { className: 'data accounts-table' }, [
          el('thead', {}, [el('tr', {}, [['账户'], ['引擎'], ['模式'], ['权益', 'num'], ['未实现盈亏', 'num'], ['开启 / 交易对', 'num'], ['错误'], ['']]
            .map(([text, className]) => el('th', { text, className })))]),
          body,
        ]),
      ]),
      el('p', { className: 'muted small', text: '删除只作用于当前选择的非主账户，且只删除标签；账户目录和交易所上的仓位、挂单都不受影响。' }),
    ]));
    return poll(refresh, REFRESH_MS);
  }

  window.Harbrook.registerView({ name: 'accounts', label: '交易账户', render });
})();
