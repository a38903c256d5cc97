// Language packs for every text the page shows, the language choice and the
// static labels of the page skeleton. Both packs must hold the same keys.

export const STORAGE_KEY = 'tinkerholt-lang';

// Which terminals a click can reach depends on the system the app runs on.
const ON_MAC = typeof navigator !== 'undefined' && /^Mac/.test(navigator.platform || '');

const TOOLS_JA = {
  Edit: '✎ 編集',
  Write: '✎ 書込',
  Read: '📖 読込',
  Bash: '⌨ 実行',
  Grep: '🔎 検索',
  Glob: '🔎 探索',
  Task: '👥 派遣',
  Agent: '👥 派遣',
  WebFetch: '🌐 取得',
  WebSearch: '🌐 検索',
  TodoWrite: '📝 整理',
  NotebookEdit: '✎ 編集',
};

const TOOLS_EN = {
  Edit: '✎ Edit',
  Write: '✎ Write',
  Read: '📖 Read',
  Bash: '⌨ Run',
  Grep: '🔎 Grep',
  Glob: '🔎 Glob',
  Task: '👥 Agent',
  Agent: '👥 Agent',
  WebFetch: '🌐 Fetch',
  WebSearch: '🌐 Search',
  TodoWrite: '📝 Todo',
  NotebookEdit: '✎ Edit',
};

