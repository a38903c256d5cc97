import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, session } from './support/page-fixture.mjs';

const env = usePage();
const T0 = new Date('2026-03-01T10:00:00Z');

const toastState = (page) =>
  page.evaluate(() => {
    const t = document.getElementById('toast');
    return t && { text: t.textContent, ok: t.dataset.ok, show: t.dataset.show };
  });

describe('click to focus', () => {
  it('focuses the parent of a subagent, else the session itself', async () => {
    const page = await env.open({ answers: { focus_session: 'Focused tmux pane %3' } });
    await page.push('fleet-update', [
      session('main-1', { cwd: '/w/main' }),
      session('sub-1', { is_subagent: true, parent: 'main-1', cwd: '/w/main' }),
      session('sub-2', { is_subagent: true, parent: '', cwd: '' }),
    ]);
    for (const id of ['main-1', 'sub-1', 'sub-2']) await page.click(`[data-id="${id}"]`);
    assert.deepEqual(
      (await page.calls('focus_session')).map((c) => c.args),
      [
        { sessionId: 'main-1', cwd: '/w/main' },
        { sessionId: 'main-1', cwd: '/w/main' },
        { sessionId: 'sub-2', cwd: '' },
      ],
    );
    assert.deepEqual(await toastState(page), { text: 'Focused tmux pane %3', ok: '1', show: '1' });
    await page.context().close();
  });

  it('uses the session as last updated, marks the card while focusing and reports failures', async () => {
    const page = await env.open({ clock: T0, answers: { focus_session: { reject: 'No terminal found for <this> session' } } });
    await page.push('fleet-update', [session('a', { cwd: '/old' })]);
    await page.push('fleet-update', [session('a', { cwd: '/new' })]);
    await page.click('[data-id="a"]');
    assert.equal(await page.getAttribute('[data-id="a"]', 'data-focusing'), '1');
    assert.deepEqual((await page.calls('focus_session'))[0].args, { sessionId: 'a', cwd: '/new' });
    assert.deepEqual(await toastState(page), { text: 'No terminal found for <this> session', ok: '0', show: '1' });
    await page.clock.runFor(399);
    assert.equal(await page.getAttribute('[data-id="a"]', 'data-focusing'), '1');
    await page.clock.runFor(2);
    assert.equal(await page.getAttribute('[data-id="a"]', 'data-focusing'), '0');
    await page.context().close();
  });

  it('reaches cards and rows with Tab and activates them with Enter or Space', async () => {
    const page = await env.open();
    await page.push('fleet-update', [session('a', { state: 'waiting' }), session('b')]);
    const roles = await page.evaluate(() =>
      [...document.querySelectorAll('#office > .desk-card')].map((n) => [n.tabIndex, n.getAttribute('role'), n.getAttribute('aria-label')]),
    );
    assert.deepEqual(roles, [
      [0, 'button', 'proj-a — Your turn — task a'],
      [0, 'button', 'proj-b — Idle — task b'],
    ]);
    await page.focus('#refresh-btn');
    await page.keyboard.press('Tab'); // usage bar
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.id), 'a');
    await page.keyboard.press('Enter');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Space');
    await page.click('[data-view="list"]');
    await page.focus('.row-card[data-id="b"]');
    await page.keyboard.press('Enter');
    assert.deepEqual(
      (await page.calls('focus_session')).map((c) => c.args.sessionId),
      ['a', 'b', 'b'],
    );
    assert.equal(await page.getAttribute('.row-card[data-id="b"]', 'role'), 'button');
    await page.context().close();
  });
});

