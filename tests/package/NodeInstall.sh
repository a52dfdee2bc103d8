# Installs the Node binding as a newcomer would, into empty projects of their own: from its
# folder and from the tarball that `npm pack` makes, each carrying the library beside index.js.
# In each, a script finds and closes a copy of the fixture through the installed package,
# which must load the library it carries. Exits 77 (skipped) when the npm registry, which
# brings koffi, cannot be reached.
#   bash NodeInstall.sh BINDING_FOLDER LIBRARY FIXTURE
set -euo pipefail
binding=$(realpath "$1")
library=$(realpath "$2")
fixture=$(realpath "$3")
work=$(mktemp -d "${TMPDIR:-/tmp}/zvpc-node-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
unset ZVPC_LIBRARY
npm_flags=(--prefer-offline --no-audit --no-fund --loglevel=error)

# The binding's folder as a user has it, with the library placed beside index.js.
mkdir "$work/package"
tar -C "$binding" --exclude=./node_modules -cf - . | tar -C "$work/package" -xf -
cp -L "$library" "$work/package/libzvprocesscontrol.so.1"
(cd "$work" && npm pack "${npm_flags[@]}" ./package > packed.txt)
tarball=$work/$(tail -n 1 "$work/packed.txt")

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
    // The library that answered is the one the package carries.
    const carried = fs.realpathSync(path.join(path.dirname(require.resolve('zv-processcontrol')),
      'libzvprocesscontrol.so.1'));
    assert.ok(fs.readFileSync('/proc/self/maps', 'utf8').includes(carried), `${carried} not loaded`);
  } catch (error) {
    child.kill('SIGKILL');
    console.error(error);
    process.exitCode = 1;
  }
});
SCRIPT

for source in folder tarball; do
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

# The examples of the binding's README and of docs/bindings.md run as written, through the
# package as installed: each one's `.catch(console.error)` would hide a failure, so stderr counts.
for page in "$binding/README.md" "$binding/../../docs/bindings.md"; do
  awk '/^```js/ { inside = 1; next } /^```/ { inside = 0 } inside' "$page" > "$work/project-folder/example.js"
  errors=$(cd "$work/project-folder" && node example.js 2>&1 >/dev/null)
  [ -z "$errors" ] || { echo "the example of $page failed: $errors" >&2; exit 1; }
done
echo "the examples ran"
