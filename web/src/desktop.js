// What the page gets only inside the desktop window: the command bridge, the API's address,
// the boot screen that follows the server's start, and the update hand-off at close.

export const desktop = typeof window !== 'undefined' ? window.korvaniDesktop || null : null;
// Inside the window the page is not served by the server itself: the API is on loopback.
export const apiOrigin = typeof window !== 'undefined' ? window.__KORVANI_API_ORIGIN__ || '' : '';

const POLL_MS = 400;
const GIVE_UP_MS = 300 * 1000;
const NOTICE_MS = 15 * 1000;
const DEFAULT_LABEL = 'Đang khởi động máy chủ…';

export function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text) node.textContent = text;
  return node;
}

// A health check that has no answer by then counts as no answer: a server that accepts the
// connection and never answers must not hold the boot screen.
const HEALTH_TIMEOUT_MS = 2000;

async function healthAnswers() {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), HEALTH_TIMEOUT_MS);
  try {
    const response = await fetch(`${apiOrigin}/api/health`, { cache: 'no-store', signal: abort.signal });
    return response.ok;
  } catch {
    return false;
  } finally {
    clearTimeout(timer);
  }
}

// Shows the boot screen until /api/health answers; resolves then. Every tick judges the time
// waited by the clock, whatever the check in flight does, and gives up after GIVE_UP_MS.
export function runBootScreen() {
  // The static screen of index.html, painted before any script has loaded.
  const screen = document.getElementById('boot-screen');
  const bar = screen.querySelector('.boot-bar');
  const figure = screen.querySelector('.boot-percent');
  const label = screen.querySelector('.boot-label');
  const failure = element('div', 'boot-failure');
  failure.hidden = true;
  failure.append(element('p', 'boot-failure-text', 'Máy chủ không khởi động được sau 5 phút.'));
  const retry = element('button', 'button', 'Thử lại');
  const reset = element('button', 'button button-danger', 'Đặt lại cơ sở dữ liệu');
  failure.append(retry, reset);
  const notice = element('p', 'boot-notice');
  notice.hidden = true;
  screen.append(failure, notice);

  const showProgress = (percent, message) => {
    const value = Math.max(0, Math.min(100, Number(percent) || 0));
    bar.style.width = `${Math.max(5, value)}%`;
    figure.textContent = `${value}%`;
    label.textContent = message || DEFAULT_LABEL;
  };
  showProgress(0, '');

  return new Promise((resolve) => {
    let timer = null;
    let startedAt = 0;
    // Each of the two asks at most once at a time; a tick while one is out skips only that one.
    let askingProgress = false;
    let checking = false;
    const stop = () => {
      clearInterval(timer);
      timer = null;
    };
    const askProgress = async () => {
      if (!desktop || askingProgress) return;
      askingProgress = true;
      try {
        const [percent, message] = await desktop.invoke('get_boot_progress');
        showProgress(percent, message);
      } catch {
        // The next poll tries again.
      } finally {
        askingProgress = false;
      }
    };
    const check = async () => {
      if (checking) return;
      checking = true;
      let answered = false;
      try {
        answered = await healthAnswers();
      } finally {
        checking = false;
      }
      // A check still out when the screen gave up answers for a wait that is over.
      if (answered && timer !== null) {
        stop();
        screen.remove();
        resolve();
      }
    };
    const tick = () => {
      if (Date.now() - startedAt >= GIVE_UP_MS) {
        stop();
        failure.hidden = false;
        return;
      }
      askProgress();
      check();
    };
    const start = () => {
      if (timer !== null) return;
      failure.hidden = true;
      startedAt = Date.now();
      timer = setInterval(tick, POLL_MS);
      tick();
    };
    retry.addEventListener('click', start);
    reset.addEventListener('click', async () => {
      if (!window.confirm('Dữ liệu hiện tại sẽ được cất sang một thư mục dự phòng và Korvani tạo cơ sở dữ liệu mới. Tiếp tục?')) return;
      try {
        await desktop.invoke('reset_local_db');
      } catch {
        // The notice is the same either way: a restart decides.
      }
      notice.textContent = 'Hãy khởi động lại Korvani để tạo cơ sở dữ liệu mới.';
      notice.hidden = false;
      setTimeout(() => { notice.hidden = true; }, NOTICE_MS);
    });
    start();
  });
}

// At a close with a downloaded update waiting, the program asks the page to install it.
export function listenForUpdateAtExit(installPending = async () => {}) {
  if (!desktop) return;
  desktop.listen('korvani://install-update-on-exit', async () => {
    const overlay = element('div', 'update-overlay', 'Đang cài đặt bản cập nhật…');
    overlay.id = 'update-overlay';
    document.body.append(overlay);
    try {
      await installPending();
      await desktop.invoke('plugin:process|restart');
    } catch {
      await desktop.invoke('plugin:process|exit', { code: 0 });
    }
  });
}
