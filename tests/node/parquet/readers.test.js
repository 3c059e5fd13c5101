// The Parquet writer's files read back by readers that share no code with it: hyparquet
// (a Parquet reader in JavaScript) and parquet-wasm (Arrow's Rust Parquet reader) handing
// Arrow IPC to apache-arrow. tests/parquet/parquet_sample.cpp writes the files; the
// values expected here follow the same rules, written out again.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parquetMetadata, parquetReadObjects } from 'hyparquet';
import { readParquet } from 'parquet-wasm';
import { tableFromIPC, Type } from 'apache-arrow';

const sampleBin = process.env.VELKOR_PARQUET_SAMPLE_BIN ??
  resolve(dirname(fileURLToPath(import.meta.url)), '../../../build/tests/parquet/velkor_parquet_sample');
const skip = existsSync(sampleBin) ? false : `no sample program at ${sampleBin}`;
let dir;

before(() => {
  if (skip) return;
  dir = mkdtempSync(join(tmpdir(), 'velkor-parquet-'));
  const run = spawnSync(sampleBin, [dir], { timeout: 30000 });
  assert.equal(run.status, 0, `sample program failed: ${run.stderr}`);
});
after(() => { if (dir) rmSync(dir, { recursive: true, force: true }); });

const fileBytes = (name) => readFileSync(join(dir, name));
const arrayBuffer = (bytes) => bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
const hyparquetRows = (name) => parquetReadObjects({ file: arrayBuffer(fileBytes(name)) });
const hyparquetMetadata = (name) => parquetMetadata(arrayBuffer(fileBytes(name)));
const arrowTable = (name) => tableFromIPC(readParquet(new Uint8Array(fileBytes(name))).intoIPCStream());

// Arrow rows as plain values: vectors become arrays, int64 stays BigInt.
function plain(value) {
  if (value && typeof value.toArray === 'function') return [...value].map(plain);
  return value;
}
const arrowRows = (table) => table.toArray().map((row) => Object.fromEntries(
  Object.entries(row.toJSON()).map(([key, value]) => [key, plain(value)])));

// The Arrow schema stored under "ARROW:schema", decoded on its own: the encapsulated
// schema message followed by an end-of-stream marker is a complete IPC stream.
function storedArrowSchema(name) {
  const entry = hyparquetMetadata(name).key_value_metadata.find((kv) => kv.key === 'ARROW:schema');
  assert.ok(entry, `${name} has an ARROW:schema footer entry`);
  const message = Buffer.from(entry.value, 'base64');
  return tableFromIPC(Buffer.concat([message, Buffer.from([0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0])])).schema;
}

// A type as the note on the dataset layout writes it, child names included.
function typeText(type) {
  switch (type.typeId) {
    case Type.Int: return `${type.isSigned ? '' : 'u'}int${type.bitWidth}`;
    case Type.Float: return ['half', 'float', 'double'][type.precision];
    case Type.Utf8: return 'string';
    case Type.List: return `list<${type.children[0].name}: ${typeText(type.children[0].type)}>`;
    case Type.FixedSizeList:
      return `fixed_size_list<${type.children[0].name}: ${typeText(type.children[0].type)}>[${type.listSize}]`;
    default: return `unexpected type ${type}`;
  }
}
const schemaText = (schema) => schema.fields.map((f) => `${f.name}: ${typeText(f.type)}${f.nullable ? '' : ' not null'}`);

function expectedDataRows() {
  const rows = [];
  let index = 0;
  for (let episode = 0; episode < 2; episode++) {
    for (let frame = 0; frame < 3 + episode; frame++, index++) {
      rows.push({
        action: [0, 1, 2, 3, 4, 5].map((j) => index * 10 + j + 0.5),
        'observation.state': [0, 1, 2, 3, 4, 5].map((j) => -(index * 10 + j) - 0.25),
        timestamp: Math.fround(frame / 30),
        frame_index: BigInt(frame),
        episode_index: BigInt(episode),
        index: BigInt(index),
        task_index: BigInt(episode),
      });
    }
  }
  return rows;
}

const front = 'observation.images.front';
const expectedEpisodeRows = [
  {
    episode_index: 0n, tasks: ['Pick the orange cube and place it in the box'], length: 373n,
    [`videos/${front}/from_timestamp`]: 0, 'stats/action/min': [-1.5, -2.5, -3.5, -4.5, -5.5, 0],
    'stats/action/count': [373n], [`stats/${front}/mean`]: [[[6 / 255]], [[11 / 255]], [[27 / 255]]],
    'stats/frame_index/max': [372n], 'meta/episodes/file_index': 0n,
  },
  {
    episode_index: 1n, tasks: ['Stack the blocks', 'Wave'], length: 374n,
    [`videos/${front}/from_timestamp`]: 373 / 30, 'stats/action/min': [1, 2, 3, 4, 5, 6],
    'stats/action/count': [374n], [`stats/${front}/mean`]: [[[0.5]], [[0.25]], [[1]]],
    'stats/frame_index/max': [373n], 'meta/episodes/file_index': 0n,
  },
];

const tasks = ['Pick the orange cube and place it in the box', 'Stack the blocks'];
const expectedTaskRows = tasks.map((text, i) => ({ task_index: BigInt(i), __index_level_0__: text }));

