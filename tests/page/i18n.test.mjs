import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { usePage } from './support/page-fixture.mjs';

const env = usePage();

const langState = (page) =>
  page.evaluate(() => ({
    lang: document.documentElement.lang,
    stored: localStorage.getItem('tinkerholt-lang'),
    sent: window.__bridge.calls.filter((c) => c.cmd === 'set_lang').map((c) => c.args.lang),
  }));

describe('starting language', () => {
  const cases = [
    // Japanese anywhere in the list wins, not only in first place.
    { languages: ['en-US', 'ja-JP'], want: 'ja' },
    { languages: ['fr'], want: 'en' },
    { languages: ['JA'], want: 'ja' },
    // An empty list falls back to the single browser language.
    { languages: [], want: 'en' },
    // A stored choice beats the browser; a foreign stored value is ignored.
    { languages: ['ja-JP'], stored: 'en', want: 'en' },
    { languages: ['en-GB'], stored: 'ja', want: 'ja' },
    { languages: ['ja'], stored: 'de', want: 'ja' },
  ];
  for (const c of cases) {
    it(`${JSON.stringify(c.languages)} stored ${c.stored ?? 'nothing'} -> ${c.want}`, async () => {
      const page = await env.open({ languages: c.languages, stored: c.stored });
      const s = await langState(page);
      assert.equal(s.lang, c.want);
      assert.deepEqual(s.sent, [c.want], 'set_lang is sent once at start');
      // Detection alone writes nothing.
      assert.equal(s.stored, c.stored ?? null);
      await page.context().close();
    });
  }
});

// Elements whose text or tooltip a pack also covers, and those no pack covers.
const COVERED = [
  ['#view-switch [data-view="office"]', 'text'],
  ['#view-switch [data-view="list"]', 'text'],
  ['#bgm-toggle', 'title'],
  ['#bgm-seek', 'title'],
  ['#show-dormant-label', 'text'],
  ['#refresh-btn', 'text'],
  ['#refresh-btn', 'title'],
  ['#empty', 'text'],
  ['#conn', 'text'],
  ['#usagebar .ub-loading', 'text'],
];
const UNCOVERED = [
  ['#usagebar', 'title'],
  ['.update-label', 'text'],
  ['#lang-switch [data-lang="ja"]', 'text'],
  ['#lang-switch [data-lang="en"]', 'text'],
  ['.logo-text', 'text'],
];

async function skeletonVsLive(page) {
  return page.evaluate(async (targets) => {
    const raw = new DOMParser().parseFromString(await (await fetch('/index.html')).text(), 'text/html');
    const read = (doc, [sel, what]) => {
      const n = doc.querySelector(sel);
      return what === 'text' ? n.textContent : n.title;
    };
    return targets.map((t) => ({ target: t.join(' '), raw: read(raw, t), live: read(document, t) }));
  }, [...COVERED, ...UNCOVERED]);
}

const activeLang = (page) =>
  page.evaluate(() => [...document.querySelectorAll('#lang-switch .active')].map((b) => b.dataset.lang).join());

describe('static texts', () => {
  it('a Japanese start changes nothing in the skeleton', async () => {
    const page = await env.open({ languages: ['ja-JP'] });
    for (const r of await skeletonVsLive(page)) assert.equal(r.live, r.raw, r.target);
    assert.equal(await activeLang(page), 'ja');
    await page.context().close();
  });

  it('an English start rewrites every covered text and leaves the rest', async () => {
    const page = await env.open({ languages: ['en-US'] });
    const rows = await skeletonVsLive(page);
    rows.slice(0, COVERED.length).forEach((r) => assert.notEqual(r.live, r.raw, r.target));
    rows.slice(COVERED.length).forEach((r) => assert.equal(r.live, r.raw, r.target));
    assert.equal(await page.textContent('#refresh-btn'), '⟳ Refresh');
    assert.equal(await activeLang(page), 'en');
    assert.equal(await page.title(), 'Tinkerholt');
    await page.context().close();
  });
});

describe('setLang', () => {
  it('switches, stores, notifies in order and survives a throwing subscriber', async () => {
    const page = await env.open({ languages: ['en-US'] });
    const r = await page.evaluate(async () => {
      const m = await import('/i18n.js');
      const seen = [];
      const a = (c) => seen.push(`a:${c}`);
      m.onLangChange(a);
      m.onLangChange(a); // already subscribed: not called twice
      m.onLangChange(() => {
        throw new Error('boom');
      });
      m.onLangChange((c) => seen.push(`c:${c}`));
      m.setLang('en'); // current: nothing happens
      m.setLang('de'); // unknown: ignored
      const storedBefore = localStorage.getItem('tinkerholt-lang');
      m.setLang('ja');
      return {
        seen,
        storedBefore,
        stored: localStorage.getItem('tinkerholt-lang'),
        lang: document.documentElement.lang,
        pack: m.L().ui.refresh,
        active: document.querySelector('#lang-switch .active').dataset.lang,
        sent: window.__bridge.calls.filter((c) => c.cmd === 'set_lang').map((c) => c.args.lang),
      };
    });
    assert.deepEqual(r.seen, ['a:ja', 'c:ja']);
    assert.equal(r.storedBefore, null);
    assert.equal(r.stored, 'ja');
    assert.equal(r.lang, 'ja');
    assert.equal(r.pack, '⟳ 更新');
    assert.equal(r.active, 'ja');
    assert.deepEqual(r.sent, ['en', 'ja']);
    await page.reload();
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'ja', 'the choice survives a reload');
    await page.context().close();
  });

  it('both packs hold the same keys and their patterns read as written', async () => {
    const page = await env.open();
    const r = await page.evaluate(async () => {
      const { PACKS } = await import('/i18n.js');
      const shape = (o, pre = '') =>
        Object.entries(o).flatMap(([k, v]) =>
          v && typeof v === 'object' ? shape(v, `${pre}${k}.`) : [`${pre}${k}:${typeof v}`],
        );
      const out = {};
      for (const code of ['ja', 'en']) {
        const P = PACKS[code];
        out[code] = {
          keys: shape(P).sort(),
          texts: [
            P.remain.days(1, 0),
            P.remain.days(3, 4),
            P.remain.hours(2, 5),
            P.remain.hours(2, 0),
            P.remain.mins(7),
            P.usage.resetTitle('1/2 03:04', 'x'),
            P.ui.updateTitle('1.2.3'),
          ],
        };
      }
      return out;
    });
    assert.deepEqual(r.ja.keys, r.en.keys);
    assert.deepEqual(r.ja.texts, [
      'あと1日',
      'あと3日4時間',
      'あと2時間5分',
      'あと2時間',
      'あと7分',
      'リセット: 1/2 03:04（x）',
      '新しいバージョン v1.2.3 があります。クリックでダウンロードページを開きます',
    ]);
    assert.deepEqual(r.en.texts, [
      '1d left',
      '3d 4h left',
      '2h 5m left',
      '2h left',
      '7m left',
      'Resets: 1/2 03:04 (x)',
      'Version v1.2.3 is available. Click to open the download page',
    ]);
    await page.context().close();
  });
});
