// Run before the UI's own scripts, in place of the desktop window's bridge: the boot screen
// reads a held clock that only this script moves, and what the screen does is written into
// <pre id="boot-test"> once the run is over (window.__bootTestDone). The server behind the page
// accepts /api/health and never answers it.
(() => {
  const GIVE_UP_MS = 300 * 1000;
  const POLL_MS = 400;
  const base = Date.now();
  let offset = 0;
  Date.now = () => base + offset;

  const asks = [];
  window.korvaniDesktop = {
    invoke(command) {
      asks.push(command);
      return Promise.resolve(command === 'get_boot_progress' ? [95, 'Khởi động dịch vụ…'] : null);
    },
    listen() { return () => {}; },
    emit() { return Promise.resolve(); },
  };
  const progressAsks = () => asks.filter((c) => c === 'get_boot_progress').length;

  // The health checks the screen sends: how many, how many are out, how many it gave up on.
  let checks = 0;
  let out = 0;
  let abandoned = 0;
  const fetchOnNetwork = window.fetch.bind(window);
  window.fetch = (url, options) => {
    if (!String(url).endsWith('/api/health')) return fetchOnNetwork(url, options);
    checks += 1;
    out += 1;
    const answer = fetchOnNetwork(url, options);
    answer.then(
      () => { out -= 1; },
      (e) => {
        out -= 1;
        if (e && e.name === 'AbortError') abandoned += 1;
      },
    );
    return answer;
  };

  const nap = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (holds) => { while (!holds()) await nap(20); };
  const panel = () => document.querySelector('.boot-failure');
  const shown = () => Boolean(panel() && !panel().hidden);
  const log = [];

  window.addEventListener('DOMContentLoaded', async () => {
    await until(() => panel());
    // Checks the screen gave up on count as no answer: it goes on asking.
    await until(() => abandoned >= 2 && checks > abandoned);
    log.push(`abandoned checks then asked again: ${checks > abandoned}`);
    log.push(`label: ${document.querySelector('.boot-label').textContent}`);
    log.push(`before: ${shown() ? 'shown' : 'hidden'}`);

    // One poll before the give-up: several ticks later it still waits.
    offset = GIVE_UP_MS - POLL_MS;
    let asked = progressAsks();
    await until(() => progressAsks() >= asked + 3);
    log.push(`one poll before: ${shown() ? 'shown' : 'hidden'}`);

    // The give-up is due while a check has only just gone out: the next tick gives up. Whether a
    // check was out is read as the panel shows, before any later timer of the page runs.
    let outAtGiveUp = null;
    new MutationObserver(() => {
      if (shown() && outAtGiveUp === null) outAtGiveUp = out;
    }).observe(panel(), { attributes: true });
    const sent = checks;
    await until(() => checks > sent);
    offset = GIVE_UP_MS;
    asked = progressAsks();
    await until(() => shown() || progressAsks() >= asked + 3);
    log.push(`check out at the give-up: ${outAtGiveUp > 0}`);
    log.push(`give-up: ${shown() && progressAsks() <= asked + 1 ? 'within a poll' : 'late'}`);
    log.push(`buttons: ${[...panel().querySelectorAll('button')].map((b) => b.textContent).join(' | ')}`);

    // Given up, it asks nothing more until told to try again.
    const asksThen = progressAsks();
    const checksThen = checks;
    await nap(POLL_MS * 4);
    log.push(`after the give-up: ${progressAsks() === asksThen && checks === checksThen ? 'quiet' : 'still asking'}`);
    [...panel().querySelectorAll('button')].find((b) => b.textContent === 'Thử lại').click();
    await until(() => progressAsks() > asksThen);
    log.push(`retry: ${shown() ? 'shown' : 'hidden'}, asking again`);

    const result = document.createElement('pre');
    result.id = 'boot-test';
    result.textContent = [...log, 'done'].join('\n');
    document.body.append(result);
    window.__bootTestDone = true;
  });
})();
