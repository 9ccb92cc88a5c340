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

async function healthAnswers() {
  try {
    const response = await fetch(`${apiOrigin}/api/health`, { cache: 'no-store' });
    return response.ok;
  } catch {
    return false;
  }
}

// Shows the boot screen until /api/health answers; resolves then.
export function runBootScreen(checkHealthNow = healthAnswers) {
  const screen = element('div', 'boot-screen');
  screen.id = 'boot-screen';
  const title = element('h1', 'boot-title', 'Korvani');
  const track = element('div', 'boot-track');
  const bar = element('div', 'boot-bar');
  track.append(bar);
  const figure = element('span', 'boot-percent', '0%');
  const label = element('p', 'boot-label', DEFAULT_LABEL);
  const failure = element('div', 'boot-failure');
  failure.hidden = true;
  failure.append(element('p', 'boot-failure-text', 'Máy chủ không khởi động được sau 5 phút.'));
  const retry = element('button', 'button', 'Thử lại');
  const reset = element('button', 'button button-danger', 'Đặt lại cơ sở dữ liệu');
  failure.append(retry, reset);
  const notice = element('p', 'boot-notice');
  notice.hidden = true;
  screen.append(title, track, figure, label, failure, notice);
  document.body.append(screen);

  const showProgress = (percent, message) => {
    const value = Math.max(0, Math.min(100, Number(percent) || 0));
    bar.style.width = `${Math.max(5, value)}%`;
    figure.textContent = `${value}%`;
    label.textContent = message || DEFAULT_LABEL;
  };
  showProgress(0, '');

  return new Promise((resolve) => {
    let timer = null;
    let startedAt = Date.now();
    let busy = false;
    const poll = async () => {
      if (busy) return;
      busy = true;
      try {
        if (desktop) {
          try {
            const [percent, message] = await desktop.invoke('get_boot_progress');
            showProgress(percent, message);
          } catch {
            // The next poll tries again.
          }
        }
        if (await checkHealthNow()) {
          clearInterval(timer);
          screen.remove();
          resolve();
          return;
        }
        if (Date.now() - startedAt >= GIVE_UP_MS) {
          clearInterval(timer);
          failure.hidden = false;
        }
      } finally {
        busy = false;
      }
    };
    const start = () => {
      failure.hidden = true;
      startedAt = Date.now();
      poll();
      timer = setInterval(poll, POLL_MS);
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
