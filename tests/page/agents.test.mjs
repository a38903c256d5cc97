// Several kinds of agent in one village: each card and row carries its
// kind's mark with the kind's name on hover (both languages), an older
// machine's sessions without a kind are Claude Code's, and the agent filter
// is there once more than one kind is.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, session } from './support/page-fixture.mjs';

const env = usePage();

const marks = (page, selector) =>
  page.evaluate(
    (sel) =>
      [...document.querySelectorAll(sel)].map((n) => {
        const mark = n.querySelector('.agent-mark');
        return [n.dataset.id, mark.dataset.agent, mark.title, getComputedStyle(mark, '::before').color];
      }),
    selector,
  );

describe('agent kinds', () => {
  it('marks every card and row, and filters by kind once there are several', async () => {
    const page = await env.open();
    const claude = session('a', { state: 'waiting' });
    delete claude.agent; // as an older machine sends it
    await page.push('fleet-update', [claude, session('b', { agent: 'codex', state: 'working' }), session('c', { agent: 'gemini' })]);
    await page.locator('#lang-switch [data-lang="en"]').click();
    const seen = await marks(page, '#office > .desk-card');
    assert.deepEqual(
      seen.map(([id, agent, title]) => [id, agent, title]),
      [
        ['a', 'claude', 'Agent: Claude Code'],
        ['b', 'codex', 'Agent: Codex'],
        ['c', 'gemini', 'Agent: Gemini CLI'],
      ],
    );
    assert.equal(new Set(seen.map((m) => m[3])).size, 3, 'each kind in a colour of its own');
    await page.locator('#lang-switch [data-lang="ja"]').click();
    assert.equal((await marks(page, '#office > .desk-card'))[1][2], 'エージェント: Codex');
    await page.locator('#lang-switch [data-lang="en"]').click();

    // The filter shows one kind; the counts stay those of every kind.
    assert.equal(await page.locator('#agent-filter').isHidden(), false);
    await page.selectOption('#agent-filter', 'codex');
    assert.deepEqual((await marks(page, '#office > .desk-card')).map((m) => m[0]), ['b']);
    assert.equal(await page.locator('.stat.s-waiting').textContent(), 'Waiting 1');
    await page.locator('#view-switch [data-view="list"]').click();
    assert.deepEqual((await marks(page, '#office > .row-card')).map((m) => m[1]), ['codex']);
    assert.equal(await page.locator('#office > .row-card .r-project').textContent(), 'proj-b');

    // The kind chosen leaves: every kind shows again; one kind left: no filter.
    await page.push('fleet-update', [session('a'), session('d')]);
    assert.deepEqual((await marks(page, '#office > .row-card')).map((m) => m[0]), ['a', 'd']);
    assert.equal(await page.locator('#agent-filter').isHidden(), true);
  });
});
