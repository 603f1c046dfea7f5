// 引擎与设置: start the worker (demo, or live with "启动实盘"), its maintenance
// stop ("停止引擎"), risk-lock releases, the loop delay and the exchange API
// credentials per mode and region (masked; values are never shown back), and
// the administrator's two-step verification (two-factor.js).
'use strict';

(() => {
  const { el, age, modeLabel, engineState, poll, confirm, say } = window.HarbrookUI;
  const { latest, STALE } = window.HarbrookUI;
  const REFRESH_MS = 3000;
  const REGIONS = [['global', '全球站'], ['eea', '欧洲站（EEA）'], ['us', '美国站']];

  function credentialCard(context, mode, status, running, reload) {
    const { api } = context;
    const region = el('select', { id: `cred-${mode}-region` }, REGIONS.map(([value, text]) => el('option', { value, text })));
    region.value = status.region || 'global';
    const key = el('input', { type: 'password', id: `cred-${mode}-api_key`, autocomplete: 'off', placeholder: status.fields.api_key ? '已保存（留空不修改）' : '' });
    const secret = el('input', { type: 'password', id: `cred-${mode}-secret_key`, autocomplete: 'off', placeholder: status.fields.secret_key ? '已保存（留空不修改）' : '' });
    const pass = el('input', { type: 'password', id: `cred-${mode}-passphrase`, autocomplete: 'off', placeholder: status.fields.passphrase ? '已保存（留空不修改）' : '' });
    const line = el('p', { className: 'inline-status', hidden: true });
    const save = el('button', { type: 'submit', className: 'primary', text: '加密保存', disabled: running });
    const form = el('form', { className: 'cred-form', id: `cred-${mode}`, autocomplete: 'off' }, [
      el('div', { className: 'cred-head' }, [
        el('h3', { text: `${modeLabel(mode)} API` }),
        el('span', { className: `pill ${status.configured ? 'ok' : 'idle'}`, text: status.configured ? '已配置' : '未配置' }),
        status.api_key_masked ? el('span', { className: 'mono muted', text: status.api_key_masked }) : null,
      ]),
      el('label', { className: 'field' }, [el('span', { text: '地区' }), region]),
      el('label', { className: 'field' }, [el('span', { text: 'API Key' }), key]),
      el('label', { className: 'field' }, [el('span', { text: 'Secret Key' }), secret]),
      el('label', { className: 'field' }, [el('span', { text: 'Passphrase' }), pass]),
      el('p', { className: 'muted small', text: `${status.storage || ''}；保存后不会再显示，交易引擎不会自动启动。` }),
      line,
      el('div', { className: 'form-actions' }, [save]),
    ]);
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      save.disabled = true;
      const body = { revision: status.revision, region: region.value };
      if (key.value) body.api_key = key.value;
      if (secret.value) body.secret_key = secret.value;
      if (pass.value) body.passphrase = pass.value;
      try {
        const answer = await api('PUT', `/api/credentials/${mode}`, body);
        key.value = '';
        secret.value = '';
        pass.value = '';
        reload(answer.message);
      } catch (err) {
        say(line, err.message, 'bad');
        save.disabled = false;
      }
    });
    return form;
  }

  function render(container, context) {
    const { api } = context;
    const status = el('p', { className: 'inline-status', hidden: true, id: 'settings-status' });
    const engineBox = el('div', { id: 'engine-controls' });
    const locksBox = el('div', { id: 'risk-locks' });
    const delayInput = el('input', { type: 'text', inputmode: 'decimal', id: 'symbol-delay', autocomplete: 'off' });
    const delayError = el('span', { className: 'field-error', role: 'alert' });
    const credBox = el('div', { className: 'cred-grid', id: 'credentials' });
    const credNote = el('p', { className: 'muted small', hidden: true, text: '引擎运行或启动中，API 已锁定；请在维护停机后修改。' });
    let data = null;
    let credentialsLocked = null;
    // A failed poll shows in the status line until a poll succeeds again; the
    // answer to an operator's action stays until the next action.
    let pollFailed = false;
    const tell = (text, tone) => {
      pollFailed = false;
      say(status, text, tone);
    };
    let delayTouched = false;
    delayInput.addEventListener('input', () => { delayTouched = true; });

    async function start(mode) {
      const live = mode === 'live';
      const answer = await confirm(live
        ? { title: '启动实盘引擎', message: '实盘引擎会用真实资金下单。', expect: '启动实盘', confirmLabel: '启动实盘', danger: true }
        : { title: '启动模拟盘引擎', message: '引擎将连接交易所模拟盘并按配置开始交易。', confirmLabel: '启动模拟盘' });
      if (!answer.ok) return;
      try {
        const result = await api('POST', '/api/engine/start', live ? { mode, confirmation: answer.text } : { mode });
        tell(result.message, 'ok');
      } catch (err) {
        tell(err.message, 'bad');
      }
      refresh();
    }

    async function stop() {
      const engineId = data && data.engine && data.engine.engine_id;
      const answer = await confirm({
        title: '维护停止引擎', message: '引擎将在处理完当前合约后停止；交易所已有仓位及挂单保留，不会撤单或平仓。',
        expect: '停止引擎', confirmLabel: '停止引擎', danger: true,
      });
      if (!answer.ok) return;
      try {
        const result = await api('POST', '/api/engine/stop', { engine_id: engineId || '', confirmation: answer.text });
        tell(result.message, 'ok');
      } catch (err) {
        tell(err.message, 'bad');
      }
      refresh();
    }

    async function unlock(symbol) {
      const answer = await confirm({
        title: '解除风控锁', message: `解除后 ${symbol} 可以再次新开仓。`, expect: symbol, confirmLabel: '解除风控锁', danger: true,
      });
      if (!answer.ok) return;
      try {
        await api('POST', `/api/symbols/${encodeURIComponent(symbol)}/unlock`, { confirmation: answer.text });
        tell(`已提交解除 ${symbol} 的风控锁，引擎将在处理下一个交易对之前应用`, 'ok');
      } catch (err) {
        tell(err.message, 'bad');
      }
    }

    async function saveDelay(event) {
      event.preventDefault();
      delayError.textContent = '';
      const value = Number(delayInput.value.trim());
      try {
        await api('PUT', '/api/settings', { symbol_delay: Number.isFinite(value) ? value : delayInput.value, revision: data.revision });
        delayTouched = false;
        tell('已保存轮询间隔', 'ok');
        refresh();
      } catch (err) {
        delayError.textContent = err.message;
      }
    }

    function drawEngine() {
      const engine = data.engine || {};
      const state = engineState(engine);
      const busy = state.key === 'running' || state.key === 'starting' || state.key === 'stopping' || state.key === 'stale';
      engineBox.replaceChildren(...[
        el('p', {}, [
          el('span', { className: `pill ${state.tone}`, id: 'engine-state', text: state.label }),
          ' ',
          engine.mode ? `${modeLabel(engine.mode)} · ` : '',
          engine.age_seconds === null || engine.age_seconds === undefined ? '无心跳' : `心跳 ${age(engine.age_seconds)}`,
        ]),
        engine.error ? el('p', { className: 'muted small', text: engine.error }) : null,
        el('div', { className: 'toolbar' }, [
          el('button', { type: 'button', id: 'start-demo', text: '启动模拟盘', disabled: busy, onclick: () => start('demo') }),
          el('button', { type: 'button', id: 'start-live', className: 'danger', text: '启动实盘…', disabled: busy, onclick: () => start('live') }),
          el('button', { type: 'button', id: 'stop-engine', text: '停止引擎…', disabled: !engine.running || state.key === 'stopping', onclick: stop }),
        ]),
      ].filter(Boolean));
      const rows = (engine.symbols) || {};
      const locked = Object.keys(rows).filter((name) => rows[name].risk_locked);
      locksBox.replaceChildren(locked.length
        ? el('ul', { className: 'plain' }, locked.map((name) => el('li', {}, [
          el('span', { className: 'symbol', text: name }), ' ',
          el('button', { type: 'button', className: 'small', text: '解除风控锁…', onclick: () => unlock(name) }),
        ])))
        : el('p', { className: 'muted small', text: '没有被风控锁定的交易对。' }));
      if (!delayTouched && document.activeElement !== delayInput) delayInput.value = String(data.config.symbol_delay);
    }

    const readCredentials = latest(() => api('GET', '/api/credentials'));
    async function loadCredentials(message) {
      try {
        const answer = await readCredentials();
        if (answer === STALE) return;
        credentialsLocked = answer.running;
        credNote.hidden = !answer.running;
        credBox.replaceChildren(
          ...['live', 'demo'].map((mode) => credentialCard(context, mode, answer.environments[mode], answer.running, loadCredentials)),
        );
        if (message) tell(message, 'ok');
      } catch (err) {
        tell(err.message, 'bad');
      }
    }

    const readDashboard = latest(() => api('GET', '/api/dashboard'));
    async function refresh() {
      try {
        const answer = await readDashboard();
        if (answer === STALE) return;
        data = answer;
        if (pollFailed) say(status, '');
        pollFailed = false;
        drawEngine();
        // The credential forms unlock once the engine has stopped, and lock when it runs.
        const engine = data.engine || {};
        const locked = Boolean(engine.running || engine.launching);
        if (credentialsLocked !== null && locked !== credentialsLocked) loadCredentials();
      } catch (err) {
        say(status, err.message, 'bad');
        pollFailed = true;
      }
    }

    container.append(
      status,
      el('section', { className: 'panel' }, [el('h2', { text: '交易引擎' }), engineBox]),
      el('section', { className: 'panel' }, [el('h2', { text: '风控锁' }), locksBox]),
      el('section', { className: 'panel' }, [
        el('h2', { text: '轮询间隔' }),
        el('form', { className: 'inline-form', id: 'delay-form', onsubmit: saveDelay }, [
          el('label', { className: 'field' }, [el('span', { text: '交易对间隔（秒，0.1 到 60）' }), delayInput, delayError]),
          el('button', { type: 'submit', text: '保存' }),
        ]),
      ]),
      el('section', { className: 'panel' }, [el('h2', { text: 'OKX API 凭据' }), credNote, credBox]),
      window.HarbrookTwoFactor.panel(context),
    );
    loadCredentials();
    return poll(refresh, REFRESH_MS);
  }

  window.Harbrook.registerView({ name: 'settings', label: '引擎与设置', render });
})();
