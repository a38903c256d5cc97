import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, session } from './support/page-fixture.mjs';

const env = usePage();

// Session ids in the order the eye reads the village: row by row, left to right.
const ids = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('#office > [data-id]')]
      .map((n) => ({ id: n.dataset.id, r: n.getBoundingClientRect() }))
      .sort((a, b) => Math.round(a.r.top) - Math.round(b.r.top) || a.r.left - b.r.left)
      .map((x) => x.id),
  );

// Tags every card element so a later look can tell kept elements from rebuilt ones.
const tag = (page) =>
  page.evaluate(() => {
    window.__tags = new Map();
    document.querySelectorAll('#office > [data-id]').forEach((n, i) => {
      n.__tag = i + 1;
      window.__tags.set(n.dataset.id, i + 1);
    });
  });
const keptTags = (page) =>
  page.evaluate(() =>
    Object.fromEntries([...document.querySelectorAll('#office > [data-id]')].map((n) => [n.dataset.id, n.__tag ?? 0])),
  );

describe('cards follow the list in place', () => {
  it('keeps each element where it is and shows them in the order of the list', async () => {
    const page = await env.open();
    const list = ['a', 'b', 'c', 'd', 'e', 'f'].map((id) => session(id));
    await page.push('fleet-update', list);
    assert.deepEqual(await ids(page), ['a', 'b', 'c', 'd', 'e', 'f']);
    await tag(page);

    // Count the children that leave #office or come in over a few reorders
    // (a move is a removal and an insertion).
    const orders = [
      [...list.slice(1), { ...list[0], state: 'waiting', title: 'changed' }],
      [list[5], list[4], list[3], list[2], list[1], { ...list[0], state: 'waiting', title: 'changed' }],
      [session('g'), ...list.slice(0, 3)],
    ];
    const seen = [];
    for (const next of orders) {
      const writes = await page.evaluate(async (next) => {
        let added = 0;
        let removed = 0;
        const obs = new MutationObserver((recs) =>
          recs.forEach((r) => ((added += r.addedNodes.length), (removed += r.removedNodes.length))),
        );
        obs.observe(document.getElementById('office'), { childList: true });
        window.__bridge.emit('fleet-update', next);
        await Promise.resolve();
        obs.takeRecords().forEach((r) => ((added += r.addedNodes.length), (removed += r.removedNodes.length)));
        obs.disconnect();
        return { added, removed };
      }, next);
      seen.push([await ids(page), writes]);
    }
    assert.deepEqual(seen, [
      [['b', 'c', 'd', 'e', 'f', 'a'], { added: 0, removed: 0 }],
      [['f', 'e', 'd', 'c', 'b', 'a'], { added: 0, removed: 0 }],
      // Only the sessions that left go, and only the new one comes in.
      [['g', 'a', 'b', 'c'], { added: 1, removed: 3 }],
    ]);
    await page.push('fleet-update', [...list.slice(1), { ...list[0], state: 'waiting', title: 'changed' }]);
    assert.deepEqual(await keptTags(page), { a: 1, b: 2, c: 3, d: 0, e: 0, f: 0 });
    assert.equal(await page.getAttribute('[data-id="a"]', 'data-state'), 'waiting');
    assert.equal(await page.textContent('[data-id="a"] .task'), 'changed');
    // The empty-state box stays the grid's first child.
    assert.equal(await page.evaluate(() => document.getElementById('office').firstElementChild.id), 'empty');
    await page.context().close();
  });

  it('an unchanged list writes nothing into the cards and keeps animations running', async () => {
    const page = await env.open();
    // The page's policy refuses inline styles, so the test sheet is served.
    await page.route('**/test-anim.css', (route) =>
      route.fulfill({
        contentType: 'text/css',
        body: '@keyframes t { to { opacity: .5 } } .desk-card .state-chip { animation: t 1s infinite }',
      }),
    );
    await page.addStyleTag({ url: '/test-anim.css' });
    const list = ['a', 'b', 'c'].map((id) => session(id, { state: 'working', tool: 'Edit', last_ms: 1000 }));
    await page.push('fleet-update', list);
    const r = await page.evaluate(async (same) => {
      const office = document.getElementById('office');
      const anims = office.getAnimations({ subtree: true });
      const writes = [];
      const obs = new MutationObserver((recs) => recs.forEach((x) => writes.push(x.type)));
      obs.observe(office, { subtree: true, childList: true, attributes: true, characterData: true });
      window.__bridge.emit('fleet-update', same);
      await Promise.resolve();
      obs.takeRecords().forEach((x) => writes.push(x.type));
      obs.disconnect();
      const after = office.getAnimations({ subtree: true });
      return { writes, count: anims.length, same: anims.every((a) => after.includes(a)) };
    }, list);
    assert.deepEqual(r.writes, []);
    // The villager art animates too; at least the three test animations run.
    assert.ok(r.count >= 3, `animations running: ${r.count}`);
    assert.ok(r.same, 'the running animations are the same objects');
    await page.context().close();
  });

  it('the very same list again moves the times on and nothing else', async () => {
    const page = await env.open();
    const shown = await page.evaluate((list) => {
      const now = Date.now();
      list.forEach((s) => (s.last_ms = now));
      window.__bridge.emit('fleet-update', list);
      const rel = () => [...document.querySelectorAll('#office > [data-id] .rel')].map((n) => n.textContent);
      const before = rel();
      const realNow = Date.now;
      Date.now = () => realNow() + 30000;
      try {
        window.__bridge.emit('fleet-update', list);
      } finally {
        Date.now = realNow;
      }
      return { before, after: rel(), ids: [...document.querySelectorAll('#office > [data-id]')].map((n) => n.dataset.id) };
    }, ['a', 'b'].map((id) => session(id, { state: 'working' })));
    assert.deepEqual(shown.before, ['just now', 'just now']);
    assert.deepEqual(shown.after, ['30s ago', '30s ago']);
    assert.deepEqual(shown.ids, ['a', 'b']);
    await page.context().close();
  });

  it('a session that comes back after being absent gets a new element', async () => {
    const page = await env.open();
    await page.push('fleet-update', [session('a'), session('b')]);
    await tag(page);
    await page.push('fleet-update', [session('b')]);
    await page.push('fleet-update', [session('a'), session('b')]);
    assert.deepEqual(await keptTags(page), { a: 0, b: 2 });
    await page.context().close();
  });
});

