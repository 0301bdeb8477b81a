"""The work of `korvex sample` on one mesh, as run by any executor: load, sample, write atomically, and report.
A failure of the mesh (an unreadable file, no triangles, an engine error) becomes a failed outcome with its cause;
only an interrupt leaves."""

from __future__ import annotations

import contextlib
import pathlib
import time

import numpy as np

from .collection import MeshJob
from .output_directory import require_inside
from .runner import Outcome, failed
from .sampling import SamplingOptions, load_mesh, query_passes, sample_mesh, write_points_file

LARGE_MESH_TRIANGLES = 100_000  # meshes from this size on get a progress bar over their queries


@contextlib.contextmanager
def _query_progress(name: str, total: int, shown: bool):
    if not shown:
        yield None
        return
    from tqdm import tqdm

    with tqdm(total=total, desc=name, unit="query", unit_scale=True, leave=False, position=1) as bar:
        yield bar.update


def sample_job(job: MeshJob, options: SamplingOptions, show_queries: bool) -> Outcome:
    start = time.perf_counter()
    try:
        mesh = load_mesh(pathlib.Path(job.source))
        primitives = len(getattr(mesh, "faces", mesh.vertices))
        large = show_queries and primitives >= LARGE_MESH_TRIANGLES
        with _query_progress(job.name, options.points * query_passes(options), large) as advance:
            files, oriented = sample_mesh(mesh, job.name, options, advance)
        output = pathlib.Path(job.output)
        for file_name in options.file_names():  # points.npz last: it marks the mesh as done
            require_inside(output.with_name(file_name), job.out_dir())
            write_points_file(output.with_name(file_name), files[file_name])
        arrays = files["points.npz"]
    except Exception as error:
        return failed(job, error)
    occupied = np.unpackbits(arrays["occupancies"])[:options.points]
    details = {"points": int(options.points), "inside": float(occupied.mean()) if options.points else 0.0}
    if oriented is None:
        details.update(cloud_points=primitives)
    else:
        details.update(triangles=primitives, watertight=oriented.watertight, orientation=oriented.describe(),
                       consistently_oriented=oriented.consistent)
    return Outcome(job.name, "done", time.perf_counter() - start, details=details)
