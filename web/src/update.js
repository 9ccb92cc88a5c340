// The desktop window's update banner: looks for a newer version at once, every 15 s and when
// the window gains the focus; downloads it with its progress, marks it pending for the close
// hand-off and offers to restart now or later.
import { element } from './desktop.js';

const CHECK_EVERY_MS = 15 * 1000;
const PROGRESS_EVENT = 'korvani://update-progress';

function errorText(e) {
  return typeof e === 'string' ? e : (e && e.message) || String(e);
}

export function startUpdateComponent(desktop, { checkEveryMs = CHECK_EVERY_MS } = {}) {
  let checking = false;
  let downloaded = false; // this page holds a downloaded package
  let installed = false; // and it has been put in place already

  const banner = element('div', 'update-banner');
  banner.id = 'update-banner';
  banner.hidden = true;
  const text = element('span', 'update-text');
  const progress = element('span', 'update-progress');
  const restartNow = element('button', 'button', 'Khởi động lại ngay');
  const later = element('button', 'button button-quiet', 'Để sau');
  const retry = element('button', 'button', 'Thử lại');
  banner.append(text, progress, restartNow, later, retry);
  document.body.append(banner);

  const show = (state, message, buttons = []) => {
    banner.dataset.state = state;
    text.textContent = message;
    for (const b of [restartNow, later, retry]) b.hidden = !buttons.includes(b);
    progress.hidden = state !== 'downloading';
    banner.hidden = false;
  };

  desktop.listen(PROGRESS_EVENT, ({ payload }) => {
    if (!payload) return;
    const { downloaded: done, total } = payload;
    progress.textContent = total ? `${Math.floor((done * 100) / total)}%` : `${Math.round(done / 1024)} KB`;
  });

  // Whether the update service calls the offered version critical; unknown counts as not.
  async function isCritical(offer, platform, current) {
    if (!offer.criticalCheckUrl) return false;
    try {
      const query = new URLSearchParams({ platform, current });
      const response = await fetch(`${offer.criticalCheckUrl}?${query}`, { cache: 'no-store' });
      if (!response.ok) return false;
      const body = await response.json();
      return Boolean(body && body.critical === true);
    } catch {
      return false;
    }
  }

  async function check() {
    if (checking || downloaded) return;
    checking = true;
    try {
      const [platform, current] = await Promise.all([
        desktop.invoke('get_platform_id'),
        desktop.invoke('get_app_version'),
      ]);
      const offer = await desktop.invoke('plugin:updater|check');
      if (!offer) return;
      const critical = await isCritical(offer, platform, current);
      banner.dataset.critical = String(critical);
      progress.textContent = '0%';
      show('downloading', `Đang tải bản cập nhật ${offer.version}…`);
      await desktop.invoke('plugin:updater|download');
      downloaded = true;
      try {
        await desktop.invoke('set_update_pending', { pending: true });
      } catch {
        // Without the flag a close simply ends the program; restart now still installs.
      }
      show('ready',
        critical
          ? `Bản cập nhật quan trọng ${offer.version} đã sẵn sàng. Hãy khởi động lại để cài đặt.`
          : `Bản cập nhật ${offer.version} đã sẵn sàng.`,
        [restartNow, later]);
    } catch {
      // A failed check or download shows nothing: the next check tries again.
      if (!downloaded) banner.hidden = true;
    } finally {
      checking = false;
    }
  }

  async function installPending() {
    if (downloaded && !installed) {
      await desktop.invoke('plugin:updater|install');
      installed = true;
    }
  }

  async function installAndRestart() {
    show('installing', 'Đang cài đặt bản cập nhật…');
    try {
      await installPending();
      await desktop.invoke('plugin:process|restart');
    } catch (e) {
      show('failed', `Cài đặt bản cập nhật thất bại: ${errorText(e)}`, [retry]);
    }
  }

  restartNow.addEventListener('click', installAndRestart);
  retry.addEventListener('click', installAndRestart);
  later.addEventListener('click', () => { banner.hidden = true; });
  window.addEventListener('focus', check);
  setInterval(check, checkEveryMs);
  check();
  return { installPending, check };
}