describe('asleep filter, counts and empty state', () => {
  const fleet = [
    session('w', { state: 'waiting' }),
    session('k', { state: 'working' }),
    session('z1', { state: 'dormant' }),
    session('z2', { state: 'dormant' }),
    session('i', { state: 'idle' }),
    session('i2', { state: 'idle' }),
  ];
  const stats = (page) => page.evaluate(() => [...document.querySelectorAll('#stats .stat')].map((n) => n.textContent));
  const emptyShown = (page) => page.evaluate(() => !document.getElementById('empty').hidden);

  it('hides dormant sessions unless asked, counting only the live states', async () => {
    const page = await env.open();
    assert.equal(await emptyShown(page), true, 'empty box shows before the first list');
    await page.push('fleet-update', fleet);
    assert.deepEqual(await ids(page), ['w', 'k', 'i', 'i2']);
    assert.deepEqual(await stats(page), ['Waiting 1', 'Working 1', 'Thinking 0', 'Idle 2']);
    assert.equal(await emptyShown(page), false);
    await page.check('#show-dormant');
    assert.deepEqual(await ids(page), ['w', 'k', 'z1', 'z2', 'i', 'i2']);
    await page.uncheck('#show-dormant');
    assert.deepEqual(await ids(page), ['w', 'k', 'i', 'i2']);
    await page.context().close();
  });

  it('shows the empty box when only sleepers remain, or nothing at all', async () => {
    const page = await env.open();
    await page.push('fleet-update', fleet.filter((s) => s.state === 'dormant'));
    assert.deepEqual(await ids(page), []);
    assert.equal(await emptyShown(page), true);
    assert.deepEqual(await stats(page), ['Waiting 0', 'Working 0', 'Thinking 0', 'Idle 0']);
    await page.push('fleet-update', [session('a')]);
    assert.equal(await emptyShown(page), false);
    await page.push('fleet-update', null); // a missing payload is an empty list
    assert.equal(await emptyShown(page), true);
    assert.deepEqual(await ids(page), []);
    await page.context().close();
  });
});

