// The API as its document describes it: `documentedApi(server)` gives a caller like `api`
// that also checks each answer against /openapi.json: the route is documented, its status
// is one of the operation's answers, and a successful answer has the media type the
// document gives. So the statuses a route test sees are the ones the document lists.
import assert from 'node:assert/strict';
import { api } from './server.js';

export async function documentedApi(server) {
  const document = (await api(server, 'GET', '/openapi.json')).json;
  const templates = Object.keys(document.paths)
    .map((path) => ({ path, fixed: !path.includes('{'), pattern: new RegExp(`^${path.replace(/\{[^}]+\}/g, '[^/]+')}$`) }))
    .sort((a, b) => Number(b.fixed) - Number(a.fixed));  // as the router: fixed paths first
  return async (method, path, body, headers) => {
    const answer = await api(server, method, path, body, headers);
    const template = templates.find((t) => t.pattern.test(path.split('?')[0]));
    assert.ok(template, `${method} ${path} is not in the API document`);
    const operation = document.paths[template.path][method.toLowerCase()];
    const where = `${method} ${template.path}`;
    assert.ok(operation, `${where} is not in the API document`);
    const described = operation.responses[String(answer.status)];
    assert.ok(described, `${where} answered ${answer.status}, which its document does not list: ${answer.text}`);
    const mediaType = Object.keys(described.content ?? {})[0];
    if (answer.status === 200 && mediaType) {
      assert.equal(answer.headers.get('content-type')?.split(';')[0], mediaType, `${where}: the media type of its answer`);
    }
    return answer;
  };
}