export const PACKS = {
  ja: {
    state: { working: '作業中', thinking: '思考中', waiting: '入力待ち', idle: '待機', dormant: '休眠' },
    tool: TOOLS_JA,
    rel: {
      now: 'たった今',
      sec: (n) => `${n}秒前`,
      min: (n) => `${n}分前`,
      hour: (n) => `${n}時間前`,
      day: (n) => `${n}日前`,
    },
    card: {
      jump: ON_MAC
        ? 'クリックで起動元（cmux/tmux）のタブへ移動'
        : 'クリックで起動元のターミナル（tmux / screen / kitty / WezTerm / Konsole / xterm など）へ移動',
      open: '↗ 開く',
      badge: '🌱 見習い',
      badgeTitle: '見習い（サブエージェント）: 親のエージェントが作業を任せた手伝いです。クリックすると親のターミナルへ移動します',
      subFallback: 'サブエージェント',
      dash: '—',
      bubbleWorking: '作業中',
      compacting: '圧縮中',
      cost: 'このセッションのこれまでの費用（Claude Code の記録から）',
    },
    context: {
      near: 'まもなく自動圧縮されます',
    },
    stats: { waiting: '入力待ち', working: '作業中', thinking: '思考中', idle: '待機' },
    waitingFor: {
      approval: (tool) => (tool ? `${tool} の許可待ち` : '許可待ち'),
      question: '質問あり',
      plan: 'プランの確認',
      input: '次の指示待ち',
    },
    updated: (t) => `更新 ${t}`,
    locale: 'ja-JP',
    hosts: {
      here: 'このマシン',
      all: 'すべてのマシン',
      filter: 'マシンで絞り込む',
      outOfTouch: '連絡途絶',
      state: { connecting: '接続中…', connected: '接続済み', failed: '接続できません' },
    },
    agents: {
      all: 'すべてのエージェント',
      filter: 'エージェントで絞り込む',
      mark: (name) => `エージェント: ${name}`,
    },
    remain: {
      soon: 'まもなくリセット',
      days: (d, h) => `あと${d}日` + (h !== 0 ? `${h}時間` : ''),
      hours: (h, m) => `あと${h}時間` + (m !== 0 ? `${m}分` : ''),
      mins: (m) => `あと${m}分`,
    },
    usage: {
      five: '5時間枠',
      week: '週次（全体）',
      weekOpus: '週次（Opus）',
      win: {
        session: '5時間',
        weekly_all: '週',
        weekly_scoped: '週',
      },
      noData: '使用量データがありません',
      remain: (p) => `残 ${p}%`,
      reset: (r) => `⟳ ${r}`,
      resetTitle: (c, r) => `リセット: ${c}（${r}）`,
      stale: (m) => `· ${m}分前の値`,
      staleTitle: '最新の取得に失敗。前回値を表示中',
      cant: (e) => `使用量を取得できません — ${e}`,
      unknown: '不明なエラー',
      loading: '使用量を取得中…',
      signIn: '使用量は Claude Code にログインすると表示されます',
      signInTitle: (where) => `Claude Code のログイン情報が見つかりません（${where}）`,
      why: {
        token_expired: () => 'トークン期限切れ（Claude Code を一度操作すると自動更新されます）',
        busy: () => '使用量サーバが混雑中（少し後に自動再取得）',
        http_status: (d) => `使用量エンドポイントが ${d} を返しました`,
        transport: (d) => `取得失敗: ${d}`,
        bad_answer: (d) => `応答の解析に失敗: ${d}`,
        bad_credentials: () => '認証情報の JSON 解析に失敗',
        no_token: () => 'アクセストークンを取得できません',
        credentials_tool: (d) => `認証情報を読めません: ${d}`,
        unsafe_origin: (d) => `使用量サービスのアドレスは https でなければなりません: ${d}`,
      },
    },
    motion: {
      title: '動き',
      full: 'フル',
      calm: 'おだやか',
      still: '止める',
      fullNote: '村はいつも動きます',
      calmNote: '見ている間はみんなが動き、ほかの時は入力待ちの住人だけが動きます',
      stillNote: '何も動きません。入力待ちの住人は光って知らせます',
    },
    answer: {
      allow: '許可',
      deny: '拒否',
      allowed: (name, tool) => `${name} の ${tool || 'ツール'} の実行を許可しました`,
      denied: (name, tool) => `${name} の ${tool || 'ツール'} の実行を拒否しました`,
      always: (rule, scope) => (scope === 'user' ? `${rule} を常に許可` : `このプロジェクトでは ${rule} を常に許可`),
      alwaysAllowed: (name, rule) => `${name} の ${rule} をこれからは常に許可します`,
      busy: (n) => `確認待ちが ${n} 件を超えたので、次の確認はターミナルだけで聞かれます`,
      reply: '返事を入力',
      send: '送信',
    },
    toast: {
      refreshed: '更新しました',
      removed: (n) => (n > 0 ? `終了したセッションを ${n} 件片付けました` : '片付ける終了済みセッションはありません'),
      bgmMissing: 'BGM 音源が未設置です（src/assets/village-bgm.mp3 を置いてね）',
      bgmFail: (m) => `BGM を再生できませんでした: ${m}`,
      bgmNoSound: 'BGM を再生できませんでした: 音声出力が応答しません（サウンドデバイスを確認してください）',
    },
    ui: {
      viewOffice: 'むら',
      viewList: 'リスト',
      bgmTitle: '村のBGM（ループ再生）',
      bgmSeek: 'クリック / ドラッグで再生位置を移動',
      showDormant: 'おやすみ中も表示',
      refreshTitle: '終了済みエージェントを今すぐ撤収',
      refresh: '⟳ 更新',
      usageLoading: '使用量を取得中…',
      emptyL1: 'まだ村は静かです。直近12時間に動いた住人（エージェント）がいません。',
      emptyL2: ON_MAC
        ? 'tmux / cmux でセッションを開くと、新しい住人がこの村にやってきます。'
        : 'ターミナル（tmux / screen / kitty / WezTerm / Konsole など）でセッションを開くと、新しい住人がこの村にやってきます。',
      status: '● 監視中: ~/.claude/projects',
      disconnected: '○ サーバーとの接続が切れました。再接続しています…',
      refused: '○ サーバーが新しいアドレスで再起動しました — 表示されたリンクを開いてください',
      titleOffline: (t) => `${t}（接続なし）`,
      bellAsk: 'クリックで通知を受け取る（ブラウザが許可を求めます）',
      bellOn: '入力待ちになったら通知します',
      bellOff: 'このブラウザでは通知が許可されていません',
      updateTitle: (v) => `新しいバージョン v${v} があります。クリックでダウンロードページを開きます`,
    },
  },
  en: {
    state: { working: 'Working', thinking: 'Thinking', waiting: 'Your turn', idle: 'Idle', dormant: 'Asleep' },
    tool: TOOLS_EN,
    rel: {
      now: 'just now',
      sec: (n) => `${n}s ago`,
      min: (n) => `${n}m ago`,
      hour: (n) => `${n}h ago`,
      day: (n) => `${n}d ago`,
    },
    card: {
      jump: ON_MAC
        ? 'Click to jump to the launching cmux / tmux tab'
        : "Click to bring up the agent's terminal (tmux, screen, kitty, WezTerm, Konsole, xterm …)",
      open: '↗ Open',
      badge: '🌱 Trainee',
      badgeTitle: "Trainee (a subagent): a helper its main agent handed part of the work to. A click brings up the main agent's terminal",
      subFallback: 'Subagent',
      dash: '—',
      bubbleWorking: 'Working',
      compacting: 'compacting',
      cost: "What this session has cost so far (from Claude Code's record)",
    },
    context: {
      near: 'close to automatic compaction',
    },
    stats: { waiting: 'Waiting', working: 'Working', thinking: 'Thinking', idle: 'Idle' },
    waitingFor: {
      approval: (tool) => (tool ? `Approve ${tool}?` : 'Needs approval'),
      question: 'Has a question',
      plan: 'Plan to review',
      input: 'Next prompt',
    },
    updated: (t) => `Updated ${t}`,
    locale: 'en-US',
    hosts: {
      here: 'this machine',
      all: 'All machines',
      filter: "Show one machine's agents",
      outOfTouch: 'out of touch',
      state: { connecting: 'connecting…', connected: 'connected', failed: 'not connected' },
    },
    agents: {
      all: 'All agents',
      filter: 'Show one kind of agent',
      mark: (name) => `Agent: ${name}`,
    },
    remain: {
      soon: 'Resetting soon',
      days: (d, h) => `${d}d ` + (h !== 0 ? `${h}h ` : '') + 'left',
      hours: (h, m) => `${h}h ` + (m !== 0 ? `${m}m ` : '') + 'left',
      mins: (m) => `${m}m left`,
    },
    usage: {
      five: '5-hour',
      week: 'Weekly (all)',
      weekOpus: 'Weekly (Opus)',
      win: {
        session: '5h',
        weekly_all: 'Week',
        weekly_scoped: 'Week',
      },
      noData: 'No usage data',
      remain: (p) => `${p}% left`,
      reset: (r) => `⟳ ${r}`,
      resetTitle: (c, r) => `Resets: ${c} (${r})`,
      stale: (m) => `· ${m}m old`,
      staleTitle: 'Latest fetch failed. Showing previous values.',
      cant: (e) => `Can't get usage — ${e}`,
      unknown: 'Unknown error',
      loading: 'Loading usage…',
      signIn: 'Sign in to Claude Code to see your usage limits here',
      signInTitle: (where) => `No Claude Code sign-in found (${where})`,
      why: {
        token_expired: () => 'Sign-in expired (using Claude Code once renews it)',
        busy: () => 'The usage service is busy (trying again shortly)',
        http_status: (d) => `The usage service answered ${d}`,
        transport: (d) => `Fetch failed: ${d}`,
        bad_answer: (d) => `Couldn't read the answer: ${d}`,
        bad_credentials: () => "Couldn't read Claude Code's credentials (not JSON)",
        no_token: () => "No access token in Claude Code's credentials",
        credentials_tool: (d) => `Couldn't read the sign-in: ${d}`,
        unsafe_origin: (d) => `The usage service origin must use https: ${d}`,
      },
    },
    motion: {
      title: 'Motion',
      full: 'Full',
      calm: 'Calm',
      still: 'Still',
      fullNote: 'The village always moves',
      calmNote: 'Everyone moves while you look at it; otherwise only the agents waiting for you',
      stillNote: 'Nothing moves; the agents waiting for you glow',
    },
    answer: {
      allow: 'Allow',
      deny: 'Deny',
      allowed: (name, tool) => `Allowed ${name} to run ${tool || 'the tool'}`,
      denied: (name, tool) => `Denied ${name}'s request to run ${tool || 'the tool'}`,
      always: (rule, scope) => (scope === 'user' ? `Always allow ${rule}` : `Always allow ${rule} in this project`),
      alwaysAllowed: (name, rule) => `${name} may run ${rule} from now on without asking`,
      busy: (n) => `More than ${n} prompts are waiting: the next ones are asked in the terminal alone`,
      reply: 'Type a reply',
      send: 'Send',
    },
    toast: {
      refreshed: 'Refreshed',
      removed: (n) =>
        n > 0 ? `Removed ${n} finished session${n === 1 ? '' : 's'}` : 'No finished sessions to remove',
      bgmMissing: 'BGM file not installed (put src/assets/village-bgm.mp3)',
      bgmFail: (m) => `Couldn't play BGM: ${m}`,
      bgmNoSound: "Couldn't play BGM: no sound output answered (check the sound device)",
    },
    ui: {
      viewOffice: 'Village',
      viewList: 'List',
      bgmTitle: 'Village BGM (loop)',
      bgmSeek: 'Click / drag to seek',
      showDormant: 'Show asleep',
      refreshTitle: 'Evict finished agents now',
      refresh: '⟳ Refresh',
      usageLoading: 'Loading usage…',
      emptyL1: 'The village is quiet. No residents (agents) active in the last 12 hours.',
      emptyL2: ON_MAC
        ? 'Open a session in tmux / cmux and a new resident moves in.'
        : 'Open a session in your terminal (tmux, screen, kitty, WezTerm, Konsole …) and a new resident moves in.',
      status: '● Watching: ~/.claude/projects',
      disconnected: '○ Lost the connection to the server; reconnecting…',
      refused: '○ The server restarted with a new address — open the link it printed',
      titleOffline: (t) => `${t} (offline)`,
      bellAsk: 'Click to get notifications (your browser asks first)',
      bellOn: 'You get a notification when an agent waits for you',
      bellOff: 'Notifications are not allowed in this browser',
      updateTitle: (v) => `Version v${v} is available. Click to open the download page`,
    },
  },
};

