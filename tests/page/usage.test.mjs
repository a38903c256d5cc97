import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { usePage } from './support/page-fixture.mjs';

const env = usePage();
const T0 = new Date('2026-03-01T10:00:00Z');

const usage = (over = {}) => ({
  ok: true,
  error: '',
  rate_limited: false,
  fetched_ms: 0,
  five_hour: null,
  seven_day: null,
  seven_day_opus: null,
  ...over,
});

const bar = (page) =>
  page.evaluate(() => {
    const root = document.getElementById('usagebar');
    return {
      items: [...root.querySelectorAll('.ub-item')].map((n) => ({
        label: n.querySelector('.ub-label').textContent,
        level: n.dataset.level,
        pct: n.querySelector('.ub-pct').textContent,
        fill: n.querySelector('.ub-fill').style.width,
        reset: n.querySelector('.ub-reset')?.textContent ?? '',
        title: n.title,
      })),
      stale: root.querySelector('.ub-stale') && [root.querySelector('.ub-stale').textContent, root.querySelector('.ub-stale').title],
      error: root.querySelector('.ub-error')?.textContent ?? null,
      loading: root.querySelector('.ub-loading')?.textContent ?? null,
    };
  });

describe('usage bar', () => {
  it('shows what is left of each window with its level', async () => {
    const page = await env.open();
    const cases = [
      // [utilization, left text, level, fill]
      [81, '19% left', 'warn', '81%'],
      [96, '4% left', 'danger', '96%'],
      [80.4, '20% left', 'ok', '80.4%'],
      [95, '5% left', 'warn', '95%'],
      [150, '0% left', 'danger', '100%'], // clamped
      [-3, '100% left', 'ok', '0%'],
      [null, '100% left', 'ok', '0%'], // missing counts as 0
    ];
    for (const [u, pct, level, fill] of cases) {
      await page.push('usage-update', usage({ seven_day: { utilization: u, resets_at: 0 } }));
      const { items } = await bar(page);
      assert.deepEqual(
        items.map((i) => [i.label, i.pct, i.level, i.fill, i.reset, i.title]),
        [['Weekly (all)', pct, level, fill, '', '']],
        `utilization ${u}`,
      );
    }
    await page.context().close();
  });

  it('lists the present windows in order with reset texts and tooltips', async () => {
    const page = await env.open({ clock: T0 });
    const now = await page.evaluate(() => Math.floor(Date.now() / 1000));
    await page.push(
      'usage-update',
      usage({
        five_hour: { utilization: 10, resets_at: now + 2 * 3600 + 5 * 60 + 30 },
        seven_day: { utilization: 20, resets_at: now + 86400 + 1800 },
        seven_day_opus: { utilization: 30, resets_at: now },
      }),
    );
    const { items } = await bar(page);
    assert.deepEqual(
      items.map((i) => [i.label, i.reset]),
      [
        ['5-hour', '⟳ 2h 5m left'],
        ['Weekly (all)', '⟳ 1d left'],
        ['Weekly (Opus)', '⟳ Resetting soon'],
      ],
    );
    assert.match(items[0].title, /^Resets: \d{1,2}\/\d{1,2}, \d\d:\d\d [AP]M \(2h 5m left\)$/);

    await page.push('usage-update', usage({ five_hour: { utilization: 1, resets_at: now + 59 * 60 + 59 } }));
    assert.deepEqual((await bar(page)).items.map((i) => [i.label, i.reset]), [['5-hour', '⟳ 59m left']]);
    await page.context().close();
  });

  it('shows every window the service lists, in its order, in both languages', async () => {
    const page = await env.open({ clock: T0 });
    const now = await page.evaluate(() => Math.floor(Date.now() / 1000));
    const windows = [
      { kind: 'session', model: '', utilization: 9, resets_at: now + 3600, severity: 'normal' },
      { kind: 'weekly_all', model: '', utilization: 26, resets_at: 0, severity: 'normal' },
      { kind: 'weekly_scoped', model: 'Sonnet', utilization: 61, resets_at: 0, severity: 'warning' },
      { kind: 'weekly_scoped', model: 'Opus', utilization: 97, resets_at: 0, severity: 'critical' },
      { kind: 'monthly_all', model: '', utilization: 1, resets_at: 0, severity: '' }, // one we do not know
      { model: 'odd', utilization: 5 }, // no kind: skipped
      'junk',
    ];
    // The fixed keys travel along for older readers; the list wins.
    await page.push('usage-update', usage({ five_hour: { utilization: 9, resets_at: 0 }, windows }));
    const rows = (b) => b.items.map((i) => [i.label, i.pct, i.level]);
    assert.deepEqual(rows(await bar(page)), [
      ['5h', '91% left', 'ok'],
      ['Week', '74% left', 'ok'],
      ['Week · Sonnet', '39% left', 'ok'],
      ['Week · Opus', '3% left', 'danger'],
      ['monthly_all', '99% left', 'ok'],
    ]);
    await page.click('#lang-switch [data-lang="ja"]');
    assert.deepEqual(
      (await bar(page)).items.map((i) => i.label),
      ['5時間', '週', '週 · Sonnet', '週 · Opus', 'monthly_all'],
    );
    // An empty list: the fixed keys, as from an older back end.
    await page.push('usage-update', usage({ seven_day: { utilization: 20, resets_at: 0 }, windows: [] }));
    assert.deepEqual((await bar(page)).items.map((i) => i.label), ['週次（全体）']);
    await page.context().close();
  });

  it('keeps the last good values with a stale note, or shows the error', async () => {
    const page = await env.open({ clock: T0 });
    // No good record yet: the error, as text, or the unknown error.
    await page.push('usage-update', usage({ ok: false, error: 'HTTP 429 <b>slow down</b>' }));
    assert.equal((await bar(page)).error, "Can't get usage — HTTP 429 <b>slow down</b>");
    assert.equal(await page.locator('#usagebar b').count(), 0);
    await page.push('usage-update', usage({ ok: false, error: '' }));
    assert.equal((await bar(page)).error, "Can't get usage — Unknown error");
    // A good record without any window.
    await page.push('usage-update', usage());
    assert.equal((await bar(page)).error, 'No usage data');

    await page.push('usage-update', usage({ five_hour: { utilization: 50, resets_at: 0 } }));
    await page.push('usage-update', usage({ ok: false, error: 'offline' }));
    let b = await bar(page);
    assert.deepEqual(b.items.map((i) => i.pct), ['50% left']);
    assert.deepEqual(b.stale, ['· 1m old', 'Latest fetch failed. Showing previous values.'], 'at least one minute');
    await page.clock.runFor(3 * 60 * 1000);
    await page.push('usage-update', usage({ ok: false, error: 'offline' }));
    assert.equal((await bar(page)).stale[0], '· 3m old');

    // A language change repaints in the new words and keeps the note and its age.
    await page.click('#lang-switch [data-lang="ja"]');
    b = await bar(page);
    assert.deepEqual(b.items.map((i) => [i.label, i.pct]), [['5時間枠', '残 50%']]);
    assert.equal(b.stale[0], '· 3分前の値');

    await page.push('usage-update', usage({ five_hour: { utilization: 60, resets_at: 0 } }));
    assert.equal((await bar(page)).stale, null);
    await page.push('usage-update', undefined); // nothing to show: unchanged
    assert.deepEqual((await bar(page)).items.map((i) => i.pct), ['残 40%']);
    await page.context().close();
  });

  it('words a failure in the page\'s language, and a missing sign-in as a quiet hint', async () => {
    const page = await env.open();
    const look = () =>
      page.evaluate(() => {
        const line = document.querySelector('#usagebar .ub-error, #usagebar .ub-hint');
        return line && [line.className, line.textContent, line.title, getComputedStyle(line).color];
      });
    // The back end's own text is its language's; the page words the code.
    const transport = usage({ ok: false, error: '取得失敗: Could not resolve host', error_code: 'transport', error_detail: 'Could not resolve host' });
    await page.push('usage-update', transport);
    const red = "rgb(217, 138, 138)";
    let line = "Can't get usage — Fetch failed: Could not resolve host";
    assert.deepEqual(await look(), ['ub-error', line, line, red]);
    await page.click('#lang-switch [data-lang="ja"]');
    line = '使用量を取得できません — 取得失敗: Could not resolve host';
    assert.deepEqual(await look(), ['ub-error', line, line, red]);

    // No sign-in (an API-key user): one grey line, in either language.
    const signIn = usage({ ok: false, error: 'No Claude Code credentials found…', error_code: 'no_credentials', error_detail: '/home/me/.claude/.credentials.json' });
    await page.push('usage-update', signIn);
    const grey = 'rgb(139, 147, 167)';
    assert.deepEqual(await look(), [
      'ub-hint',
      '使用量は Claude Code にログインすると表示されます',
      'Claude Code のログイン情報が見つかりません（/home/me/.claude/.credentials.json）',
      grey,
    ]);
    await page.click('#lang-switch [data-lang="en"]');
    assert.deepEqual(await look(), [
      'ub-hint',
      'Sign in to Claude Code to see your usage limits here',
      'No Claude Code sign-in found (/home/me/.claude/.credentials.json)',
      grey,
    ]);
    // A fetch that should have worked fails: now in the error colour.
    await page.push('usage-update', usage({ ok: false, error: '使用量エンドポイントが 500 を返しました', error_code: 'http_status', error_detail: '500' }));
    assert.deepEqual(await look(), ['ub-error', "Can't get usage — The usage service answered 500", "Can't get usage — The usage service answered 500", red]);
    // A code this page does not know: the back end's text as it came.
    await page.push('usage-update', usage({ ok: false, error: 'something new', error_code: 'brand_new' }));
    assert.equal((await look())[1], "Can't get usage — something new");
    await page.context().close();
  });

  it('a click shows the loading text and asks for fresh numbers', async () => {
    const page = await env.open();
    await page.push('usage-update', usage({ five_hour: { utilization: 5, resets_at: 0 } }));
    await page.click('#usagebar');
    assert.equal((await bar(page)).loading, 'Loading usage…');
    assert.equal((await page.calls('refresh_usage')).length, 1);
    await page.push('usage-update', usage({ five_hour: { utilization: 6, resets_at: 0 } }));
    assert.deepEqual((await bar(page)).items.map((i) => i.pct), ['94% left']);
    await page.context().close();
  });
});

