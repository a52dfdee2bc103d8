'use strict';
// The Node binding against the Linux build and real copies of the test fixture, under names no
// other program has. ZVPC_LIBRARY names the library and ZVPC_FIXTURE the fixture program.

const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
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

test('a program whose executable was replaced is outdated and closes', async (t) => {
  const folder = temporaryFolder(t);
  const child = stopAfter(t, await start(folder, 'zvpc-js-outdated'));
  const program = path.join(folder, 'zvpc-js-outdated');
  const selection = { name: 'zvpc-js-outdated', outdated: true };
  assert.deepEqual(zv.find(selection), []);
  fs.copyFileSync(program, path.join(folder, 'new'));
  fs.renameSync(path.join(folder, 'new'), program);
  assert.deepEqual(zv.find(selection).map(({ pid, uses, usePaths, outdatedCount, needsReboot }) => ({
    pid, uses, usePaths, outdatedCount, needsReboot,
  })), [{ pid: child.pid, uses: 1, usePaths: [program], outdatedCount: 1, needsReboot: false }]);
  const report = zv.close(selection, { settleMs: 0 });
  assert.deepEqual(report.processes.map(({ pid, outcome }) => [pid, outcome]), [[child.pid, 'closed']]);
  assert.equal(report.needsReboot, 0);
});

test('a program that no manager runs has no service and closes as ever', async (t) => {
  const folder = temporaryFolder(t);
  const plain = stopAfter(t, await start(folder, 'zvpc-js-plain'));
  assert.deepEqual(zv.find({ name: 'zvpc-js-plain' }).map(({ service }) => service), ['']);
  const report = zv.close({ name: 'zvpc-js-plain' }, { timeoutMs: 5000, services: true });
  assert.deepEqual(report.processes.map(({ pid, outcome }) => [pid, outcome]), [[plain.pid, 'closed']]);
  assert.equal(report.stopped, 0);
});

