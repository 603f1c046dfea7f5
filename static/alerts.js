// 告警通知: the alert channels (generic webhook, Telegram, DingTalk,
// Feishu/Lark, WeCom), which events each receives, a test alert per channel,
// the console link alerts carry, and the newest delivery attempts. Addresses,
// tokens and secrets are write-only: the page only ever shows their masks.
'use strict';

(() => {
  const { el, time, poll, confirm, say } = window.HarbrookUI;
  const { latest, STALE } = window.HarbrookUI;
  const REFRESH_MS = 5000;
  const KINDS = [
    ['webhook', '通用 Webhook'],
    ['telegram', 'Telegram 机器人'],
    ['dingtalk', '钉钉机器人'],
    ['feishu', '飞书 / Lark 机器人'],
    ['wecom', '企业微信机器人'],
  ];
  const kindLabel = (kind) => (KINDS.find(([value]) => value === kind) || [kind, kind])[1];
  const URL_HINTS = {
    webhook: 'http:// 或 https:// 地址，收到 JSON（含 text 与 events）',
    dingtalk: 'https://oapi.dingtalk.com/robot/send?access_token=…',
    feishu: 'https://open.feishu.cn/open-apis/bot/v2/hook/…',
    wecom: 'https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=…',
  };
  const SECRET_HINTS = {
    webhook: '可选；设置后请求带 X-Harbrook-Signature（HMAC-SHA256）',
    dingtalk: '可选；机器人安全设置为“加签”时填写 SEC 开头的密钥',
    feishu: '可选；机器人安全设置为“签名校验”时填写',
  };

  // The add / edit form. `channel` is null for a new one.
  function channelForm(context, kinds, channel, done) {
    const { api } = context;
    const editing = Boolean(channel);
    const kind = el('select', { id: 'alert-kind', disabled: editing }, KINDS.map(([value, text]) => el('option', { value, text })));
    kind.value = editing ? channel.kind : 'webhook';
    const name = el('input', { type: 'text', id: 'alert-name', autocomplete: 'off', maxlength: 40, value: editing ? channel.name : '' });
    const url = el('input', { type: 'password', id: 'alert-url', autocomplete: 'off', spellcheck: 'false' });
    const token = el('input', { type: 'password', id: 'alert-token', autocomplete: 'off', spellcheck: 'false' });
    const chat = el('input', { type: 'text', id: 'alert-chat', autocomplete: 'off', value: editing ? (channel.chat_id || '') : '' });
    const secret = el('input', { type: 'password', id: 'alert-secret', autocomplete: 'off', spellcheck: 'false' });
    const clearSecret = el('input', { type: 'checkbox', id: 'alert-clear-secret' });
    const enabled = el('input', { type: 'checkbox', id: 'alert-enabled', checked: editing ? channel.enabled !== false : true });
    const chosen = new Set(editing ? channel.events : kinds.filter((k) => k.default).map((k) => k.token));
    const eventBoxes = kinds.map((k) => {
      const box = el('input', { type: 'checkbox', value: k.token, checked: chosen.has(k.token) });
      return { box, label: el('label', { className: 'check' }, [box, el('span', { text: k.title })]) };
    });
    const urlField = el('label', { className: 'field' }, [el('span', { text: '地址' }), url, el('span', { className: 'muted small', id: 'alert-url-hint' })]);
    const tokenField = el('label', { className: 'field' }, [el('span', { text: 'Bot Token' }), token]);
    const chatField = el('label', { className: 'field' }, [el('span', { text: 'Chat ID' }), chat]);
    const secretField = el('label', { className: 'field' }, [el('span', { text: '签名密钥' }), secret, el('span', { className: 'muted small', id: 'alert-secret-hint' })]);
    const clearField = el('label', { className: 'check' }, [clearSecret, el('span', { text: '清除已保存的签名密钥' })]);
    const line = el('p', { className: 'inline-status', hidden: true, id: 'alert-form-status' });
    const save = el('button', { type: 'submit', className: 'primary', text: editing ? '保存修改' : '添加通道' });
    const cancel = el('button', { type: 'button', className: 'ghost', text: '取消', onclick: () => done('') });

    function sync() {
      const k = kind.value;
      const masked = editing ? channel.masked || {} : {};
      urlField.hidden = k === 'telegram';
      tokenField.hidden = k !== 'telegram';
      chatField.hidden = k !== 'telegram';
      secretField.hidden = !(k in SECRET_HINTS);
      clearField.hidden = !(editing && masked.secret);
      urlField.querySelector('#alert-url-hint').textContent = URL_HINTS[k] || '';
      secretField.querySelector('#alert-secret-hint').textContent = SECRET_HINTS[k] || '';
      url.placeholder = masked.url ? `${masked.url}（已保存，留空不修改）` : '';
      token.placeholder = masked.token ? '已保存（留空不修改）' : '';
      secret.placeholder = masked.secret ? '已保存（留空不修改）' : '';
    }
    kind.addEventListener('change', sync);
    sync();

    const form = el('form', { className: 'cred-form', id: 'alert-form', autocomplete: 'off' }, [
      el('div', { className: 'cred-head' }, [el('h3', { text: editing ? `编辑通道：${channel.name}` : '添加告警通道' })]),
      el('label', { className: 'field' }, [el('span', { text: '类型' }), kind]),
      el('label', { className: 'field' }, [el('span', { text: '名称' }), name]),
      urlField, tokenField, chatField, secretField, clearField,
      el('label', { className: 'check' }, [enabled, el('span', { text: '启用' })]),
      el('div', {}, [el('span', { className: 'muted small', text: '接收的事件' }), el('div', { className: 'checks' }, eventBoxes.map((e) => e.label))]),
      el('p', { className: 'muted small', text: '地址、Token 和密钥加密保存，保存后不再显示。' }),
      line,
      el('div', { className: 'form-actions' }, [cancel, save]),
    ]);
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      save.disabled = true;
      const body = {
        name: name.value.trim(),
        enabled: enabled.checked,
        events: eventBoxes.filter((e) => e.box.checked).map((e) => e.box.value),
      };
      if (!editing) body.kind = kind.value;
      if (url.value) body.url = url.value.trim();
      if (token.value) body.token = token.value.trim();
      if (kind.value === 'telegram' && (chat.value || !editing)) body.chat_id = chat.value.trim();
      if (secret.value) body.secret = secret.value.trim();
      if (clearSecret.checked) body.clear_secret = true;
      try {
        if (editing) {
          body.revision = channel.revision;
          await api('PUT', `/api/alerts/channels/${encodeURIComponent(channel.id)}`, body);
        } else {
          await api('POST', '/api/alerts/channels', body);
        }
        url.value = '';
        token.value = '';
        secret.value = '';
        done(editing ? '告警通道已保存' : '告警通道已添加，可点击“发送测试告警”确认');
      } catch (err) {
        say(line, err.message, 'bad');
        save.disabled = false;
      }
    });
    return form;
  }

  function render(container, context) {
    const { api } = context;
    const status = el('p', { className: 'inline-status', hidden: true, id: 'alerts-status' });
    const channelBox = el('div', { id: 'alert-channels' });
    const formBox = el('div', { id: 'alert-form-box' });
    const logBox = el('div', { className: 'table-wrap', id: 'alert-deliveries' });
    const linkInput = el('input', { type: 'text', id: 'alert-console-url', autocomplete: 'off', spellcheck: 'false', size: 48 });
    let data = null;
    let linkTouched = false;
    linkInput.addEventListener('input', () => { linkTouched = true; });

    function showForm(channel) {
      formBox.replaceChildren(channelForm(context, data.kinds, channel, (message) => {
        formBox.replaceChildren(addButton());
        if (message) say(status, message, 'ok');
        refresh();
      }));
      const first = formBox.querySelector('input:not([disabled]), select:not([disabled])');
      if (first) first.focus();
    }
    const addButton = () => el('button', { type: 'button', id: 'alert-add', text: '添加告警通道…', onclick: () => showForm(null) });

    async function test(channel) {
      try {
        const answer = await api('POST', `/api/alerts/channels/${encodeURIComponent(channel.id)}/test`, {});
        say(status, `${channel.name}：${answer.message}`, 'ok');
        refresh();
      } catch (err) {
        say(status, err.message, 'bad');
      }
    }

    async function remove(channel) {
      const answer = await confirm({ title: '删除告警通道', message: `删除“${channel.name}”后，它不再收到任何告警。`, confirmLabel: '删除', danger: true });
      if (!answer.ok) return;
      try {
        await api('DELETE', `/api/alerts/channels/${encodeURIComponent(channel.id)}`);
        say(status, `已删除告警通道“${channel.name}”`, 'ok');
        refresh();
      } catch (err) {
        say(status, err.message, 'bad');
      }
    }

    async function saveLink(event) {
      event.preventDefault();
      try {
        await api('PUT', '/api/alerts/settings', { console_url: linkInput.value.trim() });
        linkTouched = false;
        say(status, '控制台链接已保存', 'ok');
        refresh();
      } catch (err) {
        say(status, err.message, 'bad');
      }
    }

    function drawChannels() {
      const titles = new Map(data.kinds.map((k) => [k.token, k.title]));
      const rows = data.channels.map((c) => el('tr', { dataset: { id: c.id } }, [
        el('td', { text: c.name }),
        el('td', { text: kindLabel(c.kind) }),
        el('td', { className: 'mono small', text: c.kind === 'telegram' ? `chat ${c.chat_id || ''}` : (c.masked && c.masked.url) || '—' }),
        el('td', { text: c.masked && c.masked.secret ? '已设置' : '—' }),
        el('td', { className: 'small', title: (c.events || []).map((t) => titles.get(t) || t).join('、'), text: `${(c.events || []).length} 类` }),
        el('td', {}, [el('span', { className: `pill ${c.enabled === false ? 'idle' : 'ok'}`, text: c.enabled === false ? '停用' : '启用' })]),
        el('td', { className: 'actions' }, [
          el('button', { type: 'button', className: 'small', text: '发送测试告警', onclick: () => test(c) }),
          el('button', { type: 'button', className: 'small', text: '编辑', onclick: () => showForm(c) }),
          el('button', { type: 'button', className: 'small danger', text: '删除…', onclick: () => remove(c) }),
        ]),
      ]));
      channelBox.replaceChildren(el('table', { className: 'data' }, [
        el('thead', {}, [el('tr', {}, ['名称', '类型', '地址', '签名', '事件', '状态', ''].map((t) => el('th', { text: t })))]),
        el('tbody', {}, rows.length ? rows : [el('tr', {}, [el('td', { className: 'empty', colspan: 7, text: '还没有告警通道；添加后，引擎停止、交易对异常、止损等事件会立即通知。' })])]),
      ]));
    }

    function drawLog() {
      const titles = new Map(data.kinds.map((k) => [k.token, k.title]));
      titles.set('test', '测试告警');
      const rows = data.deliveries.map((d) => el('tr', {}, [
        el('td', { className: 'mono small', text: time(d.at) }),
        el('td', { text: d.channel_name || '—' }),
        el('td', { className: 'small', text: (d.events || []).map((t) => titles.get(t) || t).join('、') }),
        el('td', { className: 'num', text: d.attempt || '—' }),
        el('td', {}, [el('span', { className: `pill ${d.ok ? 'ok' : 'bad'}`, text: d.result })]),
      ]));
      logBox.replaceChildren(el('table', { className: 'data compact' }, [
        el('thead', {}, [el('tr', {}, ['时间', '通道', '事件', '次数', '结果'].map((t) => el('th', { text: t })))]),
        el('tbody', {}, rows.length ? rows : [el('tr', {}, [el('td', { className: 'empty', colspan: 5, text: '暂无发送记录' })])]),
      ]));
    }

    const readAlerts = latest(() => api('GET', '/api/alerts'));
    async function refresh() {
      try {
        const answer = await readAlerts();
        if (answer === STALE) return;
        data = answer;
        drawChannels();
        drawLog();
        if (!linkTouched && document.activeElement !== linkInput) {
          linkInput.value = data.settings.console_url || '';
          linkInput.placeholder = `${window.location.origin}/`;
        }
        if (!formBox.firstChild) formBox.replaceChildren(addButton());
      } catch (err) {
        say(status, err.message, 'bad');
      }
    }

    container.append(
      status,
      el('section', { className: 'panel' }, [el('h2', { text: '告警通道' }), channelBox, formBox]),
      el('section', { className: 'panel' }, [
        el('h2', { text: '控制台链接' }),
        el('form', { className: 'inline-form', id: 'alert-link-form', onsubmit: saveLink }, [
          el('label', { className: 'field' }, [el('span', { text: '告警消息中附带的控制台地址' }), linkInput]),
          el('button', { type: 'submit', text: '保存' }),
        ]),
      ]),
      el('section', { className: 'panel' }, [el('h2', { text: '发送记录（最近 200 次）' }), logBox]),
    );
    return poll(refresh, REFRESH_MS);
  }

  window.Harbrook.registerView({ name: 'alerts', label: '告警通知', render });
})();
