// The API document: it validates as OpenAPI 3.1, it names every route the program registers
// and nothing it does not answer, and its request schemas accept what validation accepts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { Validator } from '@seriousme/openapi-schema-validator';
import Ajv2020 from 'ajv/dist/2020.js';
import { api, startServer } from '../lib/server.js';
import { documentedApi } from '../lib/documented.js';

const SOURCES = join(import.meta.dirname, '../../../src');
// The automatic connection must find no arm: the bodies below reach the handlers.
const NO_ARM = '/dev/velkor-test-no-arm';

function sourceFiles(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return sourceFiles(path);
    return entry.name.endsWith('.cpp') ? [path] : [];
  });
}

// "GET /api/health", ... for every route the program's sources register with the router.
function registeredRoutes() {
  const routes = new Set();
  for (const file of sourceFiles(SOURCES)) {
    for (const match of readFileSync(file, 'utf8').matchAll(/\.(get|post|del)\(\s*"(\/api\/[^"]*)"/g)) {
      routes.add(`${match[1] === 'del' ? 'DELETE' : match[1].toUpperCase()} ${match[2]}`);
    }
  }
  return routes;
}

function documentedRoutes(document) {
  const routes = new Set();
  for (const [path, operations] of Object.entries(document.paths)) {
    for (const method of Object.keys(operations)) routes.add(`${method.toUpperCase()} ${path}`);
  }
  return routes;
}

async function withServer(t) {
  const server = await startServer({ env: { ROBOT_PORT: NO_ARM } });
  t.after(() => server.stop());
  const answer = await api(server, 'GET', '/openapi.json');
  assert.equal(answer.status, 200, answer.text);
  return { server, document: answer.json };
}

test('the document is valid OpenAPI 3.1 and lists exactly the registered routes', async (t) => {
  const { server, document } = await withServer(t);
  const result = await new Validator().validate(document);
  assert.equal(result.valid, true, JSON.stringify(result.errors, null, 2));
  assert.equal(document.openapi, '3.1.0');

  const registered = registeredRoutes();
  assert.ok(registered.size >= 34, `only ${registered.size} routes found in the sources`);
  assert.deepEqual([...documentedRoutes(document)].sort(), [...registered].sort());

  // Every documented path is served: a method it does not take gets 405, never 404.
  for (const path of Object.keys(document.paths)) {
    const concrete = path.replaceAll(/\{[^}]+\}/g, '1');
    const answer = await api(server, 'PUT', concrete);
    assert.equal(answer.status, 405, `${path}: ${answer.status} ${answer.text}`);
  }
  assert.equal((await api(server, 'PUT', '/api/not-a-route')).status, 404);
});

// Bodies for routes whose handler refuses harmlessly without an arm. `accepted` is what both
// the schema and the server's validation must agree on.
const BODY_CASES = [
  ['/api/joint/move', { joint_index: 1, delta_deg: 2 }],
  ['/api/joint/move', { joint_index: '1', delta_deg: '2.5' }],
  ['/api/joint/move', { joint_index: '+2', delta_deg: '-1e3' }],
  ['/api/joint/move', { joint_index: 1.5, delta_deg: 1 }],
  ['/api/joint/move', { joint_index: 'one', delta_deg: 1 }],
  ['/api/joint/move', { joint_index: true, delta_deg: 1 }],
  ['/api/joint/move', { joint_index: 1, delta_deg: 'far' }],
  ['/api/joint/move', { delta_deg: 1 }],
  ['/api/joint/move', { joint_index: null, delta_deg: 1 }],
  ['/api/joint/move', [1, 2]],
  ['/api/joint/set', { joint_index: 0, target_deg: 10, extra: 'ignored' }],
  ['/api/connect', {}],
  ['/api/connect', { port: null, host: null, baudrate: null }],
  ['/api/connect', { port: NO_ARM, baudrate: '115200' }],
  ['/api/connect', { port: 5 }],
  ['/api/connect', { baudrate: '0x10' }],
  ['/api/servos/{id}/registers', { name: 'P_Coefficient', value: 20 }],
  ['/api/servos/{id}/registers', { name: 'P_Coefficient', value: '20', confirm: 1 }],
  ['/api/servos/{id}/registers', { name: 'P_Coefficient', value: 20, confirm: 2 }],
  ['/api/servos/{id}/registers', { name: 'P_Coefficient', value: 20, confirm: 'yes' }],
  ['/api/servos/{id}/registers', { name: 7, value: 20 }],
  ['/api/servos/{id}/registers', { name: 'P_Coefficient' }],
];