test('a close of a folder names every file used and settles as asked', async (t) => {
  const folder = temporaryFolder(t);
  const data = path.join(folder, 'data.txt');
  fs.writeFileSync(data, 'zvpc');
  const child = stopAfter(t, await start(folder, 'zvpc-js-uses', ['--open', data]));
  const [record] = zv.find({ folder, usingFolder: true }).filter(({ pid }) => pid === child.pid);
  assert.equal(record.usePaths[0], record.usePath);
  assert.deepEqual([...record.usePaths].sort(), [data, path.join(folder, 'zvpc-js-uses')].sort());
  assert.throws(() => zv.close({ folder }, { settleMs: -1 }), RangeError);
  const report = zv.close({ folder, usingFolder: true }, { timeoutMs: 5000, settleMs: 0 });
  assert.deepEqual(report.processes.map(({ pid, outcome }) => [pid, outcome]), [[child.pid, 'closed']]);
  assert.deepEqual([report.running, report.heldFiles], [0, 0]);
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

test('a timeout that is not a number of milliseconds up to a day is refused and closes nothing', async (t) => {
  const folder = temporaryFolder(t);
  const name = 'zvpc-js-timeout';
  const child = stopAfter(t, await start(folder, name));
  const selection = { name };
  const calls = {
    wait: (timeoutMs) => zv.wait(selection, { timeoutMs }),
    close: (timeoutMs) => zv.close(selection, { timeoutMs, force: true }),
    waitAsync: (timeoutMs) => zv.waitAsync(selection, { timeoutMs }),
    closeAsync: (timeoutMs) => zv.closeAsync(selection, { timeoutMs, force: true }),
  };
  const bad = [[null, TypeError], [NaN, TypeError], ['abc', TypeError], ['1000', TypeError],
    [true, TypeError], [{}, TypeError], [1000n, TypeError], [-1, RangeError], [-0.5, RangeError],
    [Infinity, RangeError], [-Infinity, RangeError], [zv.TIMEOUT_MAX + 1, RangeError]];
  for (const [call, run] of Object.entries(calls)) {
    for (const [timeoutMs, type] of bad) {
      const what = `${call} with ${typeof timeoutMs} ${String(timeoutMs)}`;
      if (call.endsWith('Async')) {
        await assert.rejects(run(timeoutMs), type, what);
      } else {
        assert.throws(() => run(timeoutMs), type, what);
      }
    }
  }
  assert.equal(child.exitCode, null);
  assert.deepEqual(zv.find(selection).map(({ pid }) => pid), [child.pid]);
  // A fraction waits at least a millisecond and the longest timeout is taken.
  assert.equal(zv.wait(selection, { timeoutMs: 0.25 }), 1);
  assert.equal(await zv.waitAsync(selection, { timeoutMs: 0 }), 1);
});

test('a freed RestartList is refused before the call, and freeing it again does nothing', async (t) => {
  const folder = temporaryFolder(t);
  const name = 'zvpc-js-freed';
  const child = stopAfter(t, await start(folder, name));
  const records = new zv.RestartList();
  records.free();
  records.free();
  const freed = /RestartList was freed/;
  assert.throws(() => zv.close({ name }, { restart: records }), freed);
  await assert.rejects(zv.closeAsync({ name }, { restart: records }), freed);
  assert.throws(() => records.restart(), freed);
  await assert.rejects(records.restartAsync(), freed);
  assert.throws(() => zv.close({ name }, { restart: {} }), TypeError);
  assert.equal(child.exitCode, null);
  assert.equal(zv.count({ name }), 1);
});

test('the async forms leave the event loop running and answer as the blocking ones', async (t) => {
  const name = 'zvpc-js-async';
  const folders = [temporaryFolder(t), temporaryFolder(t)];
  const children = [];
  for (const folder of folders) {
    // Deaf to the request, so that each close lasts its whole timeout and then forces.
    children.push(stopAfter(t, await start(folder, name, ['--ignore-term'])));
  }
  const [blocking, asynchronous] = folders.map((folder) => ({ folder }));
  assert.deepEqual(await zv.findAsync(asynchronous), zv.find(asynchronous));
  assert.equal(await zv.countAsync({ name }), zv.count({ name }));
  assert.equal(await zv.waitAsync(asynchronous, { timeoutMs: 1 }), zv.wait(blocking, { timeoutMs: 1 }));
  await assert.rejects(zv.findAsync({ folder: '/zvpc-js-missing/folder' }),
    { name: 'ProcessControlError', code: 6 });

  let ticks = 0;
  const timer = setInterval(() => ++ticks, 20);
  let report;
  try {
    report = await zv.closeAsync(asynchronous, { timeoutMs: 1000, force: true });
  } finally {
    clearInterval(timer);
  }
  assert.ok(ticks > 1, `${ticks} timer ticks during a close of a second`);
  const expected = zv.close(blocking, { timeoutMs: 1000, force: true });
  const plain = ({ processes, ...counts }) => ({
    counts, processes: processes.map(({ pid, startTime, started, path: where, ...rest }) => rest),
  });
  assert.deepEqual(plain(report), plain(expected));
  assert.deepEqual(report.processes.map(({ pid, outcome, path: where }) => [pid, outcome, where]),
    [[children[1].pid, 'forced', path.join(folders[1], name)]]);
  assert.deepEqual(expected.processes.map(({ pid }) => pid), [children[0].pid]);
});

test('a process tells when it started, its description and its user', async (t) => {
  const folder = temporaryFolder(t);
  const before = Date.now();
  const child = stopAfter(t, await start(folder, 'zvpc-js-started'));
  const [found] = zv.find({ name: 'zvpc-js-started' });
  assert.equal(found.pid, child.pid);
  assert.ok(found.started instanceof Date, `started is ${found.started}`);
  // The system keeps start times to its clock tick, up to a hundredth of a second.
  assert.ok(found.started.getTime() >= before - 1000 && found.started.getTime() <= Date.now(),
    `started ${found.started.toISOString()}, the test began at ${new Date(before).toISOString()}`);
  assert.ok(Number(found.startTime) > 0);
  assert.equal(found.description, '');
  assert.equal(found.user, os.userInfo().username);
});

test('two closes at once share one RestartList, and one restart brings back each program once', async (t) => {
  const programs = [];
  for (const name of ['zvpc-js-share-a', 'zvpc-js-share-b']) {
    const folder = temporaryFolder(t);
    const alive = path.join(folder, 'alive');
    fs.writeFileSync(alive, '\n');
    t.after(() => fs.rmSync(alive, { force: true }));
    const child = await start(folder, name, ['--while', alive]);
    programs.push({ name, alive, child, exited: new Promise((resolve) => child.once('exit', resolve)) });
  }
  const records = new zv.RestartList();
  t.after(() => records.free());
  const reports = await Promise.all(programs.map(({ name }) =>
    zv.closeAsync({ name }, { timeoutMs: 5000, restart: records })));
  assert.deepEqual(reports.map(({ processes }) => processes.map(({ outcome }) => outcome)),
    [['closed'], ['closed']]);
  await Promise.all(programs.map(({ exited }) => exited));
  const results = await records.restartAsync();
  assert.deepEqual(results.map(({ pid, name, outcome }) => [pid, name, outcome]).sort(),
    programs.map(({ child, name }) => [child.pid, name, 'restarted']).sort());
  for (const { name } of programs) {
    assert.deepEqual(zv.find({ name }).map(({ pid }) => pid),
      results.filter((result) => result.name === name).map(({ newPid }) => newPid));
  }
  assert.deepEqual(records.restart(), []);
  for (const { alive } of programs) {
    fs.rmSync(alive, { force: true });
  }
  const deadline = Date.now() + 10000;
  while (programs.some(({ name }) => zv.count({ name }) > 0) && Date.now() < deadline) {
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
});

test('a library that cannot be loaded is named with ZVPC_LIBRARY in the error', () => {
  const script = 'try { require(process.argv[1]).count({ name: "zvpc-js-none" }); } ' +
    'catch (error) { process.stdout.write(error.message); }';
  const { stdout } = spawnSync(process.execPath, ['-e', script, path.join(__dirname, '..')], {
    env: { ...process.env, ZVPC_LIBRARY: '/zvpc-js-missing/libzvprocesscontrol.so.1' },
    encoding: 'utf8',
  });
  assert.match(stdout, /ZVPC_LIBRARY/);
  assert.match(stdout, /\/zvpc-js-missing\/libzvprocesscontrol\.so\.1/);
});

test('a RestartList dropped without free() is freed once collected, one freed by hand only once', () => {
  // Counts the library's frees by wrapping the function that koffi loads for it.
  const script = `
    const koffi = require(${JSON.stringify(require.resolve('koffi'))});
    const load = koffi.load;
    let freed = 0;
    koffi.load = (...args) => {
      const library = load(...args);
      const func = library.func.bind(library);
      return { func: (signature) => {
        const fn = func(signature);
        return signature.includes('zvpc_restart_list_free') ? (...a) => { ++freed; return fn(...a); } : fn;
      } };
    };
    const zv = require(process.argv[1]);
    for (let i = 0; i < 10; ++i) new zv.RestartList();
    new zv.RestartList().free();
    (async () => {
      const deadline = Date.now() + 10000;
      while (freed < 11 && Date.now() < deadline) {
        global.gc();
        await new Promise((resolve) => setTimeout(resolve, 10));
      }
      process.stdout.write(String(freed));
    })();`;
  const { stdout, stderr } = spawnSync(process.execPath, ['--expose-gc', '-e', script, path.join(__dirname, '..')],
    { encoding: 'utf8' });
  assert.equal(stdout, '11', stderr);
});
