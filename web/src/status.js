// Talks to the server's health and auth endpoints and turns each answer into
// a short Vietnamese message for the start page.

import { apiOrigin } from './desktop.js';

const TIMEOUT_MS = 8000;

async function getJson(path) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), TIMEOUT_MS);
  try {
    const response = await fetch(`${apiOrigin}${path}`, {
      headers: { Accept: 'application/json' },
      cache: 'no-store',
      signal: controller.signal,
    });
    // Parsed whatever the Content-Type says: a wrong header should not hide
    // an otherwise valid answer.
    let body = null;
    try {
      body = JSON.parse(await response.text());
    } catch {
      body = null;
    }
    return { status: response.status, ok: response.ok, body };
  } finally {
    clearTimeout(timer);
  }
}

// Resolves to { state: 'ok' | 'error', text, detail? }; never rejects.
export async function checkHealth() {
  let result;
  try {
    result = await getJson('/api/health');
  } catch (error) {
    const timedOut = error && error.name === 'AbortError';
    return {
      state: 'error',
      text: 'Không kết nối được máy chủ',
      detail: timedOut
        ? `Máy chủ không phản hồi sau ${TIMEOUT_MS / 1000} giây.`
        : 'Hãy kiểm tra máy chủ Korvani đã được khởi động và mạng vẫn hoạt động.',
    };
  }

  if (!result.ok) {
    return {
      state: 'error',
      text: 'Máy chủ đang gặp lỗi',
      detail: `Máy chủ trả lời với mã lỗi ${result.status}.`,
    };
  }
  if (!result.body || typeof result.body !== 'object') {
    return {
      state: 'error',
      text: 'Máy chủ trả lời không hợp lệ',
      detail: 'Dữ liệu trạng thái nhận được không đúng định dạng.',
    };
  }
  if (result.body.status !== 'ok') {
    return {
      state: 'error',
      text: 'Máy chủ đang gặp sự cố',
      detail: `Trạng thái báo về: ${String(result.body.status ?? 'không rõ')}.`,
    };
  }

  const version = typeof result.body.version === 'string' ? result.body.version : '';
  return {
    state: 'ok',
    text: version ? `Máy chủ đang chạy — phiên bản ${version}` : 'Máy chủ đang chạy',
  };
}

// Resolves to a message only when the server says no owner account exists
// yet; any other answer (including 404 while the endpoint is missing) is
// left to the server state line.
export async function checkOwner() {
  try {
    const result = await getJson('/api/auth/status');
    if (result.ok && result.body && result.body.needs_setup === true) {
      return { state: 'info', text: 'Chưa có tài khoản chủ doanh nghiệp' };
    }
  } catch {
    // Connection problems are already reported by the health check.
  }
  return null;
}
