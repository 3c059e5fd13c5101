// JSON requests to the server's own /api, with every failure turned into an ApiError whose
// `userMessage` is a Korean sentence. The page never talks to another origin.
import { describe } from './messages.js';

export class ApiError extends Error {
  constructor(userMessage, status, detail) {
    super(userMessage);
    this.userMessage = userMessage;
    this.status = status;
    this.detail = detail;
  }
}

function describeValidation(detail) {
  const fields = detail.map((entry) => {
    const field = Array.isArray(entry.loc) ? entry.loc.filter((part) => part !== 'body').join('.') : '';
    return field ? `${field}: ${entry.msg}` : entry.msg;
  });
  return `입력값이 올바르지 않습니다 (${fields.join('; ')}).`;
}

function describeFailure(status, body, text) {
  const detail = body && body.detail;
  if (status === 422 && Array.isArray(detail)) return describeValidation(detail);
  if (typeof detail === 'string') return describe(detail);
  if (status === 403) return '서버가 요청을 거부했습니다 (다른 주소에서 열린 페이지). 프로그램이 연 주소로 다시 여세요.';
  if (status === 404) return '서버가 이 기능을 알지 못합니다 (404). 프로그램 버전을 확인하세요.';
  const snippet = (text || '').trim().slice(0, 120);
  return `서버 오류가 발생했습니다 (HTTP ${status})${snippet ? `: ${snippet}` : ''}.`;
}

// Sends one request; resolves with the parsed answer of a 2xx, rejects with ApiError.
export async function request(method, path, body) {
  const options = { method, headers: { Accept: 'application/json' } };
  if (body !== undefined) {
    options.headers['Content-Type'] = 'application/json';
    options.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(`/api${path}`, options);
  } catch {
    throw new ApiError('서버에 연결할 수 없습니다. 프로그램이 실행 중인지 확인하세요.', 0, null);
  }
  const text = await response.text();
  let parsed = null;
  try {
    parsed = text ? JSON.parse(text) : null;
  } catch {
    parsed = null;
  }
  if (!response.ok) throw new ApiError(describeFailure(response.status, parsed, text), response.status, parsed && parsed.detail);
  if (parsed === null || typeof parsed !== 'object') {
    throw new ApiError('서버가 알 수 없는 답을 보냈습니다.', response.status, null);
  }
  return parsed;
}

export const get = (path) => request('GET', path);
export const post = (path, body) => request('POST', path, body);
