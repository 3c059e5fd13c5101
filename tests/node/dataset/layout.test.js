// A recording by the dataset library (tests/dataset/dataset_sample.cpp: 3 episodes, cameras
// "front" and "top", the dataset closed and opened again before episode 2) checked file by
// file against the public episode dataset layout v3.0 with readers that share no code with
// the writer: hyparquet, and parquet-wasm handing Arrow IPC to apache-arrow, for every
// Parquet value; ffprobe for the MP4s' frame times; ffmpeg decoding pictures whose time code
// says which camera frame they are. Statistics are recomputed here from the rows.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parquetMetadata, parquetReadObjects } from 'hyparquet';
import { readParquet } from 'parquet-wasm';
import { tableFromIPC, Type } from 'apache-arrow';
import { readTimeCode } from '../lib/time_code.js';

const sampleBin = process.env.VELKOR_DATASET_SAMPLE_BIN ??
  resolve(dirname(fileURLToPath(import.meta.url)), '../../../build/tests/dataset/velkor_dataset_sample');
const skip = existsSync(sampleBin) ? false : `no sample program at ${sampleBin}`;
const FPS = 30;
const CAMERAS = ['front', 'top'];
const cameraKey = (c) => `observation.images.${c}`;
const WIDTH = 320, HEIGHT = 240;
let work, root, manifest;

before(() => {
  if (skip) return;
  work = mkdtempSync(join(tmpdir(), 'velkor-dataset-'));
  root = join(work, 'dataset');
  const run = spawnSync(sampleBin, [root, join(work, 'manifest.json')], { timeout: 400000 });
  assert.equal(run.status, 0, `sample program failed: ${run.stderr}`);
  manifest = JSON.parse(readFileSync(join(work, 'manifest.json'), 'utf8'));
});
after(() => { if (work) rmSync(work, { recursive: true, force: true }); });

const bytes = (rel) => readFileSync(join(root, rel));
const buffer = (b) => b.buffer.slice(b.byteOffset, b.byteOffset + b.byteLength);
const hyRows = (rel) => parquetReadObjects({ file: buffer(bytes(rel)) });
const hyMeta = (rel) => parquetMetadata(buffer(bytes(rel)));
const arrowTable = (rel) => tableFromIPC(readParquet(new Uint8Array(bytes(rel))).intoIPCStream());
const json = (rel) => JSON.parse(bytes(rel).toString('utf8'));
const pad = (n) => String(n).padStart(3, '0');
const dataPath = (chunk, file) => `data/chunk-${pad(chunk)}/file-${pad(file)}.parquet`;
const videoPath = (key, chunk, file) => `videos/${key}/chunk-${pad(chunk)}/file-${pad(file)}.mp4`;

function plain(value) {
  if (value && typeof value.toArray === 'function') return [...value].map(plain);
  return value;
}
const arrowRows = (table) => table.toArray().map((row) => Object.fromEntries(
  Object.entries(row.toJSON()).map(([key, value]) => [key, plain(value)])));

function storedArrowSchema(rel) {
  const entry = hyMeta(rel).key_value_metadata.find((kv) => kv.key === 'ARROW:schema');
  assert.ok(entry, `${rel} has an ARROW:schema footer entry`);
  const message = Buffer.from(entry.value, 'base64');
  return tableFromIPC(Buffer.concat([message, Buffer.from([0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0])])).schema;
}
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

const info = () => json('meta/info.json');
const episodeFiles = () => readdirSync(join(root, 'meta/episodes/chunk-000')).sort().map((f) => `meta/episodes/chunk-000/${f}`);
async function episodeRows() {
  const rows = [];
  for (const rel of episodeFiles()) rows.push(...await hyRows(rel));
  return rows;
}
async function dataRows() {
  const rows = [];
  for (const rel of [...new Set((await episodeRows()).map((e) => dataPath(e['data/chunk_index'], e['data/file_index'])))])
    rows.push(...await hyRows(rel));
  return rows;
}

const INT_FEATURES = ['frame_index', 'episode_index', 'index', 'task_index'];
const STATS = ['min', 'max', 'mean', 'std', 'count', 'q01', 'q10', 'q50', 'q90', 'q99'];
const FEATURES = ['action', 'observation.state', ...CAMERAS.map(cameraKey), 'timestamp', ...INT_FEATURES];