describe('keyboard focus', () => {
  it('stays on a card whose place changes', async () => {
    const page = await env.open();
    await page.push('fleet-update', [session('a'), session('b'), session('c')]);
    await page.focus('[data-id="a"]');
    await page.push('fleet-update', [session('b'), session('c'), session('a')]);
    assert.equal(await page.evaluate(() => document.activeElement.dataset.id), 'a');
    await page.context().close();
  });

  // Cards keep their place in the document while the fleet order changes,
  // so this checks that Tab still follows what the eye sees, in both
  // directions, coming in from either side and leaving at either end.
  for (const view of ['office', 'list']) {
    it(`${view}: Tab and Shift+Tab follow the order shown after reorders`, async () => {
      const page = await env.open();
      if (view === 'list') await page.click('[data-view="list"]');
      const base = 'abcdefgh'.split('').map((id) => session(id));
      await page.push('fleet-update', base);
      await page.push('fleet-update', [session('n1'), ...base.slice(4), session('n2'), ...base.slice(0, 3).reverse()]);
      await page.push('fleet-update', [base[6], session('n2'), base[0], session('n1'), base[4], base[2], base[7], base[1]]);
      const shown = await page.evaluate(() =>
        [...document.querySelectorAll('#office > [data-id]')]
          .map((n) => ({ id: n.dataset.id, r: n.getBoundingClientRect() }))
          .sort((a, b) => Math.round(a.r.top) - Math.round(b.r.top) || a.r.left - b.r.left)
          .map((x) => x.id),
      );
      assert.deepEqual(shown, ['g', 'n2', 'a', 'n1', 'e', 'c', 'h', 'b']);
      const walk = async (key, steps) => {
        const out = [];
        for (let i = 0; i < steps; i++) {
          await page.keyboard.press(key);
          out.push(await page.evaluate(() => document.activeElement.dataset.id ?? document.activeElement.id));
        }
        return out;
      };
      await page.focus('#usagebar');
      assert.deepEqual(await walk('Tab', 8), shown);
      // Past the last card the next stop is whatever follows the village.
      await page.evaluate(() => (document.getElementById('update-btn').hidden = false));
      assert.deepEqual(await walk('Tab', 1), ['update-btn']);
      assert.deepEqual(await walk('Shift+Tab', 9), [...shown].reverse().concat('usagebar'));
      await page.context().close();
    });
  }
});

describe('toast', () => {
  it('shows 2.6 s from the latest message', async () => {
    const page = await env.open({ clock: T0 });
    await page.evaluate(async () => (await import('/toast.js')).toast('first', true));
    await page.clock.runFor(2000);
    await page.evaluate(async () => (await import('/toast.js')).toast('second', false));
    await page.clock.runFor(2000); // 4.0 s after the first, 2.0 s after the second
    assert.deepEqual(await toastState(page), { text: 'second', ok: '0', show: '1' });
    await page.clock.runFor(599);
    assert.equal((await toastState(page)).show, '1');
    await page.clock.runFor(2);
    assert.equal((await toastState(page)).show, '0');
    assert.equal(await page.locator('#toast').count(), 1, 'one toast element is reused');
    await page.context().close();
  });

  it("shows what the back end tells from away from the page, as text", async () => {
    const page = await env.open();
    await page.push('toast', { text: "Couldn't find <b>it</b>", ok: false });
    assert.deepEqual(await toastState(page), { text: "Couldn't find <b>it</b>", ok: '0', show: '1' });
    assert.equal(await page.locator('#toast b').count(), 0);
    await page.push('toast', { text: 7 }); // not a text: nothing shown
    assert.equal((await toastState(page)).text, "Couldn't find <b>it</b>");
    await page.context().close();
  });
});

describe('refresh button', () => {
  const cases = [
    // A back end that does not say how many it removed.
    { answer: null, toast: { text: 'Refreshed', ok: '1', show: '1' } },
    { answer: 4, toast: { text: 'Removed 4 finished sessions', ok: '1', show: '1' } },
    { answer: 1, toast: { text: 'Removed 1 finished session', ok: '1', show: '1' } },
    { answer: 0, toast: { text: 'No finished sessions to remove', ok: '1', show: '1' } },
    { answer: { reject: 'purge failed: store busy' }, toast: { text: 'purge failed: store busy', ok: '0', show: '1' } },
  ];
  for (const c of cases) {
    it(`purges and reports ${c.toast.text}`, async () => {
      const page = await env.open({ clock: T0, answers: { purge_stale: c.answer } });
      await page.click('#refresh-btn');
      assert.equal(await page.isDisabled('#refresh-btn'), true);
      assert.equal((await page.calls('purge_stale')).length, 1);
      assert.deepEqual(await toastState(page), c.toast);
      await page.clock.runFor(401);
      assert.equal(await page.isDisabled('#refresh-btn'), false);
      await page.context().close();
    });
  }
});

