// One server and one browser per test file; a fresh context (so fresh local
// storage) per page.
import { before, after } from 'node:test';
import { startServer, launchBrowser } from './harness.mjs';

export function usePage() {
  const env = { errors: [] };
  before(async () => {
    env.server = await startServer();
    env.browser = await launchBrowser();
  });
  after(async () => {
    // Script errors in any page fail the file even when no assertion noticed.
    if (env.errors.length) throw new Error(`page errors: ${env.errors.join('; ')}`);
    await env.browser?.close();
    await env.server?.close();
  });

  // Opens the page. `languages` replaces the browser's preferred list,
  // `stored` seeds local storage, `answers` sets the test bridge's answers
  // before the page script runs, `init` is a function run before any page
  // script, and `clock` installs the page clock first and pauses it one
  // minute later, once the page has loaded.
  env.open = async ({ languages = ['en-US'], stored, answers = {}, clock, init } = {}) => {
    const context = await env.browser.newContext();
    const page = await context.newPage();
    page.on('pageerror', (e) => env.errors.push(e.message));
    if (clock) await page.clock.install({ time: clock });
    if (init) await page.addInitScript(init);
    // A policy violation surfaces as a page error, so it fails the file.
    await page.addInitScript(() => {
      document.addEventListener('securitypolicyviolation', (e) => {
        if (window.__expectViolation) return;
        setTimeout(() => {
          throw new Error(`blocked by the page policy: ${e.violatedDirective} ${e.blockedURI}`);
        });
      });
    });
    await page.addInitScript(
      ({ languages, stored }) => {
        Object.defineProperty(navigator, 'languages', { get: () => languages, configurable: true });
        if (languages.length) Object.defineProperty(navigator, 'language', { get: () => languages[0], configurable: true });
        if (stored !== undefined && !sessionStorage.getItem('seeded')) {
          localStorage.setItem('tinkerholt-lang', stored);
          sessionStorage.setItem('seeded', '1');
        }
      },
      { languages, stored },
    );
    await page.addInitScript((answers) => {
      // Runs before bridge.js defines __bridge; apply once it exists.
      Object.defineProperty(window, '__bridge', {
        configurable: true,
        set(v) {
          Object.assign(v.answers, answers);
          Object.defineProperty(window, '__bridge', { value: v, writable: true, configurable: true });
        },
      });
    }, answers);
    await page.goto(env.server.url);
    await page.waitForFunction(() => window.__bridge?.calls.some((c) => c.cmd === 'refresh'));
    // From here on page time moves only when the test runs the clock.
    if (clock) await page.clock.pauseAt(new Date(clock.getTime() + 60_000));
    page.push = (event, payload) => page.evaluate(([e, p]) => window.__bridge.emit(e, p), [event, payload]);
    page.calls = (cmd) => page.evaluate((cmd) => window.__bridge.calls.filter((c) => !cmd || c.cmd === cmd), cmd);
    page.answer = (cmd, value) => page.evaluate(([c, v]) => (window.__bridge.answers[c] = v), [cmd, value]);
    return page;
  };
  return env;
}

// A session as the back end publishes it, with overrides.
export function session(id, over = {}) {
  return {
    session_id: id,
    project: `proj-${id}`,
    title: `task ${id}`,
    cwd: `/src/${id}`,
    branch: 'main',
    model: 'claude-sonnet-4-5',
    tool: '',
    state: 'idle',
    is_subagent: false,
    parent: '',
    last_ms: 0,
    msg_count: 1,
    last_kind: 'assistant_text',
    ...over,
  };
}