test('info.json has the layout keys in order with integer fps, totals and filled camera info', { skip }, async () => {
  const text = bytes('meta/info.json').toString('utf8');
  assert.match(text, /"fps": 30,/);
  const i = info();
  assert.deepStrictEqual(Object.keys(i), ['codebase_version', 'robot_type', 'total_episodes', 'total_frames',
    'total_tasks', 'chunks_size', 'data_files_size_in_mb', 'video_files_size_in_mb', 'fps', 'splits', 'data_path',
    'video_path', 'features']);
  assert.equal(i.codebase_version, 'v3.0');
  assert.equal(i.robot_type, 'so101_follower');
  assert.equal(i.chunks_size, 1000);
  assert.ok(Number.isInteger(i.data_files_size_in_mb) && Number.isInteger(i.video_files_size_in_mb));
  assert.equal(i.data_path, 'data/chunk-{chunk_index:03d}/file-{file_index:03d}.parquet');
  assert.equal(i.video_path, 'videos/{video_key}/chunk-{chunk_index:03d}/file-{file_index:03d}.mp4');
  assert.deepStrictEqual(Object.keys(i.features), FEATURES);
  const joints = ['shoulder_pan.pos', 'shoulder_lift.pos', 'elbow_flex.pos', 'wrist_flex.pos', 'wrist_roll.pos', 'gripper.pos'];
  for (const name of ['action', 'observation.state'])
    assert.deepStrictEqual(i.features[name], { dtype: 'float32', shape: [6], names: joints });
  for (const c of CAMERAS) {
    assert.deepStrictEqual(i.features[cameraKey(c)], {
      dtype: 'video', shape: [HEIGHT, WIDTH, 3], names: ['height', 'width', 'channels'],
      info: { 'video.height': HEIGHT, 'video.width': WIDTH, 'video.codec': 'av1', 'video.pix_fmt': 'yuv420p',
        'video.is_depth_map': false, 'video.fps': FPS, 'video.channels': 3, has_audio: false } });
  }
  assert.deepStrictEqual(i.features.timestamp, { dtype: 'float32', shape: [1], names: null });
  for (const name of INT_FEATURES) assert.deepStrictEqual(i.features[name], { dtype: 'int64', shape: [1], names: null });

  const episodes = await episodeRows();
  const tasks = await hyRows('meta/tasks.parquet');
  const data = await dataRows();
  assert.equal(i.total_episodes, 3);
  assert.equal(i.total_episodes, episodes.length);
  assert.equal(new Set(data.map((r) => r.episode_index)).size, i.total_episodes);
  const lengths = episodes.reduce((sum, e) => sum + Number(e.length), 0);
  assert.equal(i.total_frames, lengths);
  assert.equal(i.total_frames, data.length);
  assert.equal(i.total_frames, Number(episodes.at(-1).dataset_to_index));
  assert.equal(i.total_tasks, tasks.length);
  assert.deepStrictEqual(i.splits, { train: `0:${i.total_episodes}` });
});

test('every data file holds the declared columns as the layout types, one Snappy row group per episode', { skip }, async () => {
  const episodes = await episodeRows();
  const files = [...new Set(episodes.map((e) => dataPath(e['data/chunk_index'], e['data/file_index'])))];
  const expected = ['action: fixed_size_list<item: float>[6]', 'observation.state: fixed_size_list<item: float>[6]',
    'timestamp: float', ...INT_FEATURES.map((c) => `${c}: int64`)];
  for (const rel of files) {
    assert.deepStrictEqual(schemaText(storedArrowSchema(rel)), expected);
    assert.deepStrictEqual(schemaText(arrowTable(rel).schema), expected.map((t) => t.replaceAll('<item:', '<element:')));
    const meta = hyMeta(rel);
    assert.deepStrictEqual(meta.key_value_metadata.map((kv) => kv.key), ['ARROW:schema']);
    const inFile = episodes.filter((e) => dataPath(e['data/chunk_index'], e['data/file_index']) === rel);
    assert.deepStrictEqual(meta.row_groups.map((g) => g.num_rows), inFile.map((e) => e.length));
    for (const group of meta.row_groups) for (const chunk of group.columns) assert.equal(chunk.meta_data.codec, 'SNAPPY');
    // The columns match info.json's non-video features exactly.
    const declared = Object.entries(info().features).filter(([, f]) => f.dtype !== 'video').map(([k]) => k);
    assert.deepStrictEqual(storedArrowSchema(rel).fields.map((f) => f.name), declared);
  }
});