describe('language switch and start-up calls', () => {
  it('sends set_lang first, then the motion mode, refresh and check_update, again every 30 minutes', async () => {
    const page = await env.open({ clock: T0 });
    assert.deepEqual(
      (await page.calls()).map((c) => c.cmd),
      ['set_lang', 'set_motion', 'refresh', 'check_update'],
    );
    await page.clock.runFor(30 * 60 * 1000);
    assert.equal((await page.calls('check_update')).length, 2);
    await page.context().close();
  });

  it('relabels the page and the cards, then tells the back end', async () => {
    const page = await env.open({ languages: ['en-US'] });
    await page.push('fleet-update', [session('a', { state: 'waiting', is_subagent: true })]);
    // The trainee's badge says on hover what it is, in either language.
    assert.match(await page.locator('#office .sub-badge').getAttribute('title'), /^Trainee \(a subagent\): .*main agent's terminal$/);
    await page.click('#lang-switch [data-lang="ja"]');
    const r = await page.evaluate(() => {
      const card = document.querySelector('.desk-card');
      const q = (s) => card.querySelector(s).textContent;
      return {
        chip: q('.state-chip'),
        hint: q('.focus-hint'),
        badge: q('.sub-badge'),
        badgeTitle: card.querySelector('.sub-badge').title.startsWith('見習い（サブエージェント）'),
        title: card.title,
        stat: document.querySelector('#stats .s-waiting').textContent,
        updated: document.getElementById('updated').textContent.startsWith('更新 '),
        view: document.querySelector('[data-view="office"]').textContent,
        stored: localStorage.getItem('tinkerholt-lang'),
      };
    });
    assert.deepEqual(r, {
      chip: '入力待ち',
      hint: '↗ 開く',
      badge: '🌱 見習い',
      badgeTitle: true,
      title: 'クリックで起動元のターミナル（tmux / screen / kitty / WezTerm / Konsole / xterm など）へ移動',
      stat: '入力待ち 1',
      updated: true,
      view: 'むら',
      stored: 'ja',
    });
    assert.deepEqual((await page.calls('set_lang')).map((c) => c.args.lang), ['en', 'ja']);
    await page.context().close();
  });
});

describe('answering a permission prompt', () => {
  const asking = (id, over = {}) =>
    session(id, { state: 'waiting', waiting_for: 'approval', tool: 'Bash', request_id: `req-${id}`, request: 'npm test <b>x</b>', ...over });
  const answerBox = (page, id) =>
    page.evaluate((id) => {
      const box = document.querySelector(`[data-id="${id}"] :is(.answer, .r-answer)`);
      if (!box || box.hidden) return null;
      return {
        ask: box.querySelector('.ask').textContent,
        buttons: [...box.querySelectorAll('button')]
          .filter((b) => !b.closest('[hidden]'))
          .map((b) => [b.type, b.dataset.answer, b.textContent, b.disabled]),
      };
    }, id);

  it('shows the request and Allow and Deny on cards and rows only while one is open', async () => {
    const page = await env.open();
    await page.push('fleet-update', [asking('a'), session('b')]);
    const shown = {
      ask: 'npm test <b>x</b>',
      buttons: [['button', 'allow', 'Allow', false], ['button', 'deny', 'Deny', false]],
    };
    assert.deepEqual(await answerBox(page, 'a'), shown, 'the request as text, never markup');
    assert.equal(await answerBox(page, 'b'), null);
    assert.match(await page.getAttribute('[data-id="a"]', 'aria-label'), /npm test/);
    await page.click('[data-view="list"]');
    assert.deepEqual(await answerBox(page, 'a'), shown);
    // The session moved on: the buttons go.
    await page.push('fleet-update', [asking('a', { request_id: '', request: '' }), session('b')]);
    assert.equal(await answerBox(page, 'a'), null);
    await page.context().close();
  });

  it('a question shows what it asks and offers no Allow or Deny', async () => {
    const page = await env.open();
    const question = { state: 'waiting', waiting_for: 'question', tool: 'AskUserQuestion', request_id: '', request: 'Which colour? (Red / Blue)' };
    await page.push('fleet-update', [session('q', question)]);
    assert.deepEqual(await answerBox(page, 'q'), { ask: 'Which colour? (Red / Blue)', buttons: [] });
    await page.click('[data-view="list"]');
    assert.deepEqual(await answerBox(page, 'q'), { ask: 'Which colour? (Red / Blue)', buttons: [] });
    // Answered in the terminal: the agent works on, and the question goes.
    await page.push('fleet-update', [session('q', { ...question, state: 'thinking', waiting_for: '' })]);
    assert.equal(await answerBox(page, 'q'), null);
    // A permission prompt after it gets its buttons back.
    await page.push('fleet-update', [asking('q')]);
    assert.equal((await answerBox(page, 'q')).buttons.length, 2);
    await page.context().close();
  });

  it('a click answers once and never focuses the terminal; the toast says what was done', async () => {
    const page = await env.open({ answers: { answer_request: { decision: 'allow', tool: 'Bash' } } });
    await page.push('fleet-update', [asking('a')]);
    await page.click('[data-id="a"] [data-answer="allow"]');
    assert.deepEqual(await page.calls('answer_request'), [
      { cmd: 'answer_request', args: { request_id: 'req-a', decision: 'allow' } },
    ]);
    assert.deepEqual(await page.calls('focus_session'), []);
    assert.deepEqual(await toastState(page), { text: 'Allowed proj-a to run Bash', ok: '1', show: '1' });
    // Until the next list both buttons wait: a second click does nothing.
    assert.deepEqual((await answerBox(page, 'a')).buttons.map((b) => b[3]), [true, true]);
    await page.click('[data-id="a"] [data-answer="deny"]', { force: true });
    assert.equal((await page.calls('answer_request')).length, 1);
    await page.context().close();
  });

  it('a prompt no longer asked says so and gives the buttons back', async () => {
    const page = await env.open({ languages: ['ja'], answers: { answer_request: { reject: 'もう確認待ちではありません' } } });
    await page.push('fleet-update', [asking('a')]);
    assert.deepEqual((await answerBox(page, 'a')).buttons.map((b) => b[2]), ['許可', '拒否']);
    await page.click('[data-id="a"] [data-answer="deny"]');
    assert.deepEqual(await toastState(page), { text: 'もう確認待ちではありません', ok: '0', show: '1' });
    assert.deepEqual((await answerBox(page, 'a')).buttons.map((b) => b[3]), [false, false]);
    await page.context().close();
  });

  it('the keyboard reaches the buttons between their card and the next one', async () => {
    const page = await env.open({ answers: { answer_request: { decision: 'deny', tool: 'Bash' } } });
    await page.push('fleet-update', [asking('a'), session('b')]);
    const at = () =>
      page.evaluate(() => {
        const el = document.activeElement;
        return el.dataset.answer ? `${el.closest('[data-id]').dataset.id}:${el.dataset.answer}` : el.dataset.id;
      });
    await page.focus('[data-id="a"]');
    const walk = [];
    for (const key of ['Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
      await page.keyboard.press(key);
      walk.push(await at());
    }
    assert.deepEqual(walk, ['a:allow', 'a:deny', 'b', 'a:deny', 'a:allow', 'a']);
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    assert.deepEqual((await page.calls('answer_request')).map((c) => c.args.decision), ['deny']);
    assert.deepEqual(await page.calls('focus_session'), []);
    assert.equal(await at(), 'a', 'the card keeps the keyboard while the answer is on its way');
    assert.deepEqual(await toastState(page), { text: "Denied proj-a's request to run Bash", ok: '1', show: '1' });
    await page.context().close();
  });
});

describe('always allow, other machines, replies and choices', () => {
  const asking = (id, over = {}) =>
    session(id, { state: 'waiting', waiting_for: 'approval', tool: 'Bash', request_id: `req-${id}`, request: 'sh script.sh', ...over });
  const shown = (page, id) =>
    page.evaluate((id) => {
      const box = document.querySelector(`[data-id="${id}"] :is(.answer, .r-answer)`);
      if (!box || box.hidden) return null;
      const visible = (sel) => [...box.querySelectorAll(sel)].filter((b) => !b.closest('[hidden]'));
      return {
        answers: visible('[data-answer]').map((b) => `${b.dataset.answer}:${b.textContent}`),
        options: visible('[data-option]').map((b) => b.dataset.option),
        reply: visible('[data-reply]').length === 1 && visible('[data-reply-send]').length === 1,
      };
    }, id);

  it('offers Always only where a rule is offered, worded from it, on this machine and another', async () => {
    const page = await env.open({ answers: { answer_request: { decision: 'always', tool: 'Bash' }, answer_remote: { decision: 'always', tool: 'Bash' } } });
    await page.push('fleet-update', [
      asking('a', { always: 'sh script.sh', always_scope: 'project' }),
      asking('u', { always: 'WebFetch', always_scope: 'user' }),
      asking('once'),
      asking('r', { host: 'devbox', always: 'npm test *', always_scope: 'project' }),
    ]);
    const cases = [
      ['a', ['allow:Allow', 'deny:Deny', 'always:Always allow sh script.sh in this project']],
      ['u', ['allow:Allow', 'deny:Deny', 'always:Always allow WebFetch']],
      ['once', ['allow:Allow', 'deny:Deny']],
      ['r', ['allow:Allow', 'deny:Deny', 'always:Always allow npm test * in this project']],
    ];
    for (const [id, answers] of cases) assert.deepEqual((await shown(page, id)).answers, answers, id);
    await page.click('[data-id="a"] [data-answer="always"]');
    await page.click('[data-id="r"] [data-answer="always"]');
    await page.click('[data-id="r"] [data-answer="deny"]', { force: true });
    assert.deepEqual(await page.calls('answer_request'), [{ cmd: 'answer_request', args: { request_id: 'req-a', decision: 'always' } }]);
    assert.deepEqual(await page.calls('answer_remote'), [
      { cmd: 'answer_remote', args: { host: 'devbox', request_id: 'req-r', decision: 'always' } },
    ]);
    assert.deepEqual(await toastState(page), { text: 'proj-r may run npm test * from now on without asking', ok: '1', show: '1' });
    await page.context().close();
  });

  it('words Always in Japanese too', async () => {
    const page = await env.open({ languages: ['ja'] });
    await page.push('fleet-update', [asking('a', { always: 'sh script.sh', always_scope: 'project' })]);
    assert.deepEqual((await shown(page, 'a')).answers.at(-1), 'always:このプロジェクトでは sh script.sh を常に許可');
    await page.context().close();
  });

  it('a reply box and option buttons only where a terminal can be typed into', async () => {
    const page = await env.open({
      answers: { reply: { where: 'tmux', text: 'Typed “run the tests” into tmux pane %3' }, choose_remote: { where: 'tmux', text: 'Chose “Blue” in tmux pane %1 on devbox' } },
    });
    const input = { state: 'waiting', waiting_for: 'input' };
    const question = { state: 'waiting', waiting_for: 'question', tool: 'AskUserQuestion', request: 'Which colour?', options: ['Red', 'Blue'] };
    await page.push('fleet-update', [
      session('in', { ...input, terminal: 'tmux' }),
      session('no-term', input),
      session('q', { ...question, terminal: 'kitty' }),
      session('q-no-term', question),
      session('rq', { ...question, host: 'devbox', terminal: 'tmux' }),
      session('busy', { state: 'working', terminal: 'tmux' }),
    ]);
    assert.deepEqual(await shown(page, 'in'), { answers: [], options: [], reply: true });
    assert.equal(await shown(page, 'no-term'), null);
    assert.deepEqual(await shown(page, 'q'), { answers: [], options: ['Red', 'Blue'], reply: false });
    assert.deepEqual(await shown(page, 'q-no-term'), { answers: [], options: [], reply: false });
    assert.equal(await shown(page, 'busy'), null);

    // Exactly as written, line breaks and all; Ctrl+Enter sends, Enter breaks the line.
    await page.click('[data-id="in"] [data-reply]');
    await page.keyboard.type('run the tests');
    await page.keyboard.press('Enter');
    await page.keyboard.type('  then "lint" $HOME');
    assert.deepEqual(await page.calls('focus_session'), [], 'a click in the box is not a click on the card');
    await page.keyboard.press('Control+Enter');
    assert.deepEqual(await page.calls('reply'), [{ cmd: 'reply', args: { sessionId: 'in', text: 'run the tests\n  then "lint" $HOME' } }]);
    assert.deepEqual(await toastState(page), { text: 'Typed “run the tests” into tmux pane %3', ok: '1', show: '1' });
    assert.equal(await page.inputValue('[data-id="in"] [data-reply]'), '', 'sent: the box empties');

    await page.click('[data-id="rq"] [data-option="Blue"]');
    assert.deepEqual(await page.calls('choose_remote'), [{ cmd: 'choose_remote', args: { host: 'devbox', sessionId: 'rq', option: 'Blue' } }]);
    assert.deepEqual(await toastState(page), { text: 'Chose “Blue” in tmux pane %1 on devbox', ok: '1', show: '1' });
    await page.context().close();
  });

  it('a reply that fails keeps its text and says why; the list view has the box too', async () => {
    const page = await env.open({ answers: { reply: { reject: 'The agent\'s terminal was not found' } } });
    await page.push('fleet-update', [session('in', { state: 'waiting', waiting_for: 'input', terminal: 'screen' })]);
    await page.click('[data-view="list"]');
    assert.equal((await shown(page, 'in')).reply, true);
    await page.fill('[data-id="in"] [data-reply]', 'yes');
    await page.click('[data-id="in"] [data-reply-send]');
    assert.deepEqual(await toastState(page), { text: "The agent's terminal was not found", ok: '0', show: '1' });
    assert.equal(await page.inputValue('[data-id="in"] [data-reply]'), 'yes');
    await page.context().close();
  });

  it('too many prompts at once is told', async () => {
    const page = await env.open();
    await page.push('answers-busy', { waiting: 1024, turned_away: 1, ms: 1 });
    assert.deepEqual(await toastState(page), {
      text: 'More than 1024 prompts are waiting: the next ones are asked in the terminal alone',
      ok: '0',
      show: '1',
    });
    await page.context().close();
  });
});