test('request schemas accept exactly the bodies that validation accepts', async (t) => {
  const { server, document } = await withServer(t);
  const ajv = new Ajv2020({ strict: false });
  for (const [path, body] of BODY_CASES) {
    const operation = document.paths[path].post;
    const reference = operation.requestBody.content['application/json'].schema.$ref;
    const schema = document.components.schemas[reference.split('/').pop()];
    const bySchema = ajv.validate(schema, body);
    const answer = await api(server, 'POST', path.replace('{id}', '1'), body);
    const byServer = answer.status !== 422;
    assert.equal(bySchema, byServer, `${path} ${JSON.stringify(body)}: schema ${bySchema}, server ${answer.status} ${answer.text}`);
  }
});

test('answers and error forms are described for every operation', async (t) => {
  const { document } = await withServer(t);
  for (const [path, operations] of Object.entries(document.paths)) {
    for (const [method, operation] of Object.entries(operations)) {
      const where = `${method.toUpperCase()} ${path}`;
      assert.ok(operation.summary && operation.summary !== where, `${where} has a summary of its own`);
      assert.ok(operation.responses['403'], `${where}: another site's page is refused`);
      assert.ok(operation.responses['200'], where);
      assert.equal(operation.responses['400'].content['application/json'].schema.$ref, '#/components/schemas/HTTPError', where);
      const validated = Boolean(operation.requestBody) || Boolean(operation.parameters);
      assert.equal(Boolean(operation.responses['422']), validated, where);
      if (operation.requestBody) {
        assert.ok(operation.responses['413'] && operation.responses['415'], where);
      }
    }
  }
  assert.ok(document.paths['/api/support/bundle'].get.responses['200'].content['application/zip']);
  assert.deepEqual(Object.keys(document.paths['/api/episodes/{id}/download'].get.responses['200'].content), ['application/zip']);
  // The refusals the routes give beyond 400, as their own tests see them.
  const refusals = [
    ['post', '/api/teleop/start', '409'], ['post', '/api/episodes/{id}/replay', '409'],
    ['post', '/api/calibration/wizard/step', '409'], ['post', '/api/episodes/{id}/salvage', '409'],
    ['delete', '/api/episodes/{id}', '409'], ['post', '/api/cartesian/move', '409'], ['post', '/api/connect', '409'],
    ...['/api/episodes/{id}/download', '/api/episodes/{id}/replay', '/api/episodes/{id}/rename', '/api/episodes/{id}/salvage',
      '/api/episodes/{id}'].map((path) => [path.endsWith('{id}') ? 'delete' : path.endsWith('download') ? 'get' : 'post', path, '404']),
  ];
  for (const [method, path, status] of refusals) assert.ok(document.paths[path][method].responses[status], `${method} ${path} ${status}`);
});

test('what the routes answer without an arm is what the document lists', async (t) => {
  const { server } = await withServer(t);
  const call = await documentedApi(server);
  const cases = [
    ['GET', '/api/episodes', undefined, 200],
    ['GET', '/api/episodes/none/download', undefined, 404],
    ['POST', '/api/episodes/none/rename', { name: 'other' }, 404],
    ['POST', '/api/episodes/none/salvage', undefined, 404],
    ['DELETE', '/api/episodes/none', undefined, 404],
    ['DELETE', '/api/episodes/.hidden', undefined, 400],
    ['POST', '/api/episodes/none/replay', { speed: 'fast' }, 422],
    ['POST', '/api/episodes/start', { name: 'x' }, 400],
    ['POST', '/api/teleop/start', {}, 400],
    ['GET', '/api/teleop', undefined, 200],
    ['GET', '/api/kinematics', undefined, 200],
    ['POST', '/api/gripper/set', { fraction: 0.5 }, 400],
    ['GET', '/api/support/bundle', undefined, 200],
  ];
  for (const [method, path, body, status] of cases) {
    assert.equal((await call(method, path, body)).status, status, `${method} ${path}`);
  }
  const foreign = await call('GET', '/api/episodes', undefined, { Origin: 'http://elsewhere.example' });
  assert.equal(foreign.status, 403);
});
