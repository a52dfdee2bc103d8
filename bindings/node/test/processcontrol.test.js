'use strict';
// The Node binding against the Linux build and real copies of the test fixture, under names no
// other program has. ZVPC_LIBRARY names the library and ZVPC_FIXTURE the fixture program.

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const test = require('node:test');

const zv = require('..');

// Starts a copy of the fixture as folder/name; resolves once it says it is ready.
function start(folder, name, args = []) {
  const program = path.join(folder, name);
  if (!fs.existsSync(program)) {
    fs.copyFileSync(process.env.ZVPC_FIXTURE, program);
    fs.chmodSync(program, 0o755);
  }
  const child = spawn(program, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    child.stdout.once('data', (data) => (data.toString() === 'ready\n'
      ? resolve(child) : reject(new Error(`not ready: ${data}`))));
    child.once('error', reject);
  });
}

function temporaryFolder(t) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'zvpc-js-'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  return folder;
}

function stopAfter(t, child) {
  t.after(() => child.kill('SIGKILL'));
  return child;
}

test('finds and counts a program by name and folder', async (t) => {
  const folder = temporaryFolder(t);
  const child = stopAfter(t, await start(folder, 'zvpc-js-find'));
  const found = zv.find({ name: 'zvpc-js-find' });
  assert.deepEqual(found.map(({ pid, parentPid, name, path: where }) => ({ pid, parentPid, name, where })),
    [{ pid: child.pid, parentPid: process.pid, name: 'zvpc-js-find', where: path.join(folder, 'zvpc-js-find') }]);
  assert.equal(zv.count({ folder, names: ['zvpc-js-none', 'zvpc-js-find'] }), 1);
  assert.equal(zv.count({ name: 'zvpc-js-none' }), 0);
});

test('closes politely and by force', async (t) => {
  const folder = temporaryFolder(t);
  const polite = stopAfter(t, await start(folder, 'zvpc-js-polite'));
  const deaf = stopAfter(t, await start(folder, 'zvpc-js-deaf', ['--ignore-term']));
  let report = zv.close({ names: ['zvpc-js-polite', 'zvpc-js-deaf'] }, { timeoutMs: 300 });
  assert.deepEqual(report.processes.map(({ pid, outcome }) => [pid, outcome]).sort(),
    [[polite.pid, 'closed'], [deaf.pid, 'still-running']].sort());
  assert.equal(report.running, 1);
  report = zv.close({ name: 'zvpc-js-deaf' }, { timeoutMs: 300, force: true });
  assert.deepEqual(report.processes.map(({ pid, outcome }) => [pid, outcome]), [[deaf.pid, 'forced']]);
  assert.equal(report.running, 0);
  assert.equal(zv.wait({ name: 'zvpc-js-deaf' }, { timeoutMs: 1000 }), 0);
});

test('a program that no manager runs has no service and closes as ever', async (t) => {
  const folder = temporaryFolder(t);
  const plain = stopAfter(t, await start(folder, 'zvpc-js-plain'));
  assert.deepEqual(zv.find({ name: 'zvpc-js-plain' }).map(({ service }) => service), ['']);
  const report = zv.close({ name: 'zvpc-js-plain' }, { timeoutMs: 5000, services: true });
  assert.deepEqual(report.processes.map(({ pid, outcome }) => [pid, outcome]), [[plain.pid, 'closed']]);
  assert.equal(report.stopped, 0);
});

test('a restart brings a closed program back', async (t) => {
  const folder = temporaryFolder(t);
  const alive = path.join(folder, 'alive');
  fs.writeFileSync(alive, '\n');
  const child = await start(folder, 'zvpc-js-restart', ['--while', alive]);
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const records = new zv.RestartList();
  t.after(() => records.free());
  const report = zv.close({ name: 'zvpc-js-restart' }, { restart: records });
  assert.deepEqual(report.processes.map(({ outcome }) => outcome), ['closed']);
  await exited;
  try {
    const results = records.restart();
    assert.deepEqual(results.map(({ pid, outcome, reason }) => [pid, outcome, reason]),
      [[child.pid, 'restarted', 0]]);
    assert.deepEqual(zv.find({ name: 'zvpc-js-restart' }).map(({ pid }) => pid), [results[0].newPid]);
    assert.deepEqual(records.restart(), []);
  } finally {
    fs.rmSync(alive, { force: true });
  }
  const deadline = Date.now() + 10000;
  while (zv.count({ name: 'zvpc-js-restart' }) > 0 && Date.now() < deadline) {
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
});

test('a bad folder or name throws the library\'s status and message', () => {
  for (const call of [zv.find, zv.count, (selection) => zv.close(selection)]) {
    assert.throws(() => call({ folder: '/zvpc-js-missing/folder' }),
      { name: 'ProcessControlError', code: 6, message: 'The folder does not exist or is not a folder.' });
    assert.throws(() => call({ folder: '/' }), { code: 16 });
    // ZVPC_ERROR_NOT_A_FILE_NAME: a path would match no process.
    assert.throws(() => call({ name: '/opt/zvpc-js/app' }), { code: 26 });
  }
});

test('text that is not valid is refused before the call', () => {
  assert.throws(() => zv.count({ name: 'zvpc-js-\uDC80' }), { code: 7 });
  assert.throws(() => zv.count({}), { code: 3 });
});
