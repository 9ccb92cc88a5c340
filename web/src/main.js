import '@fontsource/be-vietnam-pro/400.css';
import '@fontsource/be-vietnam-pro/500.css';
import '@fontsource/be-vietnam-pro/600.css';
import '@fontsource/be-vietnam-pro/700.css';
import './style.css';

import { checkHealth, checkOwner } from './status.js';
import { desktop, listenForUpdateAtExit, runBootScreen } from './desktop.js';
import { startUpdateComponent } from './update.js';

const serverItem = document.getElementById('status-server');
const ownerItem = document.getElementById('status-owner');
const retryButton = document.getElementById('status-retry');

function show(item, message) {
  item.dataset.state = message.state;
  const text = item.querySelector('.status-text');
  text.textContent = message.text;
  let detail = item.querySelector('.status-detail');
  if (message.detail) {
    if (!detail) {
      detail = document.createElement('span');
      detail.className = 'status-detail';
      text.after(detail);
    }
    detail.textContent = message.detail;
  } else if (detail) {
    detail.remove();
  }
  item.hidden = false;
}

async function refresh() {
  retryButton.hidden = true;
  retryButton.disabled = true;
  ownerItem.hidden = true;
  show(serverItem, { state: 'pending', text: 'Đang kiểm tra máy chủ…' });

  const [health, owner] = await Promise.all([checkHealth(), checkOwner()]);
  show(serverItem, health);
  if (health.state === 'ok' && owner) {
    show(ownerItem, owner);
  }
  retryButton.hidden = health.state !== 'error';
  retryButton.disabled = false;
}

retryButton.addEventListener('click', refresh);
if (desktop) {
  const updates = startUpdateComponent(desktop);
  listenForUpdateAtExit(updates.installPending);
  runBootScreen().then(refresh);
} else {
  refresh();
}