function storedLang() {
  try {
    const v = window.localStorage.getItem(STORAGE_KEY);
    return v === 'ja' || v === 'en' ? v : null;
  } catch {
    return null;
  }
}

// A Japanese entry anywhere in the preferred list wins: people who list
// Japanese at all read it, and the village's own texts were written in it.
export function detectLang(nav = navigator) {
  const langs = nav.languages;
  const list = langs && langs.length > 0 ? Array.from(langs) : [nav.language || 'en'];
  return list.some((l) => String(l).toLowerCase().startsWith('ja')) ? 'ja' : 'en';
}

let current = storedLang() ?? detectLang();
const subscribers = [];

export function L() {
  return PACKS[current];
}

export function getLang() {
  return current;
}

export function onLangChange(fn) {
  if (typeof fn === 'function' && !subscribers.includes(fn)) subscribers.push(fn);
}

export function setLang(code) {
  if ((code !== 'ja' && code !== 'en') || code === current) return;
  current = code;
  try {
    window.localStorage.setItem(STORAGE_KEY, code);
  } catch {
    // Without storage the choice lasts until the next start.
  }
  document.documentElement.lang = code;
  for (const fn of subscribers.slice()) {
    try {
      fn(code);
    } catch (err) {
      // One broken subscriber must not keep the rest of the page in the old language.
      console.error(err);
    }
  }
}