test('hyparquet and Arrow read the same rows: contiguous episodes, global index, timestamps on the frame grid', { skip }, async () => {
  const episodes = await episodeRows();
  const i = info();
  let index = 0n;
  for (const e of episodes) {
    const rel = dataPath(e['data/chunk_index'], e['data/file_index']);
    const all = await hyRows(rel);
    const hy = all.filter((r) => r.episode_index === e.episode_index);
    const start = all.findIndex((r) => r.episode_index === e.episode_index);
    assert.deepStrictEqual(all.slice(start, start + hy.length), hy, 'the episode\'s rows are contiguous');
    const arrow = arrowRows(arrowTable(rel)).filter((r) => r.episode_index === e.episode_index);
    assert.deepStrictEqual(arrow, hy);
    assert.equal(BigInt(hy.length), e.length);
    assert.equal(e.dataset_from_index, index);
    assert.equal(e.dataset_to_index - e.dataset_from_index, e.length);
    hy.forEach((row, f) => {
      assert.equal(row.frame_index, BigInt(f));
      assert.equal(row.index, index + BigInt(f));
      assert.ok(Object.is(row.timestamp, Math.fround(f / FPS)), `timestamp of frame ${f}`);
      assert.ok(row.task_index >= 0n && row.task_index < BigInt(i.total_tasks));
      assert.equal(row.action.length, 6);
      assert.equal(row['observation.state'].length, 6);
    });
    for (let f = 1; f < hy.length; f++) assert.ok(Math.abs(hy[f].timestamp - hy[f - 1].timestamp - 1 / FPS) <= 1e-4);
    index += e.length;
  }
  assert.deepStrictEqual(episodes.map((e) => e.episode_index), [0n, 1n, 2n]);
});

test('footer statistics show one episode per row group, index continuing across groups and files', { skip }, async () => {
  const episodes = await episodeRows();
  const files = [...new Set(episodes.map((e) => dataPath(e['data/chunk_index'], e['data/file_index'])))];
  const groups = files.flatMap((rel) => hyMeta(rel).row_groups);
  assert.equal(groups.length, episodes.length);
  groups.forEach((group, g) => {
    const e = episodes[g];
    const stats = (column) => {
      const chunk = group.columns.find((c) => c.meta_data.path_in_schema[0] === column);
      return [chunk.meta_data.statistics.min_value, chunk.meta_data.statistics.max_value];
    };
    assert.deepStrictEqual(stats('episode_index'), [e.episode_index, e.episode_index]);
    assert.deepStrictEqual(stats('index'), [e.dataset_from_index, e.dataset_to_index - 1n]);
    assert.deepStrictEqual(stats('frame_index'), [0n, e.length - 1n]);
  });
});

test('tasks.parquet holds each task text once, as the pandas index, and rows point at their own task', { skip }, async () => {
  const rows = await hyRows('meta/tasks.parquet');
  const texts = [...new Set(manifest.episodes.map((e) => e.task))];
  assert.deepStrictEqual(rows, texts.map((text, i) => ({ task_index: BigInt(i), __index_level_0__: text })));
  assert.deepStrictEqual(arrowRows(arrowTable('meta/tasks.parquet')), rows);
  assert.deepStrictEqual(schemaText(storedArrowSchema('meta/tasks.parquet')), ['task_index: int64', '__index_level_0__: string']);
  assert.deepStrictEqual(hyMeta('meta/tasks.parquet').key_value_metadata.map((kv) => kv.key), ['ARROW:schema', 'pandas']);
  const pandas = JSON.parse(storedArrowSchema('meta/tasks.parquet').metadata.get('pandas'));
  assert.deepStrictEqual(pandas.index_columns, ['__index_level_0__']);
  const episodes = await episodeRows();
  for (const e of episodes) {
    const task = manifest.episodes[Number(e.episode_index)].task;
    assert.deepStrictEqual(e.tasks, [task]);
    for (const row of (await dataRows()).filter((r) => r.episode_index === e.episode_index))
      assert.equal(rows[Number(row.task_index)].__index_level_0__, task);
  }
});

