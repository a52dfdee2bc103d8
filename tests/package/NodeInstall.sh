# Installs the Node binding as a newcomer would, into empty projects of their own: from its
# folder and from the tarball that `npm pack` makes, each carrying the library beside index.js,
# or from a released tarball alone. In each, a script finds and closes a copy of the fixture
# through the installed package, which must load the library it carries. Exits 77 (skipped)
# when the npm registry, which brings koffi, cannot be reached.
#   bash NodeInstall.sh FIXTURE (BINDING_FOLDER LIBRARY | RELEASED_TARBALL)
set -euo pipefail
fixture=$(realpath "$1")
work=$(mktemp -d "${TMPDIR:-/tmp}/zvpc-node-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
unset ZVPC_LIBRARY LD_LIBRARY_PATH
npm_flags=(--prefer-offline --no-audit --no-fund --loglevel=error)

if [ $# -eq 2 ]; then
  sources=(tarball)
  tarball=$(realpath "$2")
else
  # The binding's folder as a user has it, with the library placed beside index.js.
  sources=(folder tarball)
  binding=$(realpath "$2")
  mkdir "$work/package"
  tar -C "$binding" --exclude=./node_modules -cf - . | tar -C "$work/package" -xf -
  cp -L "$3" "$work/package/libzvprocesscontrol.so.1"
  (cd "$work" && npm pack "${npm_flags[@]}" ./package > packed.txt)
  tarball=$work/$(tail -n 1 "$work/packed.txt")
fi

cat > "$work/use.js" <<'SCRIPT'
'use strict';
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const zv = require('zv-processcontrol');

const [fixture, program] = process.argv.slice(2);
fs.copyFileSync(fixture, program);
fs.chmodSync(program, 0o755);
const child = spawn(program, [], { stdio: ['pipe', 'pipe', 'inherit'] });
child.stdout.once('data', async (data) => {
  try {
    assert.equal(data.toString(), 'ready\n');
    const name = path.basename(program);
    assert.deepEqual(zv.find({ name }).map(({ pid }) => pid), [child.pid]);
    const report = await zv.closeAsync({ name }, { timeoutMs: 5000 });
    assert.deepEqual(report.processes.map(({ pid, outcome }) => [pid, outcome]),
      [[child.pid, 'closed']]);
    // The library that answered is one the package carries.
    const installed = fs.realpathSync(path.dirname(require.resolve('zv-processcontrol')));
    const loaded = fs.readFileSync('/proc/self/maps', 'utf8').split('\n')
      .filter((line) => line.includes('/libzvprocesscontrol.so'));
    assert.ok(loaded.length > 0 && loaded.every((line) => line.includes(`${installed}/`)),
      `not the package's library: ${loaded.join('\n')}`);
  } catch (error) {
    child.kill('SIGKILL');
    console.error(error);
    process.exitCode = 1;
  }
});
SCRIPT

for source in "${sources[@]}"; do
  project=$work/project-$source
  mkdir "$project"
  (cd "$project" && npm init -y > /dev/null)
  if [ "$source" = folder ]; then
    # Without --install-links npm links the folder, and Node then looks for koffi beside the
    # folder's real path rather than in the project.
    what=(--install-links "$work/package")
  else
    what=("$tarball")
  fi
  if ! (cd "$project" && npm install "${npm_flags[@]}" "${what[@]}") > "$work/npm.log" 2>&1; then
    cat "$work/npm.log" >&2
    if grep -q -E 'ENOTFOUND|EAI_AGAIN|ECONNREFUSED|ECONNRESET|ETIMEDOUT|ENETUNREACH' "$work/npm.log"; then
      echo "SKIPPED: the npm registry could not be reached to bring koffi" >&2
      exit 77
    fi
    exit 1
  fi
  [ ! -L "$project/node_modules/zv-processcontrol" ] || { echo "$source: installed as a link" >&2; exit 1; }
  cp "$work/use.js" "$project/"
  (cd "$project" && node use.js "$fixture" "$work/zvpc-node-install-$source")
  echo "installed from the $source and closed a program through it"
done

[ "${#sources[@]}" -eq 2 ] || exit 0
# The examples of the binding's README and of docs/bindings.md run as written, through the
# package as installed: each one's `.catch(console.error)` would hide a failure, so stderr counts.
for page in "$binding/README.md" "$binding/../../docs/bindings.md"; do
  awk '/^```js/ { inside = 1; next } /^```/ { inside = 0 } inside' "$page" > "$work/project-folder/example.js"
  errors=$(cd "$work/project-folder" && node example.js 2>&1 >/dev/null)
  [ -z "$errors" ] || { echo "the example of $page failed: $errors" >&2; exit 1; }
done
echo "the examples ran"
