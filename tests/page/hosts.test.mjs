// Several machines on the page: host chips on other machines' sessions only,
// in a list column of one width,
// the same id on two machines as two villagers, counts over all machines,
// the host filter, the hosts strip in both languages, out-of-touch marks,
// and a click that goes to the session's host.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, session } from './support/page-fixture.mjs';

const env = usePage();

const cards = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('#office > .desk-card')].map((n) => ({
      id: n.dataset.id,
      host: n.dataset.host ?? '',
      chip: n.querySelector('.host-chip')?.textContent ?? null,
      shown: n.querySelector('.host-chip')?.classList.contains('shown') ?? false,
      away: n.classList.contains('out-of-touch'),
    })),
  );

const hosts = [
  { host: 'devbox', state: 'connected', error: '', sessions: 2, last_ms: 1, error_ja: '' },
  {
    host: 'gpu',
    state: 'failed',
    error: 'ssh: Permission denied (publickey).',
    sessions: 1,
    last_ms: 1,
    error_ja: 'ssh: Permission denied (publickey).',
  },
  {
    host: 'old',
    state: 'failed',
    error: 'old runs Tinkerholt 0.1.3; it needs 0.2 or later',
    sessions: 0,
    last_ms: 0,
    error_ja: 'old の Tinkerholt は 0.1.3 です。0.2 以降が必要です',
  },
];

describe('other machines', () => {
  it('names machines only when there are several, and keeps same ids apart', async () => {
    const page = await env.open();
    const list = [
      session('a', { state: 'waiting' }),
      session('a', { state: 'working', host: 'devbox' }), // the same id elsewhere
      session('b', { state: 'idle', host: 'devbox' }),
      session('c', { state: 'waiting', host: 'gpu' }),
    ];
    await page.push('fleet-update', list);
    let seen = await cards(page);
    assert.equal(seen.length, 4);
    assert.deepEqual(seen.map((c) => c.shown), [false, true, true, true], "only other machines' cards carry chips");

    await page.push('hosts-update', hosts);
    seen = await cards(page);
    assert.deepEqual(
      seen.map((c) => [c.id, c.host, c.chip, c.away]),
      [
        ['a', '', '', false], // this machine's cards carry no chip: they are the rule
        ['a', 'devbox', 'devbox', false],
        ['b', 'devbox', 'devbox', false],
        ['c', 'gpu', '⚠ gpu · out of touch', true],
      ],
    );
    // The counts add up every machine.
    assert.equal(await page.locator('.stat.s-waiting').textContent(), 'Waiting 2');
    assert.equal(await page.locator('.stat.s-working').textContent(), 'Working 1');

    // The strip says each host's state, or why it is not connected.
    const pills = () =>
      page.evaluate(() => [...document.querySelectorAll('#hosts .host-pill')].map((p) => [p.dataset.state, p.textContent]));
    assert.deepEqual(await pills(), [
      ['connected', '● devbox · 2'],
      ['failed', '✕ gpu: ssh: Permission denied (publickey).'],
      ['failed', '✕ old: old runs Tinkerholt 0.1.3; it needs 0.2 or later'],
    ]);
    await page.locator('#lang-switch [data-lang="ja"]').click();
    assert.equal((await pills())[2][1], '✕ old: old の Tinkerholt は 0.1.3 です。0.2 以降が必要です');
    assert.equal(await page.locator('#office > .desk-card:not([data-host]) .host-chip').textContent(), '');
    await page.locator('#lang-switch [data-lang="en"]').click();

    // The filter shows one machine; the counts stay those of all machines.
    await page.selectOption('#host-filter', 'devbox');
    assert.deepEqual((await cards(page)).map((c) => c.host), ['devbox', 'devbox']);
    assert.equal(await page.locator('.stat.s-waiting').textContent(), 'Waiting 2');
    await page.selectOption('#host-filter', ' ');
    assert.deepEqual((await cards(page)).map((c) => `${c.host}/${c.id}`), ['/a']);
    await page.selectOption('#host-filter', '*');
    assert.equal((await cards(page)).length, 4);

    // A host back in touch; the last host gone: the village is one machine's again.
    await page.push('hosts-update', [{ ...hosts[1], state: 'connected', error: '' }]);
    assert.equal((await cards(page)).find((c) => c.host === 'gpu').away, false);
    await page.push('hosts-update', []);
    assert.ok((await cards(page)).every((c) => c.shown === (c.host !== '')));
    assert.equal(await page.locator('#hosts').isHidden(), true);
    assert.equal(await page.locator('#host-filter').isHidden(), true);
  });

  it("keeps the list's columns in line whatever the machine's name, and this machine's branch whole", async () => {
    const page = await env.open();
    await page.setViewportSize({ width: 1280, height: 700 });
    await page.push('hosts-update', [
      hosts[0],
      { ...hosts[0], host: 'a-build-machine-with-a-long-name.example.org' },
    ]);
    await page.push('fleet-update', [
      session('here', { branch: 'feature/login-form' }),
      session('dev', { host: 'devbox' }),
      session('far', { host: 'a-build-machine-with-a-long-name.example.org' }),
    ]);
    // A card of this machine: no chip, and its branch is not cut for one.
    const branch = page.locator('.desk-card[data-id="here"] .branch');
    assert.equal(await branch.evaluate((n) => n.scrollWidth <= n.clientWidth), true, 'branch cut');
    await page.locator('#view-switch [data-view="list"]').click();
    const lefts = await page.evaluate(() =>
      [...document.querySelectorAll('#office > .row-card')].map((row) =>
        ['.r-task', '.r-ctx', '.r-state'].map((sel) => Math.round(row.querySelector(sel).getBoundingClientRect().left)),
      ),
    );
    assert.equal(lefts.length, 3);
    assert.deepEqual(lefts[1], lefts[0], 'a short machine name moves the columns');
    assert.deepEqual(lefts[2], lefts[0], 'a long machine name moves the columns');
  });

  it('sends a click on a remote villager to its host, and texts stay text', async () => {
    const page = await env.open({ answers: { focus_remote: 'Selected in tmux on devbox' } });
    await page.push('hosts-update', [{ ...hosts[0], error: '<img src=x onerror=alert(1)>' }]);
    await page.push('fleet-update', [
      session('r', { host: 'devbox', is_subagent: true, parent: 'p', cwd: '/w' }),
      session('l'),
    ]);
    await page.locator('.desk-card[data-host="devbox"]').click();
    await page.waitForFunction(() => document.getElementById('toast')?.dataset.show === '1');
    assert.deepEqual((await page.calls('focus_remote')).map((c) => c.args), [{ host: 'devbox', sessionId: 'p', cwd: '/w' }]);
    assert.equal(await page.locator('#toast').textContent(), 'Selected in tmux on devbox');
    await page.locator('#office > .desk-card:not([data-host])').click();
    assert.deepEqual((await page.calls('focus_session')).map((c) => c.args), [{ sessionId: 'l', cwd: '/src/l' }]);

    await page.push('hosts-update', [{ ...hosts[0], state: 'failed', error: '<img src=x onerror=alert(1)>' }]);
    assert.equal(await page.locator('#hosts img').count(), 0);
    assert.match(await page.locator('#hosts').textContent(), /<img src=x/);
  });
});