test('the episode table has the layout columns in order with the layout types', { skip }, async () => {
  const expected = ['episode_index: int64', 'tasks: list<item: string>', 'length: int64', 'data/chunk_index: int64',
    'data/file_index: int64', 'dataset_from_index: int64', 'dataset_to_index: int64'];
  for (const c of CAMERAS) {
    const p = `videos/${cameraKey(c)}`;
    expected.push(`${p}/chunk_index: int64`, `${p}/file_index: int64`, `${p}/from_timestamp: double`, `${p}/to_timestamp: double`);
  }
  for (const feature of FEATURES) {
    for (const stat of STATS) {
      let type = 'list<item: double>';
      if (stat === 'count' || (INT_FEATURES.includes(feature) && (stat === 'min' || stat === 'max'))) type = 'list<item: int64>';
      else if (feature.startsWith('observation.images.')) type = 'list<item: list<item: list<item: double>>>';
      expected.push(`stats/${feature}/${stat}: ${type}`);
    }
  }
  expected.push('meta/episodes/chunk_index: int64', 'meta/episodes/file_index: int64');
  for (const rel of episodeFiles()) {
    assert.deepStrictEqual(schemaText(storedArrowSchema(rel)), expected);
    assert.deepStrictEqual(arrowRows(arrowTable(rel)), await hyRows(rel));
    assert.deepStrictEqual(hyMeta(rel).key_value_metadata.map((kv) => kv.key), ['ARROW:schema']);
  }
  for (const e of await episodeRows()) {
    assert.equal(dataPath(e['meta/episodes/chunk_index'], e['meta/episodes/file_index']).replace('data/', 'meta/episodes/'),
      episodeFiles()[0]);
  }
});

// Quantiles by linear interpolation between the sorted values, as the writer documents.
function quantile(sorted, q) {
  const pos = q * (sorted.length - 1);
  const lo = Math.floor(pos);
  const hi = Math.min(lo + 1, sorted.length - 1);
  return sorted[lo] + (sorted[hi] - sorted[lo]) * (pos - lo);
}
function statsOf(values) {
  const n = values.length;
  const sorted = [...values].sort((a, b) => a - b);
  const mean = values.reduce((s, v) => s + v, 0) / n;
  const std = Math.sqrt(values.reduce((s, v) => s + (v - mean) ** 2, 0) / n);
  return { min: sorted[0], max: sorted[n - 1], mean, std, count: n,
    q01: quantile(sorted, 0.01), q10: quantile(sorted, 0.1), q50: quantile(sorted, 0.5), q90: quantile(sorted, 0.9), q99: quantile(sorted, 0.99) };
}
const close = (a, b, what) => assert.ok(Math.abs(a - b) <= 1e-9 * Math.max(1, Math.abs(b)), `${what}: ${a} vs ${b}`);

test('per-episode statistics recomputed from the rows equal the episode table (population std)', { skip }, async () => {
  const data = await dataRows();
  for (const e of await episodeRows()) {
    const rows = data.filter((r) => r.episode_index === e.episode_index);
    const columns = {
      action: [0, 1, 2, 3, 4, 5].map((j) => rows.map((r) => r.action[j])),
      'observation.state': [0, 1, 2, 3, 4, 5].map((j) => rows.map((r) => r['observation.state'][j])),
      timestamp: [rows.map((r) => r.timestamp)],
      ...Object.fromEntries(INT_FEATURES.map((f) => [f, [rows.map((r) => Number(r[f]))]])),
    };
    for (const [feature, dims] of Object.entries(columns)) {
      const expected = dims.map(statsOf);
      assert.deepStrictEqual(e[`stats/${feature}/count`], [BigInt(rows.length)]);
      for (const stat of STATS.filter((s) => s !== 'count')) {
        const stored = e[`stats/${feature}/${stat}`];
        assert.equal(stored.length, dims.length);
        stored.forEach((value, d) => {
          if (INT_FEATURES.includes(feature) && (stat === 'min' || stat === 'max')) assert.equal(value, BigInt(expected[d][stat]));
          else close(value, expected[d][stat], `episode ${e.episode_index} ${feature} ${stat}[${d}]`);
        });
      }
    }
    for (const c of CAMERAS) {
      const key = `stats/${cameraKey(c)}`;
      assert.deepStrictEqual(e[`${key}/count`], [BigInt(Math.min(100, rows.length))]);
      for (const stat of STATS.filter((s) => s !== 'count')) {
        const value = e[`${key}/${stat}`];
        assert.equal(value.length, 3);
        for (const channel of value) {
          assert.equal(channel.length, 1);
          assert.equal(channel[0].length, 1);
          assert.ok(channel[0][0] >= 0 && channel[0][0] <= 1, `${key}/${stat} in 0..1`);
        }
      }
      const [min, max, mean] = ['min', 'max', 'mean'].map((s) => e[`${key}/${s}`].map((ch) => ch[0][0]));
      for (let ch = 0; ch < 3; ch++) assert.ok(min[ch] <= mean[ch] && mean[ch] <= max[ch] && max[ch] > min[ch]);
    }
  }
});

