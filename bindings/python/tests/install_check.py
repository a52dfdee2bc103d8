"""Installs the package as a newcomer does: a fresh venv, pip install of the source folder or a
wheel with no index, then a script in a project folder of its own that finds and closes a copy
of the test fixture under a name no other program has. A source folder must be left as it was.
With LIBRARY, ZVPC_LIBRARY names it; without, nothing names one, and the library that answers
must be the one the package carries.

    python3 install_check.py SOURCE|WHEEL FIXTURE [LIBRARY]
"""

import os
import shutil
import subprocess
import sys
import tempfile

CONSUMER = """\
import sys
import zvprocesscontrol as zv

print(zv.__file__)
print(zv._lib()._name)
print(" ".join(str(process.pid) for process in zv.find(sys.argv[1])))
report = zv.close(sys.argv[1], timeout=10)
print(" ".join(f"{process.pid}:{outcome}" for process, outcome in report.processes))
"""


def tree(folder):
    """The folder's files, byte caches left out (git ignores them)."""
    return {os.path.relpath(os.path.join(root, name), folder)
            for root, folders, files in os.walk(folder)
            for name in files + [each for each in folders if each != "__pycache__"]
            if "__pycache__" not in os.path.relpath(root, folder).split(os.sep)}


def main(source, fixture, library=None):
    wheel = source.endswith(".whl")
    before = None if wheel else tree(source)
    scratch = tempfile.mkdtemp(prefix="zvpc-py-install-")
    child = None
    try:
        venv = os.path.join(scratch, "venv")
        subprocess.run([sys.executable, "-m", "venv", venv], check=True)
        python = os.path.join(venv, "Scripts" if os.name == "nt" else "bin", "python")
        subprocess.run([python, "-m", "pip", "install", "--no-index", "--no-cache-dir",
                        "--disable-pip-version-check", "--quiet", source], check=True)

        program = os.path.join(scratch, "app", "zvpc-py-install")
        os.makedirs(os.path.dirname(program))
        shutil.copy(fixture, program)
        child = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        assert child.stdout.readline() == b"ready\n"

        project = os.path.join(scratch, "project")
        os.makedirs(project)
        with open(os.path.join(project, "consumer.py"), "w") as file:
            file.write(CONSUMER)
        environment = {key: value for key, value in os.environ.items()
                       if not key.startswith(("PYTHON", "PIP_", "ZVPC_", "LD_LIBRARY_PATH"))}
        if library is not None:
            environment["ZVPC_LIBRARY"] = library
        run = subprocess.run([python, "consumer.py", "zvpc-py-install"], cwd=project,
                             env=environment, stdout=subprocess.PIPE, check=True,
                             universal_newlines=True)
        module, loaded, found, closed = run.stdout.splitlines()
        package = os.path.dirname(module)
        assert package.startswith(venv), f"imported from {module}, not the venv"
        if library is None:
            assert loaded.startswith(package), f"loaded {loaded}, not the package's library"
        assert os.path.exists(os.path.join(package, "py.typed")), "py.typed is not installed"
        assert found == str(child.pid), f"found {found!r}, not {child.pid}"
        assert closed == f"{child.pid}:closed", f"closed {closed!r}"
        child.wait(timeout=10)

        if not wheel:
            after = tree(source)
            assert after == before, f"the source folder changed: {sorted(after ^ before)}"
            left = [name for name in after if any(each == "build" or each.endswith(".egg-info")
                                                  for each in name.split(os.sep))]
            assert not left, f"the source folder holds {left}"
    finally:
        if child is not None and child.poll() is None:
            child.kill()
            child.wait()
        shutil.rmtree(scratch, ignore_errors=True)
    print("installed, found and closed")


if __name__ == "__main__":
    main(*sys.argv[1:])
