"""The package's build backend: the standard library alone, so that pip installs the package
offline and with build isolation, and writes nothing into the source folder (only into the
folders pip names).

It packs zvprocesscontrol/ as it is: a pure-Python wheel, or, when a native library was copied
beside the package, one for this platform that carries it (or for the platform that the
config setting "platform" names, such as win_amd64, when the library is another platform's).
With SOURCE_DATE_EPOCH set, every entry has that time, so that one source gives the same bytes."""

import base64
import hashlib
import io
import os
import re
import sysconfig
import tarfile
import time
import zipfile

_SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_PACKAGE = "zvprocesscontrol"
# What the sdist carries beside the package, relative to the source folder.
_SDIST_FILES = ("pyproject.toml", "README.md", "LICENSE", "backend/pure_wheel.py")
# The licence: the folder's own (an sdist's), else the repository's.
_LICENSES = (os.path.join(_SOURCE, "LICENSE"),
             os.path.join(os.path.dirname(os.path.dirname(_SOURCE)), "LICENSE"))


def _project():
    """The [project] table of pyproject.toml: its string values are all this backend uses."""
    with open(os.path.join(_SOURCE, "pyproject.toml"), "rb") as file:
        content = file.read()
    try:
        import tomllib
    except ImportError:  # before Python 3.11: the table's plain "key = value" lines
        table = re.search(rb"^\[project\]\s*$(.*?)(?=^\[|\Z)", content, re.M | re.S).group(1)
        return {key.decode(): value.decode() for key, value in
                re.findall(rb'^(\w[\w-]*)\s*=\s*"([^"]*)"\s*$', table, re.M)}
    return tomllib.loads(content.decode())["project"]


def _metadata():
    project = _project()
    lines = ["Metadata-Version: 2.1", f"Name: {project['name']}",
             f"Version: {project['version']}", f"Summary: {project['description']}",
             f"Requires-Python: {project['requires-python']}"]
    if "license" in project:
        lines.append(f"License: {project['license']}")
    readme = os.path.join(_SOURCE, "README.md")
    if os.path.exists(readme):
        with open(readme, encoding="utf-8") as file:
            lines += ["Description-Content-Type: text/markdown", "", file.read()]
    return project, ("\n".join(lines) + "\n").encode()


def _package_files():
    """The package's files as (name in the archive, path), without caches."""
    folder = os.path.join(_SOURCE, _PACKAGE)
    for entry in sorted(os.listdir(folder)):
        path = os.path.join(folder, entry)
        if os.path.isfile(path) and not entry.endswith((".pyc", ".pyo")):
            yield f"{_PACKAGE}/{entry}", path


def _tag(files, config_settings=None):
    native = any(os.path.basename(name).startswith("libzvprocesscontrol") for name, _ in files)
    if not native:
        return "py3-none-any", True
    platform = (config_settings or {}).get("platform") or sysconfig.get_platform()
    return f"py3-none-{re.sub(r'[-.]', '_', platform)}", False


def _distribution(project):
    return f"{re.sub(r'[-_.]+', '_', project['name'])}-{project['version']}"


def _license():
    return next((path for path in _LICENSES if os.path.exists(path)), None)


def _dist_info(project, metadata, tag, purelib):
    wheel = (f"Wheel-Version: 1.0\nGenerator: pure_wheel\n"
             f"Root-Is-Purelib: {'true' if purelib else 'false'}\nTag: {tag}\n").encode()
    folder = f"{_distribution(project)}.dist-info"
    entries = [(f"{folder}/METADATA", metadata), (f"{folder}/WHEEL", wheel)]
    if _license():
        entries.append((f"{folder}/LICENSE", _read(_license())))
    return folder, entries


def _timestamp():
    """SOURCE_DATE_EPOCH when set, else now; never before 1980, which a zip cannot hold."""
    return max(int(os.environ.get("SOURCE_DATE_EPOCH", time.time())), 315532800)


def _write_wheel(wheel_directory, entries, project, tag, purelib, metadata):
    folder, info = _dist_info(project, metadata, tag, purelib)
    entries = list(entries) + info
    name = f"{_distribution(project)}-{tag}.whl"
    records = []
    with zipfile.ZipFile(os.path.join(wheel_directory, name), "w",
                         zipfile.ZIP_DEFLATED) as archive:
        date_time = time.gmtime(_timestamp())[:6]
        for archive_name, content in entries:
            archive.writestr(_zip_entry(archive_name, date_time), content)
            digest = base64.urlsafe_b64encode(hashlib.sha256(content).digest()).rstrip(b"=")
            records.append(f"{archive_name},sha256={digest.decode()},{len(content)}")
        records.append(f"{folder}/RECORD,,")
        archive.writestr(_zip_entry(f"{folder}/RECORD", date_time),
                         ("\n".join(records) + "\n").encode())
    return name


def _zip_entry(name, date_time):
    entry = zipfile.ZipInfo(name, date_time)
    entry.compress_type = zipfile.ZIP_DEFLATED
    entry.external_attr = 0o644 << 16
    return entry


def _read(path):
    with open(path, "rb") as file:
        return file.read()


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    project, metadata = _metadata()
    tag, purelib = _tag(list(_package_files()), config_settings)
    folder, info = _dist_info(project, metadata, tag, purelib)
    os.makedirs(os.path.join(metadata_directory, folder), exist_ok=True)
    for archive_name, content in info:
        with open(os.path.join(metadata_directory, archive_name), "wb") as file:
            file.write(content)
    return folder


prepare_metadata_for_build_editable = prepare_metadata_for_build_wheel


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    project, metadata = _metadata()
    files = list(_package_files())
    tag, purelib = _tag(files, config_settings)
    return _write_wheel(wheel_directory, [(name, _read(path)) for name, path in files], project,
                        tag, purelib, metadata)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    """A wheel that puts the source folder on sys.path, so that edits count at once."""
    project, metadata = _metadata()
    path_file = (f"{_distribution(project)}.pth", (_SOURCE + "\n").encode())
    return _write_wheel(wheel_directory, [path_file], project, "py3-none-any", True, metadata)


def build_sdist(sdist_directory, config_settings=None):
    project, metadata = _metadata()
    root = _distribution(project)
    name = f"{root}.tar.gz"
    files = [(name_, path) for name_, path in _package_files()]
    files += [(each, os.path.join(_SOURCE, each)) for each in _SDIST_FILES
              if os.path.exists(os.path.join(_SOURCE, each))]
    if not os.path.exists(os.path.join(_SOURCE, "LICENSE")) and _license():
        files.append(("LICENSE", _license()))
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz", format=tarfile.PAX_FORMAT) \
            as archive:
        for archive_name, content in [(n, _read(p)) for n, p in files] + [("PKG-INFO", metadata)]:
            member = tarfile.TarInfo(f"{root}/{archive_name}")
            member.size = len(content)
            member.mtime = _timestamp()
            member.mode = 0o644
            archive.addfile(member, io.BytesIO(content))
    return name
