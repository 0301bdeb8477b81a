"""The meshes of a run and where each one's output goes.

Inputs are mesh files, directories (searched recursively for mesh files) and manifests (text files `.txt` or
`.lst` naming one mesh per line, relative to the manifest's directory; `#` starts a comment). Each mesh gets a
name: its path relative to the directory or manifest it came from, without its suffix (a lone file: its stem).
Its output is `OUT/<name>/<file name>`, the layout of the usual shape data sets (class/model/points.npz).
"""

from __future__ import annotations

import dataclasses
import pathlib
from typing import Iterable

MESH_SUFFIXES = (".obj", ".off", ".ply", ".stl", ".glb", ".gltf", ".xyz", ".xyzn", ".pwn", ".pts")  # and clouds
MANIFEST_SUFFIXES = (".txt", ".lst")


class InputError(ValueError):
    """Inputs that cannot make a run: a missing path, no meshes found, two meshes with one output."""


@dataclasses.dataclass(frozen=True)
class MeshJob:
    source: str  # absolute path of the mesh file
    name: str  # relative name, also the seed of its random draws
    output: str  # absolute path of the output file


def _is_mesh_file(path: pathlib.Path) -> bool:
    return path.is_file() and path.suffix.lower() in MESH_SUFFIXES and not path.name.startswith(".")


def _name(path: pathlib.Path, base: pathlib.Path) -> str:
    try:
        relative = path.relative_to(base)
    except ValueError:  # a manifest entry outside the manifest's directory
        relative = pathlib.Path(path.name)
    return relative.with_suffix("").as_posix()


def _manifest_entries(manifest: pathlib.Path) -> Iterable[tuple[pathlib.Path, pathlib.Path]]:
    base = manifest.parent.resolve()
    for line in manifest.read_text(encoding="utf-8").splitlines():
        entry = line.split("#", 1)[0].strip()
        if entry:
            yield (base / entry).resolve(), base


def _sources(argument: pathlib.Path) -> Iterable[tuple[pathlib.Path, pathlib.Path]]:
    """(mesh path, the base its name is taken from) for one command-line input."""
    if argument.is_dir():
        base = argument.resolve()
        for path in sorted(base.rglob("*")):
            if _is_mesh_file(path):
                yield path, base
    elif argument.is_file() and argument.suffix.lower() in MANIFEST_SUFFIXES:
        yield from _manifest_entries(argument)
    elif argument.exists():
        yield argument.resolve(), argument.resolve().parent
    else:
        raise InputError(f"no such file or directory: {argument}")


def collect(inputs: Iterable[pathlib.Path], out_dir: pathlib.Path, file_name: str) -> list[MeshJob]:
    """The jobs of a run, in input order. Raises InputError for a missing input, for inputs that hold no mesh
    and for two meshes whose outputs would be the same file."""
    out_dir = pathlib.Path(out_dir).resolve()
    jobs: dict[str, MeshJob] = {}
    for argument in inputs:
        for path, base in _sources(pathlib.Path(argument)):
            name = _name(path, base)
            job = MeshJob(str(path), name, str(out_dir / name / file_name))
            earlier = jobs.get(name)
            if earlier is not None and earlier.source != job.source:
                raise InputError(f"{earlier.source} and {job.source} would both write {job.output}")
            jobs[name] = job
    if not jobs:
        raise InputError("no meshes found in: " + " ".join(str(a) for a in inputs))
    return list(jobs.values())