test('stats.json aggregates the episode rows by count-weighted means, pooled std and element-wise bounds', { skip }, async () => {
  const stats = json('meta/stats.json');
  assert.deepStrictEqual(Object.keys(stats).sort(), [...FEATURES].sort());
  const episodes = await episodeRows();
  const flat = (v) => (Array.isArray(v) ? v.flat(2) : v).map(Number);
  for (const feature of FEATURES) {
    const get = (e, stat) => flat(e[`stats/${feature}/${stat}`]);
    const counts = episodes.map((e) => Number(e[`stats/${feature}/count`][0]));
    const n = counts.reduce((a, b) => a + b, 0);
    const s = stats[feature];
    assert.deepStrictEqual(Object.keys(s), STATS);
    assert.deepStrictEqual(s.count, [n]);
    const dims = get(episodes[0], 'mean').length;
    for (let d = 0; d < dims; d++) {
      const mean = episodes.reduce((acc, e, k) => acc + counts[k] * get(e, 'mean')[d], 0) / n;
      const std = Math.sqrt(episodes.reduce((acc, e, k) =>
        acc + counts[k] * (get(e, 'std')[d] ** 2 + (get(e, 'mean')[d] - mean) ** 2), 0) / n);
      close(flat(s.mean)[d], mean, `${feature} mean`);
      close(flat(s.std)[d], std, `${feature} std`);
      assert.equal(flat(s.min)[d], Math.min(...episodes.map((e) => get(e, 'min')[d])));
      assert.equal(flat(s.max)[d], Math.max(...episodes.map((e) => get(e, 'max')[d])));
      for (const q of ['q01', 'q10', 'q50', 'q90', 'q99'])
        close(flat(s[q])[d], episodes.reduce((acc, e, k) => acc + counts[k] * get(e, q)[d], 0) / n, `${feature} ${q}`);
    }
    if (feature.startsWith('observation.images.')) {
      for (const stat of STATS.filter((x) => x !== 'count')) assert.deepStrictEqual(s[stat].map((ch) => ch.length), [1, 1, 1]);
    }
    if (INT_FEATURES.includes(feature)) assert.ok(Number.isInteger(s.min[0]) && Number.isInteger(s.max[0]));
  }
  assert.match(bytes('meta/stats.json').toString('utf8'), /"frame_index": \{\s*"min": \[\s*0\s*\]/);
});

function probe(rel) {
  const run = spawnSync('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries',
    'stream=codec_name,pix_fmt,width,height,time_base:frame=pts', '-of', 'json', join(root, rel)], { maxBuffer: 1 << 26 });
  assert.equal(run.status, 0, `ffprobe ${rel}: ${run.stderr}`);
  const out = JSON.parse(run.stdout);
  const [num, den] = out.streams[0].time_base.split('/').map(Number);
  return { stream: out.streams[0], times: out.frames.map((f) => (f.pts * num) / den) };
}

test('each MP4 holds every episode segment at from_timestamp + i/fps within 0.1 ms, exactly length frames', { skip }, async () => {
  const episodes = await episodeRows();
  for (const c of CAMERAS) {
    const key = cameraKey(c);
    assert.ok(statSync(join(root, 'videos', key)).isDirectory());
    const files = new Map();
    for (const e of episodes) {
      const rel = videoPath(key, e[`videos/${key}/chunk_index`], e[`videos/${key}/file_index`]);
      assert.ok(statSync(join(root, rel)).size > 0, `${rel} exists and is not empty`);
      if (!files.has(rel)) files.set(rel, []);
      files.get(rel).push(e);
    }
    for (const [rel, inFile] of files) {
      const { stream, times } = probe(rel);
      assert.deepStrictEqual([stream.codec_name, stream.pix_fmt, stream.width, stream.height], ['av1', 'yuv420p', WIDTH, HEIGHT]);
      let before = 0;
      for (const e of inFile) {
        const from = e[`videos/${key}/from_timestamp`], to = e[`videos/${key}/to_timestamp`];
        const length = Number(e.length);
        assert.equal(from, before / FPS);
        assert.equal(to, (before + length) / FPS);
        const segment = times.filter((t) => t >= from - 1e-4 && t < to - 1e-4);
        assert.equal(segment.length, length, `${rel} episode ${e.episode_index}`);
        segment.forEach((t, i) => assert.ok(Math.abs(t - (from + i / FPS)) <= 1e-4, `${rel} frame ${i}: ${t}`));
        before += length;
      }
      assert.equal(times.length, before, `${rel} holds nothing but its episodes`);
    }
  }
  // The dataset was opened again before episode 2: its videos start a new file at 0.
  const last = episodes[2];
  assert.equal(last[`videos/${cameraKey('front')}/file_index`], 1n);
  assert.equal(last[`videos/${cameraKey('front')}/from_timestamp`], 0);
});

