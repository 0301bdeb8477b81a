"""A small collection of real meshes for the command-line tests, and helpers to run the command and read what
it wrote."""

import pathlib
import shutil

import numpy as np
import pytest

MESH_DIR = pathlib.Path(__file__).resolve().parents[1] / "data" / "meshes"


def real_mesh_path(name):
    path = MESH_DIR / f"{name}.off"
    if not path.exists():
        pytest.skip(f"{path} is missing: run scripts/fetch_test_data.sh")
    return path


def open_elephant():
    """The elephant with the faces above y = 0.3 removed: an open mesh with a hole in its back."""
    trimesh = pytest.importorskip("trimesh")
    mesh = trimesh.load(real_mesh_path("elephant"), force="mesh")
    kept = mesh.triangles_center[:, 1] <= 0.3
    opened = trimesh.Trimesh(mesh.vertices, mesh.faces[kept])
    assert not opened.is_watertight
    return opened


def make_collection(root, copies=1):
    """root/closed/{elephant,fandisk}[_k].off, root/open/elephant_open.obj and root/broken.off (a damaged OFF
    file). Returns the names of the readable meshes."""
    root = pathlib.Path(root)
    (root / "closed").mkdir(parents=True)
    names = []
    for base in ("elephant", "fandisk"):
        for k in range(copies):
            name = base if copies == 1 else f"{base}_{k}"
            shutil.copy(real_mesh_path(base), root / "closed" / f"{name}.off")
            names.append(f"closed/{name}")
    (root / "open").mkdir()
    open_elephant().export(root / "open" / "elephant_open.obj")
    names.append("open/elephant_open")
    (root / "broken.off").write_text("OFF\n3 1 0\n0 0 0\n1 0 0\nthis is not a vertex\n3 0 1 2\n")
    return names


def run_korvex(*args):
    """The exit status of the korvex command run in this process with these arguments."""
    from korvex.cli import main

    return main([str(a) for a in args])


def output_files(out_dir):
    """{path relative to out_dir: bytes} of every points.npz below out_dir."""
    out_dir = pathlib.Path(out_dir)
    return {p.relative_to(out_dir).as_posix(): p.read_bytes() for p in sorted(out_dir.rglob("points.npz"))}


def log_records(out_dir):
    import json

    path = pathlib.Path(out_dir) / "korvex-sample.log"
    return [json.loads(line) for line in path.read_text().splitlines()]


def unpacked_occupancies(arrays):
    return np.unpackbits(arrays["occupancies"])[:len(arrays["points"])].astype(bool)


def dying_work(job, options, show_queries):
    """Work for the runner that ends its process on meshes named "dies" and succeeds on the others."""
    import os

    from korvex.runner import Outcome

    if job.name == "dies":
        os._exit(3)
    return Outcome(job.name, "done")