describe('card and row contents', () => {
  const fleet = [
    session('3f2a91c4-aaaa-bbbb', { project: '', state: 'working', tool: 'Edit', branch: 'feat/x', model: 'claude-opus-4-1' }),
    session('s2', { state: 'working', tool: 'mcp__db__query', title: '' }),
    session('s3', { state: 'thinking' }),
    session('s4', { state: 'waiting' }),
    session('s5', { state: 'idle' }),
    session('s6', { state: 'teleporting', is_subagent: true, title: '', branch: '' }),
    session('s7', { state: 'working', tool: '' }),
  ];
  const read = (page) =>
    page.evaluate(() =>
      [...document.querySelectorAll('#office > [data-id]')].map((n) => {
        const t = (sel) => n.querySelector(sel)?.textContent;
        const bubble = n.querySelector('.bubble');
        return n.classList.contains('row-card')
          ? [t('.r-project'), t('.r-task'), t('.r-tool'), t('.r-branch'), t('.r-model'), t('.r-state'), n.classList.contains('subagent')]
          : [t('.name'), t('.task'), t('.branch'), t('.model'), t('.state-chip'), bubble.dataset.show === '1' ? bubble.textContent : null];
      }),
    );

  it('fills cards from the session', async () => {
    const page = await env.open();
    await page.push('fleet-update', fleet);
    assert.deepEqual(await read(page), [
      ['3f2a91c4', 'task 3f2a91c4-aaaa-bbbb', '⎇ feat/x', 'Opus', 'Working', '✎ Edit'],
      ['proj-s2', '—', '⎇ main', 'Sonnet', 'Working', '⚙ db · query'],
      ['proj-s3', 'task s3', '⎇ main', 'Sonnet', 'Thinking', '…'],
      ['proj-s4', 'task s4', '⎇ main', 'Sonnet', 'Your turn', '!'],
      ['proj-s5', 'task s5', '⎇ main', 'Sonnet', 'Idle', null],
      ['proj-s6', 'Subagent', '', 'Sonnet', 'teleporting', null],
      ['proj-s7', 'task s7', '⎇ main', 'Sonnet', 'Working', 'Working'],
    ]);
    // The bubble keeps its last words while hidden.
    await page.push('fleet-update', [{ ...fleet[0], state: 'idle' }]);
    assert.equal(await page.textContent('.bubble'), '✎ Edit');
    await page.context().close();
  });

  it('fills rows from the session, and the view switch rebuilds every element', async () => {
    const page = await env.open();
    await page.push('fleet-update', fleet);
    await tag(page);
    await page.click('[data-view="office"]'); // already shown: nothing happens
    assert.equal(Object.values(await keptTags(page)).filter((t) => t === 0).length, 0);

    await page.click('[data-view="list"]');
    assert.equal(await page.evaluate(() => document.getElementById('office').classList.contains('view-list')), true);
    assert.equal(await page.getAttribute('[data-view="list"]', 'class'), 'active');
    assert.deepEqual(await read(page), [
      ['3f2a91c4', 'task 3f2a91c4-aaaa-bbbb', '✎ Edit', '⎇ feat/x', 'Opus', 'Working', false],
      ['proj-s2', '—', '⚙ db · query', '⎇ main', 'Sonnet', 'Working', false],
      ['proj-s3', 'task s3', '', '⎇ main', 'Sonnet', 'Thinking', false],
      ['proj-s4', 'task s4', '', '⎇ main', 'Sonnet', 'Your turn', false],
      ['proj-s5', 'task s5', '', '⎇ main', 'Sonnet', 'Idle', false],
      ['↳ proj-s6', 'Subagent', '', '', 'Sonnet', 'teleporting', true],
      ['proj-s7', 'task s7', '', '⎇ main', 'Sonnet', 'Working', false],
    ]);
    assert.deepEqual(Object.values(await keptTags(page)), fleet.map(() => 0));

    await page.click('[data-view="office"]');
    assert.equal(await page.locator('#office > .desk-card').count(), fleet.length);
    assert.equal(await page.locator('#office > .row-card').count(), 0);
    assert.equal(await page.evaluate(() => document.getElementById('office').classList.contains('view-list')), false);
    await page.context().close();
  });

  it("leads each row with its state's dot, in the header's colours, and the project's colour apart", async () => {
    const page = await env.open();
    // Projects whose villagers wear green, blue and gold, whatever their state.
    await page.push('fleet-update', ['waiting', 'working', 'thinking', 'idle'].map((state, i) => session(`r${i}`, { state, project: `p${i}` })));
    await page.click('[data-view="list"]');
    const seen = await page.evaluate(async () => {
      const { projectStyle } = await import('/villager.js');
      const colour = (node, pseudo) => getComputedStyle(node, pseudo).backgroundColor;
      const computed = (css) => {
        const probe = document.createElement('span');
        probe.style.color = css;
        document.body.append(probe);
        const rgb = getComputedStyle(probe).color;
        probe.remove();
        return rgb;
      };
      return [...document.querySelectorAll('#office > .row-card')].map((row) => [
        row.dataset.state,
        colour(row.querySelector('.r-dot')) === colour(document.querySelector(`#stats .s-${row.dataset.state}`), '::before'),
        getComputedStyle(row.querySelector('.r-project')).borderLeftColor === computed(projectStyle(row.querySelector('.r-project').textContent).shirt),
      ]);
    });
    // The dot says the state as the header does; the project's colour is the bar by its name.
    assert.deepEqual(seen, [
      ['waiting', true, true],
      ['working', true, true],
      ['thinking', true, true],
      ['idle', true, true],
    ]);
    await page.context().close();
  });

  it('names the reason a session waits, in both languages and views', async () => {
    const list = [
      session('a', { state: 'waiting', waiting_for: 'approval', tool: 'Bash' }),
      session('b', { state: 'waiting', waiting_for: 'question', tool: 'AskUserQuestion' }),
      session('c', { state: 'waiting', waiting_for: 'approval' }),
      session('d', { state: 'waiting', waiting_for: 'plan' }),
      session('e', { state: 'waiting', waiting_for: 'input' }),
      session('f', { state: 'waiting', waiting_for: 'something-new' }), // unknown: no label
      session('g', { state: 'working', waiting_for: 'approval', tool: 'Edit' }), // not waiting: ignored
      session('h', { state: 'waiting' }), // an older back end: no field at all
      session('i', { state: 'waiting', waiting_for: 'approval', tool: 'mcp__linear__create_issue' }),
    ];
    const chips = (page) => page.$$eval('#office > [data-id] .state-chip', (ns) => ns.map((n) => n.textContent));
    const en = await env.open();
    await en.push('fleet-update', list);
    assert.deepEqual(await chips(en), [
      'Approve Bash?',
      'Has a question',
      'Needs approval',
      'Plan to review',
      'Next prompt',
      'Your turn',
      'Working',
      'Your turn',
      'Approve linear · create_issue?',
    ]);
    assert.equal(await en.getAttribute('[data-id="a"]', 'aria-label'), 'proj-a — Your turn — Approve Bash? — task a');
    await en.click('[data-view="list"]');
    assert.deepEqual(
      await en.$$eval('#office > [data-id] .r-tool', (ns) => ns.map((n) => n.textContent)),
      ['Approve Bash?', 'Has a question', 'Needs approval', 'Plan to review', 'Next prompt', '', '✎ Edit', '', 'Approve linear · create_issue?'],
    );
    assert.deepEqual(await chips(en), list.map((s) => (s.state === 'working' ? 'Working' : 'Your turn')));
    await en.context().close();

    const ja = await env.open({ languages: ['ja-JP'] });
    await ja.push('fleet-update', list.slice(0, 2));
    assert.deepEqual(await chips(ja), ['Bash の許可待ち', '質問あり']);
    await ja.context().close();
  });

  it("shows how full each agent's context is, warns near compaction and says when it compacts", async () => {
    const list = [
      session('a', { state: 'working', tool: 'Edit', context_tokens: 142000, context_limit: 200000 }),
      session('b', { state: 'idle', context_tokens: 170000, context_limit: 200000, compacting: true }),
      session('c', { state: 'thinking', context_tokens: 850, context_limit: 1000000 }),
      session('d', { state: 'idle' }), // an older back end: no gauge, but its room
    ];
    const read = (page) =>
      page.$$eval('#office > [data-id]', (ns) =>
        ns.map((n) => {
          const c = n.querySelector('.ctx, .r-ctx');
          const bubble = n.querySelector('.bubble');
          return [
            c.dataset.shown,
            c.dataset.near,
            n.querySelector('.ctx-text, .r-ctx').textContent,
            c.title,
            n.querySelector('.ctx-fill')?.style.width ?? null,
            bubble ? (bubble.dataset.show === '1' ? bubble.textContent : null) : n.querySelector('.r-tool').textContent,
          ];
        }),
      );
    const page = await env.open();
    await page.push('fleet-update', list);
    assert.deepEqual(await read(page), [
      ['1', '0', '142k / 200k', '', '71%', '✎ Edit'],
      ['1', '1', '170k / 200k', 'close to automatic compaction', '85%', 'compacting'],
      ['1', '0', '850 / 1M', '', '0.085%', '…'],
      ['0', '0', '', '', '0%', null],
    ]);
    const heights = await page.$$eval('#office > [data-id]', (ns) => ns.map((n) => n.getBoundingClientRect().height));
    assert.equal(new Set(heights).size, 1, `every card keeps one height: ${heights}`);

    await page.click('[data-view="list"]');
    assert.deepEqual(await read(page), [
      ['1', '0', '142k / 200k', '', null, '✎ Edit'],
      ['1', '1', '170k / 200k', 'close to automatic compaction', null, 'compacting'],
      ['1', '0', '850 / 1M', '', null, ''],
      ['0', '0', '', '', null, ''],
    ]);
    await page.click('#lang-switch [data-lang="ja"]');
    await page.push('fleet-update', list.map((s) => ({ ...s, last_ms: 1 })));
    assert.deepEqual((await read(page))[1].slice(3), ['まもなく自動圧縮されます', null, '圧縮中']);
    await page.context().close();
  });

  it('shows what each session has cost on the card and in the list, nothing when unknown or odd', async () => {
    const costs = [0.4213, 12.3, 1204.6, 0.004, 0, -3, '5', null];
    const list = costs.map((c, i) => session(`c${i}`, { state: 'idle', cost_usd: c }));
    const read = (page) =>
      page.$$eval('#office > [data-id]', (ns) =>
        ns.map((n) => {
          const c = n.querySelector('.cost, .r-cost');
          return [c.textContent, c.title !== ''];
        }),
      );
    const shown = ['$0.42', '$12.30', '$1,205', '<$0.01', '', '', '', ''].map((t) => [t, t !== '']);
    const page = await env.open();
    await page.push('fleet-update', list);
    assert.deepEqual(await read(page), shown);
    await page.click('[data-view="list"]');
    assert.deepEqual(await read(page), shown);
    await page.context().close();
  });

  it('shows received markup as text', async () => {
    const page = await env.open();
    const evil = '<img src=x onerror="window.__pwned=1"><b>bold</b>';
    await page.push('fleet-update', [session('x', { title: evil, project: '<i>p</i>', branch: '<u>b</u>' })]);
    assert.equal(await page.textContent('.desk-card .task'), evil);
    assert.equal(await page.textContent('.desk-card .name'), '<i>p</i>');
    assert.equal(await page.locator('#office img, #office b, #office i, #office u').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await page.context().close();
  });

  it('skips malformed records and keeps the village on a payload that is not a list', async () => {
    const page = await env.open();
    await page.push('fleet-update', [null, 7, { project: 'no id' }, session('ok', { last_ms: 'soon', is_subagent: 'yes' }), session('ok')]);
    assert.deepEqual(await ids(page), ['ok']);
    assert.equal(await page.textContent('.desk-card .rel'), '');
    assert.equal(await page.evaluate(() => document.querySelector('.desk-card').classList.contains('subagent')), false);
    await page.push('fleet-update', { not: 'a list' });
    assert.deepEqual(await ids(page), ['ok']);
    await page.context().close();
  });
});

describe('text helpers', () => {
  it('shortModel', async () => {
    const page = await env.open();
    const cases = [
      ['', ''],
      ['claude-opus-4-1-20250805', 'Opus'],
      ['claude-sonnet-4-5', 'Sonnet'],
      ['claude-3-5-haiku', 'Haiku'],
      ['fable-2', 'Fable'],
      ['claude-x-9-1', 'claude-x'],
      ['Claude-Opus-4', 'Claude-Opus'], // case-sensitive
      ['gpt', 'gpt'],
      ['sonnet-opus', 'Opus'], // opus is tested first
    ];
    const got = await page.evaluate(async (cases) => {
      const m = await import('/sessions.js');
      return cases.map(([input]) => m.shortModel(input));
    }, cases);
    assert.deepEqual(got, cases.map((c) => c[1]));
    await page.context().close();
  });

  it('relTime in both languages', async () => {
    const page = await env.open();
    const now = 1_800_000_000_000;
    const ages = [
      [null, ''], // last_ms 0
      [0, 'just now'],
      [3, 'just now'],
      [4.999, 'just now'],
      [5, '5s ago'],
      [59.9, '59s ago'],
      [60, '1m ago'],
      [3599, '59m ago'],
      [2 * 3600 + 600, '2h ago'],
      [47 * 3600 + 3599, '47h ago'], // hours for two days
      [48 * 3600, '2d ago'], // then days, as `status` gives them
      [7383 * 3600, '307d ago'],
      [-30, 'just now'], // a time in the future is not negative
    ];
    const got = await page.evaluate(
      async ({ ages, now }) => {
        const m = await import('/sessions.js');
        const i18n = await import('/i18n.js');
        const at = ([age]) => (age === null ? 0 : now - age * 1000);
        const en = ages.map((a) => m.relTime(at(a), now));
        i18n.setLang('ja');
        const ja = [now - 3000, now - 42000, now - 7 * 60000, now - 7800000, now - 7383 * 3600e3].map((t) => m.relTime(t, now));
        return { en, ja };
      },
      { ages, now },
    );
    assert.deepEqual(got.en, ages.map((a) => a[1]));
    assert.deepEqual(got.ja, ['たった今', '42秒前', '7分前', '2時間前', '307日前']);
    await page.context().close();
  });
});

describe('page policy', () => {
  it('refuses inline script', async () => {
    const page = await env.open();
    const ran = await page.evaluate(async () => {
      window.__expectViolation = true;
      const s = document.createElement('script');
      s.textContent = 'window.__inline = 1';
      const blocked = new Promise((r) => document.addEventListener('securitypolicyviolation', r, { once: true }));
      document.head.append(s);
      await blocked;
      return window.__inline;
    });
    assert.equal(ran, undefined);
    await page.context().close();
  });
});
