// Who may talk to the server, and what it refuses before any handler runs: the Origin and
// Host rules, CORS for listed origins, body limits and types, static paths, and the
// Engine.IO handshake errors.
import test from 'node:test';
import assert from 'node:assert';
import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import WebSocket from 'ws';
import { io } from 'socket.io-client';
import { startHost, once } from './host.js';

const ALLOWED = 'http://dev.example:3000';

function request(url, { method = 'GET', path: target = '/', headers = {}, body } = {}) {
  const { hostname, port } = new URL(url);
  return new Promise((resolve, reject) => {
    const req = http.request({ hostname, port, method, path: target, headers, agent: false }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { text += chunk; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
    });
    req.setTimeout(15000, () => req.destroy(new Error('request timed out')));
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

function makeSite() {
  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'velkor-site-'));
  fs.mkdirSync(path.join(base, 'static', 'js'), { recursive: true });
  fs.mkdirSync(path.join(base, 'templates'));
  fs.writeFileSync(path.join(base, 'static', 'js', 'app.mjs'), 'export const ok = 1;');
  fs.writeFileSync(path.join(base, 'static', 'site.css'), 'body {}');
  fs.writeFileSync(path.join(base, 'templates', 'index.html'), '<!doctype html><title>dashboard</title>');
  fs.writeFileSync(path.join(base, 'secret.txt'), 'TOP SECRET');
  fs.symlinkSync(path.join(base, 'secret.txt'), path.join(base, 'static', 'link-out.txt'));
  return base;
}

test('security rules of the HTTP server', async (t) => {
  const site = makeSite();
  t.after(() => fs.rmSync(site, { recursive: true, force: true }));
  const host = await startHost({
    VELKOR_ALLOWED_ORIGINS: ALLOWED,
    VELKOR_STATIC_DIR: path.join(site, 'static'),
    VELKOR_TEMPLATES_DIR: path.join(site, 'templates'),
  });
  t.after(() => host.stop());
  const own = `http://127.0.0.1:${host.port}`;
  const json = { 'Content-Type': 'application/json' };

  await t.test('Origin rule on API requests', async () => {
    const cases = [
      { origin: 'http://evil.example', status: 403 },
      { origin: 'null', status: 403 },
      { origin: `http://localhost:${host.port}`, status: 403 },
      { origin: own, status: 200 },
      { origin: ALLOWED, status: 200 },
      { origin: undefined, status: 200 },
    ];
    for (const { origin, status } of cases) {
      const headers = origin ? { ...json, Origin: origin } : json;
      const res = await request(host.url, { method: 'POST', path: '/api/connect', headers, body: '{}' });
      assert.strictEqual(res.status, status, `Origin ${origin}`);
      if (status === 403) assert.deepStrictEqual(JSON.parse(res.body), { detail: 'Origin not allowed' });
    }
  });

  await t.test('CORS for a listed origin, with credentials and preflight', async () => {
    const res = await request(host.url, { path: '/api/health', headers: { Origin: ALLOWED } });
    assert.strictEqual(res.headers['access-control-allow-origin'], ALLOWED);
    assert.strictEqual(res.headers['access-control-allow-credentials'], 'true');
    const preflight = await request(host.url, {
      method: 'OPTIONS', path: '/api/connect',
      headers: { Origin: ALLOWED, 'Access-Control-Request-Method': 'POST', 'Access-Control-Request-Headers': 'content-type,x-any' },
    });
    assert.strictEqual(preflight.status, 204);
    assert.match(preflight.headers['access-control-allow-methods'], /POST/);
    assert.strictEqual(preflight.headers['access-control-allow-headers'], 'content-type,x-any');
    assert.strictEqual(preflight.headers['access-control-allow-origin'], ALLOWED);
    const own_ = await request(host.url, { path: '/api/health', headers: { Origin: own } });
    assert.strictEqual(own_.headers['access-control-allow-origin'], undefined);
  });

  await t.test('a Host header naming another machine is refused (DNS rebinding)', async () => {
    for (const hostHeader of ['evil.example', `evil.example:${host.port}`, `127.0.0.1.evil.example:${host.port}`]) {
      const res = await request(host.url, { path: '/api/health', headers: { Host: hostHeader } });
      assert.strictEqual(res.status, 403, hostHeader);
      assert.match(JSON.parse(res.body).detail, /Host/);
    }
    for (const hostHeader of [`localhost:${host.port}`, `127.0.0.1:${host.port}`, '[::1]:8000']) {
      const res = await request(host.url, { path: '/api/health', headers: { Host: hostHeader } });
      assert.strictEqual(res.status, 200, hostHeader);
    }
  });

  await t.test('request bodies: size, type and validation', async () => {
    const big = JSON.stringify({ port: 'x'.repeat(1100 * 1024) });
    assert.strictEqual((await request(host.url, { method: 'POST', path: '/api/connect', headers: json, body: big })).status, 413);
    const plain = await request(host.url, { method: 'POST', path: '/api/connect', headers: { 'Content-Type': 'text/plain' }, body: '{}' });
    assert.strictEqual(plain.status, 415);
    const form = await request(host.url, { method: 'POST', path: '/api/connect', headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: 'port=x' });
    assert.strictEqual(form.status, 415);
    const empty = await request(host.url, { method: 'POST', path: '/api/connect', headers: json });
    assert.strictEqual(empty.status, 422);
    assert.deepStrictEqual(JSON.parse(empty.body).detail[0].loc, ['body']);
    const fractional = await request(host.url, { method: 'POST', path: '/api/connect', headers: json, body: '{"baudrate": 1.5, "port": 7}' });
    assert.strictEqual(fractional.status, 422);
    assert.deepStrictEqual(JSON.parse(fractional.body).detail.map((d) => d.loc), [['body', 'port'], ['body', 'baudrate']]);
    const ok = await request(host.url, { method: 'POST', path: '/api/connect', headers: json, body: '{"baudrate": 1000000, "extra": 1}' });
    assert.deepStrictEqual(JSON.parse(ok.body), { ok: true, received: { port: null, host: null, baudrate: 1000000 } });
  });

  await t.test('the page and static files, and nothing outside', async () => {
    const page = await request(host.url, { path: '/' });
    assert.strictEqual(page.status, 200);
    assert.match(page.headers['content-type'], /^text\/html/);
    assert.match(page.body, /dashboard/);
    const script = await request(host.url, { path: '/static/js/app.mjs' });
    assert.strictEqual(script.status, 200);
    assert.match(script.headers['content-type'], /^text\/javascript/);
    assert.match((await request(host.url, { path: '/static/site.css' })).headers['content-type'], /^text\/css/);
    for (const target of ['/static/../secret.txt', '/static/%2e%2e/secret.txt', '/static/%2E%2E%2Fsecret.txt',
      '/static/%252e%252e/secret.txt', '/static/..%5csecret.txt', '/static/js/..\\..\\secret.txt',
      '/static//etc/passwd', '/static/%2fetc%2fpasswd', '/static/link-out.txt', '/static/js/../../secret.txt']) {
      const res = await request(host.url, { path: target });
      assert.ok(res.status === 404 || res.status === 400, `${target} gave ${res.status}`);
      assert.doesNotMatch(res.body, /SECRET|root:/, target);
    }
  });

  await t.test('error forms and deferred answers', async () => {
    const refused = await request(host.url, { method: 'POST', path: '/api/refuse' });
    assert.strictEqual(refused.status, 400);
    assert.deepStrictEqual(JSON.parse(refused.body), { detail: 'Robot not connected' });
    const guarded = await request(host.url, { method: 'POST', path: '/api/guarded-failure' });
    assert.strictEqual(guarded.status, 500);
    assert.deepStrictEqual(JSON.parse(guarded.body), { detail: 'bus went away' });
    const unguarded = await request(host.url, { path: '/api/unguarded-failure' });
    assert.strictEqual(unguarded.status, 500);
    assert.match(unguarded.headers['content-type'], /^text\/plain/);
    assert.strictEqual((await request(host.url, { path: '/api/connect' })).status, 405);
    assert.strictEqual((await request(host.url, { path: '/api/nothing' })).status, 404);

    // The deferred answer waits on the pool until the loop serves the release request.
    const slow = request(host.url, { method: 'POST', path: '/api/slow' });
    await new Promise((resolve) => setTimeout(resolve, 50));
    assert.strictEqual((await request(host.url, { path: '/api/health' })).status, 200);
    assert.strictEqual((await request(host.url, { method: 'POST', path: '/api/release' })).status, 200);
    assert.deepStrictEqual(JSON.parse((await slow).body), { ok: true, ran_on_loop: false, released: true });
  });

  await t.test('Engine.IO handshake errors', async () => {
    const cases = [
      { query: 'EIO=4&transport=polling&sid=unknown', code: 1, message: 'Session ID unknown' },
      { query: 'EIO=4&transport=carrier-pigeon', code: 0, message: 'Transport unknown' },
      { query: 'EIO=3&transport=polling', code: 5, message: 'Unsupported protocol version' },
    ];
    for (const { query, code, message } of cases) {
      const res = await request(host.url, { path: `/socket.io/?${query}` });
      assert.strictEqual(res.status, 400, query);
      assert.deepStrictEqual(JSON.parse(res.body), { code, message });
    }
    const post = await request(host.url, { method: 'POST', path: '/socket.io/?EIO=4&transport=polling', body: '40' });
    assert.strictEqual(post.status, 400);
  });

  await t.test('Socket.IO handshake: foreign origin refused, own and listed accepted', async () => {
    const foreignPoll = await request(host.url, { path: '/socket.io/?EIO=4&transport=polling', headers: { Origin: 'http://evil.example' } });
    assert.strictEqual(foreignPoll.status, 403);

    const ws = new WebSocket(`ws://127.0.0.1:${host.port}/socket.io/?EIO=4&transport=websocket`, { origin: 'http://evil.example' });
    const refusal = await new Promise((resolve, reject) => {
      ws.on('unexpected-response', (req, res) => { resolve(res.statusCode); req.destroy(); });
      ws.on('open', () => reject(new Error('a foreign origin opened a WebSocket')));
      ws.on('error', () => {});
    });
    assert.strictEqual(refusal, 403);

    const refused = io(host.url, { transports: ['polling'], extraHeaders: { Origin: 'http://evil.example' }, reconnection: false, forceNew: true });
    await once(refused, 'connect_error');
    refused.disconnect();

    for (const origin of [own, ALLOWED]) {
      const client = io(host.url, { transports: ['polling'], extraHeaders: { Origin: origin }, reconnection: false, forceNew: true });
      try {
        await once(client, 'server:hello');
      } finally {
        client.disconnect();
      }
      const wsClient = new WebSocket(`ws://127.0.0.1:${host.port}/socket.io/?EIO=4&transport=websocket`, { origin });
      const open = await once(wsClient, 'message');
      assert.match(open.toString(), /^0\{"sid"/);
      assert.strictEqual(wsClient.extensions, '', 'permessage-deflate offered by the client is declined');
      wsClient.close();
    }
  });
});
