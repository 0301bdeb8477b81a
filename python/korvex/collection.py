"""The meshes of a run and where each one's output goes.

Inputs are mesh files, directories (searched recursively for mesh files) and manifests (text files `.txt` or
`.lst`, UTF-8, naming one mesh file per line, relative to the manifest's directory). A line is taken as it
stands, `#` included, but for the spaces around it; blank lines and lines that begin with `#` are skipped
(`./#a.off` names a file whose name begins with `#`). Each mesh gets a
name: its path relative to the directory or manifest it came from, without its suffix (a lone file: its stem).
Its output is `OUT/<name>/<file name>`, the layout of the usual shape data sets (class/model/points.npz).

Meshes whose names collide (`bunny.off` and `bunny.ply`) keep their suffix in the name instead (`bunny.off`,
`bunny.ply`); meshes whose relative paths are the same, suffix included (one relative path under two input
directories), are told apart by a number in input order (`chair.obj`, `chair.obj~2`). A mesh whose output would
take the place of one of the run's own files in OUT (its log, say: `korvex-sample.log.off`) is renamed the same
way: it keeps its suffix (`korvex-sample.log.off`), and a directory of that name is numbered
(`korvex-sample.log~2/a.off`).
"""

from __future__ import annotations

import dataclasses
import pathlib
from typing import Iterable

MESH_SUFFIXES = (".obj", ".off", ".ply", ".stl", ".glb", ".gltf", ".xyz", ".xyzn", ".pwn", ".pts")  # and clouds
MANIFEST_SUFFIXES = (".txt", ".lst")


class InputError(ValueError):
    """Inputs that cannot make a run: a missing path, no meshes found."""


@dataclasses.dataclass(frozen=True)
class MeshJob:
    source: str  # absolute path of the mesh file
    name: str  # relative name, also the seed of its random draws
    output: str  # absolute path of the output file: OUT/<name>/<file name>

    def out_dir(self) -> pathlib.Path:
        """The run's output directory OUT, which `output` lies below."""
        return pathlib.Path(self.output).parents[len(pathlib.PurePosixPath(self.name).parts)]


def _is_mesh_file(path: pathlib.Path) -> bool:
    return path.is_file() and path.suffix.lower() in MESH_SUFFIXES and not path.name.startswith(".")


def _relative(path: pathlib.Path, base: pathlib.Path) -> str:
    try:
        return path.relative_to(base).as_posix()
    except ValueError:  # a manifest entry outside the manifest's directory
        return path.name


def _without_suffix(relative: str) -> str:
    return pathlib.PurePosixPath(relative).with_suffix("").as_posix()


def _manifest_entries(manifest: pathlib.Path) -> Iterable[tuple[pathlib.Path, pathlib.Path]]:
    base = manifest.parent.resolve()
    for number, line in enumerate(manifest.read_bytes().splitlines(), 1):
        where = f"manifest {manifest}, line {number}"
        try:
            entry = line.decode("utf-8").strip()
        except UnicodeDecodeError as error:
            raise InputError(f"{where}: not UTF-8 text (byte {error.start + 1} of the line)") from None
        if not entry or entry.startswith("#"):
            continue
        if "\0" in entry:
            raise InputError(f"{where}: a file name cannot hold a NUL character")
        path = (base / entry).resolve()
        if path.is_dir():
            raise InputError(f"{where}: {entry!r} is a directory, not a mesh file")
        yield path, base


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


@dataclasses.dataclass(frozen=True)
class Collection:
    jobs: list[MeshJob]  # in input order
    renamed: list[MeshJob]  # the jobs whose names keep their suffix (or a number) to avoid a collision


def _first_part(name: str) -> str:
    return name.partition("/")[0]


def _clear_of(reserved: Iterable[str], relative: str) -> str:
    """`relative`, its first part numbered (`~2`) when that is one of the `reserved` names."""
    first, _, rest = relative.partition("/")
    if first not in reserved:
        return relative
    return f"{first}~2/{rest}" if rest else f"{first}~2"


def _unique_names(entries: list[tuple[str, str]], reserved: Iterable[str]) -> dict[tuple[str, str], str]:
    """{(source, relative path): name}: the relative path without its suffix, unless another source has the same
    such name or its first part is `reserved`; then the relative path with its suffix (its first part numbered if
    that is still reserved), numbered from the second on if that too is taken."""
    reserved = set(reserved)
    by_stem: dict[str, list[tuple[str, str]]] = {}
    for entry in entries:
        by_stem.setdefault(_without_suffix(entry[1]), []).append(entry)
    colliding = {stem for stem, group in by_stem.items()
                 if len({source for source, _ in group}) > 1 or _first_part(stem) in reserved}
    names = {entry: stem for stem, group in by_stem.items() if stem not in colliding for entry in group}
    taken = set(names.values())
    for stem in colliding:
        for source, relative in by_stem[stem]:
            cleared = _clear_of(reserved, relative)
            name, copy = cleared, 1
            while name in taken:
                copy += 1
                name = f"{cleared}~{copy}"
            names[(source, relative)] = name
            taken.add(name)
    return names


def collect(inputs: Iterable[pathlib.Path], out_dir: pathlib.Path, file_name: str,
            reserved: Iterable[str] = ()) -> Collection:
    """The jobs of a run, in input order, with unique names, none of whose outputs takes the place of a file in
    `out_dir` named in `reserved` (the run's own files). Raises InputError for a missing input and for inputs
    that hold no mesh; a file named twice by the same name is one job."""
    out_dir = pathlib.Path(out_dir).resolve()
    entries: dict[tuple[str, str], None] = {}  # (source, relative path), in input order, once each
    for argument in inputs:
        for path, base in _sources(pathlib.Path(argument)):
            entries[(str(path), _relative(path, base))] = None
    if not entries:
        raise InputError("no meshes found in: " + " ".join(str(a) for a in inputs))
    names = _unique_names(list(entries), reserved)
    jobs = [MeshJob(source, names[(source, relative)], str(out_dir / names[(source, relative)] / file_name))
            for source, relative in entries]
    renamed = [job for (_, relative), job in zip(entries, jobs) if job.name != _without_suffix(relative)]
    return Collection(jobs, renamed)