describe('update button', () => {
  const info = (over) => ({ has_update: true, current: '0.1.15', latest: '0.2.0', url: 'https://example.test/dl', ...over });
  const button = (page) =>
    page.evaluate(() => {
      const b = document.getElementById('update-btn');
      return { hidden: b.hidden, ver: b.querySelector('#update-ver').textContent, title: b.title };
    });

  it('stays hidden without an update and when the check fails', async () => {
    for (const answer of [info({ has_update: false }), null, { reject: 'offline' }, 'garbage']) {
      const page = await env.open({ answers: { check_update: answer } });
      await page.waitForFunction(() => window.__bridge.calls.some((c) => c.cmd === 'check_update'));
      assert.equal((await button(page)).hidden, true, JSON.stringify(answer));
      await page.context().close();
    }
  });

  it('shows the newer version, stays after a later "no update" and opens the given page', async () => {
    const page = await env.open({ clock: T0, answers: { check_update: info() } });
    await page.waitForFunction(() => !document.getElementById('update-btn').hidden);
    assert.deepEqual(await button(page), {
      hidden: false,
      ver: 'v0.2.0',
      title: 'Version v0.2.0 is available. Click to open the download page',
    });
    await page.answer('check_update', info({ has_update: false, latest: '0.1.15' }));
    await page.clock.runFor(30 * 60 * 1000);
    assert.equal((await page.calls('check_update')).length, 2);
    assert.equal((await button(page)).ver, 'v0.2.0');

    await page.click('#update-btn');
    assert.deepEqual((await page.calls('open_external')).map((c) => c.args), [{ url: 'https://example.test/dl' }]);

    await page.click('#lang-switch [data-lang="ja"]');
    assert.equal((await button(page)).title, '新しいバージョン v0.2.0 があります。クリックでダウンロードページを開きます');
    await page.context().close();
  });

  it('opens nothing when no web address is known', async () => {
    // The address comes from the network: anything but a web page is refused.
    for (const url of ['', 'file:///etc/passwd', 'javascript:alert(1)', 'ms-settings:', 'not a url', 42]) {
      const page = await env.open({ answers: { check_update: info({ url }) } });
      await page.waitForFunction(() => !document.getElementById('update-btn').hidden);
      await page.click('#update-btn');
      assert.equal((await page.calls('open_external')).length, 0, String(url));
      await page.context().close();
    }
  });
});