function decodedFrame(rel, index) {
  const run = spawnSync('ffmpeg', ['-v', 'error', '-i', join(root, rel), '-fps_mode', 'passthrough', '-f', 'rawvideo',
    '-pix_fmt', 'gray', '-'], { maxBuffer: 1 << 28 });
  assert.equal(run.status, 0, `ffmpeg ${rel}: ${run.stderr}`);
  const size = WIDTH * HEIGHT;
  const gray = run.stdout.subarray(index * size, (index + 1) * size);
  const rgba = new Uint8Array(size * 4);
  for (let p = 0; p < size; p++) rgba.fill(gray[p], p * 4, p * 4 + 3);
  return readTimeCode(rgba, WIDTH, HEIGHT);
}

test('rows of episode 2 show the frames they were built from, the other camera its nearest frame', { skip }, async () => {
  const e = (await episodeRows())[2];
  const logged = manifest.episodes[2].cameras;
  const length = Number(e.length);
  assert.equal(length, logged.front.length);
  for (const row of [0, 1, Math.floor(length / 2), length - 1]) {
    const rowTime = logged.front[row].capture_us;
    const nearestTop = logged.top.reduce((best, f) =>
      (Math.abs(f.capture_us - rowTime) < Math.abs(best.capture_us - rowTime) ? f : best));
    for (const [c, expected] of [['front', logged.front[row]], ['top', nearestTop]]) {
      const key = cameraKey(c);
      const rel = videoPath(key, e[`videos/${key}/chunk_index`], e[`videos/${key}/file_index`]);
      const first = Math.round(e[`videos/${key}/from_timestamp`] * FPS);
      const code = decodedFrame(rel, first + row);
      assert.ok(code, `a time code in ${c} row ${row}`);
      assert.deepStrictEqual({ wallUs: code.wallUs, number: code.number },
        { wallUs: expected.capture_us, number: expected.number }, `${c} row ${row}`);
    }
  }
});

// The sample's joints: present 10·j + 20·sin(πt + j), goal present + 0.5·(j + 1), t in seconds.
// Linear interpolation between samples 10 ms apart is off by at most 20·π²·0.01²/8 ≈ 2.5e-3.
test('state and action are the joints at each frame capture time', { skip }, async () => {
  const data = await dataRows();
  for (const [e, episode] of manifest.episodes.entries()) {
    const rows = data.filter((r) => r.episode_index === BigInt(e));
    rows.forEach((row, i) => {
      const t = Math.min(Math.max(episode.cameras.front[i].capture_us, episode.first_sample_us), episode.last_sample_us) / 1e6;
      for (let j = 0; j < 6; j++) {
        const present = 10 * j + 20 * Math.sin(Math.PI * t + j);
        assert.ok(Math.abs(row['observation.state'][j] - present) < 3e-3, `episode ${e} row ${i} joint ${j}`);
        assert.ok(Math.abs(row.action[j] - (present + 0.5 * (j + 1))) < 3e-3);
      }
    });
  }
});

test('the program\'s own metadata records units, sync figures and the encoder', { skip }, () => {
  const own = json('meta/velkor_tandrel.json');
  assert.equal(own.units['observation.state'], 'degrees');
  assert.equal(own.video.codec, 'av1');
  assert.equal(own.episodes.length, 3);
  const top = own.episodes[1].sync.cameras.find((c) => c.key === 'top');
  assert.equal(top.dropped_frames, 1);
  assert.equal(top.repeated_frames, 1);
  assert.ok(top.max_offset_us >= 11000 && top.max_offset_us < 1e6 / FPS);
  for (const ep of own.episodes) assert.equal(ep.virtual_hardware, true);
});

test('a finished recording leaves no working Parquet file or save journal', { skip }, () => {
  const leftovers = [];
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) walk(path);
      else if (entry.name.endsWith('.partial') || entry.name === 'journal.json') leftovers.push(path);
    }
  };
  walk(root);
  assert.deepStrictEqual(leftovers, []);
  assert.deepStrictEqual(readdirSync(join(root, '.working')).filter((n) => n.startsWith('take-')), []);
});