function setText(el, text) {
  if (el && el.textContent !== text) el.textContent = text;
}

function setTitle(el, text) {
  if (el && el.title !== text) el.title = text;
}

export function applyStatic() {
  const P = L();
  const $ = (sel) => document.querySelector(sel);
  document.documentElement.lang = current;
  document.title = 'Tinkerholt';
  setText($('#view-switch [data-view="office"]'), P.ui.viewOffice);
  setText($('#view-switch [data-view="list"]'), P.ui.viewList);
  setTitle($('#bgm-toggle'), P.ui.bgmTitle);
  setTitle($('#bgm-seek'), P.ui.bgmSeek);
  setText($('#show-dormant-label'), P.ui.showDormant);
  const refresh = $('#refresh-btn');
  setTitle(refresh, P.ui.refreshTitle);
  setText(refresh, P.ui.refresh);
  const empty = $('#empty');
  if (empty) {
    empty.replaceChildren(
      document.createTextNode(P.ui.emptyL1),
      document.createElement('br'),
      document.createTextNode(P.ui.emptyL2),
    );
  }
  setText($('#conn'), P.ui.status);
  setText($('#usagebar .ub-loading'), P.ui.usageLoading);
  for (const btn of document.querySelectorAll('#lang-switch [data-lang]')) {
    btn.classList.toggle('active', btn.dataset.lang === current);
    btn.setAttribute('aria-pressed', String(btn.dataset.lang === current));
  }
}
