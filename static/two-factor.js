// 两步验证 on the settings page: enrolment (password, then the QR code and the
// secret as text, confirmed by a first code), the ten recovery codes shown
// once, and removal with the password and a current code.
'use strict';

(() => {
  const { el, confirm, say } = window.HarbrookUI;

  // The Base32 secret in groups of four, easier to type into an app.
  const grouped = (secret) => secret.replace(/(.{4})(?=.)/g, '$1 ');

  function panel(context) {
    const { api } = context;
    const status = el('p', { className: 'inline-status', hidden: true, id: 'two-factor-status' });
    const body = el('div', { id: 'two-factor' });
    const section = el('section', { className: 'panel' }, [el('h2', { text: '两步验证' }), status, body]);

    function field(label, input) {
      return el('label', { className: 'field' }, [el('span', { text: label }), input]);
    }
    const codeInput = (id) => el('input', {
      id, type: 'text', inputmode: 'numeric', autocomplete: 'one-time-code', maxlength: '16', spellcheck: 'false',
    });

    function showState(state, message) {
      if (message !== undefined) say(status, message, 'ok');
      const pill = el('span', {
        className: `pill ${state.enabled ? 'ok' : 'idle'}`, id: 'two-factor-state', text: state.enabled ? '已启用' : '未启用',
      });
      if (!state.enabled) {
        const password = el('input', { id: 'two-factor-password', type: 'password', autocomplete: 'current-password' });
        const start = el('button', { type: 'submit', className: 'primary', id: 'two-factor-start', text: '启用两步验证' });
        const form = el('form', { className: 'inline-form', id: 'two-factor-setup' }, [field('当前密码', password), start]);
        form.addEventListener('submit', async (event) => {
          event.preventDefault();
          start.disabled = true;
          try {
            showEnrolment(await api('POST', '/api/two-factor/setup', { password: password.value }));
            say(status, '');
          } catch (err) {
            say(status, err.message, 'bad');
            start.disabled = false;
          }
        });
        body.replaceChildren(
          el('p', {}, [pill, ' 登录只需密码。启用后，管理控制台和运维控制台的登录都需要验证器 App 上的动态验证码。']),
          form,
        );
        return;
      }
      const password = el('input', { id: 'two-factor-off-password', type: 'password', autocomplete: 'current-password' });
      const code = codeInput('two-factor-off-code');
      const off = el('button', { type: 'submit', className: 'danger', id: 'two-factor-disable', text: '停用两步验证…' });
      const form = el('form', { className: 'inline-form', id: 'two-factor-off' }, [
        field('当前密码', password), field('动态验证码或恢复码', code), off,
      ]);
      form.addEventListener('submit', async (event) => {
        event.preventDefault();
        const answer = await confirm({
          title: '停用两步验证', message: '停用后登录只需密码。', confirmLabel: '停用两步验证', danger: true,
        });
        if (!answer.ok) return;
        off.disabled = true;
        try {
          const next = await api('POST', '/api/two-factor/disable', { password: password.value, code: code.value });
          showState(next, '已停用两步验证，登录只需密码');
        } catch (err) {
          say(status, err.message, 'bad');
          off.disabled = false;
        }
      });
      body.replaceChildren(
        el('p', {}, [pill, ` 登录需要密码和动态验证码；剩余恢复码 ${state.recovery_left} 个。`]),
        form,
      );
    }

    function showEnrolment(setup) {
      const code = codeInput('two-factor-code');
      const confirmButton = el('button', { type: 'submit', className: 'primary', id: 'two-factor-confirm', text: '确认启用' });
      const cancel = el('button', { type: 'button', className: 'ghost', text: '取消', onclick: () => load() });
      const form = el('form', { className: 'inline-form', id: 'two-factor-confirm-form' }, [
        field('验证器显示的 6 位验证码', code), confirmButton, cancel,
      ]);
      form.addEventListener('submit', async (event) => {
        event.preventDefault();
        confirmButton.disabled = true;
        try {
          showRecovery(await api('POST', '/api/two-factor/confirm', { code: code.value }));
        } catch (err) {
          say(status, err.message, 'bad');
          confirmButton.disabled = false;
        }
      });
      body.replaceChildren(
        el('p', { text: '用验证器 App（如 Google Authenticator、Microsoft Authenticator）扫描二维码，或手动输入下面的密钥，再输入它显示的验证码确认。' }),
        el('div', { className: 'two-factor-enrol' }, [
          el('img', { id: 'two-factor-qr', className: 'two-factor-qr', src: setup.qr, alt: '两步验证二维码', width: '180', height: '180' }),
          el('div', {}, [
            el('p', { className: 'muted small', text: '密钥（基于时间，30 秒，6 位）' }),
            el('p', { className: 'mono two-factor-secret', id: 'two-factor-secret', text: grouped(setup.secret) }),
          ]),
        ]),
        form,
      );
      code.focus();
    }

    function showRecovery(answer) {
      const done = el('button', { type: 'button', className: 'primary', id: 'two-factor-saved', text: '我已保存恢复码' });
      done.addEventListener('click', () => showState(answer));
      body.replaceChildren(
        el('p', { className: 'warning-line', text: '恢复码只显示这一次。请抄写或打印后妥善保存；手机丢失时，每个恢复码可代替动态验证码登录一次。' }),
        el('ol', { className: 'mono two-factor-codes', id: 'two-factor-codes' },
          answer.recovery_codes.map((text) => el('li', { text }))),
        el('div', { className: 'form-actions' }, [done]),
      );
      say(status, '已启用两步验证', 'ok');
    }

    async function load() {
      try {
        showState(await api('GET', '/api/two-factor'));
      } catch (err) {
        say(status, err.message, 'bad');
      }
    }

    load();
    return section;
  }

  window.HarbrookTwoFactor = { panel };
})();