const expectedEdgeRows = [
  { nested: [], words: [], number: -0, id: -(2n ** 63n) },
  { nested: [[]], words: [''], number: NaN, id: -1n },
  { nested: [[[]]], words: ['größe', '日本'], number: -1e300, id: 0n },
  { nested: [[[1, 2], []], [], [[3]]], words: ['a'], number: 2.5, id: 2n ** 63n - 1n },
];

const files = [
  ['data.parquet', expectedDataRows()],
  ['episodes.parquet', expectedEpisodeRows],
  ['tasks.parquet', expectedTaskRows],
  ['edge.parquet', expectedEdgeRows],
];

for (const [name, expected] of files) {
  test(`hyparquet reads every value of ${name}`, { skip }, async () => {
    assert.deepStrictEqual(await hyparquetRows(name), expected);
  });
  test(`parquet-wasm and apache-arrow read every value of ${name}`, { skip }, () => {
    assert.deepStrictEqual(arrowRows(arrowTable(name)), expected);
  });
}

const intColumns = ['frame_index', 'episode_index', 'index', 'task_index'];
const expectedSchemas = {
  'data.parquet': ['action: fixed_size_list<item: float>[6]', 'observation.state: fixed_size_list<item: float>[6]',
    'timestamp: float', ...intColumns.map((c) => `${c}: int64`)],
  'episodes.parquet': ['episode_index: int64', 'tasks: list<item: string>', 'length: int64',
    `videos/${front}/from_timestamp: double`, 'stats/action/min: list<item: double>',
    'stats/action/count: list<item: int64>', `stats/${front}/mean: list<item: list<item: list<item: double>>>`,
    'stats/frame_index/max: list<item: int64>', 'meta/episodes/file_index: int64'],
  'tasks.parquet': ['task_index: int64', '__index_level_0__: string'],
};

for (const [name, expected] of Object.entries(expectedSchemas)) {
  // Arrow's Rust reader takes the list types from the stored Arrow schema (the fixed size
  // comes only from there) but names list items after the Parquet leaf, "element", for any
  // Arrow-written file; the stored schema's own "item" names are checked just below.
  test(`parquet-wasm reads the Arrow types of ${name} from its footer`, { skip }, () => {
    const rustNames = expected.map((text) => text.replaceAll('<item:', '<element:'));
    assert.deepStrictEqual(schemaText(arrowTable(name).schema), rustNames);
  });
  test(`the ARROW:schema entry of ${name} decodes on its own to the same types`, { skip }, () => {
    assert.deepStrictEqual(schemaText(storedArrowSchema(name)), expected);
  });
}

test('the tasks file carries the pandas entry in the footer and in the Arrow schema', { skip }, () => {
  const keys = hyparquetMetadata('tasks.parquet').key_value_metadata.map((kv) => kv.key);
  assert.deepStrictEqual(keys, ['ARROW:schema', 'pandas']);
  for (const schema of [arrowTable('tasks.parquet').schema, storedArrowSchema('tasks.parquet')]) {
    const pandas = JSON.parse(schema.metadata.get('pandas'));
    assert.deepStrictEqual(pandas.index_columns, ['__index_level_0__']);
    assert.deepStrictEqual(pandas.columns.map((c) => c.field_name), ['task_index', '__index_level_0__']);
  }
});

test('data and episode files carry only the ARROW:schema footer entry', { skip }, () => {
  for (const name of ['data.parquet', 'episodes.parquet']) {
    assert.deepStrictEqual(hyparquetMetadata(name).key_value_metadata.map((kv) => kv.key), ['ARROW:schema']);
  }
});

test('field metadata reaches the Arrow schema', { skip }, () => {
  const id = storedArrowSchema('edge.parquet').fields.find((f) => f.name === 'id');
  assert.equal(id.metadata.get('unit'), 'frames');
});

test('the data file has one Snappy row group per write with min/max statistics per group', { skip }, () => {
  const metadata = hyparquetMetadata('data.parquet');
  assert.equal(metadata.num_rows, 7n);
  assert.deepStrictEqual(metadata.row_groups.map((g) => g.num_rows), [3n, 4n]);
  const stats = (group, column) => {
    const chunk = metadata.row_groups[group].columns.find((c) => c.meta_data.path_in_schema[0] === column);
    assert.equal(chunk.meta_data.codec, 'SNAPPY');
    const { min_value: min, max_value: max, null_count: nulls } = chunk.meta_data.statistics;
    return { min, max, nulls };
  };
  assert.deepStrictEqual(stats(0, 'episode_index'), { min: 0n, max: 0n, nulls: 0n });
  assert.deepStrictEqual(stats(1, 'index'), { min: 3n, max: 6n, nulls: 0n });
  assert.deepStrictEqual(stats(1, 'timestamp'), { min: -0, max: Math.fround(3 / 30), nulls: 0n });
  assert.deepStrictEqual(stats(0, 'action'), { min: 0.5, max: 25.5, nulls: 0n });
});

test('the Parquet schema stores lists as three-level LIST groups', { skip }, () => {
  const schema = hyparquetMetadata('data.parquet').schema.slice(1, 4);
  assert.deepStrictEqual(schema.map((e) => [e.name, e.repetition_type, e.converted_type ?? e.type]), [
    ['action', 'OPTIONAL', 'LIST'], ['list', 'REPEATED', undefined], ['element', 'OPTIONAL', 'FLOAT'],
  ]);
});

test('finished files leave no working file behind', { skip }, () => {
  assert.deepStrictEqual(readdirSync(dir).sort(), ['data.parquet', 'edge.parquet', 'episodes.parquet', 'tasks.parquet']);
});
